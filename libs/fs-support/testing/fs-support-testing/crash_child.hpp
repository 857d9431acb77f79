// Crash-test helpers: a write observer that kills the process at a chosen step, and a way to run
// one test of this binary again in a child process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fs-support/write_gate.hpp"

namespace kz::fs_support::testing {

// Kills the process (SIGKILL) right after the n-th write-gate step it counts (0: never): the
// completed steps only, or every step reported, failed ones included.
class KillAfterWrites final : public WriteObserver {
 public:
  enum class Counting { Completed, Every };
  explicit KillAfterWrites(int64_t n, Counting counting = Counting::Completed) : n_(n), counting_(counting) {}
  void observe(const WriteEvent& event) override;

 private:
  int64_t n_;
  Counting counting_;
  std::atomic<int64_t> seen_{0};
};

// How a child run of one test ended.
enum class ChildEnd {
  Exited,   // on its own, with status 0
  Killed,   // by SIGKILL (the crash the test arranged)
  Failed,   // any other end, or it could not be started; the reason is reported as a test failure
};

// Runs this test binary again with only `gtest_filter` selected and `variable=value` in its
// environment (replacing any inherited value), waiting up to `limit` before killing it.
ChildEnd run_test_in_child(std::string_view gtest_filter, std::string_view variable, std::string_view value,
                           std::chrono::seconds limit = std::chrono::minutes(3));

}  // namespace kz::fs_support::testing
