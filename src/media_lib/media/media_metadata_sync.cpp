#include "media_lib/media/media_metadata_sync.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <atomic>
#include <mutex>

#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool is_dot_file(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path name = fs::path(text).filename();
  const std::string& n = name.native();
  if (n.empty() || n == "." || n == ".." || n == "/") return false;
  if (!util::is_valid_utf8(n)) return false;
  return n.front() == '.';
}

namespace {

int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// One walk; directories are stamped when `directories` is given.
InodeMatches scan_roots(const std::vector<fs::path>& roots, const std::set<std::pair<int64_t, int64_t>>& wanted,
                        std::vector<DirectoryStamp>* directories, bool* complete, app_support::WalkStop* stop) {
  InodeMatches out;
  for (const auto& root : roots) {
    if (directories) directories->push_back(stamp_directory(root.native(), true));
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) {
      if (complete) *complete = false;
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) {
        if (complete) *complete = false;
        ec.clear();
        continue;
      }
      if (stop && !stop->next()) {
        if (complete) *complete = false;
        return out;
      }
      std::error_code sec;
      if (directories && it->is_directory(sec) && !it->is_symlink(sec)) {
        directories->push_back(stamp_directory(it->path().native(), false));
        continue;
      }
      if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::pair<int64_t, int64_t> key{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)};
      if (wanted.contains(key)) out[key].push_back(util::to_utf8_lossy(it->path().native()));
    }
  }
  return out;
}

}  // namespace

DirectoryStamp stamp_directory(const std::string& path, bool follow) {
  DirectoryStamp stamp{path, follow};
  struct stat st {};
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0 || !S_ISDIR(st.st_mode)) return stamp;
  stamp.present = true;
  stamp.device = static_cast<int64_t>(st.st_dev);
  stamp.inode = static_cast<int64_t>(st.st_ino);
  stamp.mtime_ns = ns_of(st.st_mtim);
  stamp.ctime_ns = ns_of(st.st_ctim);
  return stamp;
}

InodeMatches scan_roots_for_inodes(const std::vector<fs::path>& roots,
                                   const std::set<std::pair<int64_t, int64_t>>& wanted) {
  return scan_roots(roots, wanted, nullptr, nullptr, nullptr);
}

InodeMatches scan_roots_for_inodes(const std::vector<fs::path>& roots,
                                   const std::set<std::pair<int64_t, int64_t>>& wanted,
                                   std::vector<DirectoryStamp>& directories, bool& complete,
                                   app_support::WalkStop* stop) {
  complete = true;
  return scan_roots(roots, wanted, &directories, &complete, stop);
}

sqlite::Result<void> record_file_presence(sqlite::Connection& conn, int64_t location_id, bool exists) {
  const auto now = static_cast<int64_t>(util::now_ms());
  auto stmt = conn.prepare(
      "INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) SELECT l.id, ?, "
      "?, ? FROM locations l WHERE l.id = ? OR l.id IN (" +
      same_file_location_ids_sql() +
      ") ON CONFLICT(location_id, installation_id) DO UPDATE SET availability = "
      "excluded.availability, observed_at_ms = excluded.observed_at_ms");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(local_installation_id(), exists ? "online" : "missing", now, location_id, location_id,
                                  location_id);
      !b) {
    return b;
  }
  return stmt->run();
}

sqlite::Result<void> record_master_file_presence(sqlite::Connection& conn, int64_t item_id, bool exists) {
  auto stmt = conn.prepare("SELECT l.id FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND "
                           "r.asset_id = a.id JOIN locations l ON l.id = " +
                           visible_location_sql() + " WHERE a.id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, item_id); !b) return b;
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  const int64_t location = stmt->column_int(0);
  stmt->reset();
  return record_file_presence(conn, location, exists);
}

namespace {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// The names in `dir` whose entries are plainly there (not links, which a lookup follows, and
// not of a type the listing leaves open), and with `keep` every entry as listed; none when the
// folder cannot be listed in full or its entries cannot be looked up (no search permission), so
// that each path is looked up instead.
struct FolderNames {
  NameSet names;
  std::vector<ListedEntry> entries;
};
std::optional<FolderNames> list_folder_names(const std::string& dir, bool keep) {
  if (dir.empty() || ::access(dir.c_str(), X_OK) != 0) return std::nullopt;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  FolderNames out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (keep) out.entries.push_back({e->d_name, e->d_type});
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) continue;
    out.names.emplace(e->d_name);
  }
  const bool whole = errno == 0;
  ::closedir(d);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

sqlite::Result<int64_t> sync_file_presence(Database& db, app_support::Runtime& runtime, PresenceWalk* walk) {
  std::string sql = "SELECT a.id AS id, l.id AS location_id, ";
  sql += PATH_EXPR;
  sql += " AS path, COALESCE(o.availability, 'online') = 'online' AS file_exists, o.availability IS NOT NULL AS "
         "observed ";
  sql += asset_source_from_sql();
  // The files of a volume that is not mounted are left as they were last seen: whatever disk sits
  // at its place now holds other files.
  sql += " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND l.id IS NOT NULL AND ";
  sql += ENDPOINT_HERE_EXPR;
  auto rows = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<PresenceRow>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<PresenceRow> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      out.push_back({stmt->column_int(0), stmt->column_int(1), stmt->column_string(2), stmt->column_int(3) != 0,
                     stmt->column_int(4) != 0});
    }
    return out;
  });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return 0;

  // The rows by folder: a folder holding several of them is listed once instead of looking each
  // file up by its whole path.
  auto parent_of = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  };
  std::vector<PresenceRow> sorted = std::move(*rows);
  std::sort(sorted.begin(), sorted.end(), [&](const PresenceRow& a, const PresenceRow& b) {
    return std::pair(parent_of(a.path), std::string_view(a.path)) < std::pair(parent_of(b.path), std::string_view(b.path));
  });
  auto shared_rows = std::make_shared<const std::vector<PresenceRow>>(std::move(sorted));
  if (walk) {
    walk->rows = shared_rows;
    walk->paths.reserve(shared_rows->size());
    for (const auto& row : *shared_rows) walk->paths.insert(row.path);
  }
  auto groups = std::make_shared<std::vector<std::pair<size_t, size_t>>>();  // [begin, end) of one folder's rows
  {
    const auto& all = *shared_rows;
    for (size_t i = 0; i < all.size();) {
      size_t j = i + 1;
      while (j < all.size() && parent_of(all[j].path) == parent_of(all[i].path)) ++j;
      groups->emplace_back(i, j);
      i = j;
    }
  }
  // A fixed set of blocking-pool workers pulls folders from a shared cursor, so at most
  // kPresenceChecksInFlight checks run (and occupy threads) at once.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  const size_t workers = std::min(kPresenceChecksInFlight, groups->size());
  struct Seen {
    std::vector<PresenceChange> changes;
    FolderListings listings;
  };
  const bool keep = walk != nullptr;
  std::vector<app_support::JoinHandle<Seen>> handles;
  handles.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    handles.push_back(runtime.spawn_blocking([shared_rows, groups, next, keep] {
      Seen seen;
      auto& changes = seen.changes;
      for (size_t g = next->fetch_add(1); g < groups->size(); g = next->fetch_add(1)) {
        const auto [begin, end] = (*groups)[g];
        const std::string& first = (*shared_rows)[begin].path;
        const size_t slash = first.rfind('/');
        auto listed = end - begin >= kPresenceListingThreshold && slash != std::string::npos && slash != 0
                          ? list_folder_names(first.substr(0, slash), keep)
                          : std::nullopt;
        for (size_t i = begin; i < end; ++i) {
          const auto& row = (*shared_rows)[i];
          const std::string_view name = std::string_view(row.path).substr(slash + 1);
          // Listed as a file or folder: it exists. Anything else (not listed, a link to
          // follow, a type the listing does not tell) is looked up by its path.
          const bool exists = (listed && !name.empty() && listed->names.contains(name)) || path_exists(row.path);
          // A copy this installation has no record of (one that came with a merge) is recorded
          // the first time it is seen present, so that it counts as seen here from then on.
          if (exists != row.file_exists) {
            changes.push_back({row.id, row.location_id, exists});
          } else if (exists && !row.observed) {
            changes.push_back({row.id, row.location_id, exists, true});
          }
        }
        if (keep && listed) seen.listings.emplace(first.substr(0, slash), std::move(listed->entries));
      }
      return seen;
    }));
  }
  std::vector<PresenceChange> changes;
  for (auto& h : handles) {
    auto part = h.join();
    if (!part) {
      KZ_WARN("media_lib::presence", "[presence] a check worker failed: {}", part.error());
      continue;
    }
    changes.insert(changes.end(), part->changes.begin(), part->changes.end());
    if (walk) walk->listings.merge(part->listings);
  }
  if (changes.empty()) return 0;
  auto written = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    for (const auto& c : changes) {
      if (auto r = record_file_presence(conn, c.location_id, c.exists); !r) return r;
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  // A first sighting changes nothing the catalogue tells (no record read as present already).
  return static_cast<int64_t>(
      std::count_if(changes.begin(), changes.end(), [](const PresenceChange& c) { return !c.first_sighting; }));
}

}  // namespace kz::media_lib
