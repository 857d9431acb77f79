/*
 * Tests the two channel kinds. A broadcast queues numbered values up to a capacity and lets each
 * receiver read at its own pace, reporting a lag to one that falls too far behind. A watch keeps
 * just the newest value and tells receivers that it changed. Both are also checked for how a
 * blocked receiver wakes on a value, a cancelled token or the loss of the last sender.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app-support/broadcast.hpp"
#include "app-support/watch.hpp"

namespace kz::app_support {
namespace {

using namespace std::chrono_literals;
using Kind = RecvResult<int>::Kind;

// Reads without blocking until the channel is empty or closed. Lag reports do not stop it; their
// counts are added to `lagged` if the caller passed one.
std::vector<int> drain(BroadcastReceiver<int>& rx, uint64_t* lagged = nullptr) {
  std::vector<int> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.kind == Kind::Value) {
      out.push_back(*r.value);
    } else if (r.kind == Kind::Lagged) {
      if (lagged) *lagged += r.lagged;
    } else {
      return out;
    }
  }
}

TEST(BroadcastTest, WithoutReceiversValuesAreDiscardedAndTakeNoNumber) {
  BroadcastSender<int> tx(4);
  // With nobody subscribed `send` reports 0 and keeps nothing, so the later subscriber starts at
  // position 0.
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.send(2), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.position(), 0u) << "discarded values took no number";
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
  EXPECT_EQ(tx.send(3), 1u);
  EXPECT_EQ(drain(rx), std::vector<int>{3});
  EXPECT_EQ(rx.position(), 1u);
}

TEST(BroadcastTest, ANewReceiverSeesOnlyLaterValues) {
  BroadcastSender<int> tx(8);
  auto early = tx.subscribe();
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(drain(early), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(late), std::vector<int>{2});
}

struct LagCase {
  int sent;
  uint64_t lagged;
  int first;
};

TEST(BroadcastTest, AReceiverThatFallsBehindCapacityGetsOneLagCountThenTheOldestKept) {
  // The capacity is 1024, so the loss is whatever was sent beyond it: 1100 - 1024 = 76. Values
  // count from 0, which makes the first one kept equal to the number lost. Sending exactly 1024
  // loses nothing.
  for (const LagCase c : {LagCase{1024, 0, 0}, LagCase{1025, 1, 1}, LagCase{1100, 76, 76}, LagCase{5000, 3976, 3976}}) {
    BroadcastSender<int> tx(1024);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    auto first = rx.try_recv();
    if (c.lagged == 0) {
      ASSERT_EQ(first.kind, Kind::Value) << c.sent;
      EXPECT_EQ(*first.value, 0);
    } else {
      ASSERT_EQ(first.kind, Kind::Lagged) << c.sent;
      EXPECT_EQ(first.lagged, c.lagged) << c.sent;
    }
    uint64_t more_lag = 0;
    auto rest = drain(rx, &more_lag);
    EXPECT_EQ(more_lag, 0u);
    // Without a lag the first `try_recv` already consumed value 0, so it is put back to let one
    // check serve both cases. A lag report consumes no value.
    if (c.lagged == 0) rest.insert(rest.begin(), 0);
    ASSERT_EQ(rest.size(), static_cast<size_t>(c.sent - c.first)) << c.sent;
    for (size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], c.first + static_cast<int>(i));
  }
}

TEST(BroadcastTest, ValuesAreReleasedOnceEveryReceiverReadThemOrWentAway) {
  BroadcastSender<std::shared_ptr<int>> tx(16);
  auto a = tx.subscribe();
  // Held by pointer so that the test can destroy this receiver while the channel lives on.
  auto b = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
  auto value = std::make_shared<int>(1);
  tx.send(value);
  // One reference is the local variable and the other is the channel's single stored copy,
  // whatever the number of receivers.
  EXPECT_EQ(value.use_count(), 2);
  { auto r = a.try_recv(); }
  EXPECT_EQ(value.use_count(), 2) << "b has not read it yet";
  { auto r = b->try_recv(); }
  EXPECT_EQ(value.use_count(), 1);

  auto second = std::make_shared<int>(2);
  tx.send(second);
  { auto r = a.try_recv(); }
  EXPECT_EQ(second.use_count(), 2);
  b.reset();  // b never reads it
  EXPECT_EQ(second.use_count(), 1);
}

TEST(BroadcastTest, ClosedAfterTheLastSenderOnlyOnceEverythingIsRead) {
  auto tx = std::make_unique<BroadcastSender<int>>(8);
  auto rx = tx->subscribe();
  {
    // The end of this clone must not close the channel, because `tx` is still a sender.
    BroadcastSender<int> clone = *tx;
    clone.send(1);
  }
  EXPECT_EQ(rx.try_recv().kind, Kind::Value);
  tx->send(2);
  tx.reset();
  // The last sender is gone but value 2 is unread, so it is delivered before `Closed` is reported.
  auto r = rx.recv(CancellationToken());
  ASSERT_EQ(r.kind, Kind::Value);
  EXPECT_EQ(*r.value, 2);
  EXPECT_EQ(rx.recv(CancellationToken()).kind, Kind::Closed);
}

TEST(BroadcastTest, ConcurrentProducersGiveEveryReceiverTheSameTotalOrder) {
  // Room for 65536 values against the 4000 sent, so no receiver can lag and each `recv` must give
  // a value.
  BroadcastSender<int> tx(1 << 16);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx, p] {
      // Producer and sequence share one number: 2345 is value 345 of producer 2. The order check
      // below splits it again with / and %.
      for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
    });
  }
  std::vector<int> seen_a;
  std::thread reader([&] {
    CancellationToken never;
    while (seen_a.size() < 4000) {
      auto r = a.recv(never);
      ASSERT_EQ(r.kind, Kind::Value);
      seen_a.push_back(*r.value);
    }
  });
  for (auto& t : producers) t.join();
  reader.join();
  // `b` is read only after the producers are done, while `a` was read during the sending; both
  // must still see one order.
  auto seen_b = drain(b);
  EXPECT_EQ(seen_a, seen_b);
  // Each producer's values keep their own order.
  std::vector<int> last(4, -1);
  for (int v : seen_a) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(BroadcastTest, ABlockedReceiveWakesForAValueAndForCancellation) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  std::thread sender([tx] {
    std::this_thread::sleep_for(5ms);
    tx.send(9);
  });
  auto r = rx.recv(CancellationToken());
  sender.join();
  ASSERT_EQ(r.kind, Kind::Value);
  EXPECT_EQ(*r.value, 9);

  CancellationToken root;
  auto token = root.child_token();
  std::thread canceller([root] {
    std::this_thread::sleep_for(5ms);
    root.cancel();
  });
  // The cancel is made on the root while the receive waits on a child token.
  EXPECT_EQ(rx.recv(token).kind, Kind::Cancelled);
  canceller.join();
}

TEST(WatchTest, ReceiversSeeChangesAndTheLatestValue) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed()) << "the value at subscription counts as seen";
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.changed(CancellationToken()), WatchStatus::Changed);
  EXPECT_EQ(rx.borrow_and_update(), 2) << "several changes are seen as the newest value";
  EXPECT_FALSE(rx.has_changed());
  tx.send_modify([](int& v) { v += 5; });
  // The function edits the value in place: 2 + 5 = 7. `borrow` reads it without marking it seen.
  EXPECT_EQ(rx.borrow(), 7);
}

TEST(WatchTest, WaitsWakeOnChangeCloseAndCancellation) {
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  std::thread changer([&] {
    std::this_thread::sleep_for(5ms);
    tx->send(3);
  });
  EXPECT_EQ(rx.wait_for([](int v) { return v == 3; }, CancellationToken()), WatchStatus::Changed);
  changer.join();

  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  EXPECT_EQ(rx.changed(token), WatchStatus::Cancelled);
  canceller.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    tx.reset();
  });
  // The value stays at 3, so the condition can never hold and only the loss of the sender can end
  // this wait.
  EXPECT_EQ(rx.wait_for([](int v) { return v == 100; }, CancellationToken()), WatchStatus::Closed);
  closer.join();
  EXPECT_EQ(rx.changed(CancellationToken()), WatchStatus::Closed);
}

}  // namespace
}  // namespace kz::app_support
