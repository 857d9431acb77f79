#include "app-support/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <latch>
#include <string>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test-support/eventually.hpp"

namespace kz::app_support {
namespace {

using namespace std::chrono_literals;

// Threads of this process whose name starts with "kz-runtime" or "kz-blocking".
int runtime_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("kz-runtime") || name.starts_with("kz-blocking")) ++n;
  }
  return n;
}

// Every thread of this process, as the kernel counts them at once: a listing of
// /proc/self/task can pass over a live thread while another one exits.
int process_threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(RuntimeTest, SpawnedTasksReturnTheirResults) {
  Runtime rt(Runtime::Options{.worker_threads = 2});
  auto a = rt.spawn([] { return 42; });
  auto b = rt.spawn_blocking([] { return std::string("blocking"); });
  auto c = rt.spawn([] {});
  EXPECT_EQ(a.join().value(), 42);
  EXPECT_EQ(b.join().value(), "blocking");
  EXPECT_TRUE(c.join().has_value());
  EXPECT_EQ(a.join().value(), 42) << "a second join sees the same result";
}

TEST(RuntimeTest, MoveOnlyResultsAndCaptures) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  auto owned = std::make_unique<int>(7);
  auto h = rt.spawn([p = std::move(owned)]() mutable { return std::move(p); });
  auto r = h.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 7);
}

// Whatever a task captured is released before its joiner wakes, so the joiner may rely on
// being the last owner (a database closed right after the task that used it).
TEST(RuntimeTest, ATasksCapturesAreReleasedBeforeItsJoinReturns) {
  // A capture whose release takes a while, as closing a database does.
  struct SlowRelease {
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    SlowRelease() = default;
    SlowRelease(SlowRelease&& o) noexcept : released(std::move(o.released)) {}
    ~SlowRelease() {
      if (!released) return;  // moved from
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      *released = true;
    }
  };
  Runtime rt;
  for (bool throws : {false, true}) {
    SlowRelease capture;
    auto released = capture.released;
    auto handle = rt.spawn_blocking([c = std::move(capture), throws]() -> int {
      if (throws) throw std::runtime_error("boom");
      return 7;
    });
    EXPECT_EQ(handle.join().has_value(), !throws);
    EXPECT_TRUE(*released) << "the task's capture was still being released after join (throws=" << throws << ")";
  }
}

TEST(RuntimeTest, AThrowingTaskCompletesWithAPanicError) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  auto h = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto r = h.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "task panicked: boom");
  auto h2 = rt.spawn_blocking([] { throw 5; });
  EXPECT_EQ(h2.join().error(), "task panicked: <non-string panic payload>");
}

TEST(RuntimeTest, ManyTasksFromManyThreadsAllRun) {
  Runtime rt(Runtime::Options{.worker_threads = 3});
  std::atomic<int> sum{0};
  std::vector<JoinHandle<void>> handles;
  for (int i = 1; i <= 200; ++i) handles.push_back(rt.spawn([&sum, i] { sum += i; }));
  // Tasks that spawn tasks.
  auto nested = rt.spawn([&rt] { return rt.spawn_blocking([] { return 5; }).join().value(); });
  for (auto& h : handles) h.join();
  EXPECT_EQ(sum.load(), 200 * 201 / 2);
  EXPECT_EQ(nested.join().value(), 5);
}

// A runtime that is never asked for work starts no executor thread; tasks that wait for each
// other get a thread each up to the executor's size, and the next one waits for a free thread.
TEST(RuntimeTest, ExecutorThreadsStartAsTasksArriveUpToTheSize) {
  // Threads of an earlier test's runtime end on their own time; counting starts without them.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (runtime_threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(runtime_threads(), 0) << "threads of an earlier runtime still run";
  const int before = 0;
  Runtime rt(Runtime::Options{.worker_threads = 3});
  EXPECT_EQ(rt.worker_threads(), 3u);
  EXPECT_EQ(runtime_threads(), before);

  EXPECT_EQ(rt.spawn([] { return 1; }).join().value(), 1);
  EXPECT_EQ(runtime_threads(), before + 1);
  // Tasks one after another reuse the threads there are (a thread still finishing its task when
  // the next arrives is not idle, so a second one may start), never beyond the size.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rt.spawn([i] { return i; }).join().value(), i);
  EXPECT_LE(runtime_threads(), before + 3);

  std::latch all_running(3);
  CancellationToken release;
  std::vector<JoinHandle<void>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(rt.spawn([&all_running, release] {
      all_running.count_down();
      release.wait();
    }));
  }
  all_running.wait();  // three tasks at once: the executor grew to its size
  EXPECT_EQ(runtime_threads(), before + 3);
  std::atomic<bool> fourth_ran{false};
  auto fourth = rt.spawn([&fourth_ran] { fourth_ran = true; });
  EXPECT_FALSE(fourth.wait_for(50ms));
  EXPECT_FALSE(fourth_ran.load());
  EXPECT_EQ(runtime_threads(), before + 3);
  release.cancel();
  EXPECT_TRUE(fourth.wait_for(10s));
  EXPECT_TRUE(fourth_ran.load());
  for (auto& h : held) EXPECT_TRUE(h.wait_for(10s));
}

TEST(RuntimeTest, TheBlockingPoolGrowsSoBlockedTasksDoNotStarveEachOther) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  constexpr int kTasks = 12;  // more than the executor has threads
  std::latch all_started(kTasks);
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(rt.spawn_blocking([&] { all_started.arrive_and_wait(); }));
  }
  for (auto& h : handles) EXPECT_TRUE(h.wait_for(10s));
}

TEST(RuntimeTest, AJoinWaitReturnsEarlyOnCancellationOrDeadline) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  CancellationToken release;
  auto h = rt.spawn_blocking([release] { release.wait(); });
  CancellationToken token;
  token.cancel();
  EXPECT_EQ(h.wait(token), WaitStatus::Cancelled);
  EXPECT_FALSE(h.wait_for(10ms));
  EXPECT_FALSE(h.is_finished());
  release.cancel();
  EXPECT_TRUE(h.wait_for(10s));
  EXPECT_TRUE(h.is_finished());
  // An endless timeout is no deadline at all, not one in the past.
  auto late = rt.spawn_blocking([] {
    std::this_thread::sleep_for(20ms);
    return 7;
  });
  EXPECT_TRUE(late.wait_for(std::chrono::steady_clock::duration::max()));
  EXPECT_EQ(late.join().value(), 7);
}

// The runtime is idle only when no task of either pool is queued or running: a held task of
// either pool, tasks queued behind a busy executor thread, and work one task hands to the other
// pool before it ends all keep it busy until they are let go.
TEST(RuntimeTest, ItIsIdleOnlyWhenNoTaskOfEitherPoolIsQueuedOrRunning) {
  struct Case {
    const char* name;
    // Spawns the held work; answers how many tasks it leaves queued or running.
    std::function<size_t(Runtime&, const CancellationToken& release)> hold;
  };
  const auto held = [](const CancellationToken& release) { return [release] { release.wait(); }; };
  const Case cases[] = {
      {"nothing spawned", [](Runtime&, const CancellationToken&) { return size_t{0}; }},
      {"a finished task", [](Runtime& rt, const CancellationToken&) {
         EXPECT_EQ(rt.spawn([] { return 1; }).join().value(), 1);
         EXPECT_EQ(rt.spawn_blocking([] { return 2; }).join().value(), 2);
         return size_t{0};
       }},
      {"a held blocking task", [&](Runtime& rt, const CancellationToken& release) {
         (void)rt.spawn_blocking(held(release));
         return size_t{1};
       }},
      {"a held executor task", [&](Runtime& rt, const CancellationToken& release) {
         (void)rt.spawn(held(release));
         return size_t{1};
       }},
      {"tasks queued behind the only executor thread", [&](Runtime& rt, const CancellationToken& release) {
         for (int i = 0; i < 3; ++i) (void)rt.spawn(held(release));
         return size_t{3};
       }},
      {"a task that handed its work to the other pool and ended", [&](Runtime& rt, const CancellationToken& release) {
         auto& runtime = rt;
         auto parent = rt.spawn([&runtime, release, held] { (void)runtime.spawn_blocking(held(release)); });
         EXPECT_TRUE(parent.join().has_value());
         return size_t{1};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(Runtime::Options{.worker_threads = 1});
    CancellationToken release;
    const size_t busy = c.hold(rt, release);
    // A task counts until it has let go of what it captured, a moment after its join returned.
    EXPECT_TRUE(kz::testing::eventually_holds([&] { return rt.busy_tasks() == busy; })) << rt.busy_tasks();
    if (busy > 0) {
      // The held work cannot end before it is let go: the wait runs out.
      EXPECT_FALSE(rt.wait_idle(std::chrono::steady_clock::now() + 50ms));
      release.cancel();
    }
    EXPECT_TRUE(rt.wait_idle(std::chrono::steady_clock::now() + 120s)) << "the work was let go";
    EXPECT_EQ(rt.busy_tasks(), 0u);
    EXPECT_TRUE(rt.wait_idle(std::chrono::steady_clock::now())) << "an idle runtime answers at once";
    EXPECT_TRUE(rt.wait_idle()) << "no deadline: waits until idle";
  }
}

TEST(RuntimeTest, IdleBlockingThreadsEndAfterTheirKeepAliveAndNewOnesAreMade) {
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_keep_alive = 5ms});
  EXPECT_EQ(rt.spawn_blocking([] { return 1; }).join().value(), 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rt.spawn_blocking([] { return 2; }).join().value(), 2);
}

TEST(RuntimeTest, DestroyingTheRuntimeRunsTheQueuedTasks) {
  std::atomic<int> ran{0};
  {
    Runtime rt(Runtime::Options{.worker_threads = 1});
    for (int i = 0; i < 50; ++i) {
      rt.spawn([&ran] { ++ran; });
      rt.spawn_blocking([&ran] { ++ran; });
    }
  }
  EXPECT_EQ(ran.load(), 100);
}

// A task that holds the last owner of a shared runtime (through a copy of what spawned it)
// ends the runtime on one of the runtime's own threads: the runtime must neither wait for that
// thread (a deadlock, or an abort on "Resource deadlock avoided") nor drop the tasks queued
// behind it, and all its threads still end.
TEST(RuntimeTest, ReleasingTheLastOwnerFromItsOwnTaskEndsTheRuntimeCleanly) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking pool" : "executor");
    while (runtime_threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(runtime_threads(), 0) << "threads of an earlier runtime still run";
    const int before = process_threads();
    ASSERT_GT(before, 0);
    auto rt = std::make_shared<Runtime>(Runtime::Options{.worker_threads = 1});
    const std::weak_ptr<Runtime> watch = rt;
    CancellationToken go;
    auto holder = [owner = rt, go] {
      go.wait();
      return 1;
    };
    auto first = blocking ? rt->spawn_blocking(std::move(holder)) : rt->spawn(std::move(holder));
    // Queued behind the holder on the single executor thread.
    std::atomic<bool> queued_ran = false;
    auto queued = rt->spawn([&queued_ran] {
      queued_ran = true;
      return 2;
    });
    rt.reset();
    ASSERT_FALSE(watch.expired()) << "the task holds an owner";
    go.cancel();
    EXPECT_EQ(first.join().value(), 1);
    EXPECT_TRUE(watch.expired()) << "the task's captures are released before its join returns";
    EXPECT_EQ(queued.join().value(), 2);
    EXPECT_TRUE(queued_ran.load());
    while (process_threads() != before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(process_threads(), before) << "the runtime's threads did not end";
    EXPECT_EQ(runtime_threads(), 0) << "the runtime's threads did not end";
  }
}

}  // namespace
}  // namespace kz::app_support
