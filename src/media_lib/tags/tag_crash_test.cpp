// Tag merges killed at any moment: a child process merges pairs of tags one after another and
// is killed with SIGKILL at random points; afterwards every pair is either untouched or fully
// merged, never links copied to the target while the source still lives.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/tags/tag_repository.hpp"

extern char** environ;

namespace kz::media_lib::test {
namespace {

constexpr int kPairs = 120;
constexpr std::string_view kChildDirVar = "KZ_TAG_MERGE_CHILD_DIR";
constexpr int kProgressFd = 3;
constexpr std::string_view kCrashKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

// Runs only inside the child the crash test starts: merges S<i> into T<i> for every pair,
// writing one byte to the progress pipe after each merge, then waits to be killed.
TEST(TagMergeChild, MergesUntilKilled) {
  const char* dir = std::getenv(std::string(kChildDirVar).c_str());
  if (!dir) GTEST_SKIP() << "the child of TagMergeCrashTest";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test that started it
  auto db = setup_database(DatabaseSetup{std::filesystem::path(dir) / "data.db",
                                         std::filesystem::path(dir) / "installation.json", false, std::string(kCrashKey)});
  ASSERT_TRUE(db) << db.error();
  const char started = 's';
  ASSERT_EQ(::write(kProgressFd, &started, 1), 1);
  for (int i = 0; i < kPairs; ++i) {
    auto r = rename_or_merge_tag(**db, fmt::format("S{}", i), fmt::format("T{}", i));
    ASSERT_TRUE(r) << r.error().message;
    const char done = 'm';
    ASSERT_EQ(::write(kProgressFd, &done, 1), 1);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class TagMergeCrashTest : public MediaLibraryFixture {
 protected:
  // Starts this test binary as the merging child; answers its pid and the read end of its
  // progress pipe.
  std::pair<pid_t, int> start_child() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kProgressFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=TagMergeChild.MergesUntilKilled";
    std::string env_entry = fmt::format("{}={}", kChildDirVar, dir_.path().string());
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(env_entry.data());
    env.push_back(nullptr);
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    return {pid, fds[0]};
  }

  // Reads progress bytes until `merges` merges are reported (or the child ends); answers the
  // number seen.
  int wait_for_merges(int fd, int merges) {
    int seen = 0;
    char c = 0;
    while (seen < merges) {
      const ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) break;
      if (c == 'm') ++seen;
    }
    return seen;
  }

  void check_pairs(const std::vector<int64_t>& target_links_before, int64_t union_links) {
    for (int i = 0; i < kPairs; ++i) {
      const std::string s = fmt::format("s{}", i);
      const std::string t = fmt::format("t{}", i);
      const int64_t source_live = scalar(fmt::format(
          "SELECT COUNT(*) FROM tags WHERE deleted_hlc IS NULL AND id IN (SELECT tag_id FROM tag_names WHERE "
          "name_normalized = '{}')",
          s));
      const int64_t source_names = scalar(fmt::format(
          "SELECT COUNT(*) FROM tag_names WHERE name_normalized = '{}' AND deleted_hlc IS NULL", s));
      const int64_t source_links = scalar(fmt::format(
          "SELECT COUNT(*) FROM asset_tags WHERE deleted_hlc IS NULL AND tag_id = (SELECT tag_id FROM tag_names WHERE "
          "name_normalized = '{}')",
          s));
      const int64_t target_links = scalar(fmt::format(
          "SELECT COUNT(*) FROM asset_tags WHERE deleted_hlc IS NULL AND tag_id = (SELECT tag_id FROM tag_names WHERE "
          "name_normalized = '{}')",
          t));
      if (source_live) {
        EXPECT_EQ(source_names, 1) << "pair " << i;
        EXPECT_EQ(source_links, 3) << "pair " << i;
        EXPECT_EQ(target_links, target_links_before[i]) << "pair " << i << ": links copied while the source lives";
      } else {
        EXPECT_EQ(source_names, 0) << "pair " << i;
        EXPECT_EQ(source_links, 0) << "pair " << i;
        EXPECT_EQ(target_links, union_links) << "pair " << i;
      }
    }
  }
};

TEST_F(TagMergeCrashTest, AKilledMergerLeavesEveryPairWholeOrUntouched) {
  // Items 0-2 carry S<i>; items 2-3 carry T<i>: a full merge leaves T<i> on items 0-3.
  std::vector<int64_t> items;
  for (int k = 0; k < 4; ++k) items.push_back(add_item({.name = fmt::format("i{}.mp4", k)}));
  const Revision rev = next_revision();
  ASSERT_TRUE(db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    for (int i = 0; i < kPairs; ++i) {
      auto s = create_tag(conn, fmt::format("S{}", i), fmt::format("s{}", i), rev, 1);
      auto t = create_tag(conn, fmt::format("T{}", i), fmt::format("t{}", i), rev, 1);
      if (!s || !t) return std::unexpected(s ? t.error() : s.error());
      for (int k = 0; k < 4; ++k) {
        std::vector<int64_t> wanted;
        if (k <= 2) wanted.push_back(*s);
        if (k >= 2) wanted.push_back(*t);
        // Links are added to whatever the item already carries.
        auto have = conn.prepare("SELECT tag_id FROM asset_tags WHERE asset_id = ? AND deleted_hlc IS NULL");
        if (!have) return std::unexpected(have.error());
        (void)have->bind(1, items[k]);
        while (*have->step()) wanted.push_back(have->column_int(0));
        if (auto l = set_asset_tag_links(conn, items[k], wanted, rev, 1); !l) return l;
      }
    }
    return {};
  }));
  const std::vector<int64_t> target_before(kPairs, 2);

  std::mt19937 rng(std::random_device{}());
  int merged = 0;
  for (int round = 0; round < 6 && merged < kPairs; ++round) {
    auto [pid, fd] = start_child();
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(::read(fd, &c, 1), 1) << "the child did not start";
    ASSERT_EQ(c, 's');
    // Let it finish a random number of merges, then kill it a random moment later (often in
    // the middle of the next merge).
    const int wanted = std::uniform_int_distribution<int>(0, 25)(rng);
    merged += wait_for_merges(fd, wanted);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fd);
    check_pairs(target_before, 4);
  }
  EXPECT_GT(merged, 0);  // the kills fell among finished merges, not only before the first
}

}  // namespace
}  // namespace kz::media_lib::test
