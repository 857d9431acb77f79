// Looks at files with a time limit, against a real file system that never answers (a FUSE mount
// whose daemon reads nothing), and where a path lies on its disk whichever spelling names it.
#include "fs-support/timed_look.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/volume.hpp"
#include "test-support/env.hpp"
#include "test-support/eventually.hpp"

namespace kz::fs_support {
namespace {

namespace fs = std::filesystem;

TEST(DiskPlaceTest, TwoSpellingsOfOnePlaceAreOnePlace) {
  const auto table = parse_mount_table(
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 21 8:17 / /data rw - ext4 /dev/sdb1 rw\n"
      "31 21 8:17 /Videos /mnt/b rw - ext4 /dev/sdb1 rw\n"
      "32 21 8:17 /Videos/2020 /home/me/y rw - ext4 /dev/sdb1 rw\n"
      "40 21 0:50 / /mnt/nas1 rw - cifs //nas/Media rw\n"
      "41 21 0:51 / /mnt/nas2 rw - cifs //guest@nas/Media rw\n"
      "42 21 0:52 / /mnt/nas3 rw - cifs //nas/Other rw\n");
  struct Case {
    std::string a, b;
    bool same;      // one place
    bool a_holds;   // b lies at or below a
  } cases[] = {
      {"/data/Videos", "/mnt/b", true, true},
      {"/data/Videos/2020/x.mp4", "/home/me/y/x.mp4", true, true},
      {"/mnt/b/2020", "/home/me/y", true, true},
      {"/data/Videos", "/home/me/y/x.mp4", false, true},
      {"/mnt/b", "/data", false, false},
      {"/data/Videos", "/data/Videos2", false, false},
      {"/mnt/nas1/Clips", "/mnt/nas2/Clips", true, true},
      {"/mnt/nas1/Clips", "/mnt/nas3/Clips", false, false},
      {"/home/me/Videos", "/data/Videos", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    const auto a = disk_place_of(table, c.a);
    const auto b = disk_place_of(table, c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same);
    EXPECT_EQ(place_within(*a, *b), c.a_holds);
  }
  EXPECT_EQ(disk_place_of(table, "relative/path"), std::nullopt);
  EXPECT_EQ(disk_place_of(table, "/mnt/b/a.mp4")->path, "/Videos/a.mp4");
  EXPECT_EQ(disk_place_of(table, "/mnt/b/a.mp4")->disk, "dev:8:17");
  EXPECT_EQ(disk_place_of(table, "/mnt/nas2/Clips")->disk, "net://nas/Media");
}

// A file system that never answers (a FUSE mount whose descriptor nobody reads): every look into
// it waits until the descriptor is closed. The looks at it answer "not answered" once the limit has passed,
// the looks at other mounts are answered, and a later call does not wait for it again.
TEST(TimedLookTest, AMountThatDoesNotAnswerHoldsBackOnlyItsOwnPaths) {
  kz::testing::TempDir dir;
  const fs::path hang = dir / "hang";
  const fs::path plain = dir / "plain.txt";
  const fs::path link = dir / "link.txt";
  fs::create_directories(hang);
  std::ofstream(plain) << "here";
  fs::create_symlink(plain, link);
  const int code = testing::run_in_mount_namespace([&]() -> int {
    const int fd = testing::mount_silent_fuse(hang.c_str());
    if (fd < 0) return testing::kNoMountNamespace;
    const std::vector<std::string> paths = {(hang / "a.mp4").string(), plain.string(), link.string(),
                                            (dir / "gone.txt").string()};
    auto looks = look_at_files(paths, std::chrono::milliseconds(300));
    if (looks.size() != 4) return 10;
    if (looks[0].answered) return 11;
    if (!looks[1].answered || !looks[1].device || looks[1].real_path != plain.string()) return 12;
    if (!looks[2].answered || !looks[2].same_file_as(looks[1]) || looks[2].real_path != plain.string()) return 13;
    if (!looks[3].answered || looks[3].device || looks[3].real_path) return 14;
    // The silent mount is not waited for again, however long the limit: the call comes back.
    looks = look_at_files(paths, std::chrono::hours(1));
    if (looks[0].answered || !looks[1].answered) return 20;
    // Once the file system is gone its look ends, and its paths are looked at again.
    ::close(fd);
    const bool again = kz::testing::eventually_holds([&] {
      return look_at_files(std::span(paths).first(1), std::chrono::seconds(5)).front().answered;
    });
    if (!again) return 30;
    return 0;
  });
  if (code == testing::kNoMountNamespace) GTEST_SKIP() << "needs root, /dev/fuse and a private mount namespace";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kz::fs_support
