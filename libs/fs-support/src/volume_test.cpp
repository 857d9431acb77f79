#include "fs-support/volume.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <expected>
#include <string>
#include <utility>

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

// findmnt's answer for the mount holding `path`: the last (topmost) entry. An error says why
// findmnt could not answer (in a container whose "/" is not a mount point it finds no mount
// holding a folder of the root file system).
std::expected<nlohmann::json, std::string> findmnt(const fs::path& path) {
  int status = -1;
  const std::string out =
      run_command("findmnt -J -T '" + path.string() + "' -o TARGET,SOURCE,FSTYPE,UUID 2>&1", &status);
  if (status != 0) {
    return std::unexpected("findmnt cannot answer for " + path.string() + " (status " + std::to_string(status) +
                           "): " + out);
  }
  const auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("filesystems") || j["filesystems"].empty()) {
    return std::unexpected("findmnt gave no mount for " + path.string() + ": " + out);
  }
  return j["filesystems"].back();
}

// Where the probe and findmnt differ: empty text when they agree, an error when findmnt itself
// cannot answer for `path`.
std::expected<std::string, std::string> compare_with_findmnt(const fs::path& path) {
  const auto probe = probe_volume(path);
  const auto want = findmnt(path);
  if (!want) return std::unexpected(want.error());
  const std::string target = (*want)["target"];
  if (target == "/") return probe ? "root file system probed for " + path.string() : "";
  if (!probe) return "no probe for " + path.string();
  std::string source = (*want)["source"];
  if (const size_t bracket = source.find('['); bracket != std::string::npos) source.resize(bracket);  // "dev[/sub]"
  std::string key = "dev:" + source;
  if ((*want)["uuid"].is_string()) key = (*want)["uuid"].get<std::string>();
  const std::string label = fs::path(target).filename().string();
  std::string diff;
  if (probe->mount_point != target) diff += " mount_point " + probe->mount_point + " != " + target;
  if (probe->label != (label.empty() ? "Volume" : label)) diff += " label " + probe->label;
  if (probe->key != key) diff += " key " + probe->key + " != " + key;
  if (probe->is_network) diff += " is_network";
  return diff;
}

TEST(VolumeTest, RootFileSystemIsNeverProbed) {
  EXPECT_EQ(probe_volume("/"), std::nullopt);
  EXPECT_EQ(probe_volume("/definitely/not/here"), std::nullopt);
  EXPECT_EQ(probe_volume(std::string("/dev\0shm", 8)), std::nullopt);
  const auto diff = compare_with_findmnt("/usr/bin");
  if (!diff) GTEST_SKIP() << diff.error();
  EXPECT_EQ(*diff, "");
}

TEST(VolumeTest, ProbeAgreesWithFindmnt) {
  std::string unanswered;
  for (const char* p : {"/dev/shm", "/proc/self", "/sys/kernel", "/tmp"}) {
    if (!fs::exists(p)) continue;
    const auto diff = compare_with_findmnt(p);
    if (!diff) {
      unanswered += diff.error() + "\n";
      continue;
    }
    EXPECT_EQ(*diff, "") << p;
  }
  if (!unanswered.empty()) GTEST_SKIP() << unanswered;
}

TEST(VolumeTest, PrivateMountsAgreeWithFindmnt) {
  constexpr int kFindmntCannotAnswer = 16;
  kz::testing::TempDir dir;
  const fs::path vol = dir.path() / "my vol";  // escaped as \040 in the mount table
  const fs::path bind = dir.path() / "bound";
  fs::create_directories(vol);
  fs::create_directories(bind);
  const int rc = testing::run_in_mount_namespace([&] {
    if (!testing::mount_tmpfs("kz-test-vol", vol.c_str())) return 10;
    std::fclose(std::fopen((vol / "file").c_str(), "w"));
    auto probe = probe_volume(vol / "file");
    if (!probe) return 11;
    if (probe->mount_point != vol.string() || probe->label != "my vol" || probe->key != "dev:kz-test-vol" ||
        probe->is_network) {
      std::fprintf(stderr, "probe: %s %s %s\n", probe->mount_point.c_str(), probe->label.c_str(),
                   probe->key.c_str());
      return 12;
    }
    // A folder of the root file system bound elsewhere: keyed by its device (or its UUID).
    if (::mount("/usr", bind.c_str(), nullptr, MS_BIND, nullptr) != 0) return 14;
    for (const auto& [path, mismatch] : {std::pair{vol / "file", 13}, std::pair{bind / "bin", 15}}) {
      const auto diff = compare_with_findmnt(path);
      if (!diff) {
        std::fprintf(stderr, "%s\n", diff.error().c_str());
        return kFindmntCannotAnswer;
      }
      if (!diff->empty()) {
        std::fprintf(stderr, "%s\n", diff->c_str());
        return mismatch;
      }
    }
    return 0;
  });
  if (rc == testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  if (rc == kFindmntCannotAnswer) GTEST_SKIP() << "findmnt cannot answer in the private mount namespace (see above)";
  EXPECT_EQ(rc, 0);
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
