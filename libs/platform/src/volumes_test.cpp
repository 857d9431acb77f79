/*
 * Checks bus detection, volume listing and the mount watch. The first two run on a made-up sysfs
 * tree, device folder and mount table inside a temporary folder, so the disks of the machine do
 * not matter. The watch is tried once on its default table and once on a path that does not exist.
 */
#include "platform/volumes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "test-support/env.hpp"

namespace kz::platform {
namespace {

namespace fs = std::filesystem;

TEST(BlockDeviceBus, VerdictFollowsTheResolvedSysfsPath) {
  kz::testing::TempDir dir;
  const fs::path sys = dir / "sys";
  const fs::path dev = dir / "dev";
  fs::create_directories(sys / "class/block");
  fs::create_directories(dev);
  struct Case {
    std::string name;
    std::string device_path;  // below sys/devices
    std::optional<std::string> bus;
  } cases[] = {
      {"sdb1", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1", "USB"},
      {"sda2", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2", "SATA"},
      {"nvme0n1p1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p1", "PCI-Express"},
      {"mmcblk0p1", "platform/soc/mmc_host/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p1", "Secure Digital"},
      {"sdc", "pci0000:00/0000:00:0d.2/domain0/0-0/0-1/host7/target7:0:0/7:0:0:0/block/sdc", "Thunderbolt"},
      {"sdd", "pci0000:00/0000:00:1e.0/fw1/fw1.0/host8/target8:0:0/8:0:0:0/block/sdd", "FireWire"},
      {"loop3", "virtual/block/loop3", "Virtual"},
      {"dm-0", "virtual/block/dm-0", "Virtual"},
      {"md0", "virtual/block/md0", "Virtual"},
      {"zram0", "virtual/block/zram0", "Virtual"},
      {"nbd1", "virtual/block/nbd1", "Virtual"},
      // The tree decides, not the name.
      {"loop4", "pci0000:00/0000:00:14.0/usb2/2-1/block/loop4", "USB"},
      {"vda", "pci0000:00/0000:00:05.0/virtio2/block/vda", "Other"},
  };
  // Each case gets a real folder below devices, a link to it in class/block and an empty file as
  // its device node. A plain file is enough because block_device_bus resolves the path and uses
  // its name, without asking for the file type.
  for (const auto& c : cases) {
    fs::create_directories(sys / "devices" / c.device_path);
    fs::create_symlink(sys / "devices" / c.device_path, sys / "class/block" / c.name);
    std::ofstream(dev / c.name) << "";
    EXPECT_EQ(block_device_bus(sys, (dev / c.name).string()), c.bus) << c.name;
  }
  // A name sysfs does not know, a source that is no device path, a missing device.
  std::ofstream(dev / "sdz") << "";
  // The node exists here, so the first lookup succeeds and the one in class/block fails.
  EXPECT_EQ(block_device_bus(sys, (dev / "sdz").string()), std::nullopt);
  EXPECT_EQ(block_device_bus(sys, "tmpfs"), std::nullopt);
  // This source passes the check for a leading slash and is turned down only because the path does
  // not resolve.
  EXPECT_EQ(block_device_bus(sys, "//nas/share"), std::nullopt);
  EXPECT_EQ(block_device_bus(sys, (dev / "absent").string()), std::nullopt);

  for (const char* bus : {"USB", "Thunderbolt", "FireWire", "PCI-Express", "Secure Digital", "SATA"})
    EXPECT_TRUE(is_external_bus(bus)) << bus;
  // The comparison is exact, so lower-case "usb" does not count.
  for (const char* bus : {"Virtual", "Other", "usb", "Disk Image", ""}) EXPECT_FALSE(is_external_bus(bus)) << bus;
}

TEST(VolumeMounts, ListsVolumeMountsAndShareFolders) {
  kz::testing::TempDir dir;
  const fs::path gvfs = dir / "gvfs";
  fs::create_directories(gvfs / "smb-share:server=nas,share=media");
  fs::create_directories(gvfs / "trash:");
  // In order: the removable roots, the share folder and the home folder.
  const fs_support::VolumeRoots roots{{"/media/ann"}, gvfs.string(), "/home/ann"};
  using E = fs_support::MountEntry;
  std::vector<E> table = {
      {"/", "ext4", "/dev/sda2", "rw", "rw", "8:2"},
      {"/home", "ext4", "/dev/sda3", "rw", "rw", "8:3"},
      {"/media/ann/Stick", "vfat", "/dev/sdb1", "rw,nosuid", "rw", "8:17"},
      {"/mnt/backup", "ext4", "/dev/sdc1", "ro", "rw", "8:33"},
      {"/proc", "proc", "proc", "rw", "rw", "0:20"},
      {"/media/ann/Stick", "vfat", "/dev/sdd1", "rw", "ro", "8:49"},  // mounted over the first
      // The system's disks reached elsewhere: a bind of "/", the NFS export bind of /home, a
      // folder of "/" below the removable root. None is a volume.
      {"/mnt/x", "ext4", "/dev/sda2", "rw", "rw", "8:2"},
      {"/srv/nfs4/home", "ext4", "/dev/sda3", "rw", "rw", "8:3"},
      {"/media/ann/www", "ext4", "/dev/sda2", "rw", "rw", "8:2", "/srv/www"},
  };
  // Without the share folder's mount its entries are not read.
  auto mounts = list_volume_mounts(table, roots);
  // Nine rows leave two volumes: the two Stick rows share one path, and the other rows apart from
  // /mnt/backup belong to the system.
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].path, "/media/ann/Stick");
  EXPECT_EQ(mounts[0].source, "/dev/sdd1");
  // Either option column can make a mount read-only: here it is the second one, for /mnt/backup
  // the first.
  EXPECT_TRUE(mounts[0].read_only);
  EXPECT_EQ(mounts[1].path, "/mnt/backup");
  EXPECT_TRUE(mounts[1].read_only);

  table.push_back({gvfs.string(), "fuse.gvfsd-fuse", "gvfsd-fuse", "rw,nosuid", "rw", "0:60"});
  mounts = list_volume_mounts(table, roots);
  // The share is added, while "trash:" is skipped because its name does not parse as a share.
  ASSERT_EQ(mounts.size(), 3u);
  // Index 2 also relies on the temporary folder sorting after /mnt/backup, as a path below /tmp
  // does.
  EXPECT_EQ(mounts[2].path, (gvfs / "smb-share:server=nas,share=media").string());  // sorted by path
  // The folder name serves as source, since "gvfsd-fuse" would be the same for every share.
  EXPECT_EQ(mounts[2].source, "smb-share:server=nas,share=media");
  EXPECT_FALSE(mounts[2].read_only);
}

TEST(MountTableWatch, TimesOutAndIsInterrupted) {
  MountTableWatch watch;
  EXPECT_TRUE(watch.watching());
  EXPECT_EQ(watch.wait(std::chrono::milliseconds(10)), MountTableWatch::Wake::TimedOut);
  // The thread may run before or after wait starts, and both orders must work. The long timeout
  // keeps a lost wake-up from passing as a normal return.
  std::thread poke([&] { watch.interrupt(); });
  EXPECT_EQ(watch.wait(std::chrono::hours(1)), MountTableWatch::Wake::Interrupted);
  poke.join();
  MountTableWatch none("/definitely/not/a/mount/table");
  EXPECT_FALSE(none.watching());
  // Called before wait on purpose: the signal must be kept, and it must arrive even though there
  // is no table to poll.
  none.interrupt();
  EXPECT_EQ(none.wait(std::chrono::hours(1)), MountTableWatch::Wake::Interrupted);
}

}  // namespace
}  // namespace kz::platform
