// A rewrite killed at any step never loses the file: the original is at its path, or in the
// desktop trash with the whole new file beside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "e2e-core-testing/app_config.hpp"
#include "fs-support/write_gate.hpp"
#include "platform/system_trash.hpp"
#include "subtitle_tools/rewrite.hpp"
#include "test-support/env.hpp"

extern char** environ;

namespace kz::subtitle_tools {
namespace {

namespace fs = std::filesystem;

// Both sides rely on this number: run_child puts the pipe's write end there, and the child writes
// its mark to it without being told.
constexpr int kProgressFd = 3;
constexpr const char* kDirVar = "KZ_REPLACE_CHILD_DIR";
constexpr const char* kStepVar = "KZ_REPLACE_CHILD_STEP";

// Repeatable content without randomness: with i = 1 the added value is 7919 % 251 = 138, with i =
// 0 it is 0. The seed shifts the whole pattern.
std::string bytes(char seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7919 % 251));
  return s;
}
// The two versions differ in seed and in length, so a half-written copy equals neither of them
// when the parent compares whole contents.
const std::string kOriginal = bytes('a', 300 * 1024);
const std::string kNew = bytes('b', 200 * 1024);

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file at `path` as the one road to an item's file hands it out.
media_lib::OpenedItemFile opened_file(const fs::path& path) {
  media_lib::OpenedItemFile opened;
  opened.file = fs_support::File(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Device and inode come from the open descriptor, not from the path, so they name the very file
  // held; the replacement later compares them with what the name holds.
  if (::fstat(opened.file.fd(), &st) == 0) {
    opened.device = st.st_dev;
    opened.inode = st.st_ino;
    opened.size = static_cast<uint64_t>(st.st_size);
  }
  opened.path = path.string();
  return opened;
}

// Dies at the given write-gate step, after telling the parent which one.
class KillAtStep final : public fs_support::WriteObserver {
 public:
  explicit KillAtStep(int step) : step_(step) {}
  void observe(const fs_support::WriteEvent&) override {
    // Counting starts at 1, so step 1 dies at the first observed event. The mark has to be written
    // before the signal, since SIGKILL runs no handler or destructor; a byte already in the pipe
    // outlives the process.
    if (++seen_ == step_) {
      const char mark = 'k';
      (void)::write(kProgressFd, &mark, 1);
      ::raise(SIGKILL);
    }
  }

 private:
  int step_;
  std::atomic<int> seen_{0};
};

// Runs only as the child of the test below.
TEST(ReplaceChild, ReplacesUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  const char* step = std::getenv(kStepVar);
  // A plain run of the whole test binary sets neither variable, so this test steps aside there.
  if (!dir || !step) GTEST_SKIP() << "runs only as the child of the crash test";
  e2e_core::testing::install_app_config();
  ASSERT_TRUE(fs_support::install_write_observer(std::make_shared<KillAtStep>(std::atoi(step))));
  auto trash = platform::desktop_trash();
  auto opened = opened_file(fs::path(dir) / "videos" / "film.mkv");
  auto place = open_source_place(opened);
  ASSERT_TRUE(place) << place.error();
  auto replaced = replace_file_in_place(*place, fs::path(dir) / "work" / "film.mkv", *trash);
  ASSERT_TRUE(replaced) << replaced.error();
  // Reached only when the replacement succeeded. A failed assertion returns earlier, and the
  // parent then reads no mark.
  const char done = 'd';
  ASSERT_EQ(::write(kProgressFd, &done, 1), 1);
}

// The child's last word: 'k' (killed at its step), 'd' (done) or nothing.
char run_child(const fs::path& dir, int step) {
  int fds[2];
  // Close-on-exec keeps the two original ends out of the child. What survives the exec is the
  // duplicate made on kProgressFd below.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kProgressFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ReplaceChild.ReplacesUntilKilled";
  std::vector<std::string> extra = {std::string(kDirVar) + "=" + dir.string(),
                                    std::string(kStepVar) + "=" + std::to_string(step),
                                    "XDG_DATA_HOME=" + (dir / "xdg").string()};
  std::vector<char*> env;
  // The inherited XDG_DATA_HOME is left out so that the value from `extra` is the only one, which
  // puts the child's trash inside the temporary directory.
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("XDG_DATA_HOME=")) continue;
    env.push_back(*e);
  }
  // These pointers lead into the strings of `extra`, which must stay alive and unchanged until the
  // spawn.
  for (auto& e : extra) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's own write end has to be closed by now: read reports the end of the pipe only once
  // no writer is left, and the loop would otherwise hang.
  char last = 0, c = 0;
  while (::read(fds[0], &c, 1) == 1) last = c;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The mark must agree with how the process really ended. A missing mark is passed on as 0 for
  // the caller to reject.
  if (last == 'k') {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else if (last == 'd') {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return last;
}

TEST(ReplaceCrashTest, AKilledRewriteNeverLosesTheFile) {
  bool finished = false;
  int kills = 0;
  // Each round starts from fresh files and dies one write step later, until a child gets through.
  // The bound of 40 stops the loop if none does.
  for (int step = 1; step <= 40 && !finished; ++step) {
    SCOPED_TRACE("killed at write step " + std::to_string(step));
    kz::testing::TempDir dir;
    fs::create_directories(dir / "videos");
    fs::create_directories(dir / "work");
    std::ofstream(dir / "videos" / "film.mkv", std::ios::binary) << kOriginal;
    std::ofstream(dir / "work" / "film.mkv", std::ios::binary) << kNew;
    const char last = run_child(dir, step);
    ASSERT_TRUE(last == 'k' || last == 'd');
    finished = last == 'd';
    kills += last == 'k';

    // Where each version is now.
    std::vector<fs::path> originals, news;
    // Versions are recognized by content anywhere under the directory, because a step may leave
    // them under a name the test doesn't know.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (!e.is_regular_file()) continue;
      const std::string content = read_all(e.path());
      if (content == kOriginal) originals.push_back(e.path());
      if (content == kNew) news.push_back(e.path());
    }
    const fs::path at = dir / "videos" / "film.mkv";
    const std::string now = fs::exists(at) ? read_all(at) : std::string("<missing>");
    const bool original_in_place = now == kOriginal;
    const bool original_in_trash =
        std::any_of(originals.begin(), originals.end(), [&](const fs::path& p) {
          return p.string().starts_with((dir / "xdg" / "Trash" / "files").string());
        });
    // The final name lies in this folder too, so a finished rewrite also meets this condition.
    const bool new_beside = std::any_of(news.begin(), news.end(), [&](const fs::path& p) {
      return p.parent_path() == dir / "videos";
    });
    EXPECT_TRUE(original_in_place || (original_in_trash && new_beside))
        << "at the path: " << (now == kNew ? "the new file" : now.size() > 20 ? "other bytes" : now);
    if (finished) {
      EXPECT_EQ(now, kNew);
      EXPECT_TRUE(original_in_trash);
    }
  }
  EXPECT_TRUE(finished) << "the rewrite never ran to its end";
  // At least: the new file placed, the trash record written, the original moved to the trash.
  EXPECT_GE(kills, 3);
  std::cout << "killed at " << kills << " steps\n";
}

}  // namespace
}  // namespace kz::subtitle_tools
