#include "media_lib/folder/folder_listing.hpp"

#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"
#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {

// A listed folder before the tree is known.
struct Candidate {
  ListedFolder folder;
  bool untrashed = false;
  bool claimed = false;  // the library's own import folder (public when protected items are hidden)
  bool holding = false;  // holds a live master copy of a live master resource of an item in scope
};

// Where each candidate is, by folder id.
class FolderIndex {
 public:
  explicit FolderIndex(const std::vector<Candidate>& rows) {
    by_id_.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) by_id_.emplace_back(rows[i].folder.row.id, i);
    std::sort(by_id_.begin(), by_id_.end());
  }
  std::optional<size_t> find(int64_t id) const {
    const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<int64_t, size_t>(id, 0));
    if (it == by_id_.end() || it->first != id) return std::nullopt;
    return it->second;
  }

 private:
  std::vector<std::pair<int64_t, size_t>> by_id_;
};

// One pass over the library's live, untrashed items (in `vault`) and their live master copies:
// each candidate folder counts the distinct items with a copy in it, and learns whether it holds
// a copy of a live master resource (of a public, visible item when protected items are hidden),
// which makes it part of the library's tree. Counted here rather than by two grouped scans in
// the database; every table is read through an index that holds what the pass needs (the
// items' and the resources' listing indexes, the live copies by resource with their folder).
sqlite::Result<void> count_items(sqlite::Connection& conn, std::string_view library_id, bool hide_protected,
                                 const VaultFilter& vault, std::vector<Candidate>& rows) {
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
  const FolderIndex index(rows);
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
    Candidate& c = rows[*at];
    if (std::find(counted.begin(), counted.end(), *at) == counted.end()) {
      counted.push_back(*at);
      ++c.folder.row.item_count;
    }
    if (stmt->column_int(2) != 0 && stmt->column_int(3) != 0) c.holding = true;
  }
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
  // The live folders (the trashed ones only, for the trash), newest first.
  QueryBuilder q("SELECT c.id AS id, c.name AS name, c.parent_id AS parent_id, ");
  q.push(kFolderPathSql)
      .push(" AS path, c.created_at_ms AS added_at, b.mount_path AS mount_path, (SELECT e.kind IN ('removable', "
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
  std::vector<Candidate> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto& s = *stmt;
    rows.push_back({ListedFolder{FolderRow{s.column_int(0), s.column_string(1), s.column_optional_int(2),
                                           s.column_string(3), 0, s.column_int(4), s.column_optional_text(5)},
                                 s.column_int(6) != 0},
                    s.column_int(7) != 0, s.column_int(8) != 0 && (show_protected || s.column_int(9) != 0), false});
  }
  *stmt = sqlite::Statement();
  if (auto counted = count_items(conn, library_id, !show_protected, vault, rows); !counted) {
    return std::unexpected(counted.error());
  }
  std::vector<ListedFolder> out;
  if (deleted_only) {
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.folder));
    return out;
  }

  // The library's tree: the untrashed folders holding its items or claimed by it, and every
  // untrashed ancestor of those (reached through untrashed folders only).
  const FolderIndex index(rows);
  std::vector<bool> in_tree(rows.size(), false);
  std::vector<size_t> pending;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].untrashed && (rows[i].claimed || rows[i].holding)) {
      in_tree[i] = true;
      pending.push_back(i);
    }
  }
  while (!pending.empty()) {
    const size_t i = pending.back();
    pending.pop_back();
    const auto& parent = rows[i].folder.row.parent_id;
    if (!parent) continue;
    const auto p = index.find(*parent);
    if (!p || in_tree[*p] || !rows[*p].untrashed) continue;
    in_tree[*p] = true;
    pending.push_back(*p);
  }
  for (size_t i = 0; i < rows.size(); ++i)
    if (in_tree[i]) out.push_back(std::move(rows[i].folder));
  return out;
}

std::vector<bool> missing_folders(const std::vector<ListedFolder>& folders, const std::set<std::string>& mount_points) {
  const auto is_dir = [](const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && !ec;  // errors count as "not a directory"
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
    out.push_back(it->second && !is_dir(f.row.path));
  }
  return out;
}

nlohmann::ordered_json folder_record_json(const FolderRow& row, bool missing) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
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
