#include "fs-support/volume.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_layouts.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "test-support/env.hpp"

namespace kz::fs_support {
namespace {

namespace fs = std::filesystem;

using testing::run_command;

// findmnt's answer for the mount holding `path`: the last (topmost) entry.
std::optional<nlohmann::json> findmnt(const fs::path& path) {
  int status = -1;
  const std::string out = run_command(
      "findmnt -J -T '" + path.string() + "' -o TARGET,SOURCE,FSTYPE,UUID,PARTUUID 2>/dev/null", &status);
  if (status != 0) return std::nullopt;
  const auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("filesystems") || j["filesystems"].empty()) return std::nullopt;
  return j["filesystems"].back();
}

// Compares the probe with findmnt's view of the mount: empty text when they agree. A system
// mount must give no probe; a volume the mount point, label and identity findmnt and blkid see
// (the file-system UUID, else the partition UUID, else a "dev:" name).
std::string compare_with_findmnt(const fs::path& path, const VolumeRoots& roots, bool volume) {
  const auto probe = probe_volume(path, roots);
  const auto want = findmnt(path);
  if (!want) return "findmnt failed for " + path.string();
  if (!volume) return probe ? "system mount probed for " + path.string() + ": " + probe->mount_point : "";
  if (!probe) return "no probe for " + path.string();
  const std::string target = (*want)["target"];
  std::string source = (*want)["source"];
  if (const size_t bracket = source.find('['); bracket != std::string::npos) source.resize(bracket);  // "dev[/sub]"
  std::string key = "dev:" + source;
  if ((*want)["uuid"].is_string()) {
    key = (*want)["uuid"].get<std::string>();
  } else if ((*want)["partuuid"].is_string()) {
    key = (*want)["partuuid"].get<std::string>();
  }
  const std::string label = fs::path(target).filename().string();
  std::string diff;
  if (probe->mount_point != target) diff += " mount_point " + probe->mount_point + " != " + target;
  if (probe->label != (label.empty() ? "Volume" : label)) diff += " label " + probe->label;
  const bool by_id = key.starts_with("dev:") && probe->key.starts_with("dev:");  // a udev by-id name may stand in
  if (probe->key != key && !by_id) diff += " key " + probe->key + " != " + key;
  if (probe->is_network) diff += " is_network";
  return diff;
}

VolumeRoots roots_in(const fs::path& dir) {
  return VolumeRoots{{(dir / "media").string(), (dir / "run-media").string()}, (dir / "gvfs").string(),
                     (dir / "home").string()};
}

TEST(VolumeTest, SystemMountsAreNeverProbed) {
  const VolumeRoots roots = VolumeRoots::from_environment();
  EXPECT_EQ(probe_volume("/", roots), std::nullopt);
  for (const char* p : {"/usr/bin", "/dev/shm", "/proc/self", "/sys/kernel", "/tmp", "/etc", "/run", "/var"}) {
    if (!fs::exists(p)) continue;
    const std::string diff = compare_with_findmnt(p, roots, false);
    // In a container whose "/" is not a mount point findmnt finds no mount for a folder of the
    // root file system: nothing to compare with there.
    if (diff.starts_with("findmnt failed")) GTEST_SKIP() << diff << " (findmnt cannot answer here)";
    EXPECT_EQ(diff, "") << p;
  }
  EXPECT_EQ(probe_volume("/definitely/not/here", roots), std::nullopt);
  EXPECT_EQ(probe_volume(std::string("/dev\0shm", 8), roots), std::nullopt);
}

TEST(VolumeTest, MountsAreVolumesBelowARemovableRootAndOutsideTheSystemSet) {
  kz::testing::TempDir dir;
  const VolumeRoots roots = roots_in(dir);
  const fs::path vol = dir.path() / "media/my vol";  // escaped as \040 in the mount table
  const fs::path bind = dir.path() / "run-media/bound";
  const fs::path plain = dir.path() / "plain";  // a mount below /tmp but no removable root
  fs::create_directories(vol);
  fs::create_directories(bind);
  fs::create_directories(plain);
  const int rc = testing::run_in_mount_namespace([&] {
    int failures = 0;
    const auto expect = [&](const fs::path& path, bool volume) {
      if (auto diff = compare_with_findmnt(path, roots, volume); !diff.empty()) {
        std::fprintf(stderr, "%s:%s\n", path.c_str(), diff.c_str());
        ++failures;
      }
    };
    if (!testing::mount_tmpfs("kz-test-vol", vol.c_str()) || !testing::mount_tmpfs("kz-test-plain", plain.c_str()))
      return 10;
    std::fclose(std::fopen((vol / "file").c_str(), "w"));
    auto probe = probe_volume(vol / "file", roots);
    if (!probe || probe->mount_point != vol.string() || probe->label != "my vol" || probe->key != "dev:kz-test-vol" ||
        probe->is_network) {
      return 11;
    }
    expect(vol / "file", true);
    expect(plain, false);
    // A folder of the root file system bound below a removable root: still the system's disk,
    // no volume.
    if (::mount("/usr", bind.c_str(), nullptr, MS_BIND, nullptr) != 0) return 14;
    expect(bind / "bin", false);
    // Outside the system folders (in this namespace only): /mnt is a volume, and so is a
    // mount below it, unless it holds the home folder.
    if (!testing::mount_tmpfs("kz-test-mnt", "/mnt")) return 15;
    fs::create_directories("/mnt/data");
    fs::create_directories("/mnt/homes");
    if (!testing::mount_tmpfs("kz-test-data", "/mnt/data") || !testing::mount_tmpfs("kz-test-homes", "/mnt/homes"))
      return 16;
    fs::create_directories("/mnt/homes/ann");
    expect("/mnt", true);
    expect("/mnt/data", true);
    VolumeRoots with_home = roots;
    with_home.home = "/mnt/homes/ann";
    if (auto p = probe_volume("/mnt/homes/ann", with_home); p) {
      std::fprintf(stderr, "home mount probed: %s\n", p->mount_point.c_str());
      ++failures;
    }
    if (!probe_volume("/mnt/homes/ann", roots)) ++failures;  // with another home it is a volume
    return failures == 0 ? 0 : 20;
  });
  if (rc == testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

// The resolved roots are worked out once per state of the mount table, not at every check: a
// removable root that is a link, pointed elsewhere and followed by a change of the table (here
// a mount elsewhere), gives the next check the place it leads to now. A mount below the place it
// led to before is then judged as any mount below /tmp: the system's own.
TEST(VolumeTest, RootsAreResolvedAgainWhenTheMountTableChanges) {
  kz::testing::TempDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  const fs::path link = dir.path() / "media";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(first / "disk");
  fs::create_directories(second);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(first, link);
  const VolumeRoots roots{{link.string()}, (dir.path() / "gvfs").string(), (dir.path() / "home").string()};
  const int rc = testing::run_in_mount_namespace([&] {
    if (!testing::mount_tmpfs("kz-test-disk", (first / "disk").c_str())) return 10;
    const auto disk = [&]() -> std::optional<MountEntry> {
      for (const auto& entry : read_mount_table()) {
        if (entry.mount_point == (first / "disk").string()) return entry;
      }
      return std::nullopt;
    };
    auto entry = disk();
    if (!entry) return 11;
    // Asked many times with one table: below the removable root, so no system mount.
    for (int i = 0; i < 50; ++i) {
      if (is_system_mount(*entry, roots, "")) return 12;
    }
    fs::remove(link);
    fs::create_directory_symlink(second, link);
    if (!testing::mount_tmpfs("kz-test-elsewhere", elsewhere.c_str())) return 13;
    entry = disk();
    if (!entry) return 14;
    if (!is_system_mount(*entry, roots, "")) return 15;
    return 0;
  });
  if (rc == testing::kNoMountNamespace) {
    if (testing::mounts_required()) FAIL() << "needs root and a private mount namespace";
    GTEST_SKIP() << "needs root and a private mount namespace";
  }
  EXPECT_EQ(rc, 0);
}

TEST(VolumeTest, NetworkShareFoldersAreVolumesOfTheirOwn) {
  kz::testing::TempDir dir;
  const VolumeRoots roots = roots_in(dir);
  const fs::path share = dir.path() / "gvfs/smb-share:server=nas.local,share=media";
  fs::create_directories(share / "2024");
  fs::create_directories(dir.path() / "gvfs/mtp:host=phone");
  fs::create_directories(dir.path() / "gvfs/trash:");
  const auto probe = probe_volume(share / "2024", roots);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->key, "//nas.local/media");
  EXPECT_EQ(probe->label, "media");
  EXPECT_EQ(probe->mount_point, share.string());
  EXPECT_TRUE(probe->is_network);
  EXPECT_EQ(probe_volume(dir.path() / "gvfs/trash:", roots), std::nullopt);
  EXPECT_EQ(probe_volume(dir.path() / "gvfs", roots), std::nullopt);

  struct Case {
    std::string name;
    std::optional<std::string> key, label;
  } cases[] = {
      {"smb-share:server=nas.local,share=media", "//nas.local/media", "media"},
      {"smb-share:domain=WG,server=srv,share=photos,user=ann", "//srv/photos", "photos"},
      {"sftp:host=box.lan", "//box.lan", "box.lan"},
      {"mtp:host=Phone_123", "//Phone_123", "Phone_123"},
      {"trash:", std::nullopt, std::nullopt},
      {"plain", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_share_folder_name(c.name);
    EXPECT_EQ(parsed ? std::optional(parsed->key) : std::nullopt, c.key) << c.name;
    EXPECT_EQ(parsed ? std::optional(parsed->label) : std::nullopt, c.label) << c.name;
  }
}

TEST(VolumeTest, MountTableLinesAndReadOnlyOptions) {
  const std::string text =
      "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "40 27 8:17 / /media/ann/Stick ro,nosuid - vfat /dev/sdb1 rw,fmask=0022\n"
      "41 27 8:18 / /media/ann/Card rw,nosuid - exfat /dev/sdb2 ro,errors=remount-ro\n"
      "42 27 0:50 / /media/ann/Share rw - cifs //guest@nas/Media rw,vers=3.0\n"
      "garbage line\n";
  const auto table = parse_mount_table(text);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].mount_point, "/mnt/a b");
  EXPECT_EQ(table[0].device, "98:0");
  EXPECT_EQ(table[0].root, "/mnt1");
  EXPECT_EQ(table[1].root, "/");
  EXPECT_EQ(table[0].super_options, "rw,errors=continue");
  EXPECT_EQ(table[3].source, "//guest@nas/Media");
  const bool read_only[] = {false, true, true, false};
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(is_read_only_mount(table[i]), read_only[i]) << i;
  // "errors=remount-ro" is not "ro".
  EXPECT_FALSE(is_read_only_mount(MountEntry{"/x", "ext4", "/dev/x", "rw", "rw,errors=remount-ro", "1:1"}));

  const VolumeRoots roots{{"/media/ann", "/run/media/ann"}, "/run/user/1000/gvfs", "/home/ann"};
  struct Case {
    std::string mount_point, fs_type;
    bool system;
  } cases[] = {
      {"/", "ext4", true},           {"/home", "ext4", true},          {"/boot/efi", "vfat", true},
      {"/usr", "ext4", true},        {"/var/lib/docker", "ext4", true}, {"/run/user/1000", "tmpfs", true},
      {"/proc", "proc", true},       {"/sys/fs/cgroup", "cgroup2", true}, {"/dev/shm", "tmpfs", true},
      {"/tmp", "tmpfs", true},       {"/snap/core/1", "squashfs", true}, {"/data", "overlay", true},
      {"/run/media/ann/Disk", "ext4", false}, {"/media/ann/Stick", "vfat", false}, {"/media/ann", "tmpfs", false},
      {"/mnt/backup", "ext4", false}, {"/srv/nfs", "nfs4", false},      {"/data", "btrfs", false},
      {"/home/ann/nas", "cifs", false}, {"/srv/media", "ext4", false}, {"/srv", "xfs", false},
      {"/opt/data", "ext4", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_system_mount(MountEntry{c.mount_point, c.fs_type, "/dev/x", "rw", "rw", "1:1"}, roots, "/home"),
              c.system)
        << c.mount_point << " " << c.fs_type;
  }
}

// Two folders of one disk mounted elsewhere (bind mounts) are volumes of their own, each keyed
// by the disk and its folder; a mount of the whole disk keeps the disk's key as it stands, and
// two mounts of one folder are one volume.
TEST(VolumeTest, FoldersOfOneDiskAreVolumesOfTheirOwn) {
  kz::testing::TempDir dir;
  const VolumeRoots roots = roots_in(dir);
  const fs::path disk = dir.path() / "media/Disk";
  const fs::path clips = dir.path() / "media/Clips";
  const fs::path clips_again = dir.path() / "run-media/Clips again";
  const fs::path photos = dir.path() / "run-media/Photos";
  for (const auto& d : {disk, clips, clips_again, photos}) fs::create_directories(d);
  const int rc = testing::run_in_mount_namespace([&] {
    int failures = 0;
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) {
        std::fprintf(stderr, "%s\n", what.c_str());
        ++failures;
      }
    };
    if (!testing::mount_tmpfs("kz-test-disk", disk.c_str())) return 10;
    fs::create_directories(disk / "Media/Clips/2024");
    fs::create_directories(disk / "Photos");
    if (::mount((disk / "Media/Clips").c_str(), clips.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((disk / "Media/Clips").c_str(), clips_again.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((disk / "Photos").c_str(), photos.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return 11;
    }
    struct Case {
      fs::path path;
      std::string key, mount_point, folder;
    } cases[] = {
        {disk / "Media/Clips/2024", "dev:kz-test-disk", disk.string(), "/"},  // the whole disk: its key today
        {clips / "2024", "dev:kz-test-disk/Media/Clips", clips.string(), "/Media/Clips"},
        {clips_again, "dev:kz-test-disk/Media/Clips", clips_again.string(), "/Media/Clips"},  // one folder: one volume
        {photos, "dev:kz-test-disk/Photos", photos.string(), "/Photos"},
    };
    std::vector<VolumeProbe> probes;
    for (const auto& c : cases) {
      auto probe = probe_volume(c.path, roots);
      check(probe.has_value(), "no probe for " + c.path.string());
      if (!probe) continue;
      check(probe->key == c.key, c.path.string() + ": key " + probe->key);
      check(probe->disk_key == "dev:kz-test-disk", c.path.string() + ": disk key " + probe->disk_key);
      check(probe->mount_point == c.mount_point, c.path.string() + ": mount point " + probe->mount_point);
      check(probe->folder == c.folder, c.path.string() + ": folder " + probe->folder);
      probes.push_back(*probe);
    }
    if (probes.size() != 4) return 12;
    // A folder's volume reached through a mount of its disk, or of a folder holding it.
    struct Reach {
      size_t probe;
      std::string key;
      std::optional<std::string> path;
    } reaches[] = {
        {0, "dev:kz-test-disk/Media/Clips", (disk / "Media/Clips").string()},
        {0, "dev:kz-test-disk/Photos", (disk / "Photos").string()},
        {1, "dev:kz-test-disk/Media/Clips/2024", (clips / "2024").string()},
        {1, "dev:kz-test-disk/Photos", std::nullopt},          // outside the folder mounted
        {1, "dev:kz-test-disk/Media/Clips", std::nullopt},     // the mount's own volume
        {1, "dev:kz-test-disk/Media/Clipsx", std::nullopt},    // a name that starts alike
        {0, "dev:kz-test-disk", std::nullopt},
        {0, "dev:kz-test-disk2/Photos", std::nullopt},         // another disk
        {0, "dev:kz-test-disk/Media/../../etc", std::nullopt},
        {0, "dev:kz-test-disk/Media//Clips", std::nullopt},
        {0, "dev:kz-test-disk/./Photos", std::nullopt},
    };
    for (const auto& r : reaches) {
      const auto got = folder_volume_path(probes[r.probe], r.key);
      check(got == r.path, r.key + " through " + probes[r.probe].mount_point + ": " + got.value_or("<none>"));
    }
    return failures == 0 ? 0 : 20;
  });
  if (rc == testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

TEST(VolumeTest, FolderKeysKeepTheWholeDisksKey) {
  struct Case {
    std::string disk, folder, key;
  } cases[] = {
      {"3f1c2a4e-1111-4222-8333-944455556666", "/", "3f1c2a4e-1111-4222-8333-944455556666"},
      {"3f1c2a4e-1111-4222-8333-944455556666", "", "3f1c2a4e-1111-4222-8333-944455556666"},
      {"3f1c2a4e-1111-4222-8333-944455556666", "/@media", "3f1c2a4e-1111-4222-8333-944455556666/@media"},
      {"dev:/dev/sdb1", "/Clips", "dev:/dev/sdb1/Clips"},
      {"//nas.local/Media", "/Clips", "//nas.local/Media/Clips"},
      {"//nas.local/Media/", "/Clips", "//nas.local/Media/Clips"},
      {"//nas.local/Media/", "/", "//nas.local/Media/"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_volume_key(c.disk, c.folder), c.key) << c.disk << " " << c.folder;
}

// What the system's own mounts show is no volume through whichever mount it is reached, and a
// path through another mount of it is judged where the system's own mount shows the same file;
// a part of the system's disk none of them shows is the person's.
TEST(VolumeTest, TheSystemDiskReachedElsewhereIsNoVolume) {
  struct Layout {
    const char* name;
    std::string mountinfo;
    std::vector<std::pair<std::string, bool>> volume;                        // mount point, is a volume
    std::vector<std::pair<std::string, std::optional<std::string>>> paths;  // path, as the system reaches it
  } layouts[] = {
      {"ext4 with /home of its own",
       "20 1 254:0 / / rw - ext4 /dev/vda rw\n"
       "21 20 254:1 / /home rw - ext4 /dev/vdb rw\n"
       "22 20 254:0 / /mnt/x rw - ext4 /dev/vda rw\n"                   // a bind of "/"
       "23 20 254:1 / /srv/nfs4/home rw - ext4 /dev/vdb rw\n"           // the NFS export bind of /home
       "24 20 254:0 /srv/www /media/ann/www rw - ext4 /dev/vda rw\n"    // a folder of "/" below a removable root
       "25 21 254:0 / /home/ann/rootbind rw - ext4 /dev/vda rw\n"       // "/" bound inside the home
       "26 20 8:33 / /mnt/data rw - ext4 /dev/sdc1 rw\n"                // a second disk
       "27 20 8:33 /Clips /srv/clips rw - ext4 /dev/sdc1 rw\n"          // a folder of it
       "28 20 8:17 / /media/ann/Stick rw - vfat /dev/sdb1 rw\n"
       "29 20 0:30 / /proc rw - proc proc rw\n"
       "30 21 0:30 / /home/ann/p rw - proc proc rw\n"                   // /proc bound inside the home
       "31 20 254:0 / /var/tmp/rb rw - ext4 /dev/vda rw\n"               // "/" bound in a system place
       "32 20 8:33 /Music /var/lib/mpd/music rw - ext4 /dev/sdc1 rw\n"  // a data disk's folder for a service
       "33 20 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"                 // a partition of the system's own
       "34 21 8:1 / /home/ann/efi rw - vfat /dev/sda1 rw\n"             // bound in the home
       "35 20 8:1 /EFI /mnt/efi rw - vfat /dev/sda1 rw\n"               // a folder of it bound elsewhere
       "36 20 8:49 / /var/log rw - ext4 /dev/sdd1 rw\n"                 // a disk of its own at /var/log
       "37 20 8:49 /journal /media/ann/j rw - ext4 /dev/sdd1 rw\n",     // a folder of it below a removable root
       {{"/", false}, {"/home", false}, {"/mnt/x", false}, {"/srv/nfs4/home", false}, {"/media/ann/www", false},
        {"/home/ann/rootbind", false}, {"/mnt/data", true}, {"/srv/clips", true}, {"/media/ann/Stick", true},
        {"/home/ann/p", false}, {"/var/tmp/rb", false}, {"/home/ann/efi", false}, {"/mnt/efi", false},
        {"/media/ann/j", false}},
       {{"/mnt/x/etc/shadow", "/etc/shadow"},
        {"/mnt/x", "/"},
        {"/mnt/x/home/ann/a.mp4", std::nullopt},  // the empty folder under /home's own mount
        {"/srv/nfs4/home/ann/a.mp4", "/home/ann/a.mp4"},
        {"/srv/nfs4/home/bob/diary.txt", "/home/bob/diary.txt"},
        {"/media/ann/www/index.html", "/srv/www/index.html"},
        {"/home/ann/rootbind/etc/passwd", "/etc/passwd"},
        {"/home/ann/p/1/environ", "/proc/1/environ"},
        {"/var/tmp/rb/etc/shadow", "/etc/shadow"},
        {"/mnt/data/Music/a.mp3", "/mnt/data/Music/a.mp3"},
        {"/home/ann/a.mp4", "/home/ann/a.mp4"},
        {"/etc/shadow", "/etc/shadow"},
        {"/mnt/data/Clips/a.mp4", "/mnt/data/Clips/a.mp4"},
        {"/srv/clips/a.mp4", "/srv/clips/a.mp4"},
        {"/media/ann/Stick/a.mp4", "/media/ann/Stick/a.mp4"},
        {"/home/ann/efi/EFI/grub.cfg", "/boot/efi/EFI/grub.cfg"},
        {"/mnt/efi/grub.cfg", "/boot/efi/EFI/grub.cfg"},
        {"/media/ann/j/system.journal", "/var/log/journal/system.journal"}}},
      {"btrfs with subvolumes",
       "20 1 0:40 /@ / rw - btrfs /dev/nvme0n1p2 rw,subvol=/@\n"
       "21 20 0:40 /@home /home rw - btrfs /dev/nvme0n1p2 rw,subvol=/@home\n"
       "22 20 0:40 /@srv /srv rw - btrfs /dev/nvme0n1p2 rw,subvol=/@srv\n"  // a /srv subvolume
       "23 22 0:40 /@home /srv/nfs4/home rw - btrfs /dev/nvme0n1p2 rw\n"
       "24 20 0:40 /@ /mnt/x rw - btrfs /dev/nvme0n1p2 rw\n"
       "25 20 0:41 /@media /mnt/media rw - btrfs /dev/sda1 rw,subvol=/@media\n"  // a subvolume of another disk
       "26 20 0:40 /@snapshots /.snapshots rw - btrfs /dev/nvme0n1p2 rw,subvol=/@snapshots\n"
       "27 21 0:40 / /home/ann/top rw - btrfs /dev/nvme0n1p2 rw,subvolid=5\n",  // the top level in the home
       {{"/srv", true}, {"/srv/nfs4/home", false}, {"/mnt/x", false}, {"/mnt/media", true}, {"/.snapshots", false},
        {"/home/ann/top", true}},
       {{"/srv/media/a.mp4", "/srv/media/a.mp4"},  // a subvolume none of the system's own mounts shows
        {"/srv/nfs4/home/ann/a.mp4", "/home/ann/a.mp4"},
        {"/srv/nfs4/home/bob/x", "/home/bob/x"},
        {"/mnt/x/etc/shadow", "/etc/shadow"},
        {"/mnt/x/home/ann/a.mp4", std::nullopt},
        {"/home/ann/a.mp4", "/home/ann/a.mp4"},
        {"/mnt/media/a.mp4", "/mnt/media/a.mp4"},
        {"/home/ann/top/@/etc/shadow", "/etc/shadow"},
        {"/home/ann/top/@snapshots/1/snapshot/etc/shadow", "/.snapshots/1/snapshot/etc/shadow"},
        {"/home/ann/top/@srv/a.mp4", "/home/ann/top/@srv/a.mp4"}}},
  };
  const VolumeRoots roots{{"/media/ann", "/run/media/ann"}, "/run/user/1000/gvfs", "/home/ann"};
  for (const auto& layout : layouts) {
    const auto table = parse_mount_table(layout.mountinfo);
    const std::string home_mount = home_mount_point(table, roots.home);
    for (const auto& [mount_point, volume] : layout.volume) {
      const auto it = std::find_if(table.begin(), table.end(), [&](const MountEntry& e) { return e.mount_point == mount_point; });
      ASSERT_NE(it, table.end()) << mount_point;
      EXPECT_EQ(is_volume_mount(*it, roots, home_mount, table), volume) << layout.name << ": " << mount_point;
    }
    for (const auto& [path, seen] : layout.paths) {
      EXPECT_EQ(system_path_of(table, roots, path), seen) << layout.name << ": " << path;
    }
  }
}

// Real mount layouts, each in a private mount namespace of its own: which mounts are volumes
// (and by which key), where the system reaches a path and which of the system's own folders holds
// it. One rule decides all three: where the path lies on its disk.
TEST(VolumeTest, RealMountLayoutsAreJudgedByWhereAPathLiesOnItsDisk) {
  kz::testing::TempDir dir;
  const auto made = testing::make_layout_disks(dir.path());
  if (!made) GTEST_SKIP() << "needs root and loop devices";
  const std::string u4 = made->ext4->uuid(), ub = made->btrfs->uuid();
  ASSERT_EQ(u4.size(), 36u);
  ASSERT_EQ(ub.size(), 36u);
  const testing::LayoutDisks& disks = made->disks;
  const std::string sys = disks.system_disk_folder.string();

  using Key = std::optional<std::string>;  // the volume's key; none: no volume
  struct Place {
    std::string path;
    std::optional<std::string> system_path;  // none: the system reaches it through none of its mounts
    std::optional<std::string> system_folder;
  };
  struct Case {
    testing::MountLayout layout;
    std::vector<std::pair<std::string, Key>> mounts;
    std::vector<Place> places;
  };
  using L = testing::MountLayout;
  const Case cases[] = {
      {L::WholeDisk, {{"/mnt/kd", u4}}, {{"/mnt/kd/Media/a.mp4", "/mnt/kd/Media/a.mp4", std::nullopt}}},
      {L::TwoFolderBinds,
       {{"/mnt/disk", u4}, {"/mnt/media", u4 + "/Media"}, {"/mnt/photos", u4 + "/Photos"}},
       {{"/mnt/media/a.mp4", "/mnt/media/a.mp4", std::nullopt}, {"/mnt/photos/p.jpg", "/mnt/photos/p.jpg", std::nullopt}}},
      {L::RootBound,
       {{"/mnt/x", std::nullopt}},
       {{"/mnt/x/etc/passwd", "/etc/passwd", "/etc"},
        {"/mnt/x", "/", "/"},
        {"/mnt/x/usr/bin", "/usr/bin", "/usr"},
        {"/mnt/x/home/ann", std::nullopt, std::nullopt}}},  // the empty folder below /home's own mount
      {L::HomeBoundElsewhere,
       {{"/srv/nfs4/home", std::nullopt}, {"/srv", "dev:kz-layout-srv"}, {"/home", std::nullopt}},
       {{"/srv/nfs4/home/ann/a.mp4", "/home/ann/a.mp4", std::nullopt},
        {"/srv/nfs4/home/bob/diary.txt", "/home/bob/diary.txt", std::nullopt}}},
      {L::HomeFromDataDisk,
       {{"/mnt/data", "dev:kz-data"}, {"/home/me", std::nullopt}},
       {{"/mnt/data/other/b.mp4", "/mnt/data/other/b.mp4", std::nullopt},
        {"/mnt/data/me/a.mp4", "/home/me/a.mp4", std::nullopt}}},
      {L::BtrfsTopLevel,
       {{"/mnt/btrfs", ub}, {"/home", std::nullopt}, {"/var/log", std::nullopt}},
       {{"/mnt/btrfs/@data/a.mp4", "/mnt/btrfs/@data/a.mp4", std::nullopt},
        {"/mnt/btrfs/@home/ann/a.mp4", "/home/ann/a.mp4", std::nullopt},
        {"/mnt/btrfs/@home/bob/diary.txt", "/home/bob/diary.txt", std::nullopt},
        {"/mnt/btrfs/@log/syslog", "/var/log/syslog", "/var"}}},
      {L::BtrfsDataSubvolume,
       {{"/mnt/media", ub + "/@data"}, {"/home", std::nullopt}},
       {{"/mnt/media/a.mp4", "/mnt/media/a.mp4", std::nullopt}}},
      {L::SystemDiskFolders,
       {{"/opt", std::nullopt}, {"/mnt/KZDisk", std::nullopt}, {"/srv", std::nullopt}},
       {{"/opt/videos/a.mp4", "/opt/videos/a.mp4", std::nullopt},
        {"/mnt/KZDisk/b.mp4", sys + "/kzdisk/b.mp4", std::nullopt},
        {"/srv/c.mp4", sys + "/srv/c.mp4", std::nullopt}}},
      {L::SystemPartitionElsewhere,
       {{"/mnt/efi", std::nullopt}, {"/home/ann/efi", std::nullopt}, {"/boot/efi", std::nullopt}},
       {{"/mnt/efi/EFI/grub.cfg", "/boot/efi/EFI/grub.cfg", "/boot"},
        {"/home/ann/efi/EFI/grub.cfg", "/boot/efi/EFI/grub.cfg", "/boot"},
        {"/home/ann/efi", "/boot/efi", "/boot"}}},
      {L::OverlayOfSystemFolder,
       {{"/home/ann/ov", std::nullopt}},
       {{"/home/ann/ov/passwd", "/etc/passwd", "/etc"},
        {"/home/ann/ov", "/etc", "/etc"},  // its listing shows the names of /etc
        {"/home/ann/ov/mine.txt", "/home/ann/ov/mine.txt", std::nullopt}}},
  };
  for (const auto& c : cases) {
    const std::string name(testing::mount_layout_name(c.layout));
    const int rc = testing::run_in_mount_namespace([&] {
      const auto roots = testing::build_mount_layout(c.layout, disks, dir.path());
      if (!roots) return 10;
      int failures = 0;
      const auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), what.c_str());
        ++failures;
      };
      const auto table = read_mount_table();
      const std::string home_mount = home_mount_point(table, roots->home);
      for (const auto& [mount_point, key] : c.mounts) {
        const MountEntry* entry = nullptr;
        for (const auto& e : table) {
          if (e.mount_point == mount_point) entry = &e;
        }
        if (!entry) {
          fail("no mount at " + mount_point);
          continue;
        }
        const bool volume = is_volume_mount(*entry, *roots, home_mount, table);
        if (volume != key.has_value()) fail(mount_point + (volume ? " is a volume" : " is no volume"));
        const auto probe = probe_volume(mount_point, *roots);
        if (probe.has_value() != key.has_value() || (probe && (probe->key != *key || probe->mount_point != mount_point)))
          fail(mount_point + " probed as " + (probe ? probe->key + " at " + probe->mount_point : "<none>"));
      }
      for (const auto& place : c.places) {
        const auto seen = system_path_of(table, *roots, place.path);
        if (seen != place.system_path) fail(place.path + " reached at " + seen.value_or("<none>"));
        const auto folder = seen ? system_folder_of(*seen, *roots) : std::nullopt;
        if (folder != place.system_folder) fail(place.path + " in the system folder " + folder.value_or("<none>"));
      }
      return failures == 0 ? 0 : 20;
    });
    if (rc == testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
    EXPECT_EQ(rc, 0) << name;
  }
}

// A share is known by its source: the folder of the server's file system a mount table reports
// adds nothing the source does not name, so a share keeps its key however it is mounted; a bind
// of a folder of a mounted share is that folder of the share. Keys of shares that the mount table
// reported with a folder the source already names change (`former_key` names the old one).
TEST(VolumeTest, AShareIsKnownByItsSourceHoweverItIsMounted) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string mount_point;
    std::string key, folder, former_key;
  } cases[] = {
      {"a share at its root", "50 1 0:60 / /mnt/nas rw - cifs //guest@nas/Media rw\n", "/mnt/nas", "//nas/Media", "/", ""},
      {"a share of a sub-folder", "50 1 0:60 / /mnt/clips rw - cifs //nas/Media/Clips rw\n", "/mnt/clips",
       "//nas/Media/Clips", "/", ""},
      {"an export's sub-folder the table shows as its folder",
       "50 1 0:61 /export/Clips /mnt/clips rw - nfs4 nas:/export/Clips rw\n", "/mnt/clips", "//nas:/export/Clips", "/",
       "//nas:/export/Clips/export/Clips"},
      {"a share of a sub-folder beside its whole share (one file system)",
       "50 1 0:61 / /mnt/nas rw - nfs4 nas:/export rw\n51 1 0:61 /Clips /mnt/clips rw - nfs4 nas:/export/Clips rw\n",
       "/mnt/clips", "//nas:/export/Clips", "/", "//nas:/export/Clips/Clips"},
      {"a bind of a folder of a mounted share",
       "50 1 0:60 / /mnt/nas rw - cifs //nas/Media rw\n51 1 0:60 /Clips /srv/clips rw - cifs //nas/Media rw\n",
       "/srv/clips", "//nas/Media/Clips", "/Clips", ""},
      {"a bind of a folder named like the share",
       "50 1 0:60 / /mnt/nas rw - cifs //nas/Media rw\n51 1 0:60 /Media /srv/m rw - cifs //nas/Media rw\n", "/srv/m",
       "//nas/Media/Media", "/Media", ""},
      {"a bind of a folder of a share of a sub-folder",
       "50 1 0:61 /export/Clips /mnt/clips rw - nfs4 nas:/export/Clips rw\n"
       "51 1 0:61 /export/Clips/2024 /srv/y rw - nfs4 nas:/export/Clips rw\n",
       "/srv/y", "//nas:/export/Clips/2024", "/2024", "//nas:/export/Clips/export/Clips/2024"},
      {"the same bind once the share's own mount is gone",
       "51 1 0:61 /export/Clips/2024 /srv/y rw - nfs4 nas:/export/Clips rw\n", "/srv/y", "//nas:/export/Clips/2024",
       "/2024", "//nas:/export/Clips/export/Clips/2024"},
      {"a bind of a folder of a share whose own mount is gone", "51 1 0:60 /Clips /srv/clips rw - cifs //nas/Media rw\n",
       "/srv/clips", "//nas/Media/Clips", "/Clips", ""},
  };
  for (const auto& c : cases) {
    const auto table = parse_mount_table(c.mountinfo);
    const auto it = std::find_if(table.begin(), table.end(), [&](const MountEntry& e) { return e.mount_point == c.mount_point; });
    ASSERT_NE(it, table.end()) << c.name;
    const std::string disk = network_volume_key(it->source);
    const std::string folder = network_mount_folder(table, *it);
    EXPECT_EQ(folder, c.folder) << c.name;
    EXPECT_EQ(folder_volume_key(disk, folder), c.key) << c.name;
    const std::string former = folder_volume_key(disk, it->root);
    EXPECT_EQ(former == c.key ? std::string() : former, c.former_key) << c.name;
  }
}

TEST(VolumeTest, TheSystemsOwnFoldersAreTold) {
  const VolumeRoots roots{{"/media/ann", "/run/media/ann"}, "/run/user/1000/gvfs", "/home/ann"};
  const VolumeRoots root_user{{"/media/root", "/run/media/root"}, "/run/user/0/gvfs", "/root"};
  struct Case {
    std::string path;
    std::optional<std::string> folder, as_root;
  } cases[] = {
      {"/etc/passwd", "/etc", "/etc"},
      {"/etc", "/etc", "/etc"},
      {"/", "/", "/"},
      {"/proc/1/environ", "/proc", "/proc"},
      {"/sys/kernel", "/sys", "/sys"},
      {"/dev/sda", "/dev", "/dev"},
      {"/boot/vmlinuz", "/boot", "/boot"},
      {"/root/.ssh/id_ed25519", "/root", std::nullopt},  // the person's own home when root
      {"/var/log/syslog", "/var", "/var"},
      {"/usr/bin/env", "/usr", "/usr"},
      {"/lib64/ld.so", "/lib64", "/lib64"},
      {"/.snapshots/1/snapshot/etc/shadow", "/.snapshots", "/.snapshots"},
      {"/run/media/ann/Stick/a.mp4", std::nullopt, "/run"},
      {"/run/user/1000/gvfs/smb-share:server=nas,share=m/a.mp4", std::nullopt, "/run"},
      {"/run/user/1000/bus", "/run", "/run"},
      {"/home/ann/a.mp4", std::nullopt, std::nullopt},
      {"/home/bob/a.mp4", std::nullopt, std::nullopt},
      {"/opt/videos/a.mp4", std::nullopt, std::nullopt},
      {"/srv/media/a.mp4", std::nullopt, std::nullopt},
      {"/tmp/a.mp4", std::nullopt, std::nullopt},
      {"/mnt/kd/a.mp4", std::nullopt, std::nullopt},
      {"/etcetera/a.mp4", std::nullopt, std::nullopt},
      {"relative/etc", std::nullopt, std::nullopt},
  };
  // An account whose home is "/" (a service's) has no folder of the person's in the system's.
  VolumeRoots service = roots;
  service.home = "/";
  for (const auto& c : cases) {
    EXPECT_EQ(system_folder_of(c.path, roots), c.folder) << c.path;
    EXPECT_EQ(system_folder_of(c.path, root_user), c.as_root) << c.path << " (as root)";
    EXPECT_EQ(system_folder_of(c.path, service), c.folder) << c.path << " (home /)";
  }
}

TEST(VolumeTest, NetworkKeysDropLeadingSlashesAndUser) {
  EXPECT_EQ(network_volume_key("//guest@nas.local/Media"), "//nas.local/Media");
  EXPECT_EQ(network_volume_key("//host/share"), "//host/share");
  EXPECT_EQ(network_volume_key("user@host:/export"), "//host:/export");
  EXPECT_EQ(network_volume_key("//a@b@host/share"), "//host/share");
  EXPECT_EQ(network_volume_key("nas:/vol"), "//nas:/vol");
  for (const char* t : {"cifs", "smb3", "smbfs", "nfs", "nfs4", "davfs", "fuse.sshfs", "afpfs", "webdav", "ftp"})
    EXPECT_TRUE(is_network_fs_type(t)) << t;
  for (const char* t : {"ext4", "tmpfs", "fuse", "btrfs", "nfsd", "vfat"}) EXPECT_FALSE(is_network_fs_type(t)) << t;
}

TEST(VolumeTest, AvailableDiskBytes) {
  kz::testing::TempDir dir;
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  const auto bytes = available_disk_bytes(dir.path());
  ASSERT_TRUE(bytes);
  const uint64_t expected = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  // Another process may write meanwhile: allow a little drift.
  EXPECT_NEAR(static_cast<double>(*bytes), static_cast<double>(expected), 64.0 * 1024 * 1024);
  const auto nul = available_disk_bytes(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), std::errc::invalid_argument);
  const auto missing = available_disk_bytes(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kz::fs_support
