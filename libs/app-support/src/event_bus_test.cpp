/*
 * Tests the path from `publish_event` through the dispatcher task to an emitter that records what
 * it gets. The emitter can be held, which blocks the dispatcher inside `emit` while the test fills
 * the queue behind it; this makes overflow and cancellation repeatable without depending on
 * timing. The captured log shows what the dispatcher reported on the way.
 */
#include "app-support/event_bus.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/eventually.hpp"

namespace kz::app_support {
namespace {

using namespace std::chrono_literals;
using LogCapture = kz::testing::LogCapture;

// Records what reaches the web view; can hold the dispatcher inside `emit` and fail on demand.
class RecordingEmitter : public WebviewEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view channel, std::string_view payload) override {
    std::unique_lock lock(mutex_);
    // Recorded before the hold and before the failure check, so `emitted` also lists events that
    // are still held or that fail.
    emitted_.emplace_back(channel, payload);
    ++entered_;
    cv_.notify_all();
    // The wait gives up the mutex, so the test can call `release`, `emitted` or `wait_entered`
    // while the dispatcher is stuck here.
    cv_.wait(lock, [&] { return !holding_; });
    if (fail_payload_ && *fail_payload_ == payload) return std::unexpected(std::string("web view is gone"));
    return {};
  }

  void hold() {
    std::lock_guard guard(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard guard(mutex_);
      holding_ = false;
    }
    cv_.notify_all();
  }
  void fail_on(std::string payload) {
    std::lock_guard guard(mutex_);
    fail_payload_ = std::move(payload);
  }
  // Waits until `n` emits have begun.
  bool wait_entered(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kz::testing::kEventuallyLimit, [&] { return entered_ >= n; });
  }
  std::vector<std::pair<std::string, std::string>> emitted() {
    std::lock_guard guard(mutex_);
    return emitted_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool holding_ = false;
  size_t entered_ = 0;
  std::optional<std::string> fail_payload_;
  std::vector<std::pair<std::string, std::string>> emitted_;
};

WebviewEvent auto_imported(uint64_t n) { return WebviewEvent{WebviewEvent::AutoImported{n}}; }

struct BusFixture : ::testing::Test {
  LogCapture log;
  Runtime rt{Runtime::Options{.worker_threads = 1}};
  TaskManager tasks{rt};
  std::shared_ptr<BusState> bus = make_bus_state();
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();

  // The release has to come first: a dispatcher still held inside `emit` cannot see the cancelled
  // token, and the shutdown would wait on it for up to 5s.
  ~BusFixture() override {
    emitter->release();
    tasks.shutdown(5s);
  }

  size_t lag_lines() {
    size_t n = 0;
    for (auto& r : log.records()) {
      if (r.message.starts_with("[event-bus] dispatcher lagged")) ++n;
    }
    return n;
  }
};

TEST_F(BusFixture, EventsBeforeTheDispatcherAreLostSilentlyLaterOnesArriveInOrder) {
  publish_event(*bus, auto_imported(1));  // nobody listens yet
  ASSERT_TRUE(start_event_bus_dispatcher(bus, tasks, emitter));
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"event-bus"});
  publish_event(*bus, auto_imported(2));
  publish_event(*bus, WebviewEvent{WebviewEvent::Maintenance{std::nullopt}});
  publish_event(*bus, WebviewEvent{WebviewEvent::VaultLockedEvent{{VaultLockReason::Sleep}}});
  ASSERT_TRUE(emitter->wait_entered(3));
  using P = std::pair<std::string, std::string>;
  // Checks order, channel names and payload text together. Event 1 is absent because it was
  // published before the dispatcher subscribed, and an empty optional becomes the JSON text null.
  EXPECT_EQ(emitter->emitted(), (std::vector<P>{P{"media:auto-imported", "2"}, P{"app:maintenance", "null"},
                                                P{"e2e:vault-locked", R"({"reason":"sleep"})"}}));
  for (auto& r : log.records()) EXPECT_NE(r.level, obs::Level::Warn) << r.message;
}

// Holds the dispatcher inside the emit of a first event, posts `count` more, and lets it go.
std::vector<std::string> stall_and_post(BusFixture& f, uint64_t count) {
  f.emitter->hold();
  EXPECT_TRUE(start_event_bus_dispatcher(f.bus, f.tasks, f.emitter));
  // This marker event occupies the dispatcher. Once its emit has begun it has left the queue, so
  // the whole capacity is free for the `count` events that follow.
  publish_event(*f.bus, auto_imported(999'999));
  EXPECT_TRUE(f.emitter->wait_entered(1));
  for (uint64_t i = 0; i < count; ++i) publish_event(*f.bus, auto_imported(i));
  f.emitter->release();
  std::vector<std::string> payloads;
  const auto deadline = std::chrono::steady_clock::now() + kz::testing::kEventuallyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto all = f.emitter->emitted();
    // The newest event is never the one dropped, so its payload, `count - 1`, shows that
    // everything before it has been handled.
    if (!all.empty() && all.back().second == std::to_string(count - 1)) {
      // Starts at 1 to leave out the marker.
      for (size_t i = 1; i < all.size(); ++i) payloads.push_back(all[i].second);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // Empty if the last event did not arrive in time, which the callers catch through their size
  // check.
  return payloads;
}

TEST_F(BusFixture, A1100EventBurstOnAStalledDispatcherDropsTheOldest76WithOneLine) {
  auto payloads = stall_and_post(*this, 1100);
  ASSERT_EQ(payloads.size(), 1024u);
  // Of events 0 to 1099 the oldest 1100 - 1024 = 76 are gone, so the payloads run from 76 to 1099.
  for (size_t i = 0; i < payloads.size(); ++i) ASSERT_EQ(payloads[i], std::to_string(76 + i));
  EXPECT_EQ(lag_lines(), 1u);
  EXPECT_EQ(log.count("[event-bus] dispatcher lagged, dropped 76 outbound event(s)"), 1u);
}

TEST_F(BusFixture, ExactlyTheCapacityOnAStalledDispatcherLosesNothing) {
  auto payloads = stall_and_post(*this, 1024);
  ASSERT_EQ(payloads.size(), 1024u);
  EXPECT_EQ(payloads.front(), "0");
  // The boundary case: 1024 waiting events fill the queue exactly, and one more would have caused
  // a lag.
  EXPECT_EQ(lag_lines(), 0u);
}

TEST_F(BusFixture, CancellingTheDispatcherWithEventsPendingStopsItWithoutEmittingThem) {
  emitter->hold();
  ASSERT_TRUE(start_event_bus_dispatcher(bus, tasks, emitter));
  publish_event(*bus, auto_imported(0));
  ASSERT_TRUE(emitter->wait_entered(1));
  for (uint64_t i = 1; i < 10; ++i) publish_event(*bus, auto_imported(i));
  // Cancelled before the release, so the dispatcher finds the token cancelled as soon as its held
  // emit returns, with nine events still waiting.
  tasks.root_token().cancel();
  emitter->release();
  ASSERT_TRUE(log.wait_for("[task] worker 'event-bus' exited"));
  EXPECT_EQ(emitter->emitted().size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + kz::testing::kEventuallyLimit;
  // Polled because the receiver may be destroyed a little after the exit line is logged, when the
  // task lets go of its worker.
  while (bus->sender.receiver_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(bus->sender.receiver_count(), 0u) << "the dispatcher's receiver went with it";
  publish_event(*bus, auto_imported(11));  // discarded again
}

TEST_F(BusFixture, AFailedEmitIsLoggedAndTheDispatcherGoesOn) {
  emitter->fail_on("1");
  ASSERT_TRUE(start_event_bus_dispatcher(bus, tasks, emitter));
  publish_event(*bus, auto_imported(1));
  publish_event(*bus, auto_imported(2));
  // The second emit can begin only after the first has failed and been dealt with, which proves
  // that the loop went on.
  ASSERT_TRUE(emitter->wait_entered(2));
  ASSERT_TRUE(log.wait_for("[event-bus] failed to emit media:auto-imported: web view is gone"));
  EXPECT_EQ(emitter->emitted().back().second, "2");
}

TEST_F(BusFixture, WithoutABusTheDispatcherIsNotStarted) {
  EXPECT_FALSE(start_event_bus_dispatcher(nullptr, tasks, emitter));
  EXPECT_TRUE(log.contains("[event-bus] BusState is not managed; dispatcher not started"));
  // The refusal happens before anything is spawned, so no task name is left behind.
  EXPECT_TRUE(tasks.names().empty());
}

}  // namespace
}  // namespace kz::app_support
