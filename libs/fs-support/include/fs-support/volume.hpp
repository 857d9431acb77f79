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
  std::string options;  // per-mount options, e.g. "rw,nosuid"
};

// The mount table of this process (empty when it cannot be read).
std::vector<MountEntry> read_mount_table();
// The entry with the longest mount point that contains the canonical form of `path`.
std::optional<MountEntry> mount_for_path(const std::filesystem::path& path);
// True for the network file-system types (cifs, smb3, smbfs, nfs, nfs4, davfs, fuse.sshfs, ...).
bool is_network_fs_type(std::string_view fs_type);

// "//" + the mount source without leading "/" and without everything up to its last "@":
// "//guest@nas.local/Media" -> "//nas.local/Media".
std::string network_volume_key(std::string_view source);

// The identity of the volume of `path`; absent for the root file system and when the path
// cannot be examined.
std::optional<VolumeProbe> probe_volume(const std::filesystem::path& path);

// Bytes available to unprivileged users on the volume of `path` (saturating).
IoResult<uint64_t> available_disk_bytes(const std::filesystem::path& path);

}  // namespace kz::fs_support
