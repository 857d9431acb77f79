/*
 * Tests the token tree from several sides: how far a cancel spreads, who is told that it happened,
 * and how waits, sleeps and callbacks end. The threaded cases use short sleeps to let the other
 * thread block first, and long timeouts with a much smaller time limit to show that a wait ended
 * through cancellation. The last test covers `wait_on`, which waits on a caller's own condition
 * and a token together.
 */
#include "app-support/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kz::app_support {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTokenTest, CancellingAParentCancelsTheWholeSubtreeButNotTheParentOfAChild) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();

  EXPECT_TRUE(child.cancel());
  EXPECT_FALSE(child.cancel()) << "a token is cancelled once";
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  EXPECT_TRUE(root.cancel());
  EXPECT_TRUE(sibling.is_cancelled());
  // The root was cancelled above, so these children are created with the flag set rather than
  // reached by a cancel.
  EXPECT_TRUE(root.child_token().is_cancelled()) << "a child of a cancelled token starts cancelled";
  EXPECT_TRUE(root.child_token().child_token().is_cancelled());
}

TEST(CancellationTokenTest, CopiesShareTheirState) {
  CancellationToken a;
  CancellationToken b = a;
  EXPECT_TRUE(a.same_as(b));
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
}

TEST(CancellationTokenTest, CancellingTheRootWakesEveryWaiterOnDescendants) {
  CancellationToken root;
  constexpr int kWaiters = 8;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    // Even indexes wait on a child and odd ones on a grandchild. The token between root and
    // grandchild is a temporary; its node survives through the grandchild's strong link to its
    // parent, which is what lets the cancel get through.
    auto token = (i % 2 == 0 ? root.child_token() : root.child_token().child_token());
    threads.emplace_back([token, &woken] {
      if (token.wait_for(30s)) woken.fetch_add(1);
    });
  }
  // Gives the threads time to block. A thread that comes late still passes, since its wait finds
  // the flag set and returns true.
  std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  root.cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  // Far below the 30s timeout, so the waiters must have been woken rather than timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CancellationTokenTest, OnlyOneOfManyConcurrentCancelsReportsTheCancellation) {
  // Repeated with a fresh token because one round may not make the four threads overlap.
  for (int round = 0; round < 50; ++round) {
    CancellationToken token;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { winners += token.cancel() ? 1 : 0; });
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1);
  }
}

TEST(CancellationTokenTest, SleepRunsItsCourseOrEndsEarlyOnCancellation) {
  CancellationToken token;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_for(20ms, token));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::thread canceller([token] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  const auto start2 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep_for(30s, token));
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 5s);
  canceller.join();
  // With the flag already set the wait's condition holds on entry, so the hour is never begun.
  EXPECT_FALSE(sleep_for(1h, token)) << "an already cancelled token does not sleep";
}

// A timeout too long for the clock ("forever") waits for the cancellation instead of
// overflowing into a deadline in the past and returning at once.
TEST(CancellationTokenTest, AnEndlessTimeoutWaitsForTheCancellation) {
  using Duration = std::chrono::steady_clock::duration;
  EXPECT_FALSE(deadline_after(Duration::max()));
  // Coarser units are covered too, since converting them to the clock's own duration could
  // overflow before a deadline is even computed.
  EXPECT_FALSE(deadline_after(std::chrono::milliseconds::max()));
  EXPECT_FALSE(deadline_after(std::chrono::hours::max()));
  ASSERT_TRUE(deadline_after(1s));
  EXPECT_GT(*deadline_after(1s), std::chrono::steady_clock::now());

  CancellationToken token;
  std::atomic<bool> returned{false};
  bool cancelled = false;
  std::thread waiter([&] {
    cancelled = token.wait_for(Duration::max());
    // Set after the wait, so the check below can tell that the waiter is still blocked.
    // `cancelled` is a plain bool and is read only after the join.
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "returned before the token was cancelled";
  token.cancel();
  waiter.join();
  EXPECT_TRUE(cancelled);

  CancellationToken other;
  // Starts as true so that the final check passes only if the sleeper stored false.
  std::atomic<bool> slept_out{true};
  std::thread sleeper([&] { slept_out = sleep_for(Duration::max(), other); });
  std::this_thread::sleep_for(20ms);
  other.cancel();
  sleeper.join();
  EXPECT_FALSE(slept_out.load());
}

TEST(CancellationTokenTest, CallbacksRunOnceOnCancelUnlessDroppedAndNeverWhenAlreadyCancelled) {
  CancellationToken token;
  int kept = 0;
  int dropped = 0;
  auto keep = token.on_cancel([&] { ++kept; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 0) << "registration on a cancelled token is inert; callers check is_cancelled";
}

TEST(WaitOnTest, ConditionWaitsReturnReadyCancelledOrTimedOut) {
  auto cell = std::make_shared<WaitCell>();
  bool flag = false;
  CancellationToken token;

  {
    std::unique_lock lock(cell->mutex);
    // The flag stays false and the token is not cancelled, so only the 10ms deadline can end this
    // wait.
    EXPECT_EQ(wait_on(cell, lock, token, std::chrono::steady_clock::now() + 10ms, [&] { return flag; }),
              WaitStatus::TimedOut);
  }

  std::thread setter([&] {
    std::this_thread::sleep_for(5ms);
    {
      // The flag changes under the mutex that the waiter holds while testing it, so the change
      // cannot fall between its test and its sleep.
      std::lock_guard guard(cell->mutex);
      flag = true;
    }
    cell->cv.notify_all();
  });
  {
    std::unique_lock lock(cell->mutex);
    // `std::nullopt` means no deadline: only the flag or the token can end the wait.
    EXPECT_EQ(wait_on(cell, lock, token, std::nullopt, [&] { return flag; }), WaitStatus::Ready);
  }
  setter.join();

  flag = false;
  CancellationToken parent;
  auto child = parent.child_token();
  std::thread canceller([parent] {
    std::this_thread::sleep_for(5ms);
    parent.cancel();
  });
  {
    std::unique_lock lock(cell->mutex);
    // The cancel is made on the parent, so this also shows that a wait on a child token is woken
    // from above.
    EXPECT_EQ(wait_on(cell, lock, child, std::nullopt, [&] { return flag; }), WaitStatus::Cancelled);
  }
  canceller.join();

  // No lock is needed, as both helper threads have been joined. `child` is still cancelled from
  // the step before, so both outcomes are possible here and the condition has to win.
  flag = true;
  std::unique_lock lock(cell->mutex);
  EXPECT_EQ(wait_on(cell, lock, child, std::nullopt, [&] { return flag; }), WaitStatus::Ready)
      << "readiness wins over cancellation";
}

}  // namespace
}  // namespace kz::app_support
