// Rewriting an item's own video file in place: one rewrite per file at a time, the new file put
// beside the original and read, the original moved to the desktop trash and the new file given
// its name; then the library's records of every copy of that file brought up to date.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app-file/api_error.hpp"
#include "media_lib/content/file_probe.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "subtitle_tools/source.hpp"

namespace kz::platform {
class SystemTrash;
}

namespace kz::subtitle_tools {

inline constexpr std::string_view kFileBeingChangedText = "that file is already being changed \u2014 wait for it to finish";

// Held while a file is rewritten; a second rewrite of the same file is refused meanwhile.
class RewriteLock {
 public:
  // None when the file is being rewritten already.
  static std::optional<RewriteLock> try_acquire(const std::filesystem::path& file);
  RewriteLock(RewriteLock&& other) noexcept : key_(std::exchange(other.key_, std::string())) {}
  RewriteLock& operator=(RewriteLock&& other) noexcept;
  RewriteLock(const RewriteLock&) = delete;
  RewriteLock& operator=(const RewriteLock&) = delete;
  ~RewriteLock();

 private:
  explicit RewriteLock(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Puts `new_file` beside the original in its held folder, reads its facts, moves the original
// to `trash` and gives the new file the original's name, all by names inside the held folder.
// Refused, with nothing changed, when the original's name no longer holds the file that was
// opened. Until the original is in the trash nothing has changed; after that the new file is at
// the original's path or, when the last rename failed, beside it (and the message says so).
// Answers the facts of the file now at the original's path.
std::expected<media_lib::FileMapping, std::string> replace_file_in_place(const SourcePlace& original,
                                                                         const std::filesystem::path& new_file,
                                                                         platform::SystemTrash& trash);

// Records the rewritten file for the picked copy and every other live copy of the same file:
// size, time, observation, content. Answers the items holding them (each once).
std::expected<std::vector<int64_t>, app_file::ApiError> record_in_place_rewrite(media_lib::Database& db,
                                                                                const media_lib::AssetFileRow& row,
                                                                                const media_lib::FileMapping& facts);

}  // namespace kz::subtitle_tools
