#include "app-support/first_view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kz::app_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far enough that a wait that returns did so because of what the test did, not the deadline.
Clock::time_point far() { return Clock::now() + 1h; }

TEST(FirstViewTest, AWaiterGoesOnOnceTheViewIsShownAndLaterWaitsDoNotBlock) {
  FirstView view;
  EXPECT_FALSE(view.is_shown());
  auto waiter = std::async(std::launch::async, [&] { return view.wait(CancellationToken(), far()); });
  view.shown();
  view.shown();  // a second listing changes nothing
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(view.is_shown());
  EXPECT_TRUE(view.wait(CancellationToken(), far()));
}

TEST(FirstViewTest, APassedDeadlineLetsTheWaiterGoOnAndCancellationStopsIt) {
  FirstView view;
  EXPECT_TRUE(view.wait(CancellationToken(), Clock::now() - 1s));
  EXPECT_FALSE(view.is_shown());

  CancellationToken token;
  auto waiter = std::async(std::launch::async, [&] { return view.wait(token, far()); });
  token.cancel();
  EXPECT_FALSE(waiter.get());
}

TEST(FirstViewTest, ADeferredWorkerRunsItsBodyOnlyAfterTheViewIsShown) {
  auto view = std::make_shared<FirstView>();
  std::atomic<int> runs{0};
  std::promise<void> ran;
  auto worker = after_first_view(view, far(), [&](const CancellationToken&) {
    ++runs;
    ran.set_value();
  });
  std::thread t([&] { worker(CancellationToken()); });
  EXPECT_EQ(runs.load(), 0);  // the view is not shown yet
  view->shown();
  ran.get_future().wait();
  t.join();
  EXPECT_EQ(runs.load(), 1);

  // Cancelled before the view shows: the body never runs.
  auto waiting = std::make_shared<FirstView>();
  CancellationToken token;
  token.cancel();
  after_first_view(waiting, far(), [&](const CancellationToken&) { ++runs; })(token);
  EXPECT_EQ(runs.load(), 1);

  // Without a view the worker is the body itself.
  after_first_view(nullptr, far(), [&](const CancellationToken&) { ++runs; })(CancellationToken());
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace kz::app_support
