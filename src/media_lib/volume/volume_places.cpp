/*
 * Works out where volumes are mounted at this moment and brings the stored bindings into line with
 * that. MountedVolumes is a snapshot of the mount table, the roots and the probed volumes, in
 * which place_of turns a stable key into a path. mounted_volumes_now shares one snapshot within
 * the process until it goes stale, while probe_path_place reads the table afresh for a single
 * path. endpoint_place_now and settle_volume_bindings both rest on place_of, the first to answer
 * for one endpoint, the second to update the rows that differ.
 */
#include "media_lib/volume/volume_places.hpp"

#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/volume/volume_registry.hpp"
#include "platform/volumes.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace {

namespace fs = std::filesystem;

// `path` is `root` or lies below it, by whole components.
bool at_or_below(std::string_view root, std::string_view path) {
  return path == root || fs_support::path_is_below(root, path);
}

}  // namespace

// A mount that yields no probe is left out of volumes but stays in table, where place_of still
// counts it as a possible cover.
MountedVolumes MountedVolumes::of(std::vector<fs_support::MountEntry> table, fs_support::VolumeRoots roots) {
  MountedVolumes out{std::move(table), std::move(roots), {}};
  for (const auto& mount : platform::list_volume_mounts(out.table, out.roots)) {
    if (auto probe = fs_support::probe_volume_in(out.table, mount.path, out.roots)) {
      out.volumes.push_back(std::move(*probe));
    }
  }
  return out;
}

std::optional<fs_support::VolumeProbe> MountedVolumes::probe(std::string_view path) const {
  return fs_support::probe_volume_in(table, path, roots);
}

// A volume mounted under exactly this key wins over a folder reached through its whole disk. For
// key K/Media/Clips, a bind mount at /mnt/Clips answers /mnt/Clips; without one, disk K at /mnt/D
// answers /mnt/D/Media/Clips.
std::optional<std::string> MountedVolumes::place_of(std::string_view key) const {
  for (const auto& volume : volumes) {
    if (volume.key == key) return volume.mount_point;
  }
  for (const auto& volume : volumes) {
    auto place = volume_place_under(volume, key);
    if (!place) continue;
    // Another mount between the disk's mount and the folder shows something else there.
    bool covered = false;
    // For the place /mnt/D/Media/Clips on a disk at /mnt/D, a mount at /mnt/D/Media or at the
    // place itself covers it; one at /mnt/D/Media/Clips/x lies below and does not.
    for (const auto& entry : table) {
      if (entry.mount_point != volume.mount_point && fs_support::path_is_below(volume.mount_point, entry.mount_point) &&
          at_or_below(entry.mount_point, *place)) {
        covered = true;
        break;
      }
    }
    if (!covered) return place;
  }
  return std::nullopt;
}

namespace {

bool same_roots(const fs_support::VolumeRoots& a, const fs_support::VolumeRoots& b) {
  return a.removable == b.removable && a.gvfs == b.gvfs && a.home == b.home;
}

// GVFS shares come and go as folders inside one FUSE mount, which leaves the mount table
// unchanged, so a snapshot holding that mount is rebuilt on each call.
bool holds_share_folder(const MountedVolumes& mounted) {
  if (mounted.roots.gvfs.empty()) return false;
  for (const auto& entry : mounted.table) {
    if (entry.mount_point == mounted.roots.gvfs) return true;
  }
  return false;
}

}  // namespace

// A caller's pointer keeps its snapshot alive and unchanged after a later call replaces the cached
// one.
std::shared_ptr<const MountedVolumes> mounted_volumes_now() {
  struct Cache {
    std::mutex mu;
    int table_fd = -1;
    pid_t pid = 0;
    std::shared_ptr<const MountedVolumes> value;
  };
  static auto* cache = new Cache;  // for the whole process, also while it exits
  std::lock_guard lock(cache->mu);
  const pid_t pid = ::getpid();
  const fs_support::VolumeRoots roots = fs_support::volume_roots();
  bool stale = !cache->value || !same_roots(cache->value->roots, roots) || holds_share_folder(*cache->value);
  if (cache->pid != pid) {
    // A new process (a fork) has a table of its own: watched anew from here.
    if (cache->table_fd >= 0) ::close(cache->table_fd);
    // /proc/self is resolved at open, so an inherited descriptor would go on watching the parent's
    // table. The initial pid of 0 matches no caller, which makes the first call open it here too.
    cache->table_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    cache->pid = pid;
    stale = true;
  }
  if (cache->table_fd < 0) {
    stale = true;
  } else {
    // The zero timeout keeps the poll from blocking under the lock. It comes before the table is
    // read, so a change landing in between is still reported to the next call.
    pollfd changed{cache->table_fd, POLLPRI, 0};
    if (::poll(&changed, 1, 0) != 0) stale = true;  // changed, or a failure: read again
  }
  if (stale) cache->value = std::make_shared<const MountedVolumes>(MountedVolumes::of(fs_support::read_mount_table(), roots));
  return cache->value;
}

std::optional<std::string> volume_place_under(const fs_support::VolumeProbe& probe, std::string_view key) {
  if (key == probe.key) return probe.mount_point;
  return fs_support::folder_volume_path(probe, key);
}

std::optional<PathPlace> probe_path_place(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  // The deepest folder of the path that is there: the place a path not made yet will be at.
  fs::path existing(path);
  std::error_code ec;
  // A check that fails counts as not there, so the walk goes on upwards; it gives up only at the
  // root.
  while (!fs::exists(existing, ec)) {
    if (!existing.has_relative_path()) return std::nullopt;
    existing = existing.parent_path();
  }
  const fs::path canon = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  std::string spelt = canon.native();
  // Links are resolved in the existing part only, and the rest is appended as given. For
  // /new/a.jpg with only / there, rest is new/a.jpg and spelt already ends in a slash, so none is
  // added.
  const std::string_view rest = path.substr(std::min(path.size(), existing.native().size()));
  if (!rest.empty() && rest.front() != '/' && spelt != "/") spelt += '/';
  spelt += rest;
  auto probe = fs_support::probe_volume_in(fs_support::read_mount_table(), spelt, fs_support::volume_roots());
  if (!probe) return std::nullopt;
  return PathPlace{std::move(*probe), std::move(spelt)};
}

// Removable and network endpoints are looked up in the snapshot by key, because the stored path
// may now belong to another disk. Other kinds give the path stored for this installation. An
// unknown or deleted endpoint is an empty result, not an error.
sqlite::Result<std::optional<std::string>> endpoint_place_now(sqlite::Connection& conn, int64_t endpoint_id,
                                                              const MountedVolumes& mounted) {
  if (endpoint_id == kLocalRootEndpointId) return std::optional<std::string>("/");
  auto stmt = conn.prepare(
      "SELECT e.kind IN ('removable', 'network'), e.stable_key, b.mount_path FROM storage_endpoints e LEFT JOIN "
      "endpoint_bindings b ON b.endpoint_id = e.id AND b.installation_id = " +
      local_installation_id_sql() + " WHERE e.id = ? AND e.deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, endpoint_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  if (stmt->column_int(0) != 0) return mounted.place_of(stmt->column_text(1));
  return stmt->column_optional_text(2);
}

sqlite::Result<std::optional<std::string>> endpoint_place_now(sqlite::Connection& conn, int64_t endpoint_id) {
  // Checked here as well so that the local root needs no snapshot.
  if (endpoint_id == kLocalRootEndpointId) return std::optional<std::string>("/");
  return endpoint_place_now(conn, endpoint_id, *mounted_volumes_now());
}

// Returns how many volumes changed. Differences are gathered first and written in one transaction,
// which is not opened when there are none.
sqlite::Result<size_t> settle_volume_bindings(Database& db, const MountedVolumes& mounted) {
  auto volumes = fetch_volume_rows(db);
  if (!volumes) return std::unexpected(volumes.error());
  struct Change {
    int64_t id;
    std::optional<std::string> place;  // none: offline
  };
  std::vector<Change> changes;
  for (const auto& v : *volumes) {
    auto place = mounted.place_of(v.stable_key);
    // A folder of a mounted disk that is not on it (any more) is not there either.
    if (place && v.stable_key.find('/') != std::string::npos && !v.stable_key.starts_with("//")) {
      // Reached by folder keys such as K/DCIM; keys without a slash or starting with // keep the
      // place found.
      std::error_code ec;
      if (!fs::is_directory(*place, ec)) place.reset();
    }
    // A placed volume changes if it was offline or elsewhere, an unplaced one only if it was
    // online. Moving from /mnt/S to /mnt/S1 is a change; staying offline is not.
    if (place ? (!v.is_online || v.last_mount_path != *place) : v.is_online) changes.push_back({v.id, std::move(place)});
  }
  if (changes.empty()) return size_t{0};
  const auto now = static_cast<int64_t>(util::now_ms());
  auto written = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // Leaves mount_path alone, so an offline binding still tells where the volume last was.
    auto offline = conn.prepare(
        "UPDATE endpoint_bindings SET availability = 'offline', last_checked_at_ms = ? WHERE endpoint_id = ? AND "
        "installation_id = " +
        local_installation_id_sql());
    if (!offline) return std::unexpected(offline.error());
    for (const auto& change : changes) {
      if (change.place) {
        if (auto bound = upsert_endpoint_binding(conn, change.id, change.place, now); !bound) return bound;
        continue;
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      offline->reset();
      if (auto b = offline->bind_all(now, change.id); !b) return b;
      if (auto r = offline->run(); !r) return r;
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return changes.size();
}

sqlite::Result<size_t> settle_volume_bindings(Database& db) {
  return settle_volume_bindings(db, *mounted_volumes_now());
}

}  // namespace kz::media_lib
