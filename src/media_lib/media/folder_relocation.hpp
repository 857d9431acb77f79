// Bringing the catalogue in line with a folder that now lives at another path (renamed in the
// application, or moved outside it): the folder and its subtree are re-pointed, folders the
// library already knows at the new place are merged into the moving ones, and items there that
// are plain duplicates of older items are folded into them (title, description, rating, tags and
// collection entries carried over) and purged. Runs in the caller's transaction; touches no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_lib/media/service_result.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

struct FolderRelocateResult {
  int64_t folder_id = 0;
  std::string old_path;
  std::string path;
  std::vector<int64_t> merged_folder_ids;  // ascending
  int64_t merged_media_count = 0;
  int64_t kept_duplicate_count = 0;
  bool operator==(const FolderRelocateResult&) const = default;
};

// What remains of `path` below `root`, compared by whole components: "" for the root itself,
// none when the path does not lie under it.
std::optional<std::string> path_below(std::string_view path, std::string_view root);

// Re-points the folder's subtree from `old_root` to `new_root` (absolute paths, different) in the
// caller's transaction; any failing statement ends it with that failure (the caller rolls back).
SvcResult<FolderRelocateResult> apply_folder_relocation(sqlite::Connection& conn, int64_t folder_id,
                                                        std::string_view old_root, std::string_view new_root);

}  // namespace kz::media_lib
