// Which registered volume a place belongs to: the disk mounted there now. A registration is known
// by its key, never by the place it was last seen at; one whose disk is not mounted owns no place,
// and its files are not read through whatever disk sits where it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"

namespace kz::media_lib {

// The volumes the mount table shows now, each probed from the table alone (no file system is
// touched, so a share that stopped answering holds nothing up).
struct MountedVolumes {
  std::vector<fs_support::MountEntry> table;
  fs_support::VolumeRoots roots;
  std::vector<fs_support::VolumeProbe> volumes;  // one per volume mount, in path order

  static MountedVolumes of(std::vector<fs_support::MountEntry> table, fs_support::VolumeRoots roots);

  // The volume holding the canonical path `path`; none on the system's own disks.
  std::optional<fs_support::VolumeProbe> probe(std::string_view path) const;
  // Where the registered volume `key` is now: the mount point of its own mount (the first in path
  // order), else its folder of a disk that a mount shows, uncovered by another mount; none when its
  // disk is not mounted.
  std::optional<std::string> place_of(std::string_view key) const;
};

// The volumes mounted now, for calls that ask often (an item's file opened for each request): read
// again only when the mount table has changed since (the kernel tells each open table file of a
// change; one poll that does not wait asks), when the volume roots changed, in a new process, and
// at every call while the desktop's network-share folder is mounted (its shares come and go
// without a change of the table).
std::shared_ptr<const MountedVolumes> mounted_volumes_now();

// Where the registered volume `key` is under the mount `probe`: the mount point for the probe's
// own key, the folder's path for a folder of the probe's disk inside the folder it shows; none for
// any other key.
std::optional<std::string> volume_place_under(const fs_support::VolumeProbe& probe, std::string_view key);

// The probe of the place `path` lies on now: its deepest existing folder, made canonical, as this
// process's mount table shows it, with the rest of the path after it. None on the system's disks
// and for a path that cannot be examined.
struct PathPlace {
  fs_support::VolumeProbe probe;
  std::string canonical_path;  // `path` spelt through the canonical form of its deepest existing folder
};
std::optional<PathPlace> probe_path_place(std::string_view path);

// Whether the disk of the storage endpoint is the one mounted now, and where: "/" for the local
// root endpoint; for a registered volume the place its key is at (`MountedVolumes::place_of`), so
// another disk at the place it was last seen is never taken for it; for an endpoint of another
// kind (a backup folder on the machine's own disk) its binding's mount path. None when the
// endpoint's disk is not mounted here, or the endpoint is unknown or removed. Without `mounted`,
// `mounted_volumes_now`.
sqlite::Result<std::optional<std::string>> endpoint_place_now(sqlite::Connection& conn, int64_t endpoint_id,
                                                              const MountedVolumes& mounted);
sqlite::Result<std::optional<std::string>> endpoint_place_now(sqlite::Connection& conn, int64_t endpoint_id);

// Brings this installation's bindings of registered volumes in line with what is mounted now:
// each is online at its place (`MountedVolumes::place_of`) or offline. Only rows that differ are
// written. Answers how many changed.
sqlite::Result<size_t> settle_volume_bindings(Database& db, const MountedVolumes& mounted);
sqlite::Result<size_t> settle_volume_bindings(Database& db);

}  // namespace kz::media_lib
