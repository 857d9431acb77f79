// Processes that start one piece of work at the same moment: runs of this test binary, each
// limited to one child test, held at a gate until all of them are running, then let go at
// once. Each child writes one line of answer; the parent collects the lines once every child
// has ended.
//
//   // the child test (skips in an ordinary run):
//   auto index = racing_child_index();
//   if (!index) GTEST_SKIP();
//   wait_at_racing_gate();
//   answer_racing_parent(do_the_work(*index));
//
//   // the parent:
//   auto lines = run_racing_children("Suite.ChildTest", 16, {"MY_DIR=" + dir});
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kz::testing {

// The descriptors a racing child finds its gate and its answer pipe at.
inline constexpr int kRacingGateFd = 200;
inline constexpr int kRacingAnswerFd = 201;
inline constexpr int kRacingReadyFd = 202;
inline constexpr const char* kRacingIndexVariable = "KZ_RACING_CHILD_INDEX";

// This process's number among the racing children (0, 1, ...), or nothing in an ordinary run.
inline std::optional<int> racing_child_index() {
  const char* index = std::getenv(kRacingIndexVariable);
  if (!index) return std::nullopt;
  return std::atoi(index);
}

// Tells the parent this child is at the gate, then blocks until the parent opens it (closes
// its end of the gate pipe), which it does once every child is there.
inline void wait_at_racing_gate() {
  char byte = 1;
  (void)::write(kRacingReadyFd, &byte, 1);
  ::close(kRacingReadyFd);
  ssize_t got;
  do {
    got = ::read(kRacingGateFd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(kRacingGateFd);
}

// Sends one line to the parent (a line shorter than PIPE_BUF arrives whole).
inline void answer_racing_parent(const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(::write(kRacingAnswerFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Starts `count` runs of this test binary limited to `child_test`, with `extra_env` added to
// their environment, lets them all go at once when every one is at the gate, waits until
// every one has ended and answers the lines they sent. A child that fails (its test fails or
// it dies) is a test failure.
inline std::vector<std::string> run_racing_children(const std::string& child_test, int count,
                                                    const std::vector<std::string>& extra_env = {}) {
  int gate[2];
  int answers[2];
  int ready[2];
  if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + child_test;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copies open across exec; the originals close with it.
    posix_spawn_file_actions_adddup2(&actions, gate[0], kRacingGateFd);
    posix_spawn_file_actions_adddup2(&actions, answers[1], kRacingAnswerFd);
    posix_spawn_file_actions_adddup2(&actions, ready[1], kRacingReadyFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& e : extra_env) env_text.push_back(e);
    env_text.push_back(std::string(kRacingIndexVariable) + "=" + std::to_string(i));
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe_arg = exe;
    char* argv[] = {exe_arg.data(), filter.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << rc;
      break;
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(answers[1]);
  ::close(ready[1]);
  // Every child at the gate (or ended: then its end of the pipe is closed too).
  int arrived = 0;
  while (arrived < static_cast<int>(children.size())) {
    char byte;
    const ssize_t got = ::read(ready[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ++arrived;
  }
  ::close(ready[0]);
  ::close(gate[1]);  // every child reads end-of-file now: they all go at once
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(answers[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every child has closed its end (ended)
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(answers[0]);
  for (const pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a racing child failed (status " << status << ")";
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kz::testing
