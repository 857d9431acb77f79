/*
 * Builds the SQL that joins items to their resources, copies, folders and endpoints, and reads the
 * rows back as typed values. One shared select takes either the from clause with a single visible
 * copy per resource or the one over all locations; the query functions append conditions to its
 * open WHERE and decode through one row reader. Questions about a path either compare the computed
 * path or split it by the endpoints' mounts and look up folder, name and key. Functions given a
 * Database run on a connection it lends, those given a Connection on the caller's. A failing
 * statement ends the call with its error.
 */
#include "media_lib/media/asset_files.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "media_lib/location_sql.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {
namespace {

// A text built from the installed id, kept until the id changes (tests open fresh databases
// with new ids in one process; the application installs one id for its lifetime).
template <class Build>
const std::string& cached_for_installation(Build build) {
  // A static inside a template belongs to one instantiation, so each build lambda has its own slot
  // and different texts do not displace each other.
  struct Slot {
    std::mutex mu;
    std::string id;
    std::shared_ptr<const std::string> text;
  };
  static Slot slot;
  // The reference returned stays good until the same thread calls this instantiation again. A
  // rebuild by another thread replaces the slot's text but cannot free the one held here.
  thread_local std::shared_ptr<const std::string> held;  // keeps the returned text alive
  const std::string& id = local_installation_id_sql();
  // Held over the comparison and the build, so no thread sees a new text with an old id.
  std::lock_guard lock(slot.mu);
  if (!slot.text || slot.id != id) {
    // The text is stored before the id: if building throws, the old id stays in place and the next
    // call builds again.
    slot.text = std::make_shared<const std::string>(build(id));
    slot.id = id;
  }
  held = slot.text;
  return *held;
}

// Ends in a comma, so another column has to follow. is_primary compares the resource with the
// item's master resource.
constexpr std::string_view kAssetFileColumns =
    "a.id AS asset_id, r.id AS resource_id, l.id AS location_id, r.role AS role, (r.id = a.master_resource_id) AS "
    "is_primary, l.folder_id AS folder_id, ";

}  // namespace

const std::string& visible_location_sql() { return visible_location_subselect(); }

const std::string& all_locations_from_sql() { return asset_locations_from_clause(); }

const std::string& asset_files_from_clause() {
  // The cache is keyed by the installation id alone, so this text must depend on nothing else that
  // can change.
  return cached_for_installation([](const std::string& id) {
    // The copy is an inner join on the one location the subselect picks, so a resource without a
    // visible copy gives no row. The other tables are left joins, and the installation id stands
    // in their ON conditions: in a WHERE it would drop copies that have no binding or observation
    // here.
    return "FROM assets a JOIN asset_resources r ON r.asset_id = a.id AND r.deleted_hlc IS NULL JOIN locations l ON "
           "l.id = " +
           build_visible_location_subselect(id) +
           " LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN "
           "endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = " +
           id +
           " LEFT JOIN storage_endpoints ep ON ep.id = l.endpoint_id LEFT JOIN location_observations o ON "
           "o.location_id = l.id AND o.installation_id = " +
           id;
  });
}

std::string primary_location_condition() { return primary_location_sql("l"); }
// Begins with AND, so it can only follow a condition.
std::string primary_location_filter() { return "AND " + primary_location_condition(); }

std::string file_holders_expr(std::string_view alias, std::string_view select_list, std::string_view extra);

// The from clause must supply the aliases used here, among them a, r, l, c, b and ep. The text
// ends inside its WHERE, so callers go on with " AND ..." or an ORDER BY.
std::string asset_files_select_sql(std::string_view from_clause) {
  std::string sql = "SELECT ";
  sql += kAssetFileColumns;
  // Counts distinct items and not resources, so two resources of one item on the same file make
  // one holder.
  sql += file_holders_expr("l", "COUNT(DISTINCT ro.asset_id)", "");
  // The resource's own name goes before the name stored with the copy; the MIME type below
  // likewise prefers the resource to its content.
  sql += " AS holders, COALESCE(r.file_name, l.file_name) AS file_name, r.title AS title, a.title AS asset_title, ";
  sql += PATH_EXPR;
  sql += " AS path, l.storage_kind AS storage_kind, (l.crypto_scheme IS NOT NULL) AS is_encrypted, "
         "COALESCE(r.mime_type, c.mime_type) AS mime_type, r.original_format_code AS original_format_code, "
         "l.plaintext_source_path AS plaintext_source_path, l.endpoint_id AS endpoint_id, b.mount_path AS mount_path, "
         "ep.label AS endpoint_label, ";
  sql += FILE_AVAILABILITY_EXPR;
  sql += " AS availability ";
  sql += from_clause;
  sql += " WHERE a.deleted_hlc IS NULL";
  return sql;
}

std::string all_locations_select_sql() { return asset_files_select_sql(all_locations_from_sql()); }

// Columns are read by name, so their order in the select is free, but an alias changed there must
// be changed here too.
sqlite::Result<AssetFileRow> decode_asset_file_row(const sqlite::Statement& stmt) {
  RowReader r(stmt);
  AssetFileRow row;
#define KZ_READ(field, getter, name) KZ_READ_COLUMN(r, row, field, getter, name)
  KZ_READ(asset_id, integer, "asset_id")
  KZ_READ(resource_id, integer, "resource_id")
  KZ_READ(location_id, integer, "location_id")
  {
    // Read by hand because the stored number still has to be turned into a ResourceRole.
    auto v = r.integer("role");
    if (!v) return std::unexpected(v.error());
    row.role = ResourceRole::from_stored(*v);
  }
  KZ_READ(is_primary, boolean, "is_primary")
  KZ_READ(folder_id, opt_integer, "folder_id")
  KZ_READ(holders, integer, "holders")
  KZ_READ(file_name, text, "file_name")
  KZ_READ(title, opt_text, "title")
  KZ_READ(asset_title, opt_text, "asset_title")
  KZ_READ(path, text, "path")
  KZ_READ(storage_kind, text, "storage_kind")
  KZ_READ(is_encrypted, boolean, "is_encrypted")
  KZ_READ(mime_type, opt_integer, "mime_type")
  KZ_READ(original_format_code, opt_integer, "original_format_code")
  KZ_READ(plaintext_source_path, opt_text, "plaintext_source_path")
  KZ_READ(endpoint_id, integer, "endpoint_id")
  KZ_READ(mount_path, opt_text, "mount_path")
  KZ_READ(endpoint_label, opt_text, "endpoint_label")
  KZ_READ(availability, text, "availability")
#undef KZ_READ
  return row;
}

namespace {

// Gives all rows or an error: when a step or a decode fails, the rows read so far are dropped.
template <class Row, class Decode>
sqlite::Result<std::vector<Row>> collect(sqlite::Statement& stmt, Decode decode) {
  std::vector<Row> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = decode(stmt);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

sqlite::Result<std::vector<AssetFileRow>> query_item_files(sqlite::Connection& conn, std::string_view select_sql,
                                                           int64_t item_id) {
  std::string sql(select_sql);
  // The select must end in an open WHERE and bring no placeholder of its own, since the item id is
  // bound as the first. The primary resource comes first, and the ids after it keep the order the
  // same from call to call.
  sql += " AND a.id = ? ORDER BY (r.id = a.master_resource_id) DESC, r.id, l.id";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, item_id); !b) return std::unexpected(b.error());
  return collect<AssetFileRow>(*stmt, decode_asset_file_row);
}

sqlite::Result<std::vector<AssetFileRow>> query_item_files(Database& db, std::string_view select_sql, int64_t item_id) {
  return db.with_connection([&](sqlite::Connection& conn) { return query_item_files(conn, select_sql, item_id); });
}

// At most one row per resource, the visible copy; list_item_file_locations reads over all
// locations instead.
sqlite::Result<std::vector<AssetFileRow>> list_item_files(Database& db, int64_t item_id) {
  return query_item_files(db, asset_files_select_sql(asset_files_from_clause()), item_id);
}

sqlite::Result<std::vector<AssetFileRow>> list_item_files(sqlite::Connection& conn, int64_t item_id) {
  return query_item_files(conn, asset_files_select_sql(asset_files_from_clause()), item_id);
}

sqlite::Result<std::vector<AssetFileRow>> list_item_file_locations(Database& db, int64_t item_id) {
  return query_item_files(db, all_locations_select_sql(), item_id);
}

sqlite::Result<std::vector<AssetFileRow>> list_item_file_locations(sqlite::Connection& conn, int64_t item_id) {
  return query_item_files(conn, all_locations_select_sql(), item_id);
}

// out[i] belongs to item_ids[i], and an item without copies keeps an empty list. The ids go out in
// groups of 500, so 1200 ids take three statements of 500, 500 and 200.
sqlite::Result<std::vector<std::vector<AssetFileRow>>> list_items_file_locations(sqlite::Connection& conn,
                                                                                std::span<const int64_t> item_ids) {
  constexpr size_t kChunk = 500;
  std::vector<std::vector<AssetFileRow>> out(item_ids.size());
  std::unordered_map<int64_t, size_t> slot;
  // Expects distinct ids: for a repeated one emplace keeps the first place, and the later one
  // stays empty.
  for (size_t i = 0; i < item_ids.size(); ++i) slot.emplace(item_ids[i], i);
  for (size_t at = 0; at < item_ids.size(); at += kChunk) {
    const auto chunk = item_ids.subspan(at, std::min(kChunk, item_ids.size() - at));
    QueryBuilder q(all_locations_select_sql() + " AND a.id IN (");
    // Within one item the order is that of query_item_files, so both ways of reading list the
    // copies alike.
    q.push_ids(chunk).push(") ORDER BY a.id, (r.id = a.master_resource_id) DESC, r.id, l.id");
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    auto rows = collect<AssetFileRow>(*stmt, decode_asset_file_row);
    if (!rows) return std::unexpected(rows.error());
    // at() finds its key, because the statement selects only ids that were put into the map.
    for (AssetFileRow& row : *rows) out[slot.at(row.asset_id)].push_back(std::move(row));
  }
  return out;
}

sqlite::Result<std::vector<AssetFileRow>> list_own_copies(Database& db, int64_t item_id) {
  // The space matters: the filter starts with AND and is joined directly to the end of the select.
  return query_item_files(db, all_locations_select_sql() + " " + primary_location_filter(), item_id);
}

sqlite::Result<std::vector<AssetFileRow>> list_own_copies(sqlite::Connection& conn, int64_t item_id) {
  return query_item_files(conn, all_locations_select_sql() + " " + primary_location_filter(), item_id);
}

sqlite::Result<std::vector<AssetFileRow>> find_files_by_path(Database& db, std::string_view absolute_path) {
  std::string sql = all_locations_select_sql();
  sql += " AND ";
  sql += ENDPOINT_HERE_EXPR;
  sql += " AND ";
  sql += PATH_EXPR;
  // The path is an expression worked out per row, and several items may share one file, so the
  // answer is a list with primary resources first.
  sql += " = ? ORDER BY (r.id = a.master_resource_id) DESC, r.id";
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<AssetFileRow>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, absolute_path); !b) return std::unexpected(b.error());
    return collect<AssetFileRow>(*stmt, decode_asset_file_row);
  });
}

sqlite::Result<bool> item_names_file(Database& db, std::string_view library_id,
                                     const std::vector<std::string>& absolute_paths) {
  auto found = find_named_copies(db, library_id, absolute_paths);
  if (!found) return std::unexpected(found.error());
  return !found->empty();
}

sqlite::Result<std::vector<int64_t>> find_named_copies(Database& db, std::string_view library_id,
                                                       const std::vector<std::string>& absolute_paths) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<int64_t>> {
    // Ids are not made unique: a path given twice adds its copy twice.
    std::vector<int64_t> copies;
    // Where this installation has each endpoint; the local root endpoint is at "/" unbound too,
    // and so is another installation's own disk, where the page shows its copies (the one road
    // says whether a folder imported here adopted them). A volume that is not mounted has no
    // place: another disk may sit where it was.
    auto bound = conn.prepare(
        "SELECT e.id, COALESCE(b.mount_path, CASE WHEN e.id = " + std::to_string(LOCAL_ENDPOINT_ID) +
        " OR (e.kind = 'local' AND e.provider = 'filesystem') THEN '/' END) FROM storage_endpoints e LEFT JOIN "
        "endpoint_bindings b ON b.endpoint_id = e.id AND "
        "b.installation_id = " + local_installation_id_sql() +
        " WHERE e.deleted_hlc IS NULL AND (e.kind NOT IN ('removable', 'network') OR b.availability = 'online')");
    if (!bound) return std::unexpected(bound.error());
    // Read into a list once, because each path below is tried against all the mounts.
    std::vector<std::pair<int64_t, std::string>> mounts;
    for (;;) {
      auto row = bound->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // NULL means the endpoint has neither a binding here nor the default "/", so no path can lie
      // on it.
      if (bound->is_null(1)) continue;
      std::string mount = bound->column_string(1);
      while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
      // By now trailing slashes are gone, "/Volumes/Disk/" having become "/Volumes/Disk", while a
      // lone "/" stays. The length arithmetic below relies on this.
      mounts.emplace_back(bound->column_int(0), std::move(mount));
    }
    auto folder = conn.prepare(
        "SELECT id FROM folders WHERE endpoint_id = ? AND rel_path = ? AND deleted_hlc IS NULL");
    // Shared by both lookups. Its placeholder comes last in either statement, so library_id must
    // be bound last, and LIMIT 1 makes a lookup give one copy at most.
    const std::string item_live =
        " AND l.deleted_hlc IS NULL AND EXISTS (SELECT 1 FROM asset_resources r JOIN assets a ON a.id = r.asset_id "
        "WHERE r.id = l.resource_id AND r.deleted_hlc IS NULL AND a.deleted_hlc IS NULL AND a.library_id = ?) LIMIT 1";
    // IS instead of = lets a NULL folder id match rows without a folder. Copies that have a blob
    // key are left to by_key.
    auto in_folder = conn.prepare("SELECT l.id FROM locations l WHERE l.endpoint_id = ? AND l.folder_id IS ? AND "
                                  "l.file_name = ? AND l.blob_key IS NULL" + item_live);
    auto by_key = conn.prepare("SELECT l.id FROM locations l WHERE l.endpoint_id = ? AND l.blob_key = ?" + item_live);
    if (!folder) return std::unexpected(folder.error());
    if (!in_folder) return std::unexpected(in_folder.error());
    if (!by_key) return std::unexpected(by_key.error());
    // Keeps the copy a statement found; true when it found one.
    const auto found = [&](sqlite::Statement& stmt) -> sqlite::Result<bool> {
      auto row = stmt.step();
      if (!row) return std::unexpected(row.error());
      if (*row) copies.push_back(stmt.column_int(0));
      return *row;
    };
    for (const auto& path : absolute_paths) {
      // Empty and relative paths name nothing here; they are passed over without an error.
      if (path.empty() || path.front() != '/') continue;
      for (const auto& [endpoint, mount] : mounts) {
        // The slash check keeps "/Volumes/Disk2/a.mov" off the mount "/Volumes/Disk": the
        // character at position 13 is "2". The length check asks for at least one character after
        // the slash.
        const bool holds = mount == "/" || (path.size() > mount.size() + 1 && path.starts_with(mount) &&
                                            path[mount.size()] == '/');
        if (!holds) continue;
        // With the mount "/Volumes/Disk", the path "/Volumes/Disk/A/clip.mov" gives rel
        // "A/clip.mov", dir "A" and name "clip.mov". For the mount "/" only the leading slash is
        // cut.
        const std::string rel = path.substr(mount == "/" ? 1 : mount.size() + 1);
        const size_t slash = rel.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        // A path ending in a slash has no file name.
        if (name.empty()) continue;
        // Files in the endpoint's own folder may have no folder row.
        std::vector<std::optional<int64_t>> folders;
        if (dir.empty()) folders.push_back(std::nullopt);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // of the three is reset before it is bound again.
        folder->reset();
        if (auto b = folder->bind_all(endpoint, dir); !b) return std::unexpected(b.error());
        for (;;) {
          auto row = folder->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          folders.push_back(folder->column_int(0));
        }
        for (const auto& folder_id : folders) {
          in_folder->reset();
          if (auto b = in_folder->bind_all(endpoint, folder_id, name, library_id); !b) return std::unexpected(b.error());
          auto hit = found(*in_folder);
          if (!hit) return std::unexpected(hit.error());
          // One hit by folder and name is enough for this endpoint. The key is still tried below,
          // and the other mounts after that, since mounts may lie inside one another.
          if (*hit) break;
        }
        by_key->reset();
        // The key is compared with the whole path below the mount, not with the file name.
        if (auto b = by_key->bind_all(endpoint, rel, library_id); !b) return std::unexpected(b.error());
        if (auto hit = found(*by_key); !hit) return std::unexpected(hit.error());
      }
    }
    return copies;
  });
}

// There is no DISTINCT and no order, so a path that several rows share comes back once for each.
// Trashed items are included, as only deleted ones are filtered out.
sqlite::Result<std::vector<std::string>> list_live_file_paths(Database& db) {
  std::string sql = "SELECT ";
  sql += PATH_EXPR;
  sql += " AS path FROM assets a JOIN asset_resources r ON r.asset_id = a.id JOIN locations l ON l.resource_id = r.id "
         "LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN endpoint_bindings b ON b.endpoint_id = l.endpoint_id "
         "AND b.installation_id = ";
  sql += local_installation_id_sql();
  sql += " WHERE a.deleted_hlc IS NULL AND ";
  sql += ENDPOINT_HERE_EXPR;
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<std::string>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return collect<std::string>(*stmt, [](const sqlite::Statement& s) -> sqlite::Result<std::string> {
      return s.column_string(0);
    });
  });
}

namespace {

// The select list and joins of a folder's files; the statement goes on with its condition on
// l.folder_id.
std::string folder_files_head_sql() {
  // Stops right after "l.folder_id ", so that one caller can add "= ?" and the other an IN list.
  std::string sql = "SELECT ";
  sql += PATH_EXPR;
  sql += " AS path, a.id AS asset_id, r.id AS resource_id, (r.id = a.master_resource_id) AS is_anchor, "
         "(a.trashed_at_ms IS NOT NULL) AS trashed, a.scope_tag AS scope_tag, COALESCE(r.file_name, l.file_name) AS "
         "file_name, COALESCE(r.file_type, c.file_type) AS file_type, (a.visibility = 'hidden') AS hidden, "
         "(l.crypto_scheme IS NOT NULL) AS encrypted, a.library_id AS library_id, l.folder_id AS folder_id ";
  sql += all_locations_from_sql();
  sql += " WHERE a.deleted_hlc IS NULL AND l.folder_id ";
  return sql;
}

FolderFileRow decode_folder_file_row(const sqlite::Statement& s) {
  // Reads by position, so a column added to folder_files_head_sql must go to the end or the
  // numbers here must move with it. Column 11, the folder id, is left to list_files_of_folders.
  FolderFileRow row;
  row.path = s.column_string(0);
  row.asset_id = s.column_int(1);
  row.resource_id = s.column_int(2);
  row.is_anchor = s.column_int(3) != 0;
  row.trashed = s.column_int(4) != 0;
  auto tag = s.column_blob(5);
  row.scope_tag.assign(tag.begin(), tag.end());
  row.file_name = s.column_string(6);
  row.file_type = s.column_optional_int(7);
  row.hidden = s.column_int(8) != 0;
  row.encrypted = s.column_int(9) != 0;
  row.library_id = s.column_string(10);
  return row;
}

}  // namespace

sqlite::Result<std::vector<FolderFileRow>> list_folder_files(Database& db, int64_t folder_id) {
  const std::string sql = folder_files_head_sql() + "= ?";
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<FolderFileRow>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, folder_id); !b) return std::unexpected(b.error());
    return collect<FolderFileRow>(*stmt, [](const sqlite::Statement& s) -> sqlite::Result<FolderFileRow> {
      return decode_folder_file_row(s);
    });
  });
}

sqlite::Result<std::vector<std::vector<FolderFileRow>>> list_files_of_folders(Database& db,
                                                                             std::span<const int64_t> folder_ids) {
  std::vector<std::vector<FolderFileRow>> out(folder_ids.size());
  // Returns early, as there would be no ids to put into the IN list.
  if (folder_ids.empty()) return out;
  std::unordered_map<int64_t, size_t> slot;
  // As with the items above, out[i] belongs to folder_ids[i], and only the first place of a
  // repeated id is filled.
  for (size_t i = 0; i < folder_ids.size(); ++i) slot.emplace(folder_ids[i], i);
  QueryBuilder q(folder_files_head_sql() + "IN (");
  q.push_ids(folder_ids).push(") ORDER BY l.folder_id, l.id");
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    // Cleared inside the callback, so that running it again would start from empty lists and not
    // add the same rows twice.
    for (auto& rows : out) rows.clear();
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      const auto at = slot.find(stmt->column_int(11));
      if (at == slot.end()) continue;
      out[at->second].push_back(decode_folder_file_row(*stmt));
    }
  });
  // Lists filled before the failure are dropped; the caller never gets a part of the answer.
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace kz::media_lib
