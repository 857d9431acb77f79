// Crash-test children: a forked child the test kills at a chosen moment, and the plan that a
// child run of the test binary works by.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kz::testing {

// Forks a child that runs `work` and exits with its answer; with `kill_at`, the child is killed
// (SIGKILL) that long after it started. Answers the child's exit status, or nothing when it was
// killed. A fork that fails is a test failure and answers -1.
inline std::optional<int> run_forked(const std::function<int()>& work,
                                     std::optional<std::chrono::microseconds> kill_at = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (kill_at) {
    std::this_thread::sleep_for(*kill_at);  // a random moment, not a wait for anything
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// How a series of kills ended: whether a run got through, and how many runs were killed.
struct KillSeries {
  bool finished = false;
  int kills = 0;
};

// Runs `round(step)` for step 1, 2, ...: a round runs the work so that it is killed right after
// its `step`-th write step, checks what is left and answers whether the work ran to its end
// (false: it was killed). Stops when a round gets through, after `limit` rounds, or at a fatal
// failure.
inline KillSeries kill_after_every_step(int limit, const std::function<bool(int step)>& round) {
  KillSeries series;
  for (int step = 1; step <= limit && !series.finished; ++step) {
    series.finished = round(step);
    if (!series.finished) ++series.kills;
    if (::testing::Test::HasFatalFailure()) break;
  }
  return series;
}

// The plan of a crash test's child: the JSON file the environment variable `variable` names.
// Nothing in an ordinary test run, where the child's test skips.
inline std::optional<nlohmann::json> child_plan(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace kz::testing
