// Waiting in a test for something another thread, process or window does: poll a condition that
// only looks, until it holds or a generous deadline passes. A loaded machine is slow, not
// stuck, so the deadline is there only to end a test that would otherwise hang.
#pragma once

#include <chrono>
#include <thread>

namespace kz::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{60};

// Polls `condition` every `poll` until it answers true (answers true) or `limit` has passed
// (answers false after one last look).
template <class F>
bool eventually_holds(F&& condition, std::chrono::steady_clock::duration limit = kEventuallyLimit,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace kz::testing
