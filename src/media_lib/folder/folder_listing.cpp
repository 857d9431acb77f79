#include "media_lib/folder/folder_listing.hpp"

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

sqlite::Result<std::vector<ListedFolder>> list_folders(sqlite::Connection& conn, std::string_view library_id,
                                                       bool deleted_only, bool roots_only, bool show_protected,
                                                       const VaultFilter& vault) {
  QueryBuilder q;
  if (!deleted_only) push_library_folders_cte(q, library_id, !show_protected, vault);
  q.push("SELECT c.id AS id, c.name AS name, c.parent_id AS parent_id, ")
      .push(kFolderPathSql)
      .push(" AS path, COALESCE(n.items, 0) AS item_count, c.created_at_ms AS added_at, b.mount_path AS mount_path, "
            "(SELECT e.kind IN ('removable', 'network') FROM storage_endpoints e WHERE e.id = c.endpoint_id) AS "
            "on_volume ")
      .push(folder_from_sql())
      .push(" LEFT JOIN (SELECT l.folder_id AS folder_id, COUNT(DISTINCT a.id) AS items FROM assets a JOIN locations l "
            "ON l.resource_id = a.master_resource_id AND l.deleted_hlc IS NULL WHERE a.deleted_hlc IS NULL AND "
            "a.trashed_at_ms IS NULL");
  push_vault_scope_filter(vault, q, "a.");
  push_library_filter(library_id, q, "a.");
  q.push(" GROUP BY l.folder_id) n ON n.folder_id = c.id WHERE ").push(kFolderLiveSql);
  if (!deleted_only) {
    q.push(" AND c.trashed_at_ms IS NULL AND c.id IN (SELECT id FROM library_folders)");
  } else {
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
  q.push(" ORDER BY c.created_at_ms DESC, c.id DESC");

  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ListedFolder> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    const auto& s = *stmt;
    out.push_back(ListedFolder{FolderRow{s.column_int(0), s.column_string(1), s.column_optional_int(2),
                                         s.column_string(3), s.column_int(4), s.column_int(5),
                                         s.column_optional_text(6)},
                               s.column_int(7) != 0});
  }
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

namespace {

app_support::Runtime& blocking_runtime(const commands::Call& call) {
  if (auto rt = call.registry().get<app_support::Runtime>()) return *rt;
  static app_support::Runtime* fallback = new app_support::Runtime();  // kept for the process
  return *fallback;
}

VaultFilter vault_filter(const commands::Call& call) {
  if (auto view = call.registry().get<VaultSessionView>()) return vault_filter_for_session(*view);
  return VaultFilter::public_only();
}

}  // namespace

commands::Outcome find_all_body(commands::Call& call) {
  const bool deleted_only = call.opt_boolean("deletedOnly").value_or(false);
  const bool roots_only = call.opt_boolean("rootsOnly").value_or(false);
  const bool show_protected = call.opt_boolean("showProtectedItems").value_or(true);
  const std::string library = call.state<ActiveLibrary>().get();
  const VaultFilter vault = vault_filter(call);
  auto rows = call.state<Database>().with_connection([&](sqlite::Connection& conn) {
    return list_folders(conn, library, deleted_only, roots_only, show_protected, vault);
  });
  if (!rows) return std::unexpected(commands::CommandError::api(app_file::database_error_to_api(rows.error())));

  // Slow or sleeping volumes must not stall the executor: the checks run on the blocking pool.
  auto checked = blocking_runtime(call)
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
