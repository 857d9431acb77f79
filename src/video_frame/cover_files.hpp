// Cover files in the thumbnail cache: resolving a stored relative path safely, removing a cover
// with its GIF poster, and removing it only when no other medium still shows it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kz::media_lib {
class Database;
}

namespace kz::video_frame {

// The absolute path of `rel` under `thumbnails_dir`. Errors: "thumbnail path is empty", and
// "thumbnail path escapes the cache directory" for an absolute path, a ".." component or a
// result outside the folder. Stored paths are resolved through here before any file is touched.
std::expected<std::filesystem::path, std::string> resolve_thumbnail_path(const std::filesystem::path& thumbnails_dir,
                                                                         std::string_view rel);

// Removes the cover and its poster (the cover's path + ".jpg") through the write gate. Missing
// files, failures and paths that do not resolve are ignored; an empty path does nothing.
void remove_cover_files(const std::filesystem::path& thumbnails_dir, std::string_view rel);

// Removes the cover files unless another live medium's cover is the same path. When the check
// itself fails the files stay and the warning is logged.
void cover_file_shared(media_lib::Database& db, const std::filesystem::path& thumbnails_dir, int64_t media_id,
                       std::string_view rel);

}  // namespace kz::video_frame
