/*
 * Builds real mount arrangements for tests out of tmpfs, bind, ext4, btrfs and overlay mounts.
 * make_layout_disks comes first, outside any namespace, and supplies the loop devices and a folder
 * on the machine's disk; build_mount_layout then runs inside a private mount namespace, because it
 * mounts over /mnt and /home. The mount helpers create their target folder, report a failure on
 * stderr and answer false, so that steps chain with && and stop at the first failure. The disks
 * outlive a namespace, so what one layout writes on them is still there for the next.
 */
#include "fs-support-testing/mount_layouts.hpp"

#include <cstdio>
#include <fstream>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_namespace.hpp"

namespace kz::fs_support::testing {

namespace fs = std::filesystem;

namespace {

// Passes `ok` through unchanged, so a step can be checked and reported inside one && chain.
bool say(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "mount layout: %s failed\n", what.c_str());
  return ok;
}

bool tmpfs(const char* source, const fs::path& dir) {
  std::error_code ec;
  // The error code is dropped on purpose of the next step: without the folder the mount fails too,
  // and that is what gets reported.
  fs::create_directories(dir, ec);
  return say(mount_tmpfs(source, dir.c_str()), std::string("tmpfs at ") + dir.string());
}

bool bind(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  // MS_BIND without MS_REC takes one file system only. With "/" bound at /mnt/x, the tmpfs mounted
  // over /home does not show up under /mnt/x/home.
  return say(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind of " + from.string() + " at " + to.string());
}

bool mount_device(const std::string& device, const char* type, const fs::path& dir, const char* options = nullptr) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return say(::mount(device.c_str(), dir.c_str(), type, 0, options) == 0, device + " at " + dir.string());
}

// Overwrites a file left on the same disk by an earlier layout. A write that fails is not reported
// and does not change a layout's result.
void file(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream(path) << "x";
}

// The btrfs disk's subvolumes and files, made once (the disk outlives each namespace).
bool btrfs_subvolumes(const std::string& device) {
  const fs::path top = "/mnt/.btrfs-top";
  if (!mount_device(device, "btrfs", top)) return false;
  bool ok = true;
  for (const char* sub : {"@home", "@log", "@data"}) {
    // An earlier layout may have made the subvolume on this disk already, and creating it a second
    // time would fail.
    if (fs::exists(top / sub)) continue;
    int status = -1;
    run_command("btrfs subvolume create " + shell_quote(top / sub) + " >/dev/null 2>&1", &status);
    ok = say(status == 0, std::string("subvolume ") + sub) && ok;
  }
  file(top / "@home/ann/a.mp4");
  file(top / "@home/bob/diary.txt");
  file(top / "@log/syslog");
  file(top / "@data/a.mp4");
  // The unmount stands before `ok` so that it runs even after a failed subvolume; otherwise the
  // top level would stay as an extra mount in the layout under test.
  return say(::umount2(top.c_str(), 0) == 0, "unmount of the top level") && ok;
}

}  // namespace

std::vector<MountLayout> all_mount_layouts() {
  return {MountLayout::WholeDisk,       MountLayout::TwoFolderBinds, MountLayout::RootBound,
          MountLayout::HomeBoundElsewhere, MountLayout::HomeFromDataDisk, MountLayout::BtrfsTopLevel,
          MountLayout::BtrfsDataSubvolume, MountLayout::SystemDiskFolders, MountLayout::SystemPartitionElsewhere,
          MountLayout::OverlayOfSystemFolder};
}

std::string_view mount_layout_name(MountLayout layout) {
  switch (layout) {
    case MountLayout::WholeDisk: return "a whole disk";
    case MountLayout::TwoFolderBinds: return "two folder binds of one disk";
    case MountLayout::RootBound: return "\"/\" at /mnt/x";
    case MountLayout::HomeBoundElsewhere: return "/home at /srv/nfs4/home";
    case MountLayout::HomeFromDataDisk: return "the home bound from a data disk";
    case MountLayout::BtrfsTopLevel: return "a btrfs top level beside its system subvolumes";
    case MountLayout::BtrfsDataSubvolume: return "a btrfs data subvolume alone";
    case MountLayout::SystemDiskFolders: return "folders of the system's disks";
    case MountLayout::SystemPartitionElsewhere: return "/boot/efi bound at /mnt/efi and in the home";
    case MountLayout::OverlayOfSystemFolder: return "an overlay of /etc in the home";
  }
  return "?";
}

std::unique_ptr<LayoutDiskSet> make_layout_disks(const fs::path& dir) {
  auto set = std::make_unique<LayoutDiskSet>();
  set->ext4 = LoopDisk::make(dir / "ext4.img", "mkfs.ext4 -q -F");
  if (!set->ext4) return nullptr;
  // btrfs needs a far larger image than the default 8 MiB.
  set->btrfs = LoopDisk::make(dir / "btrfs.img", "mkfs.btrfs -q -f", 128);
  // The ext4 disk was made just before, so root and loop devices are at hand; a failure here is
  // therefore reported instead of skipped.
  if (!set->btrfs) {
    ADD_FAILURE() << "mkfs.btrfs (btrfs-progs) is part of the set-up";
    return nullptr;
  }
  std::error_code ec;
  const fs::path system_folder = fs::weakly_canonical(dir, ec) / "system-disk";
  fs::create_directories(system_folder, ec);
  set->disks = LayoutDisks{set->ext4->device(), set->btrfs->device(), system_folder};
  return set;
}

std::optional<VolumeRoots> build_mount_layout(MountLayout layout, const LayoutDisks& disks, const fs::path& scratch) {
  // Only paths are put together here; nothing is created under `scratch`. HomeFromDataDisk
  // replaces the home further down.
  VolumeRoots roots{{(scratch / "media").string()}, (scratch / "gvfs").string(), "/home/ann"};
  // Fresh folders where the layouts mount, seen only in this namespace.
  if (!tmpfs("kz-layout-mnt", "/mnt") || !tmpfs("kz-layout-home", "/home")) return std::nullopt;
  fs::create_directories("/home/ann");
  bool ok = true;
  switch (layout) {
    case MountLayout::WholeDisk:
      ok = mount_device(disks.ext4, "ext4", "/mnt/kd");
      // Made after the mount so that it lands on the disk; made earlier, it would lie hidden in
      // the tmpfs beneath.
      file("/mnt/kd/Media/a.mp4");
      break;
    case MountLayout::TwoFolderBinds:
      ok = mount_device(disks.ext4, "ext4", "/mnt/disk");
      file("/mnt/disk/Media/a.mp4");
      file("/mnt/disk/Photos/p.jpg");
      // `ok` must come first: if the disk did not mount, the files above were made in the tmpfs,
      // and binding their folders would succeed and hide the failure.
      ok = ok && bind("/mnt/disk/Media", "/mnt/media") && bind("/mnt/disk/Photos", "/mnt/photos");
      break;
    case MountLayout::RootBound:
      ok = bind("/", "/mnt/x");
      break;
    case MountLayout::HomeBoundElsewhere:
      file("/home/ann/a.mp4");
      file("/home/bob/diary.txt");
      ok = tmpfs("kz-layout-srv", "/srv") && bind("/home", "/srv/nfs4/home");
      break;
    case MountLayout::HomeFromDataDisk:
      ok = tmpfs("kz-data", "/mnt/data");
      file("/mnt/data/me/a.mp4");
      file("/mnt/data/other/b.mp4");
      ok = ok && bind("/mnt/data/me", "/home/me");
      roots.home = "/home/me";
      break;
    case MountLayout::BtrfsTopLevel:
      // Mounting @home covers the tmpfs and the ann folder made above; the subvolume's own
      // ann/a.mp4 makes /home/ann exist again.
      ok = btrfs_subvolumes(disks.btrfs) && mount_device(disks.btrfs, "btrfs", "/home", "subvol=@home") &&
           mount_device(disks.btrfs, "btrfs", "/var/log", "subvol=@log") &&
           mount_device(disks.btrfs, "btrfs", "/mnt/btrfs");
      break;
    case MountLayout::BtrfsDataSubvolume:
      ok = btrfs_subvolumes(disks.btrfs) && mount_device(disks.btrfs, "btrfs", "/home", "subvol=@home") &&
           mount_device(disks.btrfs, "btrfs", "/mnt/media", "subvol=@data");
      break;
    case MountLayout::SystemDiskFolders:
      ok = tmpfs("kz-layout-opt", "/opt");
      file("/opt/videos/a.mp4");
      file(disks.system_disk_folder / "kzdisk/b.mp4");
      file(disks.system_disk_folder / "srv/c.mp4");
      ok = ok && bind(disks.system_disk_folder / "kzdisk", "/mnt/KZDisk") && bind(disks.system_disk_folder / "srv", "/srv");
      break;
    case MountLayout::SystemPartitionElsewhere:
      // /boot has to be mounted before /boot/efi, since a later tmpfs at /boot would cover it.
      ok = tmpfs("kz-layout-boot", "/boot") && tmpfs("kz-efi", "/boot/efi");
      file("/boot/efi/EFI/grub.cfg");
      ok = ok && bind("/boot/efi", "/mnt/efi") && bind("/boot/efi", "/home/ann/efi");
      break;
    case MountLayout::OverlayOfSystemFolder: {
      // overlayfs requires the upper and work folders to be on one file system; both are in the
      // tmpfs at /home.
      file("/home/ann/.ov/upper/mine.txt");
      fs::create_directories("/home/ann/.ov/work");
      fs::create_directories("/home/ann/ov");
      ok = say(::mount("overlay", "/home/ann/ov", "overlay", 0,
                       "lowerdir=/etc,upperdir=/home/ann/.ov/upper,workdir=/home/ann/.ov/work") == 0,
               "overlay of /etc at /home/ann/ov");
      break;
    }
  }
  // Mounts made before the failing step are left in place and go away with the namespace.
  if (!ok) return std::nullopt;
  return roots;
}

}  // namespace kz::fs_support::testing
