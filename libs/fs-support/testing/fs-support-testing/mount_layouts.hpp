// Real mount layouts for tests of which mounts are volumes and which paths open: built in a
// private mount namespace (inside `run_in_mount_namespace`) over fresh tmpfs folders at /mnt,
// /home, /srv and /opt, so that nothing is made on the machine's own folders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/volume.hpp"

namespace kz::fs_support::testing {

enum class MountLayout {
  // An ext4 disk mounted whole at /mnt/kd, holding Media/a.mp4.
  WholeDisk,
  // An ext4 disk at /mnt/disk (Media/a.mp4, Photos/p.jpg), its folders Media bound at /mnt/media
  // and Photos at /mnt/photos.
  TwoFolderBinds,
  // "/" bound at /mnt/x.
  RootBound,
  // /home (a tmpfs holding ann/a.mp4 and bob/diary.txt) bound at /srv/nfs4/home.
  HomeBoundElsewhere,
  // A data disk (tmpfs "kz-data") at /mnt/data holding me/a.mp4 and other/b.mp4, its folder me
  // bound at the home /home/me.
  HomeFromDataDisk,
  // A btrfs disk whose subvolume @home is mounted at /home and @log at /var/log (the system's
  // own mounts), its top level mounted at /mnt/btrfs; @data holds a.mp4.
  BtrfsTopLevel,
  // The same disk's @home at /home and its @data alone at /mnt/media.
  BtrfsDataSubvolume,
  // Folders of the system's own disks: /opt (a tmpfs of its own) holding videos/a.mp4, the
  // folder `system_disk_folder` of the machine's disk (holding b.mp4) bound at /mnt/KZDisk,
  // and another folder of it (holding c.mp4) bound at /srv.
  SystemDiskFolders,
  // A partition the system mounts whole in its places: /boot a tmpfs of its own, the partition (a
  // tmpfs "kz-efi" holding EFI/grub.cfg) at /boot/efi, bound again at /mnt/efi and in the home at
  // /home/ann/efi.
  SystemPartitionElsewhere,
  // An overlay in the home at /home/ann/ov merging /etc under a folder of the person's (holding
  // mine.txt), its work folder beside it.
  OverlayOfSystemFolder,
};

// Every layout, in the order above.
std::vector<MountLayout> all_mount_layouts();
std::string_view mount_layout_name(MountLayout layout);

// The disks the layouts use, made before the namespace (`LoopDisk` devices) and a folder of the
// machine's own disk for SystemDiskFolders.
struct LayoutDisks {
  std::string ext4;   // "/dev/loopN" of an ext4 image
  std::string btrfs;  // "/dev/loopN" of a btrfs image
  std::filesystem::path system_disk_folder;
};

// The disks of the layouts, made in `dir` before any namespace: an ext4 and a btrfs image on
// loop devices of their own, and the folder "system-disk" of `dir` (on the machine's own disk).
struct LayoutDiskSet {
  std::unique_ptr<LoopDisk> ext4, btrfs;
  LayoutDisks disks;
};
// Null without root or loop devices (the caller skips); a test failure is added when the btrfs
// image cannot be made (btrfs-progs is part of the set-up).
std::unique_ptr<LayoutDiskSet> make_layout_disks(const std::filesystem::path& dir);

// Builds `layout` in this process's (private) mount namespace and answers the volume roots it
// uses: the home folder it lays out (/home/ann, or /home/me) and removable and share folders
// under `scratch` (an empty folder). None when a step failed (said on stderr).
std::optional<VolumeRoots> build_mount_layout(MountLayout layout, const LayoutDisks& disks,
                                              const std::filesystem::path& scratch);

}  // namespace kz::fs_support::testing
