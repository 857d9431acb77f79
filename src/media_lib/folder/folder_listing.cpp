#include "media_lib/folder/folder_listing.hpp"

#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"
#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/support/kept_storage.hpp"
#include "media_lib/support/statements.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {

// What the tree needs to know of a listed folder besides its row.
struct Standing {
  bool untrashed = false;
  bool claimed = false;  // the library's own import folder (public when protected items are hidden)
  bool holding = false;  // holds a live master copy of a live master resource of an item in scope
};

// Where each listed folder is, by folder id: a table by id when the ids lie close together
// (as the folders of one file mostly do), else a search among the sorted ids.
class FolderIndex {
 public:
  explicit FolderIndex(const std::vector<ListedFolder>& rows) {
    by_id_.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) by_id_.emplace_back(rows[i].row.id, i);
    std::sort(by_id_.begin(), by_id_.end());
    if (by_id_.empty()) return;
    low_ = by_id_.front().first;
    const uint64_t span = static_cast<uint64_t>(by_id_.back().first) - static_cast<uint64_t>(low_);
    if (span >= 4 * by_id_.size() + 1024) return;
    by_offset_.assign(span + 1, kAbsent);
    for (const auto& [id, at] : by_id_) by_offset_[static_cast<uint64_t>(id) - static_cast<uint64_t>(low_)] = at;
  }
  std::optional<size_t> find(int64_t id) const {
    if (!by_offset_.empty()) {
      const uint64_t offset = static_cast<uint64_t>(id) - static_cast<uint64_t>(low_);
      if (id < low_ || offset >= by_offset_.size() || by_offset_[offset] == kAbsent) return std::nullopt;
      return by_offset_[offset];
    }
    const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<int64_t, size_t>(id, 0));
    if (it == by_id_.end() || it->first != id) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr size_t kAbsent = SIZE_MAX;
  std::vector<std::pair<int64_t, size_t>> by_id_;
  int64_t low_ = 0;
  std::vector<size_t> by_offset_;  // position by id - low_, when the ids are close
};

// One pass over the library's live, untrashed items (in `vault`) and their live master copies:
// each candidate folder counts the distinct items with a copy in it, and learns whether it holds
// a copy of a live master resource (of a public, visible item when protected items are hidden),
// which makes it part of the library's tree. Counted here rather than by two grouped scans in
// the database; every table is read through an index that holds what the pass needs (the
// items' and the resources' listing indexes, the live copies by resource with their folder).
sqlite::Result<void> count_items(sqlite::Connection& conn, std::string_view library_id, bool hide_protected,
                                 const VaultFilter& vault, const FolderIndex& index, std::vector<ListedFolder>& rows,
                                 std::vector<Standing>& standing) {
  QueryBuilder q(
      "SELECT a.id, l.folder_id, EXISTS (SELECT 1 FROM asset_resources r WHERE r.asset_id = a.id AND +r.id = "
      "a.master_resource_id AND r.deleted_hlc IS NULL), ");
  if (hide_protected) {
    q.push(indexed_visibility_sql("a")).push(" IS NULL AND ").push(indexed_scope_tag_sql("a")).push(" IS NULL");
  } else {
    q.push("1");
  }
  q.push(" FROM assets a JOIN locations l ON l.resource_id = a.master_resource_id AND l.deleted_hlc IS NULL WHERE "
         "a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND l.folder_id IS NOT NULL");
  push_indexed_scope_filters(vault, false, q);
  push_library_filter(library_id, q, "a.");
  q.push(" ORDER BY a.id");
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  int64_t item = 0;
  std::vector<size_t> counted;  // the folders that counted `item` already
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const auto at = index.find(stmt->column_int(1));
    if (!at) continue;
    if (const int64_t id = stmt->column_int(0); id != item) {
      item = id;
      counted.clear();
    }
    if (std::find(counted.begin(), counted.end(), *at) == counted.end()) {
      counted.push_back(*at);
      ++rows[*at].row.item_count;
    }
    if (stmt->column_int(2) != 0 && stmt->column_int(3) != 0) standing[*at].holding = true;
  }
}

// count_items from the folder sums and two straight passes instead of a lookup per item. The
// holding folders are those the sums keep a copy in for the library, scope and visibility.
// The counts: the master resources of the items in scope (the items' listing index, sorted by
// resource here), merged with the live copies by resource and folder (their listing index):
// each distinct folder of a resource's copies counts every item whose master it is.
sqlite::Result<void> count_items_merged(sqlite::Connection& conn, std::string_view library_id, bool hide_protected,
                                        const VaultFilter& vault, const FolderIndex& index,
                                        std::vector<ListedFolder>& rows, std::vector<Standing>& standing) {
  QueryBuilder holding("SELECT DISTINCT m.folder_id FROM listing_library_folders m WHERE m.n > 0");
  if (hide_protected) holding.push(" AND ").push(public_visible_predicate("m"));
  push_vault_scope_filter(vault, holding, "m.");
  push_library_filter(library_id, holding, "m.");
  auto holding_stmt = holding.prepare(conn);
  if (!holding_stmt) return std::unexpected(holding_stmt.error());
  auto walked = sql::for_each_row(*holding_stmt, [&] {
    if (const auto at = index.find(holding_stmt->column_int(0))) standing[*at].holding = true;
  });
  if (!walked) return std::unexpected(walked.error());

  auto items_index = indexed_by(conn, kLiveItemsIndex);
  if (!items_index) return std::unexpected(items_index.error());
  QueryBuilder masters_sql("SELECT a.master_resource_id FROM assets a ");
  masters_sql.push(*items_index)
      .push("WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND a.master_resource_id IS NOT NULL");
  push_indexed_scope_filters(vault, false, masters_sql);
  push_library_filter(library_id, masters_sql, "a.");
  auto masters_stmt = masters_sql.prepare(conn);
  if (!masters_stmt) return std::unexpected(masters_stmt.error());
  static KeptStorage<int64_t> kept_masters;
  ReusedVector<int64_t> reused_masters(kept_masters);
  auto& masters = *reused_masters;
  walked = sql::for_each_row(*masters_stmt, [&] { masters.push_back(masters_stmt->column_int(0)); });
  if (!walked) return std::unexpected(walked.error());
  if (!std::is_sorted(masters.begin(), masters.end())) std::sort(masters.begin(), masters.end());

  auto copies_index = indexed_by(conn, kLiveFolderCopiesIndex);
  if (!copies_index) return std::unexpected(copies_index.error());
  auto copies_stmt = conn.prepare("SELECT resource_id, folder_id FROM locations " + *copies_index +
                                  "WHERE deleted_hlc IS NULL AND folder_id IS NOT NULL ORDER BY resource_id, folder_id");
  if (!copies_stmt) return std::unexpected(copies_stmt.error());
  auto next = masters.begin();
  std::optional<int64_t> resource;
  std::optional<int64_t> folder;
  int64_t items = 0;  // whose master the current resource is
  auto& stmt = *copies_stmt;
  walked = sql::for_each_row(stmt, [&] {
    if (const int64_t id = stmt.column_int(0); resource != id) {
      resource = id;
      folder.reset();
      next = std::lower_bound(next, masters.end(), id);
      const auto end = std::upper_bound(next, masters.end(), id);
      items = end - next;
      next = end;
    }
    if (items == 0) return;
    const int64_t f = stmt.column_int(1);
    if (folder == f) return;
    folder = f;
    if (const auto at = index.find(f)) rows[*at].row.item_count += items;
  });
  if (!walked) return std::unexpected(walked.error());
  return {};
}

}  // namespace

void push_library_trash_filter(QueryBuilder& q, std::string_view library_id, bool roots_only) {
  q.push(" AND c.trashed_at_ms IS NOT NULL AND (EXISTS (SELECT 1 FROM assets ta WHERE ta.deleted_hlc IS NULL AND "
         "ta.trashed_at_ms = c.trashed_at_ms AND ta.library_id = ?")
      .bind_text(library_id)
      .push(") OR (NOT EXISTS (SELECT 1 FROM assets tx WHERE tx.deleted_hlc IS NULL AND tx.trashed_at_ms = "
            "c.trashed_at_ms) AND c.import_library_id = ?")
      .bind_text(library_id)
      .push("))");
  if (roots_only) {
    q.push(" AND (c.parent_id IS NULL OR c.parent_id NOT IN (SELECT id FROM folders WHERE deleted_hlc IS NULL AND "
           "trashed_at_ms IS NOT NULL))");
  }
}

sqlite::Result<std::vector<ListedFolder>> list_folders(sqlite::Connection& conn, std::string_view library_id,
                                                       bool deleted_only, bool roots_only, bool show_protected,
                                                       const VaultFilter& vault) {
  // The rows and their counts come from several statements: all of them read one snapshot, so a
  // write between two of them cannot make the counts disagree with the folders.
  auto snapshot = sqlite::ReadSnapshot::begin(conn);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The live folders (the trashed ones only, for the trash), newest first.
  QueryBuilder q("SELECT c.id AS id, c.name AS name, c.parent_id AS parent_id, ");
  q.push(kFolderPathSql)
      // A volume whose disk is not mounted here owns no place: its folders are offline, never
      // missing, whatever disk sits where it was last seen.
      .push(" AS path, c.created_at_ms AS added_at, CASE WHEN COALESCE(b.availability, 'offline') = 'online' OR "
            "c.endpoint_id NOT IN (SELECT id FROM storage_endpoints WHERE kind IN ('removable', 'network')) THEN "
            "b.mount_path END AS mount_path, (SELECT e.kind IN ('removable', "
            "'network') FROM storage_endpoints e WHERE e.id = c.endpoint_id) AS on_volume, c.trashed_at_ms IS NULL AS "
            "untrashed, c.import_library_id IS ? AS claimed, c.scope_tag = ")
      .bind_text(library_id)
      .push(kPublicScopeLiteral)
      .push(" AS public ")
      .push(folder_from_sql())
      .push(" WHERE ")
      .push(kFolderLiveSql);
  if (deleted_only) push_library_trash_filter(q, library_id, roots_only);
  q.push(" ORDER BY c.created_at_ms DESC, c.id DESC");
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ListedFolder> rows;
  std::vector<Standing> standing;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto& s = *stmt;
    rows.push_back(ListedFolder{FolderRow{s.column_int(0), s.column_string(1), s.column_optional_int(2),
                                          s.column_string(3), 0, s.column_int(4), s.column_optional_text(5)},
                                s.column_int(6) != 0});
    standing.push_back({s.column_int(7) != 0, s.column_int(8) != 0 && (show_protected || s.column_int(9) != 0), false});
  }
  *stmt = sqlite::Statement();
  const FolderIndex index(rows);
  auto sums = has_listing_table(conn, kLibraryFoldersTable);
  if (!sums) return std::unexpected(sums.error());
  auto counted = *sums ? count_items_merged(conn, library_id, !show_protected, vault, index, rows, standing)
                       : count_items(conn, library_id, !show_protected, vault, index, rows, standing);
  if (!counted) return std::unexpected(counted.error());
  if (deleted_only) return rows;

  // The library's tree: the untrashed folders holding its items or claimed by it, and every
  // untrashed ancestor of those (reached through untrashed folders only).
  std::vector<bool> in_tree(rows.size(), false);
  std::vector<size_t> pending;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (standing[i].untrashed && (standing[i].claimed || standing[i].holding)) {
      in_tree[i] = true;
      pending.push_back(i);
    }
  }
  while (!pending.empty()) {
    const size_t i = pending.back();
    pending.pop_back();
    const auto& parent = rows[i].row.parent_id;
    if (!parent) continue;
    const auto p = index.find(*parent);
    if (!p || in_tree[*p] || !standing[*p].untrashed) continue;
    in_tree[*p] = true;
    pending.push_back(*p);
  }
  // Kept in place, in their order.
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!in_tree[i]) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

std::vector<bool> missing_folders(const std::vector<ListedFolder>& folders, const std::set<std::string>& mount_points) {
  const auto is_dir = [](const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && !ec;  // errors count as "not a directory"
  };
  // A folder's directory is there only when its parent directory is: each parent is looked at
  // once, so a vanished tree costs one look per parent rather than one per folder.
  std::unordered_map<std::string, bool> parent_there;
  const auto folder_there = [&](const std::string& path) {
    std::string parent = fs::path(path).parent_path().native();
    if (!parent.empty() && parent != path) {
      auto it = parent_there.find(parent);
      if (it == parent_there.end()) {
        const bool there = is_dir(parent);
        it = parent_there.emplace(std::move(parent), there).first;
      }
      if (!it->second) return false;
    }
    return is_dir(path);
  };
  std::map<std::string, bool> mount_ready;  // one check per distinct mount path
  std::vector<bool> out;
  out.reserve(folders.size());
  for (const auto& f : folders) {
    if (!f.row.mount_path) {
      out.push_back(false);
      continue;
    }
    auto it = mount_ready.find(*f.row.mount_path);
    if (it == mount_ready.end()) {
      std::string mount = *f.row.mount_path;
      while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
      if (mount.empty()) mount = "/";
      const bool ready = is_dir(mount) && (!f.on_volume || mount_points.contains(mount));
      it = mount_ready.emplace(*f.row.mount_path, ready).first;
    }
    out.push_back(it->second && !folder_there(f.row.path));
  }
  return out;
}

nlohmann::ordered_json folder_record_json(const FolderRow& row, bool missing) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(7);  // one allocation for the members
  j["id"] = row.id;
  j["name"] = row.name;
  j["parentId"] = row.parent_id ? nlohmann::ordered_json(*row.parent_id) : nlohmann::ordered_json(nullptr);
  j["path"] = row.path;
  j["itemCount"] = row.item_count;
  j["addedAt"] = row.added_at;
  j["missing"] = missing;
  return j;
}

commands::Outcome find_all_body(commands::Call& call) {
  const bool deleted_only = call.opt_boolean("deletedOnly").value_or(false);
  const bool roots_only = call.opt_boolean("rootsOnly").value_or(false);
  const bool show_protected = call.opt_boolean("showProtectedItems").value_or(true);
  const std::string library = call.state<ActiveLibrary>().get();
  const VaultFilter vault = vault_filter(call.registry());
  auto rows = call.state<Database>().with_connection([&](sqlite::Connection& conn) {
    return list_folders(conn, library, deleted_only, roots_only, show_protected, vault);
  });
  if (!rows) return std::unexpected(commands::CommandError::api(app_file::database_error_to_api(rows.error())));

  // Slow or sleeping volumes must not stall the executor: the checks run on the blocking pool.
  auto checked = call.runtime()
                     .spawn_blocking([&rows] {
                       std::set<std::string> mount_points;
                       for (const auto& m : fs_support::read_mount_table()) mount_points.insert(m.mount_point);
                       return missing_folders(*rows, mount_points);
                     })
                     .join();
  if (!checked) {
    return std::unexpected(
        commands::CommandError::api(app_file::file_error(app_file::ErrorCode::InternalError, checked.error())));
  }
  commands::Json list = commands::Json::array();
  for (size_t i = 0; i < rows->size(); ++i) list.push_back(folder_record_json((*rows)[i].row, (*checked)[i]));
  return list;
}

}  // namespace kz::media_lib
