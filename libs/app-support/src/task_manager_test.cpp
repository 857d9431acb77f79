/*
 * Runs TaskManager on a real Runtime with real threads and checks it through its counters, its
 * lists of names, its shutdown answer and the exact text and level of the log lines it writes.
 * Each test builds the Runtime before the TaskManager that refers to it, so the manager is
 * destroyed first. A test then spawns workers, waits for a latch, an atomic, a log line or
 * running() to show how far they have come, and only then shuts down or asserts. The log texts are
 * compared word for word, so a changed message needs a matching change here.
 */
#include "app-support/task_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "app-support/runtime.hpp"
#include "observability/span.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/eventually.hpp"

namespace kz::app_support {
namespace {

using namespace std::chrono_literals;
using LogCapture = kz::testing::LogCapture;

// The task manager reports registration and exit at DEBUG; every test of this binary sees them.
class DebugLevel : public ::testing::Environment {
 public:
  // GoogleTest calls this before the first test runs, so no test has to set the level itself
  // before it looks for a Debug line.
  void SetUp() override { obs::set_max_level(obs::Level::Debug); }
};
// The variable exists for its initializer, which registers the environment before main starts the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kDebugLevel = ::testing::AddGlobalTestEnvironment(new DebugLevel);

// Waits for cancellation the way a well-behaved worker does.
void responsive_worker(const CancellationToken& token) { token.wait(); }

// A part that is zero is dropped, except that a zero duration still needs a unit: 5000 gives "5s"
// without "0ms", 250 gives "250ms" without "0s", 1500 gives both parts, and 0 gives "0s".
TEST(ShortDurationTextTest, WholeSecondsAndShorterLimits) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  for (const Case c : {Case{5000, "5s"}, Case{1000, "1s"}, Case{0, "0s"}, Case{250, "250ms"}, Case{1500, "1s 500ms"}}) {
    EXPECT_EQ(short_duration_text(std::chrono::milliseconds(c.ms)), c.text);
  }
}

// The first record has to be the first worker's registration, although that worker may already be
// running on another thread by the time the second one is spawned. The size check is only a lower
// bound, since further lines may have arrived by then.
TEST(TaskManagerTest, RegistrationLogsTheNameAndKeepsTheOrder) {
  LogCapture log;
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  tasks.spawn("media-sync", responsive_worker);
  tasks.spawn("volume-watch", responsive_worker);
  EXPECT_EQ(tasks.names(), (std::vector<std::string>{"media-sync", "volume-watch"}));
  auto records = log.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].message, "[task] worker 'media-sync' registered");
  EXPECT_EQ(records[0].level, obs::Level::Debug);
  EXPECT_EQ(records[0].target, "app_support::task_manager");
  // Both workers are blocked in token.wait(), and this is what cancels their tokens and lets them
  // return.
  tasks.shutdown();
}

// The worker must join the trace that was current when spawn was called, not whatever is current
// on the thread that later runs it. It shares the trace id but has a span id of its own, so it is
// a new span and not the registering one reused.
TEST(TaskManagerTest, AWorkerRunsInAWorkerSpanOfTheRegisteringTrace) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  std::optional<obs::SpanContext> registering;
  std::optional<obs::SpanContext> inside;
  obs::LogFields fields;
  std::latch seen(1);
  {
    auto bootstrap = KZ_SPAN(obs::Level::Info, "bootstrap");
    registering = bootstrap.context();
    tasks.spawn("video-frames", [&](const CancellationToken& token) {
      inside = obs::current_span_context();
      fields = obs::collect_event_fields({});
      // The worker writes `inside` and `fields` without a lock. Counting down after those writes,
      // and waiting on the latch before the reads, is what orders the two threads.
      seen.count_down();
      token.wait();
    });
  }
  seen.wait();
  ASSERT_TRUE(registering && inside);
  EXPECT_EQ(inside->function, "worker");
  EXPECT_EQ(inside->trace_id, registering->trace_id);
  EXPECT_NE(inside->span_id, registering->span_id);
  // The event was given no fields of its own, so a "worker" entry can only come from the
  // surrounding span. It is searched by key, which keeps the test independent of the order of the
  // fields.
  auto worker_field = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "worker"; });
  ASSERT_NE(worker_field, fields.end());
  EXPECT_EQ(worker_field->second, obs::LogValue("video-frames"));
  tasks.shutdown();
}

TEST(TaskManagerTest, AWorkerThatReturnsByItselfIsReportedAndNotRestarted) {
  LogCapture log;
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  std::atomic<int> runs{0};
  tasks.spawn("telemetry", [&runs](const CancellationToken&) { ++runs; });
  const std::string line = "[task] worker 'telemetry' exited on its own; it will not run again this session";
  // This line is logged after the body has returned, so once it is seen the counter is settled at
  // 1 and can be read without further waiting.
  ASSERT_TRUE(log.wait_for(line));
  for (auto& r : log.records()) {
    if (r.message == line) {
      EXPECT_EQ(r.level, obs::Level::Warn);
    }
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"telemetry"}) << "an ended worker stays listed";
  tasks.shutdown();
  // Checked again after the shutdown, which must not start the ended worker another time.
  EXPECT_EQ(runs.load(), 1);
}

// Workers started when work arrives end when it is done: their end is routine and says so,
// while a session worker that ends early still raises the warning, also when both end together.
TEST(TaskManagerTest, AnOnDemandWorkerFinishingIsNoWarning) {
  LogCapture log;
  Runtime rt(Runtime::Options{.worker_threads = 2});
  TaskManager tasks(rt);
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    // The same name may be spawned repeatedly. Each call is a separate run with its own closing
    // line, hence three runs and three routine records below.
    tasks.spawn("thumbnail-gen", [&runs](const CancellationToken&) { ++runs; }, WorkerLife::OnDemand);
  }
  tasks.spawn("media-sync", [](const CancellationToken&) {});
  const std::string routine = "[task] worker 'thumbnail-gen' finished its work; it is started again when there is more";
  const std::string early = "[task] worker 'media-sync' exited on its own; it will not run again this session";
  // Every worker has logged its end before it counts as finished.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (tasks.running() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(tasks.running(), 0u);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(log.count(routine), 3u);
  EXPECT_EQ(log.count(early), 1u);
  for (auto& r : log.records()) {
    if (r.message == routine) EXPECT_EQ(r.level, obs::Level::Debug);
    if (r.message == early) EXPECT_EQ(r.level, obs::Level::Warn);
    // The reverse check: whatever is logged at Warn must be the line of the session worker, so an
    // on-demand end cannot slip in under another wording.
    if (r.level == obs::Level::Warn) EXPECT_EQ(r.message, early);
  }
  tasks.shutdown();
}

TEST(TaskManagerTest, ShutdownCancelsEveryWorkerAndReportsTheDrain) {
  LogCapture log;
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  // Sized up front so that each worker assigns to an existing slot and the vector never
  // reallocates while other threads use it.
  std::vector<CancellationToken> seen(3);
  std::mutex seen_mutex;
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    tasks.spawn("worker-" + std::to_string(i), [i, &seen, &seen_mutex, &started](const CancellationToken& token) {
      {
        std::lock_guard guard(seen_mutex);
        // The copy outlives the worker, which lets the test ask after the drain whether this very
        // token was cancelled.
        seen[i] = token;
      }
      started.count_down();
      token.wait();
    });
  }
  // Returns only when all three bodies are running at once. Each then blocks in token.wait() while
  // the runtime has one worker thread, so a blocking body must not keep the others from starting.
  started.wait();
  tasks.shutdown(5s);
  EXPECT_EQ(tasks.running(), 0u);
  for (auto& token : seen) EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(seen[0].same_as(seen[1])) << "each worker has its own child token";

  const long request = log.index_of("[task] shutdown requested; cancelling background workers");
  const long drained = log.index_of("[task] all background workers drained");
  ASSERT_GE(request, 0);
  ASSERT_GT(drained, request);
  for (int i = 0; i < 3; ++i) {
    const long exited = log.index_of("[task] worker 'worker-" + std::to_string(i) + "' exited");
    EXPECT_GT(exited, request);
    EXPECT_LT(exited, drained);
  }
  for (auto& r : log.records()) EXPECT_NE(r.level, obs::Level::Warn) << r.message;

  // A second shutdown logs nothing and returns at once.
  const auto before = log.records().size();
  tasks.shutdown(5s);
  EXPECT_EQ(log.records().size(), before);
}

// An unbounded limit waits for the drain; it is not a deadline that overflowed into the past.
// What a worker holds (a gate guard, a receiver) is let go before the worker counts as
// finished: once the drain is reported, or `running()` reaches 0, nothing of it is left.
TEST(TaskManagerTest, AWorkersCapturesAreReleasedBeforeItCountsAsFinished) {
  // Held through a shared_ptr, so copies of the closure share one object and the flag turns true
  // only when the last copy is destroyed. A flag set by the first copy to go would prove nothing.
  struct Held {
    std::atomic<bool>& released;
    ~Held() {
      std::this_thread::sleep_for(50ms);  // a slow release widens any window
      released = true;
    }
  };
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);

  std::atomic<bool> own_released{false};
  tasks.spawn("returns-at-once", [held = std::make_shared<Held>(own_released)](const CancellationToken&) {});
  (void)kz::testing::eventually_holds([&] { return tasks.running() == 0; });
  ASSERT_EQ(tasks.running(), 0u);
  EXPECT_TRUE(own_released.load());

  // The second half covers the other way to finish: the first worker returned by itself, this one
  // returns because it was cancelled, and here the drained line is the moment by which the capture
  // must be gone.
  std::atomic<bool> released{false};
  std::latch started(1);
  tasks.spawn("holds-a-guard", [&started, held = std::make_shared<Held>(released)](const CancellationToken& token) {
    started.count_down();
    token.wait();
  });
  started.wait();
  LogCapture log;
  tasks.shutdown(5s);
  ASSERT_GE(log.index_of("[task] all background workers drained"), 0);
  EXPECT_TRUE(released.load());
}

TEST(TaskManagerTest, AnEndlessDrainLimitWaitsForTheWorkers) {
  LogCapture log;
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  std::latch started(1);
  tasks.spawn("slow-to-stop", [&started](const CancellationToken& token) {
    started.count_down();
    token.wait();
    // Keeps the worker alive a little past its cancellation. A limit treated as already expired
    // would make shutdown return in this gap, with running() still at 1.
    std::this_thread::sleep_for(30ms);
  });
  started.wait();
  // The largest millisecond count is about 9.2e18. Turning it into nanoseconds multiplies it by a
  // million, far beyond 64 bits, so it cannot simply be added to the clock's current time.
  tasks.shutdown(std::chrono::milliseconds::max());
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_GE(log.index_of("[task] all background workers drained"), 0);
  for (auto& r : log.records()) EXPECT_NE(r.level, obs::Level::Warn) << r.message;
}

TEST(TaskManagerTest, AWorkerThatIgnoresCancellationIsAbandonedAfterTheLimit) {
  LogCapture log;
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  CancellationToken release;  // the test's own; the worker never looks at its own token
  std::atomic<bool> started{false};
  // `release` is captured by value, and copies of a token share their cancellation, so cancelling
  // the test's copy later wakes this worker.
  tasks.spawn("stubborn", [&started, release](const CancellationToken&) {
    started = true;
    release.wait();
  });
  tasks.spawn("polite", responsive_worker);
  while (!started) std::this_thread::sleep_for(1ms);

  const auto start = std::chrono::steady_clock::now();
  tasks.shutdown(100ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the whole limit was granted before giving up. The upper bound is
  // deliberately loose so that a busy machine does not fail the test.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, kz::testing::kEventuallyLimit) << "the shutdown waited for the stubborn worker";
  EXPECT_TRUE(log.contains("[task] background workers did not drain within 100ms; abandoning"));
  EXPECT_FALSE(log.contains("[task] all background workers drained"));
  EXPECT_TRUE(log.contains("[task] worker 'polite' exited"));
  EXPECT_EQ(tasks.running(), 1u);

  release.cancel();  // let the abandoned worker end before the runtime goes away
  ASSERT_TRUE(log.wait_for("[task] worker 'stubborn' exited"));
}

// The shutdown answers whether every worker ended, keeps when it began, and names the workers
// still running: what the exit needs to decide whether the process may run its exit.
TEST(TaskManagerTest, ShutdownAnswersWhetherEveryWorkerEndedAndNamesTheOnesLeft) {
  struct Case {
    const char* name;
    bool stubborn;  // a worker that never looks at its token
  };
  for (const Case c : {Case{"every worker responsive", false}, Case{"one worker ignores cancellation", true}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Runtime rt(Runtime::Options{.worker_threads = 1});
    TaskManager tasks(rt);
    CancellationToken release;
    // The count must match the workers that count down: "polite", plus "stubborn" when present.
    // "finished" does not touch the latch; a count too high would leave the wait below hanging.
    std::latch started(c.stubborn ? 2 : 1);
    tasks.spawn("polite", [&started](const CancellationToken& token) {
      started.count_down();
      token.wait();
    });
    if (c.stubborn) {
      tasks.spawn("stubborn", [&started, release](const CancellationToken&) {
        started.count_down();
        release.wait();
      });
    }
    tasks.spawn("finished", [](const CancellationToken&) {}, WorkerLife::OnDemand);
    started.wait();
    // Waits for "finished" to drop out of the count, since the latch says nothing about it.
    // Without this step running_names() could still list it.
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return tasks.running() == (c.stubborn ? 2u : 1u); }));
    const std::vector<std::string> at_work = c.stubborn ? std::vector<std::string>{"polite", "stubborn"}
                                                        : std::vector<std::string>{"polite"};
    EXPECT_EQ(tasks.running_names(), at_work);
    EXPECT_FALSE(tasks.shutdown_began().has_value());

    const auto before = std::chrono::steady_clock::now();
    // The 120s is a ceiling that a responsive worker never comes near, while the 100ms is used up
    // in full because "stubborn" does not react to its token.
    const bool drained = tasks.shutdown(c.stubborn ? 100ms : 120s);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(drained, !c.stubborn);
    ASSERT_TRUE(tasks.shutdown_began().has_value());
    EXPECT_GE(*tasks.shutdown_began(), before);
    EXPECT_LE(*tasks.shutdown_began(), after);
    const std::vector<std::string> left = c.stubborn ? std::vector<std::string>{"stubborn"} : std::vector<std::string>{};
    EXPECT_EQ(tasks.running_names(), left);

    // A second shutdown answers the same at once and logs nothing; the exit's wait counts from
    // this latest request.
    const auto records = log.records().size();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(tasks.shutdown(120s), !c.stubborn);
    EXPECT_GE(*tasks.shutdown_began(), again);
    EXPECT_EQ(log.records().size(), records);

    release.cancel();  // the abandoned worker ends before the runtime goes away
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return tasks.running() == 0; }));
    EXPECT_TRUE(tasks.running_names().empty());
    // The answer follows the workers' present state: the earlier false for the stubborn case
    // becomes true after its worker has ended.
    EXPECT_TRUE(tasks.shutdown(120s)) << "once the last worker ended";
  }
}

// The late worker gets a token that is already cancelled, so its body is skipped. It is still
// registered, logs its exit and appears in names(), which makes the refused run visible.
TEST(TaskManagerTest, AWorkerRegisteredAfterShutdownStartsCancelledAndNeverRuns) {
  LogCapture log;
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  tasks.shutdown(1s);
  std::atomic<bool> ran{false};
  tasks.spawn("late", [&ran](const CancellationToken&) { ran = true; });
  ASSERT_TRUE(log.wait_for("[task] worker 'late' exited"));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"late"});
}

TEST(TaskManagerTest, AThrowingWorkerIsTreatedAsPanickedAndDoesNotBlockTheDrain) {
  LogCapture log;
  Runtime rt(Runtime::Options{.worker_threads = 1});
  TaskManager tasks(rt);
  tasks.spawn("faulty", [](const CancellationToken&) { throw std::runtime_error("disk on fire"); });
  // The exception text appears only in the record pinned to the private target below; the task
  // manager's own line names the worker and says where the payload went.
  ASSERT_TRUE(log.wait_for("task panicked: disk on fire"));
  EXPECT_TRUE(log.contains("[task] worker 'faulty' panicked; the payload was written to the private log"));
  for (auto& r : log.records()) {
    if (r.message == "task panicked: disk on fire") {
      EXPECT_EQ(r.target, "private::sensitive");
    }
  }
  tasks.shutdown(1s);
  // A worker that threw counts as ended, so the drain completes instead of waiting for it until
  // the limit.
  EXPECT_TRUE(log.contains("[task] all background workers drained"));
}

}  // namespace
}  // namespace kz::app_support
