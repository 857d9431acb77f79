// "ffmpeg.json": the user's choice of an ffmpeg file, {"ffmpegPath": "/abs/path"}, or no file at
// all when nothing is chosen.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kz::ffmpeg {

// The stored path, or none: a missing or unreadable file, null, or no key. A file that exists but
// does not parse (a second "ffmpegPath" included) is logged as a warning. Never fails.
std::optional<std::string> read_ffmpeg_config(const std::filesystem::path& config_file);

// The file's text for a choice: the single key, two-space indentation, no final newline.
std::string ffmpeg_config_text(const std::string& ffmpeg_path);

// Stores the choice (atomic replace through the write gate) or, for none, removes the file
// (a missing file counts as done). The error is the file system's text.
std::expected<void, std::string> write_ffmpeg_config(const std::filesystem::path& config_file,
                                                     const std::optional<std::string>& ffmpeg_path);

}  // namespace kz::ffmpeg
