// Data access of the folder table: the SQL fragments that turn a folder row into an absolute
// path on this machine, the row records the folder workflows read, and the reads and writes of
// `folders` that several workflows share. Every operation runs on the connection it is given
// (a pooled connection or one inside the caller's transaction).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// Statements over id lists bind at most this many ids each.
inline constexpr size_t kIdChunkSize = 500;

// "FROM folders c LEFT JOIN endpoint_bindings b ON ... = <this installation>": the folder `c`
// with this installation's binding `b` of its endpoint.
const std::string& folder_from_sql();
// The absolute path of folder `c` on this machine, from the binding's mount path.
extern const std::string_view kFolderPathSql;
// "c.deleted_hlc IS NULL".
extern const std::string_view kFolderLiveSql;
// The endpoint of folder `c` is here now: a volume its binding `b` has online, or an endpoint that
// is no volume (see `ENDPOINT_HERE_EXPR`). Only then does its path name its folder on this machine.
extern const std::string_view kFolderHereSql;

struct FolderRow {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> parent_id;
  std::string path;
  int64_t item_count = 0;
  int64_t added_at = 0;
  std::optional<std::string> mount_path;
  bool operator==(const FolderRow&) const = default;
};

struct FolderTreeRow {
  int64_t id = 0;
  std::optional<int64_t> parent_id;
  std::string name;
  std::string path;
  bool trashed = false;
  bool operator==(const FolderTreeRow&) const = default;
};

struct ImportFolderRow {
  int64_t id = 0;
  std::string path;
  int64_t endpoint_id = 0;
  std::string endpoint_kind;
  std::string stable_key;
  std::optional<std::string> mount_path;
  std::optional<std::string> library_id;
};

// A live, untrashed folder; none for a missing, tombstoned or trashed one.
sqlite::Result<std::optional<FolderRow>> get_folder_row(sqlite::Connection& conn, int64_t folder_id);
// The folder and every live descendant (trashed ones included); empty when it is not live.
sqlite::Result<std::vector<int64_t>> list_folder_subtree_ids(sqlite::Connection& conn, int64_t folder_id);
sqlite::Result<std::vector<FolderTreeRow>> list_folder_subtree_with_paths(sqlite::Connection& conn,
                                                                          int64_t folder_id);
// Every live folder (trashed or not) at `path` or below it, on the endpoints here now: a volume
// that is not mounted has no folder at any path.
sqlite::Result<std::vector<FolderTreeRow>> find_folder_by_path(sqlite::Connection& conn, std::string_view path);

// Sets the parent when it really changes (trashed folders included); answers rows changed.
sqlite::Result<int64_t> set_folder_parent(sqlite::Connection& conn, int64_t folder_id,
                                          std::optional<int64_t> parent);
// Moves a live, untrashed folder under `parent`; none or the folder itself changes nothing.
sqlite::Result<bool> set_parent_if_changed(sqlite::Connection& conn, int64_t folder_id,
                                           std::optional<int64_t> parent);

// Claims the unclaimed live folders for the library; another library's claim is kept.
sqlite::Result<void> claim_folders_for_library(sqlite::Connection& conn, std::span<const int64_t> ids,
                                               std::string_view library_id);
// Releases only the claims of that library.
sqlite::Result<void> release_folders_from_library(sqlite::Connection& conn, std::string_view library_id,
                                                  std::span<const int64_t> ids);

// Adds the deltas, summed per folder, to the cached item counts (never below 0).
sqlite::Result<void> adjust_folder_item_count(sqlite::Connection& conn,
                                              std::span<const std::pair<int64_t, int64_t>> changes);

// Stamps the untrashed folders of `ids` with the batch time; answers those it trashed.
sqlite::Result<std::vector<int64_t>> trash_folders(sqlite::Connection& conn, std::span<const int64_t> ids,
                                                   int64_t trashed_at_ms);
sqlite::Result<std::optional<int64_t>> get_folder_trashed_at(sqlite::Connection& conn, int64_t folder_id);

// Untrashed, public, claimed folders on a live endpoint that is the local root or online here.
sqlite::Result<std::vector<ImportFolderRow>> list_import_folders(sqlite::Connection& conn);

// Every id of the list as "?, ?, ...)" after text ending in "IN (", chunk by chunk: calls
// `run(chunk)` for each chunk of at most kIdChunkSize ids, in list order.
template <class F>
sqlite::Result<void> for_each_id_chunk(std::span<const int64_t> ids, F&& run) {
  for (size_t at = 0; at < ids.size(); at += kIdChunkSize) {
    const auto chunk = ids.subspan(at, std::min(kIdChunkSize, ids.size() - at));
    if (auto r = run(chunk); !r) return r;
  }
  return {};
}
// "?, ?, ?)" for `count` ids.
std::string bound_id_list(size_t count);

}  // namespace kz::media_lib
