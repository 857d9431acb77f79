// Step 8: a missing copy whose file was renamed or moved by hand is found again by its device
// and inode below the library's folders and pointed at its new place.
#include <sys/stat.h>

#include <algorithm>

#include "app-support/runtime.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/time.hpp"
#include "media_lib/support/statements.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRecoveryTarget = "media_lib::media_identity";

struct MissingRow {
  int64_t id = 0;
  int64_t location_id = 0;
  std::string path;
  int64_t device_id = 0;
  int64_t inode = 0;
  std::optional<int64_t> byte_size;
};

// Whether this installation has recorded any copy missing with its device and inode. Without one
// there is nothing to look for, and the question reads one small table instead of joining every
// item to its visible copy.
sqlite::Result<bool> any_missing_identity(Database& db) {
  const std::string sql =
      "SELECT EXISTS (SELECT 1 FROM location_observations WHERE installation_id = " + local_installation_id_sql() +
      " AND availability = 'missing' AND inode IS NOT NULL AND device_id IS NOT NULL)";
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto any = conn.query_int(sql);
    if (!any) return std::unexpected(any.error());
    return any->value_or(0) != 0;
  });
}

sqlite::Result<std::vector<MissingRow>> read_missing(Database& db) {
  const std::string sql = "SELECT a.id, l.id, " + std::string(PATH_EXPR) +
                          " AS path, o.device_id, o.inode, l.byte_size " + asset_source_from_sql() +
                          " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND o.availability = 'missing' "
                          "AND o.inode IS NOT NULL AND o.device_id IS NOT NULL";
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<MissingRow>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<MissingRow> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      MissingRow row{stmt->column_int(0), stmt->column_int(1), stmt->column_string(2), stmt->column_int(3),
                     stmt->column_int(4), std::nullopt};
      if (!stmt->is_null(5)) row.byte_size = stmt->column_int(5);
      out.push_back(std::move(row));
    }
    return out;
  });
}

sqlite::Result<std::vector<std::string>> read_folder_roots(Database& db) {
  const std::string sql =
      "SELECT CASE WHEN c.rel_path IS NULL OR c.rel_path = '' THEN rtrim(COALESCE(b.mount_path, ''), '/') ELSE (CASE "
      "WHEN b.mount_path = '' THEN '' ELSE rtrim(COALESCE(b.mount_path, ''), '/') || '/' END) || c.rel_path END AS "
      "path " +
      folder_binding_join_sql() + " WHERE c.deleted_hlc IS NULL AND c.trashed_at_ms IS NULL";
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<std::string>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return sql::first_column_strings(*stmt);
  });
}

// Roots that lie inside another root are walked as part of it, never again.
std::vector<fs::path> outermost_roots(const std::vector<std::string>& roots) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& root : roots) {
    // A folder of an endpoint not bound on this machine has no absolute path here.
    if (root.empty() || root.front() != '/' || !seen.insert(root).second) continue;
    bool inner = false;
    for (const auto& other : roots) {
      if (!other.empty() && other != root && fs_support::path_is_below(other, root)) {
        inner = true;
        break;
      }
    }
    if (!inner) out.emplace_back(root);
  }
  return out;
}

// Another live item whose shown copy is the file `file_name` of folder `folder` on `endpoint`:
// the found file is then that item's own, not a moved copy. Answered through the index over
// endpoint, folder and file name.
sqlite::Result<std::optional<int64_t>> other_item_at(sqlite::Connection& conn, int64_t endpoint, int64_t folder,
                                                     const std::string& file_name, int64_t item) {
  auto stmt = conn.prepare(
      "SELECT a.id FROM locations l JOIN asset_resources r ON r.id = l.resource_id AND r.deleted_hlc IS NULL JOIN "
      "assets a ON a.id = r.asset_id AND a.master_resource_id = r.id WHERE l.endpoint_id = ? AND l.folder_id = ? AND "
      "l.file_name = ? AND l.deleted_hlc IS NULL AND l.blob_key IS NULL AND a.deleted_hlc IS NULL AND "
      "a.trashed_at_ms IS NULL AND a.id <> ? AND l.id = " +
      visible_location_sql() + " LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(endpoint, folder, file_name, item); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  std::optional<int64_t> out;
  if (*row) out = stmt->column_int(0);
  stmt->reset();
  return out;
}

sqlite::Result<std::optional<int64_t>> folder_at(sqlite::Connection& conn, int64_t endpoint, const std::string& rel) {
  auto stmt = conn.prepare("SELECT id FROM folders WHERE deleted_hlc IS NULL AND endpoint_id = ? AND rel_path = ? LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(endpoint, rel); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  std::optional<int64_t> out;
  if (*row) out = stmt->column_int(0);
  stmt->reset();
  return out;
}

}  // namespace

std::expected<RecoveryCounts, std::string> recover_moved_files(CycleContext& ctx) {
  RecoveryCounts counts;
  auto any = any_missing_identity(ctx.db);
  if (!any) return std::unexpected(any.error().message);
  if (!*any) return counts;
  auto rows = read_missing(ctx.db);
  if (!rows) return std::unexpected(rows.error().message);
  counts.scanned = static_cast<int64_t>(rows->size());
  if (rows->empty()) return counts;
  auto folders = read_folder_roots(ctx.db);
  if (!folders) return std::unexpected(folders.error().message);
  if (folders->empty()) return counts;

  std::set<std::pair<int64_t, int64_t>> wanted;
  std::map<std::pair<int64_t, int64_t>, std::set<int64_t>> sizes;  // the recorded sizes of each pair
  for (const auto& row : *rows) {
    wanted.insert({row.device_id, row.inode});
    if (row.byte_size) sizes[{row.device_id, row.inode}].insert(*row.byte_size);
  }
  // The search, with each found path reported once and its size read (a reused inode number
  // with another size is another file). The previous walk answers instead when it looked for
  // at least these files under the same roots and no directory it went through has changed.
  struct Found {
    std::string path;
    int64_t size = 0;
  };
  using Answer = std::map<std::pair<int64_t, int64_t>, std::vector<Found>>;
  struct Search {
    Answer answer;
    bool walked = false;
    MovedFileWalk walk;  // the new record when walked
  };
  auto roots = outermost_roots(*folders);
  MovedFileWalk& last = ctx.state.moved_file_walk;
  const bool may_reuse = last.usable && last.reused < kMovedFileWalkReuseLimit && last.roots == roots &&
                         std::includes(last.wanted.begin(), last.wanted.end(), wanted.begin(), wanted.end());
  std::optional<MovedFileWalk> previous;
  if (may_reuse) previous = last;
  const auto settled_before = ctx.deps.wall_clock() - kDirectoryStampSettle;
  auto searched =
      ctx.runtime
          .spawn_blocking([roots = std::move(roots), wanted, previous = std::move(previous), settled_before,
                           token = ctx.token]() -> Search {
            Search out;
            // The found paths of a reused walk are read again: a file's size may change in place.
            auto read_found = [&](const std::pair<int64_t, int64_t>& pair, std::vector<std::string> paths,
                                  bool verify) {
              std::set<std::string> once;
              for (auto& path : paths) {
                if (!once.insert(path).second) continue;
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                    std::pair<int64_t, int64_t>{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)} !=
                        pair) {
                  if (verify) return false;
                  continue;
                }
                out.answer[pair].push_back({std::move(path), static_cast<int64_t>(st.st_size)});
              }
              return true;
            };
            if (previous) {
              bool same = true;
              for (const auto& d : previous->directories) {
                if (stamp_directory(d.path, d.follow) != d) {
                  same = false;
                  break;
                }
              }
              for (auto it = previous->found.begin(); same && it != previous->found.end(); ++it) {
                if (wanted.contains(it->first)) same = read_found(it->first, it->second, true);
              }
              if (same) return out;
              out.answer.clear();
            }
            out.walked = true;
            bool complete = true;
            // The walk of every root ends with the worker, within one entry.
            app_support::WalkStop stop(token);
            auto found = scan_roots_for_inodes(roots, wanted, out.walk.directories, complete, &stop);
            // Directories changed within the last moments may change again within the same tick
            // of their clock unseen: such a walk is not reused.
            const int64_t settled_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(settled_before.time_since_epoch()).count();
            bool settled = complete;
            for (const auto& d : out.walk.directories) {
              if (d.present && std::max(d.mtime_ns, d.ctime_ns) >= settled_ns) settled = false;
            }
            out.walk.usable = settled;
            out.walk.roots = roots;
            out.walk.wanted = wanted;
            for (auto& [pair, paths] : found) {
              out.walk.found[pair] = paths;
              (void)read_found(pair, std::move(paths), false);
            }
            return out;
          })
          .join();
  Answer answer;
  if (searched) {
    if (searched->walked) {
      last = std::move(searched->walk);
    } else {
      ++last.reused;
    }
    counts.walked = searched->walked;
    answer = std::move(searched->answer);
  }
  if (ctx.token.is_cancelled()) return counts;

  auto written = ctx.db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    for (const auto& row : *rows) {
      std::vector<const Found*> matches;
      if (auto it = answer.find({row.device_id, row.inode}); it != answer.end()) {
        for (const auto& found : it->second) {
          if (!row.byte_size || found.size == *row.byte_size) matches.push_back(&found);
        }
      }
      if (matches.empty()) {
        ++counts.no_match;
        continue;
      }
      if (matches.size() > 1) {
        ++counts.ambiguous;
        continue;
      }
      const std::string& path = matches.front()->path;
      if (path == row.path) {
        if (auto p = record_master_file_presence(conn, row.id, true); !p) return std::unexpected(p.error());
        ++counts.restored;
        continue;
      }
      const std::string file_name = fs::path(path).filename().empty() ? path : fs::path(path).filename().string();
      auto place = resolve_endpoint_for_path(conn, path);
      if (!place) return std::unexpected(place.error());
      const auto slash = place->rel_path.rfind('/');
      const std::string folder_rel = slash == std::string::npos ? std::string() : place->rel_path.substr(0, slash);
      auto folder = folder_at(conn, place->endpoint_id, folder_rel);
      if (!folder) return std::unexpected(folder.error());
      if (!*folder) {
        ++counts.no_match;
        continue;
      }
      auto other = other_item_at(conn, place->endpoint_id, **folder, file_name, row.id);
      if (!other) return std::unexpected(other.error());
      if (*other) {
        ++counts.ambiguous;
        continue;
      }
      // The copy and the copies of other items that hold the same file move together; copies of
      // the same resource elsewhere (backups) keep their own places.
      auto shared = list_shared_file_locations(conn, row.location_id);
      if (!shared) return std::unexpected(shared.error());
      const Revision rev = next_revision();
      const auto now = static_cast<int64_t>(util::now_ms());
      auto update = conn.prepare(
          "UPDATE locations SET file_name = ?, endpoint_id = ?, folder_id = COALESCE(?, folder_id), revision_hlc = ?, "
          "revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
      if (!update) return std::unexpected(update.error());
      if (auto b = update->bind_all(file_name, place->endpoint_id, *folder, rev.hlc, rev.actor_id, now, row.location_id);
          !b) {
        return std::unexpected(b.error());
      }
      if (auto r = update->run(); !r) return std::unexpected(r.error());
      for (const auto& s : *shared) {
        if (auto u = update_location_placement(conn, s.location_id, row.location_id, rev, now); !u) {
          return std::unexpected(u.error());
        }
      }
      if (auto p = record_master_file_presence(conn, row.id, true); !p) return std::unexpected(p.error());
      ++counts.restored;
      KZ_INFO(kRecoveryTarget, "[media-identity] recovered renamed file id={} dev={} inode={}", row.id, row.device_id, row.inode);
    }
    return {};
  });
  if (!written) return std::unexpected(written.error().message);
  return counts;
}

}  // namespace kz::media_lib
