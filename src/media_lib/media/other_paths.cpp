#include "media_lib/media/other_paths.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "fs-support/timed_look.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/support/statements.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {
namespace {

// The live copies (never managed ones) of other live items whose resource has the content of one
// of the copies `chunk`, and, for those of them that are `encrypted`, whose ciphertext is theirs,
// with their paths here: the copy asked about first.
QueryBuilder other_copies_query(std::span<const int64_t> chunk, std::span<const int64_t> encrypted) {
  const std::string& id = local_installation_id_sql();
  const std::string cols =
      std::string("SELECT o.id, l.id, l.resource_id, r.asset_id, l.folder_id, (r.id = a.master_resource_id), ") +
      std::string(PATH_EXPR) + ", l.endpoint_id ";
  const std::string tail = " JOIN assets a ON a.id = r.asset_id AND a.deleted_hlc IS NULL LEFT JOIN folders f ON f.id "
                           "= l.folder_id LEFT JOIN endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND "
                           "b.installation_id = " + id + " WHERE o.id IN (";
  QueryBuilder q(cols);
  q.push("FROM locations o JOIN asset_resources ro ON ro.id = o.resource_id AND ro.content_id IS NOT NULL JOIN "
         "asset_resources r ON r.content_id = ro.content_id AND r.deleted_hlc IS NULL AND r.asset_id <> ro.asset_id "
         "JOIN locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL AND l.storage_kind <> 'managed'");
  q.push(tail).push_ids(chunk).push(")");
  if (encrypted.empty()) return q;
  // No index leads to a ciphertext: asked only for encrypted copies.
  q.push(" UNION ALL ").push(cols);
  q.push("FROM locations o JOIN asset_resources ro ON ro.id = o.resource_id JOIN locations l ON l.ciphertext_hash = "
         "o.ciphertext_hash AND l.deleted_hlc IS NULL AND l.storage_kind <> 'managed' JOIN asset_resources r ON r.id = "
         "l.resource_id AND r.deleted_hlc IS NULL AND r.asset_id <> ro.asset_id");
  q.push(tail).push_ids(encrypted).push(") AND o.ciphertext_hash IS NOT NULL");
  return q;
}

// The live copies (never managed ones) of live items whose file is named one of `names`, with
// their paths here: those that may name, by one of its spellings, a file whatever its content.
QueryBuilder named_copies_query(std::span<const std::string> names) {
  const std::string& id = local_installation_id_sql();
  QueryBuilder q(std::string("SELECT l.id, l.resource_id, r.asset_id, l.folder_id, (r.id = a.master_resource_id), ") +
                 std::string(PATH_EXPR) + ", l.endpoint_id ");
  q.push("FROM locations l JOIN asset_resources r ON r.id = l.resource_id AND r.deleted_hlc IS NULL JOIN assets a ON "
         "a.id = r.asset_id AND a.deleted_hlc IS NULL LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN "
         "endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = " + id +
         " WHERE l.deleted_hlc IS NULL AND l.storage_kind <> 'managed' AND l.blob_key IS NULL AND l.file_name IN (");
  for (size_t i = 0; i < names.size(); ++i) q.push(i ? ", ?" : "?").bind_text(names[i]);
  return q.push(")");
}

bool absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
}
std::string name_of(const std::string& p) { return p.substr(p.rfind('/') + 1); }

}  // namespace

sqlite::Result<std::vector<OtherPathHolder>> find_other_path_holders(Database& db, std::span<const AssetFileRow> rows) {
  std::unordered_map<int64_t, std::vector<size_t>> rows_of;  // copy id -> rows asked about
  std::vector<int64_t> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    const AssetFileRow& row = rows[i];
    if (row.storage_kind == "managed" || !absolute(row.path)) continue;
    auto& at = rows_of[row.location_id];
    if (at.empty()) ids.push_back(row.location_id);
    at.push_back(i);
  }
  std::vector<OtherPathHolder> found;
  if (ids.empty()) return found;

  // Where each copy's file really lies, and the other mounts that show that place: another item
  // that names the file by one of those spellings reaches it whatever its content says (a folder
  // replaced by a link to another folder of the library, a bind of it).
  // Each copy's own file is looked at once: a look that did not answer is not asked again.
  std::map<std::string, std::vector<int64_t>> named_by;  // a spelling -> copies whose file it names
  std::map<std::string, fs_support::FileLook> own_look;  // each copy's path -> its look
  {
    std::vector<std::string> own_paths;
    for (const int64_t copy : ids) own_paths.push_back(rows[rows_of.at(copy).front()].path);
    const auto own_looks = fs_support::look_at_files(own_paths);
    std::optional<std::vector<fs_support::MountEntry>> table;
    for (size_t k = 0; k < ids.size(); ++k) {
      own_look.emplace(own_paths[k], own_looks[k]);
      if (!own_looks[k].answered || !own_looks[k].real_path) continue;
      if (!table) table = fs_support::read_mount_table();
      std::vector<std::string> spellings = fs_support::same_place_paths(*table, *own_looks[k].real_path);
      spellings.push_back(*own_looks[k].real_path);
      for (const auto& spelling : spellings) {
        if (spelling != own_paths[k]) named_by[spelling].push_back(ids[k]);
      }
    }
  }
  std::vector<std::string> names;
  {
    std::set<std::string> distinct;
    for (const auto& [spelling, copies] : named_by) distinct.insert(name_of(spelling));
    names.assign(distinct.begin(), distinct.end());
  }

  // The candidates, in one short use of a connection.
  constexpr size_t kChunk = 400;
  std::set<std::pair<int64_t, int64_t>> seen;  // (copy, candidate)
  std::vector<std::pair<int64_t, OtherPathHolder>> candidates;
  const auto read_holder = [](const sqlite::Statement& stmt, int first) {
    OtherPathHolder h;
    h.location_id = stmt.column_int(first);
    h.resource_id = stmt.column_int(first + 1);
    h.asset_id = stmt.column_int(first + 2);
    h.folder_id = stmt.column_optional_int(first + 3);
    h.is_primary = stmt.column_int(first + 4) != 0;
    h.path = stmt.column_string(first + 5);
    h.endpoint_id = stmt.column_int(first + 6);
    return h;
  };
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    for (size_t at = 0; at < ids.size(); at += kChunk) {
      const auto chunk = std::span<const int64_t>(ids).subspan(at, std::min(kChunk, ids.size() - at));
      std::vector<int64_t> encrypted;
      for (const int64_t copy : chunk) {
        if (rows[rows_of.at(copy).front()].is_encrypted) encrypted.push_back(copy);
      }
      auto stmt = other_copies_query(chunk, encrypted).prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      auto rows_read = sql::for_each_row(*stmt, [&] {
        OtherPathHolder h = read_holder(*stmt, 1);
        if (seen.emplace(stmt->column_int(0), h.location_id).second) candidates.emplace_back(stmt->column_int(0), std::move(h));
      });
      if (!rows_read) return rows_read;
    }
    for (size_t at = 0; at < names.size(); at += kChunk) {
      auto stmt = named_copies_query(std::span<const std::string>(names).subspan(at, std::min(kChunk, names.size() - at)))
                      .prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      auto rows_read = sql::for_each_row(*stmt, [&] {
        const auto copies = named_by.find(stmt->column_string(5));
        if (copies == named_by.end()) return;
        const OtherPathHolder h = read_holder(*stmt, 0);
        for (const int64_t copy : copies->second) {
          if (rows[rows_of.at(copy).front()].asset_id == h.asset_id) continue;
          if (seen.emplace(copy, h.location_id).second) candidates.emplace_back(copy, h);
        }
      });
      if (!rows_read) return rows_read;
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (candidates.empty()) return found;

  // The files, outside the connection: each path and the folder it is in, looked at once.
  std::vector<std::string> paths;
  std::map<std::string, size_t> slot;
  const auto want = [&](const std::string& p) {
    if (slot.try_emplace(p, paths.size()).second) paths.push_back(p);
  };
  std::vector<std::pair<int64_t, OtherPathHolder>> kept;
  for (auto& [copy, h] : candidates) {
    const AssetFileRow& row = rows[rows_of.at(copy).front()];
    const std::string& own = row.path;
    if (!absolute(h.path)) continue;
    // A copy of the same endpoint, folder and name is counted already; one of another endpoint
    // whose path here is the same (another installation's disk, whose folders lie where they lie
    // here) is looked at as any other.
    if (h.path == own && h.endpoint_id == row.endpoint_id && h.folder_id == row.folder_id) continue;
    want(parent_of(own));
    want(h.path);
    want(parent_of(h.path));
    kept.emplace_back(copy, std::move(h));
  }
  const auto looks = fs_support::look_at_files(paths);
  const auto look = [&](const std::string& p) -> const fs_support::FileLook& {
    const auto own = own_look.find(p);
    return own != own_look.end() ? own->second : looks[slot.at(p)];
  };
  for (auto& [copy, h] : kept) {
    const std::string own = rows[rows_of.at(copy).front()].path;
    const fs_support::FileLook& mine = look(own);
    if (mine.answered && !mine.device) continue;  // nothing there to take away
    const fs_support::FileLook& theirs = look(h.path);
    if (!mine.answered || !theirs.answered) {
      // Either file unknown within the limit: it may be the same file.
      h.answered = false;
    } else if (mine.same_file_as(theirs)) {
      h.real_path = theirs.real_path;
      h.same_entry = name_of(own) == name_of(h.path) && look(parent_of(own)).same_file_as(look(parent_of(h.path)));
    } else {
      continue;
    }
    for (const size_t r : rows_of.at(copy)) {
      OtherPathHolder one = h;
      one.row = r;
      one.own_location_id = copy;
      found.push_back(std::move(one));
    }
  }
  return found;
}

sqlite::Result<std::vector<OtherPathHolder>> find_other_path_holders_of_folders(Database& db,
                                                                               std::span<const int64_t> folder_ids) {
  constexpr size_t kChunk = 500;
  std::vector<AssetFileRow> rows;
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    for (size_t at = 0; at < folder_ids.size(); at += kChunk) {
      QueryBuilder q(all_locations_select_sql() + " AND l.folder_id IN (");
      q.push_ids(folder_ids.subspan(at, std::min(kChunk, folder_ids.size() - at))).push(")");
      auto stmt = q.prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      std::optional<sqlite::Error> undecoded;
      auto rows_read = sql::for_each_row(*stmt, [&] {
        auto row = decode_asset_file_row(*stmt);
        if (row) {
          rows.push_back(std::move(*row));
        } else if (!undecoded) {
          undecoded = row.error();
        }
      });
      if (!rows_read) return rows_read;
      if (undecoded) return std::unexpected(*undecoded);
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  auto holders = find_other_path_holders(db, rows);
  if (!holders) return holders;
  const std::set<int64_t> inside(folder_ids.begin(), folder_ids.end());
  std::erase_if(*holders, [&](const OtherPathHolder& h) { return h.folder_id && inside.contains(*h.folder_id); });
  return holders;
}

void count_other_path_holders(std::span<AssetFileRow> rows, std::span<const OtherPathHolder> holders) {
  std::map<size_t, std::set<int64_t>> items;
  for (const auto& h : holders) items[h.row].insert(h.asset_id);
  for (const auto& [row, others] : items) {
    rows[row].holders = std::max<int64_t>(rows[row].holders, 1 + static_cast<int64_t>(others.size()));
  }
}

sqlite::Result<std::vector<OtherPathHolder>> add_other_path_holders(Database& db, std::span<AssetFileRow> rows) {
  auto holders = find_other_path_holders(db, rows);
  if (holders) count_other_path_holders(rows, *holders);
  return holders;
}

sqlite::Result<std::vector<OtherPathHolder>> add_other_path_holders(Database& db,
                                                                   std::span<std::vector<AssetFileRow>* const> lists) {
  std::vector<AssetFileRow> all;
  for (const auto* list : lists) all.insert(all.end(), list->begin(), list->end());
  auto holders = add_other_path_holders(db, all);
  if (!holders) return holders;
  size_t at = 0;
  for (auto* list : lists) {
    for (auto& row : *list) row.holders = all[at++].holders;
  }
  return holders;
}

}  // namespace kz::media_lib
