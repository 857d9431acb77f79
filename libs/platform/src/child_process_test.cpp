#include "platform/child_process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>
#include <cstring>

#include <gtest/gtest.h>

#include "accept-loop/descriptor_budget.hpp"
#include "test-support/env.hpp"
#include "util-common/start_limits.hpp"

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

TEST(ChildProcess, KeepsTheDescriptorsAskedForAndNoOther) {
  kz::testing::TempDir dir;
  // Two files opened close-on-exec, as every descriptor of ours is; the child keeps the first,
  // at its own number, and reads the very file opened although its name now holds another.
  {
    std::ofstream(dir / "clip") << "the opened file";
    std::ofstream(dir / "other") << "not kept";
  }
  const int kept = ::open((dir / "clip").c_str(), O_RDONLY | O_CLOEXEC);
  const int other = ::open((dir / "other").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 3);
  ASSERT_GE(other, 3);
  std::filesystem::remove(dir / "clip");
  std::ofstream(dir / "clip") << "swapped in";
  ChildOptions options = ChildOptions::captured();
  options.kept_fds = {kept};
  const std::string script = "cat /proc/self/fd/" + std::to_string(kept) + "; echo; ls /proc/self/fd/" +
                             std::to_string(other) + " 2>/dev/null && echo leaked";
  auto child = ChildProcess::spawn({"/bin/sh", "-c", script}, options);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto out = child->wait_with_output(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->out, "the opened file\n");
  // Ours stays close-on-exec: another child not asked to keep it does not get it.
  auto plain = run_captured({"/bin/sh", "-c", "cat /proc/self/fd/" + std::to_string(kept) + " 2>/dev/null || echo gone"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->out, "gone\n");
  EXPECT_EQ(::fcntl(kept, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(kept);
  ::close(other);

  // A descriptor that is not open, or one of the standard streams, is refused before anything starts.
  for (const int bad : {kept, 1}) {
    ChildOptions refused;
    refused.kept_fds = {bad};
    auto started = ChildProcess::spawn({"/bin/true"}, refused);
    ASSERT_FALSE(started.has_value()) << bad;
    EXPECT_NE(started.error().find(std::to_string(bad)), std::string::npos) << started.error();
  }
}

TEST(ChildProcess, CapturesBothStreamsTogether) {
  // Each stream gets far more than a pipe holds, one after the other in both orders: a reader
  // that drained one stream to its end before the other would wait forever.
  for (const char* order : {"e o", "o e"}) {
    const std::string script = std::string("for s in ") + order +
                               "; do if [ $s = o ]; then head -c 1000000 /dev/zero | tr '\\0' o; "
                               "else head -c 1000000 /dev/zero | tr '\\0' e >&2; fi; done; exit 4";
    auto output = run_captured({"/bin/sh", "-c", script});
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->status.code, 4);
    EXPECT_FALSE(output->status.success());
    EXPECT_EQ(output->status.describe(), "exit status: 4");
    EXPECT_EQ(output->out, std::string(1000000, 'o')) << order;
    EXPECT_EQ(output->err, std::string(1000000, 'e')) << order;
  }

  auto quiet = run_captured({"/bin/sh", "-c", "printf 'ffmpeg version 7\\n'"});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->status.success());
  EXPECT_EQ(quiet->out, "ffmpeg version 7\n");
  EXPECT_EQ(quiet->err, "");
}

// A program started by this one gets the descriptor limit this one started with, not the one it
// raised for its own servers: what it reads in /proc/self/limits and what `ulimit -n` says.
TEST(ChildProcess, ChildrenGetTheDescriptorLimitTheProgramStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves no room to raise";
  ASSERT_FALSE(util::start_descriptor_limit().has_value()) << "the limit was recorded before this test";
  rlimit small = before;
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  const auto raised = accept_loop::raise_descriptor_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  if (raised) {
    EXPECT_EQ(*raised, now.rlim_cur);
  }

  auto shell = run_captured({"/bin/sh", "-c", "ulimit -n; grep 'Max open files' /proc/self/limits"});
  ASSERT_TRUE(shell.has_value()) << shell.error().message;
  ASSERT_TRUE(shell->status.success()) << shell->err;
  std::istringstream lines(shell->out);
  std::string soft;
  std::string limits;
  std::getline(lines, soft);
  std::getline(lines, limits);
  EXPECT_EQ(soft, "256") << shell->out;
  const std::string hard = before.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(before.rlim_max);
  std::istringstream fields(limits.substr(std::string("Max open files").size()));
  std::string soft_field;
  std::string hard_field;
  fields >> soft_field >> hard_field;
  EXPECT_EQ(soft_field, "256") << limits;
  EXPECT_EQ(hard_field, hard) << limits;

  // This process keeps its raised limit.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(ChildProcess, EndStatusesAndStartFailures) {
  auto killed = run_captured({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->status.code.has_value());
  EXPECT_EQ(killed->status.signal, SIGKILL);
  EXPECT_EQ(killed->status.describe(), "signal: 9");

  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  kz::testing::TempDir dir;
  const auto not_executable = dir / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  for (const Case& c : {Case{{"/nonexistent/program"}, std::strerror(ENOENT)},
                        Case{{not_executable.string()}, std::strerror(EACCES)},
                        Case{{dir.path().string()}, std::strerror(EACCES)}}) {
    auto r = run_captured(c.argv);
    ASSERT_FALSE(r.has_value()) << c.argv[0];
    EXPECT_EQ(r.error().kind, RunFailure::Kind::CannotStart);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ChildProcess, DeadlineKillsAChildThatDoesNotEnd) {
  struct Case {
    const char* what;
    std::string script;
  };
  // One keeps its streams open; the other closes them and goes on running.
  for (const Case& c : {Case{"silent", "echo started; exec sleep 600"},
                        Case{"closed streams", "exec >/dev/null 2>&1; exec sleep 600"}}) {
    auto child = ChildProcess::spawn({"/bin/sh", "-c", c.script}, ChildOptions::captured());
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    const auto started = std::chrono::steady_clock::now();
    auto r = child->wait_with_output(started + 300ms);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().timed_out) << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(child->reaped());
    EXPECT_NE(::kill(pid, 0), 0) << c.what;
  }
}

TEST(ChildProcess, CapturePipesAreNotInheritedByOtherChildren) {
  // A second child started while the first one's pipes are open must not hold them: the first
  // one's output would then never end.
  auto first = ChildProcess::spawn({"/bin/sh", "-c", "echo one"}, ChildOptions::captured());
  ASSERT_TRUE(first.has_value());
  auto second = ChildProcess::spawn({"/bin/sleep", "600"});
  ASSERT_TRUE(second.has_value());
  auto out = first->wait_with_output(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->out, "one\n");
  second->kill_and_reap();
}

}  // namespace
}  // namespace kz::platform
