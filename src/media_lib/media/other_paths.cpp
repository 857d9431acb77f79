#include "media_lib/media/other_paths.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "fs-support/timed_look.hpp"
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
      std::string(PATH_EXPR) + " ";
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

  // The candidates, in one short use of a connection.
  constexpr size_t kChunk = 400;
  std::set<std::pair<int64_t, int64_t>> seen;  // (copy, candidate)
  std::vector<std::pair<int64_t, OtherPathHolder>> candidates;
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
        OtherPathHolder h;
        h.location_id = stmt->column_int(1);
        if (!seen.emplace(stmt->column_int(0), h.location_id).second) return;
        h.resource_id = stmt->column_int(2);
        h.asset_id = stmt->column_int(3);
        h.folder_id = stmt->column_optional_int(4);
        h.is_primary = stmt->column_int(5) != 0;
        h.path = stmt->column_string(6);
        candidates.emplace_back(stmt->column_int(0), std::move(h));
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
    const std::string& own = rows[rows_of.at(copy).front()].path;
    if (!absolute(h.path) || h.path == own) continue;  // a copy on the same path is counted already
    want(own);
    want(parent_of(own));
    want(h.path);
    want(parent_of(h.path));
    kept.emplace_back(copy, std::move(h));
  }
  const auto looks = fs_support::look_at_files(paths);
  const auto look = [&](const std::string& p) -> const fs_support::FileLook& { return looks[slot.at(p)]; };
  for (auto& [copy, h] : kept) {
    const std::string own = rows[rows_of.at(copy).front()].path;
    const fs_support::FileLook& mine = look(own);
    if (!mine.answered || !mine.device) continue;  // nothing to take away, or nothing known of it
    const fs_support::FileLook& theirs = look(h.path);
    if (!theirs.answered) {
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
