// The volume a path lives on: mount table, identity and free space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs-support/file.hpp"

namespace kz::fs_support {

struct VolumeProbe {
  std::string key;          // stable identity: hyphenated volume UUID, "//server/share" or "dev:<source>"
  std::string label;        // last non-empty component of the mount point, or "Volume"
  std::string mount_point;
  bool is_network = false;
};

// One line of /proc/self/mountinfo, octal escapes decoded.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
  std::string options;        // per-mount options, e.g. "rw,nosuid"
  std::string super_options;  // options of the file system itself, e.g. "rw,size=16384k"
  std::string device;         // "major:minor"
};

// The mount table of this process (empty when it cannot be read).
std::vector<MountEntry> read_mount_table();
// The same, parsed from the text of a mountinfo file.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// Read-only when either the per-mount or the file-system options say "ro". Read from the
// table, never from the file system, so a dead network share cannot hang the answer.
bool is_read_only_mount(const MountEntry& entry);

// Where the desktop puts the volumes a user plugs in or connects to.
struct VolumeRoots {
  // Removable-media mount roots: every mount below one is a volume.
  std::vector<std::string> removable;
  // The desktop's network-share folder: each entry in it is a share of its own.
  std::string gvfs;
  // The user's home folder: the mount holding it belongs to the system.
  std::string home;

  // /media/$USER and /run/media/$USER, $XDG_RUNTIME_DIR/gvfs and $HOME.
  static VolumeRoots from_environment();
};

// The roots in force for this process: from the environment until a caller sets others
// (tests point them at a temporary folder).
VolumeRoots volume_roots();
void set_volume_roots(VolumeRoots roots);

// File systems of the kernel and of containers that never hold user volumes.
bool is_virtual_fs_type(std::string_view fs_type);

// True for the mounts whose paths belong to the local root endpoint: "/", the mount holding
// the home folder (`home_mount`), mounts at or under the system folders (/boot, /etc, /usr, /var,
// /opt, /srv, /tmp, /snap, /proc, /sys, /dev, /run) and virtual file systems. A mount below a
// removable root, and the network-share folder, are never system mounts.
bool is_system_mount(const MountEntry& entry, const VolumeRoots& roots, std::string_view home_mount);
// The mount point of the table's mount that holds `home` (empty when none does).
std::string home_mount_point(const std::vector<MountEntry>& table, std::string_view home);
// True when `path` lies strictly below `root`, compared by path components.
bool path_is_below(std::string_view root, std::string_view path);

// The share folder's entry for a path inside the network-share folder: "smb-share:server=S,share=X".
// Answers the share's key ("//S/X") and its name ("X"); none for a name that names no server.
struct ShareName {
  std::string key;
  std::string label;
};
std::optional<ShareName> parse_share_folder_name(std::string_view name);
// The entry with the longest mount point that contains the canonical form of `path`.
std::optional<MountEntry> mount_for_path(const std::filesystem::path& path);
// True for the network file-system types (cifs, smb3, smbfs, nfs, nfs4, davfs, fuse.sshfs, ...).
bool is_network_fs_type(std::string_view fs_type);

// "//" + the mount source without leading "/" and without everything up to its last "@":
// "//guest@nas.local/Media" -> "//nas.local/Media".
std::string network_volume_key(std::string_view source);

// The identity of the volume of `path`; absent for a path on a system mount (see
// `is_system_mount`) and when the path cannot be examined. A file system without a UUID is
// keyed by its partition UUID, else "dev:" + its udev by-id name, else "dev:" + the
// mounted-from name.
std::optional<VolumeProbe> probe_volume(const std::filesystem::path& path);
std::optional<VolumeProbe> probe_volume(const std::filesystem::path& path, const VolumeRoots& roots);

// Bytes available to unprivileged users on the volume of `path` (saturating).
IoResult<uint64_t> available_disk_bytes(const std::filesystem::path& path);

}  // namespace kz::fs_support
