// What the desktop knows about mounted volumes, read from the kernel's tables: which mounts can
// hold user volumes, whether a mount is read-only, the bus a disk hangs on, and a wait for the
// mount table to change.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs-support/volume.hpp"

namespace kz::platform {

// A mount path that may hold a user volume.
struct VolumeMount {
  std::string path;
  bool read_only = false;
  std::string source;  // the mounted-from name ("/dev/sdb1", "//nas/share", "tmpfs")
};

// From the mount table `table`: every mount below a removable root, every other mount outside
// the system set, and each share folder in the network-share folder (one volume each); never a
// mount all of whose folder the system's own mounts show, wherever it is (see
// `fs_support::is_volume_mount`). Each
// path once (the topmost mount wins), sorted by path.
std::vector<VolumeMount> list_volume_mounts(const std::vector<fs_support::MountEntry>& table,
                                            const fs_support::VolumeRoots& roots);
// The same for this process's mount table.
std::vector<VolumeMount> list_volume_mounts(const fs_support::VolumeRoots& roots);
// The entry of `path` in that list, when the path is a volume mount now.
std::optional<VolumeMount> find_volume_mount(std::string_view path, const fs_support::VolumeRoots& roots);

// The bus protocol of a block device, from its resolved path under `sysfs_root`/class/block:
// "USB", "Thunderbolt", "FireWire", "PCI-Express", "Secure Digital", "SATA", "Virtual" (devices
// below devices/virtual: loop, device-mapper, md, zram, nbd) or "Other". None when `source` names
// no block device that sysfs knows.
std::optional<std::string> block_device_bus(const std::filesystem::path& sysfs_root, std::string_view source);

// True for the buses of external and removable disks.
bool is_external_bus(std::string_view protocol);

// Wakes when the mount table of this process changes.
class MountTableWatch {
 public:
  enum class Wake { Changed, TimedOut, Interrupted, Failed };

  explicit MountTableWatch(const std::filesystem::path& mountinfo = "/proc/self/mountinfo");
  ~MountTableWatch();
  MountTableWatch(const MountTableWatch&) = delete;
  MountTableWatch& operator=(const MountTableWatch&) = delete;

  // False when the table could not be opened; `wait` then only times out or is interrupted.
  bool watching() const { return table_fd_ >= 0; }
  // Blocks until the table changes, the time passes or `interrupt` is called.
  Wake wait(std::chrono::milliseconds timeout);
  // Ends the current (or the next) wait; callable from any thread.
  void interrupt();

 private:
  int table_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace kz::platform
