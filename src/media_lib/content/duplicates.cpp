#include "media_lib/content/duplicates.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fs-support/timed_look.hpp"

#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {

namespace {

// Every live copy of the primary resource of a live, untrashed item of the library whose
// primary content is the primary content of at least two such items, ordered by hash and item
// id. Items of every scope take part (a locked vault's items included); an item with two live
// copies gives two rows. Each row tells whether this computer reaches the copy now: on its own
// disk or on a volume mounted here, and not found missing. The library id is bound to ?1.
std::string duplicate_rows_sql() {
  std::string sql = "SELECT a.id AS id, COALESCE(r.file_name, l.file_name) AS name, ";
  sql += PATH_EXPR;
  sql += " AS path, l.folder_id AS parent_id, l.byte_size AS size, l.storage_kind AS storage, COALESCE(r.file_type, "
         "c.file_type) AS file_type, COALESCE(r.thumb_rel, c.thumb_rel) AS thumbs, c.hash AS content_hash, ((l.endpoint_id = ";
  sql += std::to_string(LOCAL_ENDPOINT_ID);
  sql += " OR COALESCE(b.availability, 'offline') = 'online') AND COALESCE(o.availability, 'online') = 'online') AS "
         "reachable FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS NULL JOIN "
         "locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL JOIN contents c ON c.id = r.content_id LEFT "
         "JOIN folders f ON f.id = l.folder_id LEFT JOIN endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND "
         "b.installation_id = ";
  sql += local_installation_id_sql();
  sql += " LEFT JOIN location_observations o ON o.location_id = l.id AND o.installation_id = ";
  sql += local_installation_id_sql();
  sql += " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND a.library_id = ?1 AND r.content_id IN ( SELECT "
         "r2.content_id FROM asset_resources r2 JOIN assets a2 ON a2.id = r2.asset_id AND a2.master_resource_id = "
         "r2.id AND a2.deleted_hlc IS NULL AND a2.trashed_at_ms IS NULL AND a2.library_id = ?1 WHERE r2.content_id IS "
         "NOT NULL AND r2.deleted_hlc IS NULL GROUP BY r2.content_id HAVING COUNT(*) >= 2 ) ORDER BY c.hash, a.id";
  return sql;
}

sqlite::Result<DuplicateItem> decode_item(const sqlite::Statement& stmt, std::string& hash) {
  RowReader r(stmt);
  DuplicateItem item;
  auto id = r.integer("id");
  if (!id) return std::unexpected(id.error());
  item.id = *id;
  auto name = r.text("name");
  if (!name) return std::unexpected(name.error());
  item.name = std::move(*name);
  auto path = r.text("path");
  if (!path) return std::unexpected(path.error());
  item.local_path = std::move(*path);
  auto folder = r.opt_integer("parent_id");
  if (!folder) return std::unexpected(folder.error());
  item.folder_id = *folder;
  auto size = r.integer("size");  // required: a copy of unknown size fails the listing
  if (!size) return std::unexpected(size.error());
  item.size = *size;
  auto storage = r.text("storage");
  if (!storage) return std::unexpected(storage.error());
  item.storage = std::move(*storage);
  auto type = r.opt_integer("file_type");
  if (!type) return std::unexpected(type.error());
  item.file_type = *type;
  auto thumbs = r.opt_text("thumbs");
  if (!thumbs) return std::unexpected(thumbs.error());
  item.thumbs = std::move(*thumbs);
  auto h = r.text("content_hash");
  if (!h) return std::unexpected(h.error());
  hash = std::move(*h);
  auto reachable = r.integer("reachable");
  if (!reachable) return std::unexpected(reachable.error());
  item.reachable = *reachable != 0;
  return item;
}

sqlite::Result<std::vector<DuplicateGroup>> duplicate_groups(sqlite::Connection& conn, std::string_view library_id) {
  auto stmt = conn.prepare(duplicate_rows_sql());
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, library_id); !b) return std::unexpected(b.error());
  // The rows arrive by hash and item id: each row joins the last group when it shares its hash
  // and opens a new one otherwise.
  std::vector<DuplicateGroup> out;
  std::string hash;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto item = decode_item(*stmt, hash);
    if (!item) return std::unexpected(item.error());
    if (out.empty() || out.back().content_hash != hash) {
      DuplicateGroup g;
      g.content_hash = hash;
      g.item_size = item->size;
      out.push_back(std::move(g));
    }
    out.back().count += 1;
    out.back().items.push_back(std::move(*item));
  }
  for (auto& g : out) {
    g.reclaimable = g.item_size * (g.count - 1);
    std::vector<int64_t> ids;
    for (const auto& i : g.items) {
      if (ids.empty() || ids.back() != i.id) ids.push_back(i.id);  // rows come by item id
    }
    g.item_count = static_cast<int64_t>(ids.size());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.reclaimable > b.reclaimable; });
  return out;
}

// Files this computer reaches, each once: copies that name the same file are one file, and
// deleting one of them frees nothing while another holds it. They may name it by one path (two
// items of one file, as merges make them; a folder copy and a key naming the same place) or by
// several (a folder reached through a link or a second mount, hard links): a file is known by its
// device and inode, or by its path when its status cannot be read. The files are looked at
// outside any connection of the pool, each mount given `limit`: a copy on a share that does not
// answer in time is not reachable now.
void count_reachable_files(std::vector<DuplicateGroup>& groups, std::chrono::milliseconds limit) {
  std::vector<std::string> paths;
  for (const auto& g : groups) {
    for (const auto& i : g.items) {
      if (i.reachable) paths.push_back(i.local_path);
    }
  }
  const auto looks = fs_support::look_at_files(paths, limit);
  size_t index = 0;
  for (auto& g : groups) {
    std::set<std::pair<int64_t, int64_t>> reachable_inodes;
    std::set<std::string_view> reachable_paths;
    for (auto& i : g.items) {
      if (!i.reachable) continue;
      const fs_support::FileLook& file = looks[index++];
      if (!file.answered) {
        i.reachable = false;
        continue;
      }
      if (file.device && file.inode) {
        reachable_inodes.emplace(*file.device, *file.inode);
      } else {
        reachable_paths.insert(i.local_path);
      }
    }
    const auto reachable = static_cast<int64_t>(reachable_inodes.size() + reachable_paths.size());
    g.reachable_reclaimable = reachable > 1 ? g.item_size * (reachable - 1) : 0;
  }
}

// Items whose file is reachable and unencrypted but whose content is not hashed yet, of every
// scope.
std::string pending_files_sql() {
  std::string sql = "SELECT COUNT(*) ";
  sql += asset_source_from_sql();
  sql += " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND l.id IS NOT NULL AND COALESCE(o.availability, "
         "'online') = 'online' AND l.crypto_scheme IS NULL AND r.content_id IS NULL AND a.library_id = ?";
  return sql;
}

}  // namespace

sqlite::Result<std::vector<DuplicateGroup>> query_duplicate_groups(Database& db, std::string_view library_id,
                                                                  std::chrono::milliseconds look_limit) {
  auto groups = db.with_connection([&](sqlite::Connection& conn) { return duplicate_groups(conn, library_id); });
  if (!groups) return groups;
  count_reachable_files(*groups, look_limit);
  return groups;
}

sqlite::Result<LibraryCheckup> query_library_checkup(Database& db, std::string_view library_id,
                                                     const VaultFilter& vault, std::chrono::milliseconds look_limit) {
  std::vector<DuplicateGroup> groups;
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<LibraryCheckup> {
    // The three figures agree with each other: one snapshot for all of them.
    auto snapshot = sqlite::ReadSnapshot::begin(conn);
    if (!snapshot) return std::unexpected(snapshot.error());
    LibraryCheckup out;
    auto found = duplicate_groups(conn, library_id);
    if (!found) return std::unexpected(found.error());
    groups = std::move(*found);
    out.duplicate_groups = static_cast<int64_t>(groups.size());
    for (const auto& g : groups) {
      out.duplicate_files += g.count - 1;
      out.reclaimable_bytes += g.reclaimable;
      out.duplicate_items += g.item_count - 1;
    }
    auto single = query_single_copy_summary(conn, vault, library_id);
    if (!single) return std::unexpected(single.error());
    out.single_copy_items = single->items;
    out.single_copy_bytes = single->bytes;
    auto stmt = conn.prepare(pending_files_sql());
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, library_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    out.pending_files = *row ? stmt->column_int(0) : 0;
    return out;
  });
  if (!read) return read;
  // The files themselves are looked at once the connection is given back.
  count_reachable_files(groups, look_limit);
  for (const auto& g : groups) read->reachable_reclaimable_bytes += g.reachable_reclaimable;
  return read;
}

nlohmann::ordered_json duplicate_group_json(const DuplicateGroup& group) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& i : group.items) {
    nlohmann::ordered_json j;
    j["id"] = i.id;
    j["name"] = i.name;
    j["localPath"] = i.local_path;
    if (i.folder_id) j["folderId"] = *i.folder_id;
    j["size"] = i.size;
    j["storage"] = i.storage;
    j["fileType"] = i.file_type ? nlohmann::ordered_json(*i.file_type) : nlohmann::ordered_json(nullptr);
    if (i.thumbs) j["thumbs"] = *i.thumbs;
    j["reachable"] = i.reachable;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["contentHash"] = group.content_hash;
  j["count"] = group.count;
  j["itemSize"] = group.item_size;
  j["reclaimable"] = group.reclaimable;
  j["items"] = std::move(items);
  j["itemCount"] = group.item_count;
  j["reachableReclaimable"] = group.reachable_reclaimable;
  return j;
}

nlohmann::ordered_json library_checkup_json(const LibraryCheckup& c) {
  nlohmann::ordered_json j;
  j["duplicateGroups"] = c.duplicate_groups;
  j["duplicateFiles"] = c.duplicate_files;
  j["reclaimableBytes"] = c.reclaimable_bytes;
  j["singleCopyItems"] = c.single_copy_items;
  j["singleCopyBytes"] = c.single_copy_bytes;
  j["pendingFiles"] = c.pending_files;
  j["duplicateItems"] = c.duplicate_items;
  j["reachableReclaimableBytes"] = c.reachable_reclaimable_bytes;
  return j;
}

}  // namespace kz::media_lib
