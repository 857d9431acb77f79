/*
 * Exercises the gate from both sides: threads that block until it opens, and the background worker
 * that forwards its changes to the event bus. The gate tests drive a guard through begin, progress
 * and release while observers or waiting threads look on. The worker tests start the forwarding
 * task, then compare what arrives on the bus with the changes made to the gate. Short sleeps give
 * other threads time to reach their waits, while the bus checks poll up to a deadline.
 */
#include "app-support/world_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app-support/event_bus.hpp"
#include "app-support/maintenance.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "test-support/eventually.hpp"

namespace kz::app_support {
namespace {

using namespace std::chrono_literals;

TEST(WorldGateTest, BeginHoldsTheGateAndDroppingTheGuardOpensIt) {
  WorldGate gate;
  EXPECT_EQ(gate.current(), std::nullopt);
  {
    auto guard = gate.begin("encrypted-names", 1, 3);
    EXPECT_EQ(gate.current(), (Progress{"encrypted-names", 1, 3}));
    gate.set_done(2);
    EXPECT_EQ(gate.current(), (Progress{"encrypted-names", 2, 3}));
  }
  EXPECT_EQ(gate.current(), std::nullopt);
}

TEST(WorldGateTest, SetDoneOnAnOpenGateWakesObserversButLeavesItOpen) {
  WorldGate gate;
  auto observer = gate.subscribe();
  gate.set_done(5);
  // An update on an open gate stores nothing, yet still marks the value as changed, so observers
  // must be ready to see the same empty value again.
  EXPECT_TRUE(observer.has_changed());
  EXPECT_EQ(observer.borrow_and_update(), std::nullopt);
}

TEST(WorldGateTest, WaitOpenReturnsAtOnceWhenOpenAndRightAfterTheGuardIsDropped) {
  WorldGate gate;
  EXPECT_TRUE(gate.wait_open(CancellationToken()));
  EXPECT_TRUE(wait_for_world_gate(&gate, CancellationToken()));
  EXPECT_TRUE(wait_for_world_gate(nullptr, CancellationToken())) << "no gate: nothing to wait for";

  // Kept on the heap so that the test can end the guard's life in the middle of the scope with
  // reset.
  auto guard = std::make_unique<WorldGateGuard>(gate.begin("encrypted-names", 0, 3));
  constexpr int kWaiters = 4;
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (wait_for_world_gate(&gate, CancellationToken())) ++through;
    });
  }
  // Gives the waiters time to block. A thread that starts later still finds the gate held, so a
  // slow machine cannot make the zero check below fail.
  std::this_thread::sleep_for(20ms);
  gate.set_done(1);  // progress does not open the gate
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(through.load(), 0);
  guard.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), kWaiters);
}

TEST(WorldGateTest, AWaitOnAHeldGateEndsOnCancellation) {
  WorldGate gate;
  auto guard = gate.begin("encrypted-names", 0, 1);
  CancellationToken root;
  std::thread canceller([root] {
    std::this_thread::sleep_for(5ms);
    root.cancel();
  });
  // The wait holds a child token while the other thread cancels the root, so this also checks that
  // cancellation travels from parent to child.
  EXPECT_FALSE(wait_for_world_gate(&gate, root.child_token()));
  canceller.join();
}

TEST(WorldGateTest, AWaitReturnsWhenTheGateGoesAway) {
  auto gate = std::make_unique<WorldGate>();
  auto observer = gate->subscribe();
  std::thread dropper([&] {
    std::this_thread::sleep_for(5ms);
    gate.reset();
  });
  // The value never changes here, so the wait can end only because destroying the gate closes the
  // channel.
  EXPECT_EQ(observer.changed(CancellationToken()), WatchStatus::Closed);
  dropper.join();
}

// Collects what the "maintenance-events" worker posts on the bus.
std::vector<std::optional<Progress>> maintenance_events(BroadcastReceiver<WebviewEvent>& rx) {
  std::vector<std::optional<Progress>> out;
  for (;;) {
    auto r = rx.try_recv();
    // Any result other than a value ends the drain, so the call returns what is ready and does not
    // wait for more.
    if (r.kind != RecvResult<WebviewEvent>::Kind::Value) return out;
    out.push_back(std::get<WebviewEvent::Maintenance>(r.value->value).payload);
  }
}

TEST(MaintenanceEventsTest, EveryGateChangeReachesTheBusEndingWithNull) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  WorldGate gate;
  auto bus = make_bus_state();
  auto rx = subscribe(*bus);
  auto early = gate.begin("encrypted-names", 0, 3);  // held before the worker starts: counts as seen
  start_maintenance_events(gate, bus, tasks);
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"maintenance-events"});
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(maintenance_events(rx).empty()) << "nothing is posted at start";
  early.release();

  std::vector<std::optional<Progress>> seen;
  // Polls the bus into `seen` until the newest event equals `last`. Only the last element is
  // compared, because updates in quick succession may arrive as one.
  auto wait_until_seen = [&](const std::optional<Progress>& last) {
    const auto deadline = std::chrono::steady_clock::now() + kz::testing::kEventuallyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto more = maintenance_events(rx);
      seen.insert(seen.end(), more.begin(), more.end());
      if (!seen.empty() && seen.back() == last) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_until_seen(std::nullopt));
  // Removes the null left by the early guard, so that the order check below starts with the new
  // run.
  seen.clear();
  {
    auto guard = gate.begin("encrypted-names", 0, 3);
    for (uint64_t done = 1; done <= 3; ++done) {
      // Waits for the previous step before making the next: with done = 1 it first needs 0 of 3 on
      // the bus. This keeps the first Progress from being merged away.
      ASSERT_TRUE(wait_until_seen(Progress{"encrypted-names", done - 1, 3}));
      gate.set_done(done);
    }
    ASSERT_TRUE(wait_until_seen(Progress{"encrypted-names", 3, 3}));
  }
  ASSERT_TRUE(wait_until_seen(std::nullopt));
  // In order: 0, 1, 2, 3 of 3 (a quick pair may merge into the newer one), then null.
  uint64_t last_done = 0;
  // Stops one short of the end, because the last element is the closing null and has no `done` to
  // compare.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    ASSERT_TRUE(seen[i].has_value());
    EXPECT_GE(seen[i]->done, last_done);
    last_done = seen[i]->done;
  }
  EXPECT_EQ(seen.front(), (Progress{"encrypted-names", 0, 3}));
  EXPECT_EQ(seen.back(), std::nullopt);
  tasks.shutdown(5s);
}

TEST(MaintenanceEventsTest, WithoutABusChangesAreDroppedAndTheWorkerStopsOnShutdown) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  WorldGate gate;
  start_maintenance_events(gate, nullptr, tasks);
  { auto guard = gate.begin("encrypted-names", 0, 1); }
  // Shutdown has to end the worker although the gate is still alive and its channel has not
  // closed.
  tasks.shutdown(5s);
  EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
}  // namespace kz::app_support
