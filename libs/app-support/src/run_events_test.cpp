#include "app-support/run_events.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/eventually.hpp"

namespace kz::app_support {
namespace {

using namespace std::chrono_literals;
using LogCapture = kz::testing::LogCapture;

// A shared, ordered record of what happened.
struct Trail {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard guard(mutex);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> get() {
    std::lock_guard guard(mutex);
    return steps;
  }
};

class FakeAnalytics : public AnalyticsService {
 public:
  explicit FakeAnalytics(std::shared_ptr<Trail> trail, bool hang = false) : trail_(std::move(trail)), hang_(hang) {}
  void queue_analytics_event(std::string_view name, std::optional<std::string> props) override {
    trail_->add("queue " + std::string(name) + (props ? " " + *props : ""));
  }
  void hold_until_consent(std::string_view name) override { trail_->add("hold " + std::string(name)); }
  void flush_analytics_batch(const CancellationToken& token) override {
    flushes++;
    trail_->add("flush");
    if (hang_) {
      token.wait();
      trail_->add("flush abandoned");
    }
  }
  std::atomic<int> flushes{0};

 private:
  std::shared_ptr<Trail> trail_;
  bool hang_;
};

struct RunFixture : ::testing::Test {
  LogCapture log;
  Runtime rt{Runtime::Options{.worker_threads = 2}};
  TaskManager tasks{rt};
  std::shared_ptr<Trail> trail = std::make_shared<Trail>();

  RunServices services(std::shared_ptr<AnalyticsService> analytics, bool consent) {
    RunServices s;
    s.task_manager = &tasks;
    s.analytics = std::move(analytics);
    s.analytics_consent = [consent] { return consent; };
    s.analytics_event_log = true;
    s.record_journal_event = [t = trail](std::string_view kind) { t->add("journal " + std::string(kind)); };
    s.close_all_players = [t = trail] { t->add("close players"); };
    return s;
  }

  // Spawns a worker that stops on cancellation, and waits until it runs.
  void spawn_worker(const std::string& name) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    tasks.spawn(name, [t = trail, name, started](const CancellationToken& token) {
      *started = true;
      token.wait();
      t->add("worker " + name + " stopped");
    });
    while (!*started) std::this_thread::sleep_for(1ms);
  }
};

TEST_F(RunFixture, ReadyRecordsTheJournalAndQueuesAnalyticsOnlyWithConsent) {
  auto analytics = std::make_shared<FakeAnalytics>(trail);
  on_run_event(services(analytics, false), RunEvent::Ready);
  EXPECT_EQ(trail->get(), std::vector<std::string>{"journal app_started"});
  EXPECT_TRUE(log.messages("telemetry::aptabase").empty()) << "nothing is queued without consent";

  on_run_event(services(analytics, true), RunEvent::Ready);
  EXPECT_EQ(trail->get(), (std::vector<std::string>{"journal app_started", "journal app_started", "queue app_started"}));
  bool found = false;
  for (auto& r : log.records()) {
    if (r.target == "telemetry::aptabase") {
      found = true;
      EXPECT_EQ(r.level, obs::Level::Info);
      for (const char* field : {R"("message":"Aptabase event queued")", R"("event":"aptabase_event_queued")",
                                R"("telemetry_event":"app_started")", R"("property_count":0)"}) {
        EXPECT_NE(r.message.find(field), std::string::npos) << r.message;
      }
    }
  }
  EXPECT_TRUE(found);

  on_run_event(services(analytics, true), RunEvent::Other);
  EXPECT_EQ(trail->get().size(), 3u) << "other run events are ignored";
}

TEST_F(RunFixture, ReadyBeforeTheConsentIsKnownHoldsTheStartEvent) {
  auto analytics = std::make_shared<FakeAnalytics>(trail);
  for (bool decided : {false, true}) {
    auto s = services(analytics, false);
    s.consent_decided = [decided] { return decided; };
    on_run_event(s, RunEvent::Ready);
  }
  EXPECT_EQ(trail->get(), (std::vector<std::string>{"journal app_started", "hold app_started", "journal app_started"}))
      << "held while undecided, dropped once the answer was no";
  EXPECT_TRUE(log.messages("telemetry::aptabase").empty());
}

TEST_F(RunFixture, ExitFlushesThenClosesPlayersThenDrainsTheWorkers) {
  auto analytics = std::make_shared<FakeAnalytics>(trail);
  spawn_worker("media-sync");
  on_run_event(services(analytics, true), RunEvent::Exit);
  EXPECT_EQ(trail->get(), (std::vector<std::string>{"journal app_exited", "flush", "close players",
                                                    "worker media-sync stopped"}));
  const long request = log.index_of("[task] shutdown requested; cancelling background workers");
  ASSERT_GE(request, 0);
  EXPECT_GT(log.index_of("[task] all background workers drained"), request);
}

TEST_F(RunFixture, ExitWithoutAnalyticsGoesStraightToTheShutdown) {
  spawn_worker("volume-watch");
  on_run_event(services(nullptr, true), RunEvent::Exit);
  EXPECT_EQ(trail->get(),
            (std::vector<std::string>{"journal app_exited", "close players", "worker volume-watch stopped"}));
}

TEST_F(RunFixture, AHangingExitFlushIsAbandonedAfterItsLimit) {
  auto analytics = std::make_shared<FakeAnalytics>(trail, /*hang=*/true);
  auto s = services(analytics, true);
  s.analytics_flush_limit = 50ms;
  const auto start = std::chrono::steady_clock::now();
  on_run_event(s, RunEvent::Exit);
  // The flush hangs until it is told to stop: an exit that waited for it would not end at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kz::testing::kEventuallyLimit);
  auto steps = trail->get();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[1], "flush");
  EXPECT_NE(std::find(steps.begin(), steps.end(), "close players"), steps.end());
  // The abandoned flush was told to stop.
  const auto deadline = std::chrono::steady_clock::now() + kz::testing::kEventuallyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = trail->get();
    if (std::find(now.begin(), now.end(), "flush abandoned") != now.end()) return;
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "the flush was not cancelled";
}

TEST_F(RunFixture, PrepareUpdateInstallThenExitDrainsOnceButClosesPlayersTwice) {
  spawn_worker("e2e-cleanup");
  auto s = services(nullptr, false);
  shutdown_background_workers(s);
  on_run_event(s, RunEvent::Exit);
  EXPECT_EQ(log.count("[task] shutdown requested; cancelling background workers"), 1u);
  EXPECT_EQ(log.count("[task] all background workers drained"), 1u);
  auto steps = trail->get();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "close players"), 2);
}

TEST_F(RunFixture, ExitWithAWorkerIgnoringCancellationWarnsWithTheLimit) {
  CancellationToken release;
  std::atomic<bool> started{false};
  tasks.spawn("stubborn", [release, &started](const CancellationToken&) {
    started = true;
    release.wait();
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto s = services(nullptr, false);
  s.drain_limit = 60ms;
  on_run_event(s, RunEvent::Exit);
  EXPECT_TRUE(log.contains("[task] background workers did not drain within 60ms; abandoning"));
  release.cancel();
  ASSERT_TRUE(log.wait_for("[task] worker 'stubborn' exited"));
}

TEST_F(RunFixture, MissingServicesAreSkipped) {
  RunServices empty;
  on_run_event(empty, RunEvent::Ready);
  on_run_event(empty, RunEvent::Exit);
  shutdown_background_workers(empty);
  EXPECT_FALSE(log.contains("[task] shutdown requested; cancelling background workers"));
}

TEST_F(RunFixture, TheTelemetryWorkerFlushesAtOnceThenEveryPeriodAndStopsInItsPause) {
  EXPECT_FALSE(start_analytics_flush_worker(nullptr, tasks)) << "no analytics queue, no worker";
  EXPECT_TRUE(tasks.names().empty());

  auto analytics = std::make_shared<FakeAnalytics>(trail);
  ASSERT_TRUE(start_analytics_flush_worker(analytics, tasks, 20ms));
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"telemetry"});
  const auto deadline = std::chrono::steady_clock::now() + kz::testing::kEventuallyLimit;
  while (analytics->flushes.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(analytics->flushes.load(), 3);
  tasks.shutdown(5s);
  const int at_shutdown = analytics->flushes.load();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(analytics->flushes.load(), at_shutdown) << "no flush after cancellation";
  EXPECT_TRUE(log.contains("[task] worker 'telemetry' exited"));
}

TEST_F(RunFixture, CancellingTheTelemetryWorkerAbandonsAFlushInProgress) {
  auto analytics = std::make_shared<FakeAnalytics>(trail, /*hang=*/true);
  ASSERT_TRUE(start_analytics_flush_worker(analytics, tasks, 60s));
  while (analytics->flushes.load() < 1) std::this_thread::sleep_for(1ms);
  tasks.shutdown(5s);
  EXPECT_TRUE(log.contains("[task] all background workers drained"));
  EXPECT_EQ(analytics->flushes.load(), 1);
}

// ---- The end of the process ----------------------------------------------------------------
//
// A child run of this binary ends the way a program's main does after its exit cleanup, with
// the work the case leaves behind. Its exit handlers leave a mark; its log is held in memory
// until it is flushed, and its answer sits in the standard output's buffer.

constexpr const char* kExitCaseVariable = "KZ_EXIT_CHILD_CASE";
constexpr const char* kExitMarkVariable = "KZ_EXIT_CHILD_MARK";

// Keeps the log lines until flushed, then writes them to standard error.
class HeldLog : public obs::Logger {
 public:
  bool enabled(obs::Level level, std::string_view) const override { return level <= obs::Level::Warn; }
  void log(const obs::Record& r) override {
    std::lock_guard lock(mutex_);
    held_ += std::string(obs::level_name(r.level)) + " " + std::string(r.message) + "\n";
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    (void)!::write(STDERR_FILENO, held_.data(), held_.size());
    held_.clear();
  }

 private:
  std::mutex mutex_;
  std::string held_;
};

void leave_exit_mark() {
  if (const char* mark = std::getenv(kExitMarkVariable)) std::ofstream(mark) << "the exit handlers ran\n";
}

TEST(ExitChild, EndsAfterItsExitCleanup) {
  const char* which = std::getenv(kExitCaseVariable);
  if (!which) GTEST_SKIP() << "run by ProcessEnd.*";
  const std::string kase = which;
  std::atexit(leave_exit_mark);
  obs::set_logger(std::make_shared<HeldLog>());
  std::cout << "the answer\n";  // not flushed: the end of the process must do it

  // Never destroyed when the process ends early: what the held work uses stays.
  auto* rt = new Runtime(Runtime::Options{.worker_threads = 1});
  auto* tasks = new TaskManager(*rt);
  CancellationToken never;  // nothing lets the held work go
  std::latch started(1);
  if (kase == "stubborn worker") {
    tasks->spawn("stubborn", [&started, never](const CancellationToken&) {
      started.count_down();
      never.wait();
    });
  } else {
    tasks->spawn("polite", [&started](const CancellationToken& token) {
      started.count_down();
      token.wait();
    });
  }
  started.wait();
  if (kase == "a task beside the workers") (void)rt->spawn_blocking([never] { never.wait(); });
  // Work that never ends is given up after the drain limit, short here; where a worker that ends
  // when told must have ended by then, the limit is as long as a busy machine may take to let it
  // run (it is only a bound: the worker ends at once when it does run).
  std::chrono::milliseconds limit = 100ms;
  if (kase == "every worker ended") limit = 60s;
  if (kase == "a task beside the workers") limit = 10s;
  if (kase == "a task that ends soon after an exit long after an earlier shutdown") {
    // The workers were stopped for an update install, and the drain limit has long passed when
    // the process exits; a task still at work then ends a moment after the exit's own request.
    limit = 3s;
    (void)tasks->shutdown(limit);
    const auto first = *tasks->shutdown_began();
    while (std::chrono::steady_clock::now() < first + limit) std::this_thread::sleep_for(10ms);
    CancellationToken done;
    (void)rt->spawn_blocking([done] { done.wait(); });
    std::thread([done] {
      std::this_thread::sleep_for(200ms);  // the task's last moment of work
      done.cancel();
    }).detach();
  }
  (void)tasks->shutdown(limit);
  EXPECT_EQ(settle_exit(*rt, tasks, 7, limit), 7);
  EXPECT_TRUE(kase == "every worker ended" || kase == "a task that ends soon after an exit long after an earlier shutdown")
      << "the process should have ended in settle_exit";
  delete tasks;
  delete rt;
}

// The end of a program's main after its exit cleanup: with every worker and task ended, main
// returns and the process runs its exit, also when a task ends within the drain limit of an exit
// that comes long after an earlier shutdown; with work still running after the drain limit (a
// worker that never looks at its token, or a task of the runtime beside the workers), the
// process ends with the program's status, its answer and log flushed, and runs no exit handler.
TEST(ProcessEnd, TheExitRunsOnlyOnceNoTaskOfTheProcessWorks) {
  struct Case {
    const char* name;
    bool exits;              // the exit handlers run
    const char* still_running;  // the log line's workers, when the process ended early
  };
  const Case cases[] = {
      {"every worker ended", true, nullptr},
      {"a task that ends soon after an exit long after an earlier shutdown", true, nullptr},
      {"stubborn worker", false, "1 task(s) still running after 100ms (workers: [stubborn])"},
      {"a task beside the workers", false, "1 task(s) still running after 10s (workers: [])"},
  };
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kz::testing::TempDir dir;
    const auto out = dir.path() / "out.txt";
    const auto err = dir.path() / "err.txt";
    const auto mark = dir.path() / "mark.txt";
    const std::string line = std::string(kExitCaseVariable) + "='" + c.name + "' " + kExitMarkVariable + "='" +
                             mark.string() + "' '" + exe + "' --gtest_filter=ExitChild.EndsAfterItsExitCleanup >'" +
                             out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << "the child died of a signal";
    const auto read = [](const std::filesystem::path& path) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    const std::string said = read(out);
    const std::string logged = read(err);
    EXPECT_NE(said.find("the answer\n"), std::string::npos) << said;
    if (c.exits) {
      EXPECT_EQ(WEXITSTATUS(raw), 0) << said << logged;
      EXPECT_TRUE(std::filesystem::exists(mark)) << "main returned, the exit handlers ran";
      EXPECT_EQ(logged.find("still running"), std::string::npos) << logged;
    } else {
      EXPECT_EQ(WEXITSTATUS(raw), 7) << said << logged;
      EXPECT_FALSE(std::filesystem::exists(mark)) << "the exit handlers ran while work was still running";
      EXPECT_NE(logged.find(std::string("WARN [task] ") + c.still_running +
                            "; the process ends without its exit handlers"),
                std::string::npos)
          << logged;
    }
  }
}

}  // namespace
}  // namespace kz::app_support
