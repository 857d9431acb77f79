// The commands over subtitle tracks inside an item's video file: listing, extraction into
// subtitle files of the item, embedding subtitle files and removing tracks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/invoke.hpp"
#include "subtitle_tools/source.hpp"
#include "subtitle_tools/tracks.hpp"

namespace kz::subtitle_tools {

struct ExtractTrack {
  uint32_t stream_index = 0;
  std::optional<std::string> label;
};

enum class ExtractVerdict { Attach, AlreadyAttached, Empty };
struct ExtractedFile {
  std::filesystem::path file;
  std::optional<std::string> label;  // trimmed, none when blank
  ExtractVerdict verdict = ExtractVerdict::Empty;
};

// Extracts the requested text tracks of the opened `file` into `work_dir` as
// "<stem>.<language>.srt" and the like, in one ffmpeg run, and judges each against the known
// subtitles and the tracks before it.
std::expected<std::vector<ExtractedFile>, std::string> run_extraction(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& ffprobe, const SourceFile& file,
    const std::string& stem, const std::vector<ExtractTrack>& tracks, const std::filesystem::path& work_dir,
    const std::vector<KnownSubtitle>& existing);

// What the embedding job made: the picked file rewritten in place, or a copy beside it.
struct EmbedResult {
  bool in_place = false;
  std::filesystem::path path;  // the copy's path, or the rewritten file's
  uint32_t skipped = 0;        // inputs left out as already inside the video
};

void register_track_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::subtitle_tools
