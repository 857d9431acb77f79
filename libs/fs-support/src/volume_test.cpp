#include "fs-support/volume.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support-testing/files.hpp"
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
    // A folder of the root file system bound below a removable root: keyed by its device.
    if (::mount("/usr", bind.c_str(), nullptr, MS_BIND, nullptr) != 0) return 14;
    expect(bind / "bin", true);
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
