// Which files an item consists of and where they are on this machine: the location path
// expression, the asset-files select list and the queries over it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_lib/database.hpp"
#include "media_lib/media/resource_role.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// The local root endpoint, mounted at "/".
inline constexpr int64_t LOCAL_ENDPOINT_ID = 1;

// The absolute path of the location `l` (folder `f`, this installation's binding `b`).
inline constexpr std::string_view PATH_EXPR =
    "(CASE WHEN b.mount_path = '' THEN '' ELSE rtrim(COALESCE(b.mount_path, ''), '/') || '/' END) || CASE WHEN "
    "l.blob_key IS NOT NULL THEN l.blob_key WHEN f.rel_path IS NULL OR f.rel_path = '' THEN l.file_name ELSE "
    "f.rel_path || '/' || l.file_name END";

// The endpoint of the copy `l` is here now: a volume (removable or network) that this
// installation's binding `b` has online, or an endpoint that is no volume (the local root, a
// backup folder). The mount watcher, the start and each import keep the bindings to the disks
// mounted now, found by their keys: a volume whose disk is not mounted, or that was never seen
// here, is offline, whatever disk sits where it was last seen.
#define KZ_VOLUME_HERE_SQL                                                                                \
  "(COALESCE(b.availability, 'offline') = 'online' OR l.endpoint_id NOT IN (SELECT id FROM storage_endpoints " \
  "WHERE kind IN ('removable', 'network')))"
// The copy `l` lies in a place the person chose on this computer (see chosen_places.hpp), or is
// one the application keeps by key on the machine's own disk. Another installation's own disk
// has places here only where the person imported a folder since its copies came (which adopted
// them). A copy in a folder only a merged row names is not here.
#define KZ_CHOSEN_HERE_SQL                                                                                     \
  "((l.endpoint_id = 1 AND l.blob_key IS NOT NULL) OR EXISTS (SELECT 1 FROM chosen_places cp WHERE "               \
  "cp.endpoint_id = l.endpoint_id AND (cp.rel_path = '' OR EXISTS (SELECT 1 FROM "                                  \
  "folders cf WHERE cf.id = l.folder_id AND (cf.rel_path = cp.rel_path OR substr(cf.rel_path, 1, "                 \
  "length(cp.rel_path) + 1) = cp.rel_path || '/')) OR (l.folder_id IS NULL AND substr(l.blob_key, 1, "             \
  "length(cp.rel_path) + 1) = cp.rel_path || '/'))))"
#define KZ_ENDPOINT_HERE_SQL "(" KZ_VOLUME_HERE_SQL " AND " KZ_CHOSEN_HERE_SQL ")"
inline constexpr std::string_view ENDPOINT_HERE_EXPR = KZ_ENDPOINT_HERE_SQL;
inline constexpr std::string_view CHOSEN_HERE_EXPR = KZ_CHOSEN_HERE_SQL;
// The file of the copy `l` is there to be read: its endpoint is here now and this installation
// has not found it missing (observation `o`).
inline constexpr std::string_view FILE_HERE_EXPR =
    "(" KZ_ENDPOINT_HERE_SQL " AND COALESCE(o.availability, 'online') = 'online')";
// What this installation knows of the file of the copy `l`: "offline" while its volume is not
// here, "elsewhere" while it lies in no place chosen here (another computer's disk, a folder
// only a merged row names), else its observation ("online" when never observed).
inline constexpr std::string_view FILE_AVAILABILITY_EXPR =
    "CASE WHEN NOT " KZ_VOLUME_HERE_SQL " THEN 'offline' WHEN NOT " KZ_CHOSEN_HERE_SQL
    " THEN 'elsewhere' ELSE COALESCE(o.availability, 'online') END";
#undef KZ_ENDPOINT_HERE_SQL
#undef KZ_CHOSEN_HERE_SQL
#undef KZ_VOLUME_HERE_SQL

// Shared fragments that splice this installation's id; rebuilt only when the installed id
// changes (once per process in the application).
const std::string& visible_location_sql();
const std::string& all_locations_from_sql();
const std::string& asset_files_from_clause();
// The item's own copy under alias l.
std::string primary_location_condition();
std::string primary_location_filter();

struct AssetFileRow {
  int64_t asset_id = 0;
  int64_t resource_id = 0;
  int64_t location_id = 0;
  ResourceRole role = ResourceRole::alternate();
  bool is_primary = false;
  std::optional<int64_t> folder_id;
  int64_t holders = 0;
  std::string file_name;
  std::optional<std::string> title;
  std::optional<std::string> asset_title;
  std::string path;
  std::string storage_kind;
  bool is_encrypted = false;
  std::optional<int64_t> mime_type;
  std::optional<int64_t> original_format_code;
  std::optional<std::string> plaintext_source_path;
  int64_t endpoint_id = 0;
  std::optional<std::string> mount_path;
  std::optional<std::string> endpoint_label;
  std::string availability;
};

// Whether the copy's endpoint is here now, so that its path leads to its own file: a copy on a
// volume that is not mounted has no file on this machine, whatever disk sits where it was last
// seen. Nothing is read, moved, trashed or deleted through the path of a copy that is not here.
inline bool copy_endpoint_here(const AssetFileRow& row) {
  return row.availability != "offline" && row.availability != "elsewhere";
}
// The copy lies in no place the person chose on this computer.
inline bool copy_elsewhere(const AssetFileRow& row) { return row.availability == "elsewhere"; }

struct FolderFileRow {
  std::string path;
  int64_t asset_id = 0;
  int64_t resource_id = 0;
  bool is_anchor = false;
  bool trashed = false;
  std::vector<uint8_t> scope_tag;
  std::string file_name;
  std::optional<int64_t> file_type;
  bool hidden = false;
  bool encrypted = false;
  std::string library_id;
};

std::string asset_files_select_sql(std::string_view from_clause);
std::string all_locations_select_sql();

sqlite::Result<AssetFileRow> decode_asset_file_row(const sqlite::Statement& stmt);

sqlite::Result<std::vector<AssetFileRow>> query_item_files(Database& db, std::string_view select_sql, int64_t item_id);
sqlite::Result<std::vector<AssetFileRow>> query_item_files(sqlite::Connection& conn, std::string_view select_sql,
                                                           int64_t item_id);
sqlite::Result<std::vector<AssetFileRow>> list_item_files(Database& db, int64_t item_id);
sqlite::Result<std::vector<AssetFileRow>> list_item_files(sqlite::Connection& conn, int64_t item_id);
sqlite::Result<std::vector<AssetFileRow>> list_item_file_locations(Database& db, int64_t item_id);
sqlite::Result<std::vector<AssetFileRow>> list_item_file_locations(sqlite::Connection& conn, int64_t item_id);
// list_item_file_locations for several items (distinct ids) in one statement per chunk of ids:
// one list per id, in the order of the ids, each as list_item_file_locations orders it.
sqlite::Result<std::vector<std::vector<AssetFileRow>>> list_items_file_locations(sqlite::Connection& conn,
                                                                                std::span<const int64_t> item_ids);
// Every live own copy (reference files, copies on the local root, vault copies kept in place) of
// every live resource of the item; backup copies elsewhere are not among them. Primary first,
// then by resource id.
sqlite::Result<std::vector<AssetFileRow>> list_own_copies(Database& db, int64_t item_id);
sqlite::Result<std::vector<AssetFileRow>> list_own_copies(sqlite::Connection& conn, int64_t item_id);
// The copies at `absolute_path` on this machine; a volume that is not mounted has none.
sqlite::Result<std::vector<AssetFileRow>> find_files_by_path(Database& db, std::string_view absolute_path);
// Whether a live item of the library `library_id` names one of `absolute_paths` as one of its
// files on this machine (where this installation's binding of the file's endpoint puts it, for a
// volume only while it is online; the local root endpoint at "/"), trashed items included.
// Looked up by the path's endpoint, folder and name, never by a scan of every file.
sqlite::Result<bool> item_names_file(Database& db, std::string_view library_id,
                                     const std::vector<std::string>& absolute_paths);
// The copies (location ids) that do: at most one for each spelling, in the order of the paths.
sqlite::Result<std::vector<int64_t>> find_named_copies(Database& db, std::string_view library_id,
                                                       const std::vector<std::string>& absolute_paths);
// The paths of every live item's copies on the endpoints here now (`ENDPOINT_HERE_EXPR`).
sqlite::Result<std::vector<std::string>> list_live_file_paths(Database& db);
sqlite::Result<std::vector<FolderFileRow>> list_folder_files(Database& db, int64_t folder_id);
// The rows of list_folder_files for several folders (distinct ids) in one statement: one list per
// id, in the order of the ids, each folder's rows by copy id.
sqlite::Result<std::vector<std::vector<FolderFileRow>>> list_files_of_folders(Database& db,
                                                                             std::span<const int64_t> folder_ids);

}  // namespace kz::media_lib
