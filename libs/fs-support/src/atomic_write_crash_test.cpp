// A writer killed at any moment leaves the target holding the old or the new content,
// never a mix or a truncated file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "fs-support/write_gate.hpp"

namespace kz::fs_support {
namespace {

std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(AtomicWriteCrashTest, KilledWriterLeavesOldOrNewContent) {
  kz::testing::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  const std::string a = pattern(3 << 20, 1);
  const std::string b = pattern(5 << 20, 2);
  ASSERT_TRUE(write_file_atomic(target, a));

  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40000);
  int saw_a = 0, saw_b = 0, killed_mid_write = 0;
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)write_file_atomic(target, (i % 2) ? a : b);
    }
    ::usleep(static_cast<useconds_t>(delay_us(gen)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const std::string now = testing::read_file(target);
    const bool is_a = now == a;
    const bool is_b = now == b;
    ASSERT_TRUE(is_a || is_b) << "round " << round << ": " << now.size() << " bytes of neither content";
    saw_a += is_a;
    saw_b += is_b;

    // Only temporary siblings may be left behind by the killed writer.
    bool left_temp = false;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path() == target) continue;
      left_temp = true;
      EXPECT_TRUE(e.path().filename().string().starts_with("state.json.tmp.")) << e.path();
      fs::remove(e.path());
    }
    killed_mid_write += left_temp;
  }
  EXPECT_EQ(saw_a + saw_b, 25);
  // Most kills land between creating the temporary file and renaming it.
  EXPECT_GT(killed_mid_write, 0);
  std::fprintf(stderr, "old %d, new %d, killed mid-write %d of 25\n", saw_a, saw_b, killed_mid_write);
}

}  // namespace
}  // namespace kz::fs_support
