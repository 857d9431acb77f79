// The volume a path lives on: mount table, identity and free space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs-support/file.hpp"

namespace kz::fs_support {

// A volume is a file system and the folder of it that is mounted: a whole disk, or one folder of
// it (a bind mount, a btrfs subvolume). Two mounts of different folders of one disk are two
// volumes; two mounts of the same folder are one.
struct VolumeProbe {
  // Stable identity: `disk_key` for a whole disk, else `disk_key` followed by `folder`
  // ("3f1c.../Clips", "//nas/Media/Clips").
  std::string key;
  std::string label;        // last non-empty component of the mount point, or "Volume"
  std::string mount_point;
  bool is_network = false;
  // The file system alone: hyphenated volume UUID, "//server/share" or "dev:<source>" (the whole
  // disk's key). Empty when not known.
  std::string disk_key;
  // The folder of the file system that is mounted at `mount_point` ("/" for the whole of it).
  // For a share: the folder beyond the one its source names.
  std::string folder = "/";
  // The key this mount was known by before a share's key came from its source alone (the share
  // followed by the folder of it the mount table shows), when that differs from `key`; else empty.
  std::string former_key;
};

// The key of `folder` of the file system `disk_key`: the disk's key itself for its root "/",
// else the key followed by the folder.
std::string folder_volume_key(std::string_view disk_key, std::string_view folder);

// One line of /proc/self/mountinfo, octal escapes decoded.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
  std::string options;        // per-mount options, e.g. "rw,nosuid"
  std::string super_options;  // options of the file system itself, e.g. "rw,size=16384k"
  std::string device;         // "major:minor" of the file system (one per file system, whichever
                              // of its folders a mount shows)
  std::string root = "/";     // the folder of the file system mounted here ("/" for all of it)
  uint64_t id = 0;            // the mount's id (see `mount_id_of`); 0 when not read from a table
};

// The mount table of this process (empty when it cannot be read).
std::vector<MountEntry> read_mount_table();
// The mount table of this process as it is now, read again only once it may have changed
// (`mount_table_generation`), with the generation it was read at.
struct CurrentMountTable {
  std::shared_ptr<const std::vector<MountEntry>> table;
  uint64_t generation = 0;
};
CurrentMountTable current_mount_table();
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
  // The home folders of the machine's other accounts (real paths): nothing in them is the
  // person's, as nothing in the system's own folders is.
  std::vector<std::string> other_homes;

  // /media/$USER and /run/media/$USER, $XDG_RUNTIME_DIR/gvfs and $HOME; the other homes are
  // those the password database gives the accounts of other user ids (never "/", nor a folder
  // holding the home).
  static VolumeRoots from_environment();
};

// The roots in force for this process: from the environment until a caller sets others
// (tests point them at a temporary folder). Read again from the environment when the user
// database changes (looked at no more than once a second).
VolumeRoots volume_roots();
void set_volume_roots(VolumeRoots roots);
// Changes at every `set_volume_roots` and when the roots are read again: what was judged with the roots at one value holds while it
// stays.
uint64_t volume_roots_generation();

// File systems of the kernel and of containers that never hold user volumes.
bool is_virtual_fs_type(std::string_view fs_type);

// The system's own mounts: those by which it holds its disks (the mount at "/", the mount
// holding the home folder (`home_mount`), a mount exactly at /home, /root or one of the system
// folders /boot, /etc, /usr, /var, /opt, /tmp, /snap, /proc, /sys, /dev, /run) and any other
// mount in its places (deeper below a system folder: /var/log, /boot/efi; in a hidden top-level
// folder: /.snapshots). Never a mount below a removable root or inside the network-share folder.
// A part of a disk that one of them shows belongs to the system and is judged at the path it
// shows it at; the rest of the disk is the person's. The mounts in the system's other places
// count so only on a disk the system holds: one that a mount of the first kind shows, or whose
// whole file system it mounts in those places (the system's subvolume at /var/log and the EFI
// partition at /boot/efi do; a data disk's folder bound below /var/lib for a service does not).
bool is_system_own_mount(const MountEntry& entry, const VolumeRoots& roots, std::string_view home_mount);
// True for the mounts whose paths belong to the local root endpoint by where they are: the
// system's own mounts (`is_system_own_mount`) and virtual file systems. A mount below a
// removable root, and the network-share folder, are never system mounts by place.
bool is_system_mount(const MountEntry& entry, const VolumeRoots& roots, std::string_view home_mount);
// True when `entry` may hold a person's volume: no system mount by place, and some part of the
// folder of its disk that it shows is shown by none of the system's own mounts of `table` (so a
// bind of "/" or of /home elsewhere is none, while a btrfs top level mounted beside the system's
// subvolumes, or a data disk whose one folder is bound as the home, is one).
bool is_volume_mount(const MountEntry& entry, const VolumeRoots& roots, std::string_view home_mount,
                     const std::vector<MountEntry>& table);
// The canonical `path` as the system reaches it, by where it lies on its disk: the same file's
// path through the system's own mount that shows that place of the disk (one by which the system
// holds its disks before any other in its places, and of those the one showing the deepest
// folder), so that the rules for the system's paths apply to it whichever mount it was asked
// through (a bind of "/" at /mnt/x: /mnt/x/etc/shadow -> /etc/shadow; a btrfs top level:
// /mnt/btrfs/@log/syslog -> /var/log/syslog); unchanged for a part of its disk none of them
// shows (the person's part: a data subvolume, the rest of a disk whose one folder is the home).
// Through an overlay of the person's, a file or folder that a folder it merges holds is judged
// where the system reaches that folder's copy when that lies in the system's own folders (an
// overlay in the home of /etc: <overlay>/passwd -> /etc/passwd); none for an overlay whose
// folders the mount table does not name.
// None when every system mount that shows it is covered there by another mount (the empty
// folder below /home's own mount, seen through a bind of "/").
std::optional<std::string> system_path_of(const std::vector<MountEntry>& table, const VolumeRoots& roots,
                                          std::string_view path);
// The same for this process's mount table.
std::optional<std::string> system_path_of(std::string_view path, const VolumeRoots& roots);
// The folders at or below the real folder `folder`, reached through the mount that holds it, in
// which a file's place must be judged where the system reaches it (`system_path_of`, then
// `system_folder_of`) because it is not judged by the folder's own: another user's home inside
// it, a part of its disk that one of the system's own mounts shows at another path (a data
// disk's folder bound as /home, the subvolumes of a btrfs top level the system mounts at /home
// and /var/log), and the whole folder on an overlay of the person's. Empty for the usual folder.
std::vector<std::string> system_places_below(const std::vector<MountEntry>& table, const VolumeRoots& roots,
                                             std::string_view folder);

// The system's own folder (/etc, /proc, /sys, /dev, /boot, /root, /run, /usr, /var, /bin,
// /sbin, /lib*, /snap, /lost+found, a hidden top-level folder such as /.snapshots) or another
// user's home folder (`VolumeRoots::other_homes`) that holds `system_path` (a path as
// `system_path_of` answers it), or "/" for the root folder itself; none for any other path, and
// for a path at or below the home folder (unless the home is "/", as a service's account may
// have), a removable root or the network-share folder.
std::optional<std::string> system_folder_of(std::string_view system_path, const VolumeRoots& roots);
// True when `folder` (as `system_folder_of` answers it) is another user's home folder.
bool is_other_users_home(std::string_view folder, const VolumeRoots& roots);
// The system's own folder that the file or folder `path` lies in (see `system_folder_of`), judged
// where the system reaches it (`system_path_of`: links followed, through whichever mount), with
// this process's mount table and volume roots; none for any other path and for a relative one.
std::optional<std::string> system_folder_holding(const std::filesystem::path& path);
// The same with a mount table and volume roots read once for many paths.
std::optional<std::string> system_folder_holding(const std::filesystem::path& path,
                                                 const std::vector<MountEntry>& table, const VolumeRoots& roots);
// The paths of the same file or folder through the other mounts that show it: `path` (a real
// path) lies at some place of its file system; every other mount of that file system whose
// folder holds that place shows it too, at its mount point joined with the rest (a bind of a
// folder of a disk and the disk's own mount; two binds of one folder). Only where that mount is
// what the path shows (not covered there by another mount). `path` itself is not among them.
std::vector<std::string> same_place_paths(const std::vector<MountEntry>& table, std::string_view path);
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
// The folder of a share that the network mount `entry` of `table` shows beyond the folder its
// source names: "/" when it shows what the source names (whatever folder of the server's file
// system the mount table reports), the folder below another mount of the same share that holds
// it (a bind of a folder of a mounted share), the folder below the one the source names when the
// mount table reports the folder with that one's path (a bind of a folder of an export whose own
// mount is gone), else the folder the mount table reports.
std::string network_mount_folder(const std::vector<MountEntry>& table, const MountEntry& entry);

// Where a path lies on its file system, whichever mount shows it: the file system ("dev:" and its
// "major:minor", or "net:" and a share's key) and the path from the file system's root (a share's:
// from the folder its source names, as `network_mount_folder` reckons). Two spellings of one place
// (a bind mount of a folder, the same share mounted twice) give the same place.
struct DiskPlace {
  std::string disk;
  std::string path;
  bool operator==(const DiskPlace&) const = default;
};
// The place of `real_path` (absolute, links resolved) by the mount of `table` that shows it; none
// for a relative path or one no mount holds. Read from the table alone: nothing is looked at.
std::optional<DiskPlace> disk_place_of(const std::vector<MountEntry>& table, std::string_view real_path);
// `inner` is `outer` or lies below it (the same file system, component-wise).
bool place_within(const DiskPlace& outer, const DiskPlace& inner);

// The file system of a mount by what lasts: "uuid:" and its file-system UUID for a disk that has
// one, "net:" and the share's key for a share, "dev:" and its "major:minor" for a file system of
// memory or a disk without a UUID (good while it stays mounted), else "fs:", its type and source
// (and for a user-space file system the user who mounted it).
std::string disk_identity_of(const MountEntry& entry);

// The mount an open folder lies on, judged on the descriptor itself: the mount the kernel says
// it was opened on, and where that mount shows it on its file system.
struct OpenedMount {
  MountEntry entry;
  std::string disk;  // `disk_identity_of(entry)`
  std::string path;  // the folder's path from the file system's root (a share's: from its folder)
};
// What the folder `fd`, opened by the absolute `path` at mount table generation
// `generation_before` (read before it was opened), lies on. None when the mount table changed
// since (the mount it was opened on may be gone, its id given to another: open it again), when
// the descriptor's mount is not in the table, or when `path` does not lie below its mount point.
std::optional<OpenedMount> mount_of_opened(int fd, std::string_view path, uint64_t generation_before);

// The identity of the volume of `path`; absent for a path on a system mount or on a mount all of
// whose folder the system's own mounts show (see `is_volume_mount`) and when the path cannot be
// examined. A file system without a UUID is keyed by its partition UUID, else "dev:" + its udev
// by-id name, else "dev:" + the mounted-from name; a mount of a folder of it adds that folder
// (see `VolumeProbe`). A share is keyed by its source (`network_volume_key`), and a mount of a
// folder of a mounted share adds that folder (`network_mount_folder`).
std::optional<VolumeProbe> probe_volume(const std::filesystem::path& path);
std::optional<VolumeProbe> probe_volume(const std::filesystem::path& path, const VolumeRoots& roots);
// The same for the canonical path `text` as the mount table `table` shows it, without looking at
// the file system (a share that stopped answering cannot hold the answer up).
std::optional<VolumeProbe> probe_volume_in(const std::vector<MountEntry>& table, std::string_view text,
                                           const VolumeRoots& roots);

// Where the volume `key`, a folder of the probed disk that lies inside the folder the probe's
// mount shows, is under that mount (key "<disk>/Media/Clips" through a mount of the whole disk
// at /mnt/Disk: /mnt/Disk/Media/Clips); none when `key` names no such folder (another disk, the
// probe's own volume, a folder outside the one mounted, a network share, a key with "." or ".."
// components).
std::optional<std::string> folder_volume_path(const VolumeProbe& probe, std::string_view key);

// Bytes available to unprivileged users on the volume of `path` (saturating).
IoResult<uint64_t> available_disk_bytes(const std::filesystem::path& path);

}  // namespace kz::fs_support
