/*
 * Reads and changes rows of the folders table. A folder's path is not stored whole: SQL joins the
 * mount path of its endpoint to rel_path, so the path queries share text fragments that rely on
 * the aliases c and b of the common join. Updates of parent, claim and trash mark carry a fresh
 * revision; the cached item count does not. Rows with deleted_hlc set are tombstones, a state
 * separate from being trashed. No function here opens a transaction itself, so a caller that needs
 * several chunks to stand or fall together has to provide one.
 */
#include "media_lib/folder/folder_dao.hpp"

#include <map>

#include "media_lib/browse_scope.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

// Joins mount path and rel_path with exactly one slash: mount "/" and "lib/A" give "/lib/A", mount
// "/Volumes/X/" and "A" give "/Volumes/X/A". An empty mount path leaves rel_path as it is, while a
// missing one counts as the root and gives "/A". With no rel_path the result is the mount path
// without its trailing slash.
const std::string_view kFolderPathSql =
    "CASE WHEN c.rel_path IS NULL OR c.rel_path = '' THEN rtrim(COALESCE(b.mount_path, ''), '/') ELSE (CASE WHEN "
    "b.mount_path = '' THEN '' ELSE rtrim(COALESCE(b.mount_path, ''), '/') || '/' END) || c.rel_path END";
// Says nothing about the trash: a trashed folder passes, and queries that want it out must test
// trashed_at_ms as well.
const std::string_view kFolderLiveSql = "c.deleted_hlc IS NULL";
// A folder counts as present when its binding is online or when its endpoint is neither removable
// nor on a network. A missing binding is read as offline, so it rules out folders on those two
// kinds alone.
const std::string_view kFolderHereSql =
    "(COALESCE(b.availability, 'offline') = 'online' OR c.endpoint_id NOT IN (SELECT id FROM storage_endpoints WHERE "
    "kind IN ('removable', 'network')))";

const std::string& folder_from_sql() { return folder_binding_join_sql(); }

// The caller's SQL ends with the opening bracket and this adds the rest: a count of 3 gives "?, ?,
// ?)".
std::string bound_id_list(size_t count) {
  std::string out;
  out.reserve(count * 3 + 1);
  for (size_t i = 0; i < count; ++i) out += i ? ", ?" : "?";
  out += ")";
  return out;
}

namespace {

int64_t now() { return static_cast<int64_t>(util::now_ms()); }

template <class T>
using Result = sqlite::Result<T>;

// SQL parameters are numbered from 1, and first is the number of the first id. Callers in this
// file pass 5, as four other values come before the list.
Result<void> bind_ids(sqlite::Statement& stmt, int first, std::span<const int64_t> ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto b = stmt.bind(first + static_cast<int>(i), ids[i]); !b) return b;
  }
  return {};
}

// The column numbers follow the order in tree_head(); change both together.
FolderTreeRow tree_row(const sqlite::Statement& s) {
  return FolderTreeRow{s.column_int(0), s.column_optional_int(1), s.column_string(2), s.column_string(3),
                       s.column_int(4) != 0};
}

// Steps until no row is left and decodes each before the next step replaces it. An error midway
// discards the rows read so far.
template <class Row, class Decode>
Result<std::vector<Row>> collect(sqlite::Statement& stmt, Decode decode) {
  std::vector<Row> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(decode(stmt));
  }
}

std::string tree_head() {
  return "SELECT c.id AS id, c.parent_id AS parent_id, c.name AS name, " + std::string(kFolderPathSql) +
         " AS path, (c.trashed_at_ms IS NOT NULL) AS trashed " + folder_from_sql();
}

// The walk starts with the folder itself and does not go below a tombstone, but it does pass
// through trashed folders. UNION ALL does not drop repeats, so parent_id must not form a loop or
// the recursion would not end.
constexpr std::string_view kSubtreeSql =
    "WITH RECURSIVE folder_tree(id) AS ( SELECT id FROM folders WHERE id = ? AND deleted_hlc IS NULL UNION ALL "
    "SELECT f.id FROM folders f JOIN folder_tree ON f.parent_id = folder_tree.id WHERE f.deleted_hlc IS NULL ) "
    "SELECT id FROM folder_tree";

}  // namespace

// Unknown, trashed and tombstoned folders give an empty optional; an error means that the query
// itself failed.
Result<std::optional<FolderRow>> get_folder_row(sqlite::Connection& conn, int64_t folder_id) {
  auto stmt = conn.prepare(
      "SELECT c.id AS id, c.name AS name, c.parent_id AS parent_id, " + std::string(kFolderPathSql) +
      " AS path, COALESCE(c.item_count_cache, 0) AS item_count, c.created_at_ms AS added_at, b.mount_path AS "
      "mount_path " +
      folder_from_sql() + " WHERE " + std::string(kFolderLiveSql) + " AND c.id = ? AND c.trashed_at_ms IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, folder_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<FolderRow>();
  const auto& s = *stmt;
  return std::optional<FolderRow>(FolderRow{s.column_int(0), s.column_string(1), s.column_optional_int(2),
                                            s.column_string(3), s.column_int(4), s.column_int(5),
                                            s.column_optional_text(6)});
}

Result<std::vector<int64_t>> list_folder_subtree_ids(sqlite::Connection& conn, int64_t folder_id) {
  auto stmt = conn.prepare(kSubtreeSql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, folder_id); !b) return std::unexpected(b.error());
  return collect<int64_t>(*stmt, [](const sqlite::Statement& s) { return s.column_int(0); });
}

// Same set of folders as list_folder_subtree_ids(), trashed ones included and flagged. The single
// parameter sits inside the nested subtree query.
Result<std::vector<FolderTreeRow>> list_folder_subtree_with_paths(sqlite::Connection& conn, int64_t folder_id) {
  auto stmt = conn.prepare(tree_head() + " WHERE " + std::string(kFolderLiveSql) + " AND c.id IN (" +
                           std::string(kSubtreeSql) + ")");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, folder_id); !b) return std::unexpected(b.error());
  return collect<FolderTreeRow>(*stmt, tree_row);
}

Result<std::vector<FolderTreeRow>> find_folder_by_path(sqlite::Connection& conn, std::string_view path) {
  const std::string text = util::to_utf8_lossy(path);
  // The slash keeps siblings apart: for "/a/B" the folder "/a/B/x" matches and "/a/Bc" does not.
  // The path given must therefore not end in a slash.
  const std::string prefix = text + "/";
  const std::string path_sql(kFolderPathSql);
  auto stmt = conn.prepare(tree_head() + " WHERE " + std::string(kFolderLiveSql) + " AND " +
                           std::string(kFolderHereSql) + " AND (" + path_sql + " = ? OR substr(" + path_sql +
                           ", 1, ?) = ?)");
  if (!stmt) return std::unexpected(stmt.error());
  // SQLite's substr counts characters in text, not bytes, so the prefix length is given in
  // characters: "/é/" is 3, although it takes 4 bytes. Comparing this way also avoids LIKE, where
  // "%" and "_" in a folder name would act as wildcards.
  if (auto b = stmt->bind_all(text, static_cast<int64_t>(util::utf8_char_count(prefix)), prefix); !b)
    return std::unexpected(b.error());
  return collect<FolderTreeRow>(*stmt, tree_row);
}

// An empty parent makes the folder a top-level one. IS NOT also compares NULLs, so a folder that
// already has this parent yields 0 changes and keeps its revision. Trashed folders are changed
// too.
Result<int64_t> set_folder_parent(sqlite::Connection& conn, int64_t folder_id, std::optional<int64_t> parent) {
  auto stmt = conn.prepare(
      "UPDATE folders SET parent_id = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ? AND "
      "deleted_hlc IS NULL AND parent_id IS NOT ?");
  if (!stmt) return std::unexpected(stmt.error());
  const Revision rev = next_revision();
  if (auto b = stmt->bind_all(parent, rev.hlc, rev.actor_id, now(), folder_id, parent); !b)
    return std::unexpected(b.error());
  return dao::run_changes(conn, *stmt);
}

// Narrower than set_folder_parent(): it cannot clear a parent, ignores a folder named as its own
// parent, and leaves trashed folders alone. True means that a row was changed.
Result<bool> set_parent_if_changed(sqlite::Connection& conn, int64_t folder_id, std::optional<int64_t> parent) {
  if (!parent || *parent == folder_id) return false;
  auto stmt = conn.prepare(
      "UPDATE folders SET parent_id = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ? AND "
      "deleted_hlc IS NULL AND trashed_at_ms IS NULL AND (parent_id IS NULL OR parent_id <> ?)");
  if (!stmt) return std::unexpected(stmt.error());
  const Revision rev = next_revision();
  if (auto b = stmt->bind_all(*parent, rev.hlc, rev.actor_id, now(), folder_id, *parent); !b)
    return std::unexpected(b.error());
  auto changed = dao::run_changes(conn, *stmt);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// Fills empty claims and leaves a folder that any library already holds as it is. Each chunk gets
// its own revision.
Result<void> claim_folders_for_library(sqlite::Connection& conn, std::span<const int64_t> ids,
                                       std::string_view library_id) {
  return for_each_id_chunk(ids, [&](std::span<const int64_t> chunk) -> Result<void> {
    auto stmt = conn.prepare(
        "UPDATE folders SET import_library_id = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
        "import_library_id IS NULL AND deleted_hlc IS NULL AND id IN (" +
        bound_id_list(chunk.size()));
    if (!stmt) return std::unexpected(stmt.error());
    const Revision rev = next_revision();
    if (auto b = stmt->bind_all(library_id, rev.hlc, rev.actor_id, now()); !b) return b;
    if (auto b = bind_ids(*stmt, 5, chunk); !b) return b;
    return stmt->run();
  });
}

// Releases what this library holds and nothing else. Tombstoned rows are not filtered out, so
// their claims are cleared too.
Result<void> release_folders_from_library(sqlite::Connection& conn, std::string_view library_id,
                                          std::span<const int64_t> ids) {
  return for_each_id_chunk(ids, [&](std::span<const int64_t> chunk) -> Result<void> {
    auto stmt = conn.prepare(
        "UPDATE folders SET import_library_id = NULL, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
        "WHERE import_library_id = ? AND id IN (" +
        bound_id_list(chunk.size()));
    if (!stmt) return std::unexpected(stmt.error());
    const Revision rev = next_revision();
    if (auto b = stmt->bind_all(rev.hlc, rev.actor_id, now(), library_id); !b) return b;
    if (auto b = bind_ids(*stmt, 5, chunk); !b) return b;
    return stmt->run();
  });
}

Result<void> adjust_folder_item_count(sqlite::Connection& conn, std::span<const std::pair<int64_t, int64_t>> changes) {
  // Changes are summed per folder first, so +1 and -1 for the same folder cancel out and cause no
  // write.
  std::map<int64_t, int64_t> sums;
  for (const auto& [folder, delta] : changes) {
    if (delta != 0) sums[folder] += delta;
  }
  std::optional<sqlite::Statement> stmt;
  for (const auto& [folder, sum] : sums) {
    if (sum == 0) continue;
    // Prepared at the first sum that is not zero and then reused, so a call without net changes
    // does not touch the database.
    if (!stmt) {
      // The cached count stops at zero: a count of 2 with a sum of -5 becomes 0. A NULL count is
      // treated as 0.
      auto prepared = conn.prepare(
          "UPDATE folders\nSET item_count_cache = CASE\nWHEN COALESCE(item_count_cache, 0) + ? < 0 THEN 0\nELSE "
          "COALESCE(item_count_cache, 0) + ?\nEND\nWHERE id = ?");
      if (!prepared) return std::unexpected(prepared.error());
      stmt.emplace(std::move(*prepared));
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    stmt->reset();
    if (auto b = stmt->bind_all(sum, sum, folder); !b) return b;
    if (auto r = stmt->run(); !r) return r;
  }
  return {};
}

// Returns the ids that this call trashed. Folders already in the trash keep their earlier time and
// are left out, so the result can be shorter than the input. If a later chunk fails, the error
// replaces the ids gathered so far.
Result<std::vector<int64_t>> trash_folders(sqlite::Connection& conn, std::span<const int64_t> ids,
                                           int64_t trashed_at_ms) {
  std::vector<int64_t> trashed;
  if (ids.empty()) return trashed;
  // Drawn once, outside the chunks, so all the folders of one call share a revision.
  const Revision rev = next_revision();
  auto done = for_each_id_chunk(ids, [&](std::span<const int64_t> chunk) -> Result<void> {
    auto stmt = conn.prepare(
        "UPDATE folders SET trashed_at_ms = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
        "trashed_at_ms IS NULL AND id IN (" +
        bound_id_list(chunk.size()) + " RETURNING id");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(trashed_at_ms, rev.hlc, rev.actor_id, trashed_at_ms); !b) return b;
    if (auto b = bind_ids(*stmt, 5, chunk); !b) return b;
    auto rows = collect<int64_t>(*stmt, [](const sqlite::Statement& s) { return s.column_int(0); });
    if (!rows) return std::unexpected(rows.error());
    trashed.insert(trashed.end(), rows->begin(), rows->end());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return trashed;
}

// A folder that is not trashed and one that does not exist both give an empty optional, so this
// cannot serve as a test for existence.
Result<std::optional<int64_t>> get_folder_trashed_at(sqlite::Connection& conn, int64_t folder_id) {
  auto stmt = conn.prepare("SELECT trashed_at_ms FROM folders WHERE id = ? AND deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, folder_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>();
  return stmt->column_optional_int(0);
}

// Lists live, claimed folders in the public scope. Endpoint 1 is accepted whatever its binding
// says; folders on other endpoints need a binding that is online, so those on a disconnected disk
// drop out.
Result<std::vector<ImportFolderRow>> list_import_folders(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT c.id AS id, " + std::string(kFolderPathSql) +
      " AS path, c.endpoint_id AS endpoint_id, e.kind AS endpoint_kind, e.stable_key AS stable_key, b.mount_path AS "
      "mount_path, c.import_library_id AS library_id " +
      folder_from_sql() + " JOIN storage_endpoints e ON e.id = c.endpoint_id AND e.deleted_hlc IS NULL WHERE " +
      std::string(kFolderLiveSql) +
      " AND c.trashed_at_ms IS NULL AND c.import_library_id IS NOT NULL AND c.scope_tag = " +
      std::string(kPublicScopeLiteral) + " AND (c.endpoint_id = 1 OR b.availability = 'online')");
  if (!stmt) return std::unexpected(stmt.error());
  return collect<ImportFolderRow>(*stmt, [](const sqlite::Statement& s) {
    return ImportFolderRow{s.column_int(0),    s.column_string(1),         s.column_int(2),
                           s.column_string(3), s.column_string(4),         s.column_optional_text(5),
                           s.column_optional_text(6)};
  });
}

}  // namespace kz::media_lib
