#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>
#include <cstring>

#include <gtest/gtest.h>

#include "test-support/env.hpp"

namespace kz::platform {
namespace {

using namespace std::chrono_literals;

std::optional<int> wait_for_exit(ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = child.try_wait();
    if (!r) return std::nullopt;
    if (*r) return **r;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(ChildProcess, ExitStatusesAndFailures) {
  auto ok = ChildProcess::spawn({"/bin/sh", "-c", "exit 3"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(wait_for_exit(*ok), 3);
  EXPECT_FALSE(ok->try_wait().has_value());  // already reaped

  auto missing = ChildProcess::spawn({"/nonexistent/program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::strerror(ENOENT));
  EXPECT_FALSE(ChildProcess::spawn({}).has_value());
}

TEST(ChildProcess, KillReapsAndDestructionLeavesNoProcess) {
  pid_t first = 0;
  {
    auto child = ChildProcess::spawn({"/bin/sleep", "600"});
    ASSERT_TRUE(child.has_value());
    first = child->pid();
    auto running = child->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());
    child->kill_and_reap();
    EXPECT_NE(::kill(first, 0), 0);
    child->kill_and_reap();  // nothing left to do
  }
  pid_t second = 0;
  {
    auto child = ChildProcess::spawn({"/bin/sleep", "600"});
    ASSERT_TRUE(child.has_value());
    second = child->pid();
  }
  EXPECT_NE(::kill(second, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, InheritsOnlyTheStandardStreams) {
  kz::testing::TempDir dir;
  // A descriptor without close-on-exec, as a library might leave one.
  int leaked = ::open((dir / "held").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaked, 3);
  const auto listing = dir / "fds";
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "ls /proc/$$/fd > '" + listing.string() + "'"});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(wait_for_exit(*child), 0);
  ::close(leaked);
  std::ifstream in(listing);
  std::stringstream fds;
  fds << in.rdbuf();
  // The shell's own descriptors: the three streams and the redirected output it opened.
  std::set<std::string> seen;
  std::string fd;
  while (fds >> fd) seen.insert(fd);
  EXPECT_TRUE(seen.contains("0") && seen.contains("1") && seen.contains("2"));
  EXPECT_FALSE(seen.contains(std::to_string(leaked))) << fds.str();
  EXPECT_LE(seen.size(), 4u) << fds.str();
}

}  // namespace
}  // namespace kz::platform
