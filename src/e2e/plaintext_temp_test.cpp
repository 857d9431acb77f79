/*
 * Checks the sweep on real folders in a temporary directory and reads its result from both the
 * disk and the captured log. One test needs a mount point, so it runs in a mount namespace of its
 * own and reports back through a number. The last test runs the session rule through a small table
 * without touching the disk.
 */
#include "e2e/plaintext_temp.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>

#include "fs-support-testing/mount_namespace.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;

class PlaintextTempTest : public ::testing::Test {
 protected:
  ::kz::testing::TempDir dir_;
  app::AppPaths paths_ = app::AppPaths::build(dir_ / "data", dir_ / "cache");
};

TEST_F(PlaintextTempTest, SweepsEveryWorkFolderInOrderAndLogsOnlyWhatItRemoved) {
  const auto dirs = plaintext_temp_dirs(paths_);
  ASSERT_EQ(dirs.size(), 6u);
  EXPECT_EQ(dirs[0], paths_.player_temp_dir);
  EXPECT_EQ(dirs[1], paths_.preview_temp_dir);
  EXPECT_EQ(dirs[2], paths_.cover_capture_dir);
  EXPECT_EQ(dirs[3], paths_.cache_dir / "e2e-previews");
  EXPECT_EQ(dirs[4], paths_.cache_dir / "cover-capture");
  EXPECT_EQ(dirs[5], paths_.cache_dir / "e2e-player");

  // Two of the six hold decrypted files (one nested); the rest are absent.
  fs::create_directories(paths_.preview_temp_dir / "nested");
  std::ofstream(paths_.preview_temp_dir / "nested" / "film.mp4") << "plain";
  fs::create_directories(paths_.cache_dir / "cover-capture");
  std::ofstream(paths_.cache_dir / "cover-capture" / "frame.jpg") << "plain";
  // Lies directly in the cache folder, so it shows that the sweep takes the listed folders and not
  // their parent.
  std::ofstream(paths_.cache_dir / "keep.txt") << "not a work folder";

  ::kz::testing::LogCapture log;
  sweep_plaintext_temp(paths_, kSweepVaultClosed);
  for (const auto& d : dirs) EXPECT_FALSE(fs::exists(d)) << d;
  EXPECT_TRUE(fs::exists(paths_.cache_dir / "keep.txt"));
  const auto lines = log.messages();
  // The lines follow the list's order: the preview folder is second there and the plain
  // cover-capture fifth, so they come as 0 and 1, and the four absent folders add none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[plaintext-temp] swept " + paths_.preview_temp_dir.string() + " (vault closed)");
  EXPECT_EQ(lines[1], "[plaintext-temp] swept " + (paths_.cache_dir / "cover-capture").string() + " (vault closed)");
}

TEST_F(PlaintextTempTest, StartWithoutAnyFolderLogsNothing) {
  ::kz::testing::LogCapture log;
  sweep_plaintext_temp(paths_, kSweepStartup);
  EXPECT_TRUE(log.messages().empty());
  // The sweep must not create the cache folder either.
  EXPECT_FALSE(fs::exists(paths_.cache_dir));
}

// A folder that cannot be removed (a mount point) is logged and left; the folders after it are
// still swept.
TEST_F(PlaintextTempTest, AFolderThatCannotBeRemovedIsLoggedAndTheRestSwept) {
  const int rc = fs_support::testing::run_in_mount_namespace([&] {
    fs::create_directories(paths_.player_temp_dir);
    // A folder cannot be removed while something is mounted on it, even by root, which forces the
    // failure.
    if (!fs_support::testing::mount_tmpfs("kz-player", paths_.player_temp_dir.c_str())) return 2;
    std::ofstream(paths_.player_temp_dir / "stream.bin") << "plain";
    // This is the last folder of the list and the mounted one the first, so finding it gone shows
    // that the loop went on.
    fs::create_directories(paths_.cache_dir / "e2e-player");
    std::ofstream(paths_.cache_dir / "e2e-player" / "old.bin") << "plain";
    ::kz::testing::LogCapture log;
    sweep_plaintext_temp(paths_, kSweepAutoLocked);
    // Counted rather than expected, since the body runs in a child process and only its number
    // reaches the test: 12 means two checks failed, 2 that the mount did.
    int failures = 0;
    if (!fs::exists(paths_.player_temp_dir)) ++failures;
    if (fs::exists(paths_.cache_dir / "e2e-player")) ++failures;
    const auto warned = log.find(obs::Level::Warn, "[plaintext-temp] failed to sweep " +
                                                       paths_.player_temp_dir.string() + " (vault auto-locked): ");
    if (warned.size() != 1) ++failures;
    if (!log.contains("[plaintext-temp] swept " + (paths_.cache_dir / "e2e-player").string() + " (vault auto-locked)"))
      ++failures;
    ::umount2(paths_.player_temp_dir.c_str(), MNT_DETACH);
    return failures == 0 ? 0 : 10 + failures;
  });
  if (rc == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(rc, 0);
}

TEST(ActiveSessionTest, ClearingForgetsOnlyTheActiveSession) {
  struct Case {
    std::optional<std::string> active;
    std::string closed;
    std::optional<std::string> after;
  };
  // The closed id must match in full: the prefix s- and the empty text both leave s-1 active, and
  // an empty slot stays empty.
  const Case cases[] = {
      {"s-1", "s-1", std::nullopt},
      {"s-1", "s-2", "s-1"},
      {"s-1", "s-", "s-1"},
      {"s-1", "", "s-1"},
      {std::nullopt, "s-1", std::nullopt},
  };
  for (const auto& c : cases) {
    app::ActiveSessionSlot slot;
    if (c.active) slot.set(*c.active);
    clear_active_session_if(slot, c.closed);
    EXPECT_EQ(slot.active_session_id(), c.after) << c.active.value_or("<none>") << " / " << c.closed;
  }
}

}  // namespace
}  // namespace kz::e2e
