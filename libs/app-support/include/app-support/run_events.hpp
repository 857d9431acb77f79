// The application's run events and its exit cleanup, and the "telemetry" worker that flushes
// queued analytics events. The desktop shell calls `on_run_event` on its main thread; the
// services it reaches (journal, analytics, players) are supplied by their owners through
// `RunServices` and may be absent, in which case their step is skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app-support/cancellation.hpp"

namespace kz::app_support {

class Runtime;
class TaskManager;

// The analytics queue as the run loop and the flush worker see it.
class AnalyticsService {
 public:
  virtual ~AnalyticsService() = default;
  // Stamps the event (now) and keeps it for the next batch; `props_json` is the compact JSON
  // text of its properties (none: no properties).
  virtual void queue_analytics_event(std::string_view name, std::optional<std::string> props_json) = 0;
  void queue_analytics_event(std::string_view name) { queue_analytics_event(name, std::nullopt); }
  // Stamps the event (now) and keeps it aside until the user's consent is known: queued with
  // its stamp when analytics is allowed, dropped otherwise.
  virtual void hold_until_consent(std::string_view name) = 0;
  // Sends every queued event as one batch; never fails towards the caller. May be abandoned
  // midway: it should return soon after the token is cancelled.
  virtual void flush_analytics_batch(const CancellationToken& token) = 0;
};

inline constexpr std::chrono::milliseconds kAnalyticsFlushPeriod{60'000};
inline constexpr std::chrono::milliseconds kExitAnalyticsFlushLimit{2000};

// The "telemetry" worker loop: flush, then pause `period` (measured from the end of the flush),
// until cancelled. Cancellation abandons a flush in progress at once; there is no final flush.
void analytics_flush_worker(const std::shared_ptr<AnalyticsService>& analytics, TaskManager& tasks,
                            std::chrono::milliseconds period, const CancellationToken& token);

// Registers "telemetry" when the analytics queue exists; returns whether it did.
bool start_analytics_flush_worker(std::shared_ptr<AnalyticsService> analytics, TaskManager& tasks,
                                  std::chrono::milliseconds period = kAnalyticsFlushPeriod);

enum class RunEvent { Ready, Exit, Other };

struct RunServices {
  Runtime* runtime = nullptr;  // runs the exit flush; the task manager's runtime when null
  TaskManager* task_manager = nullptr;
  // The analytics queue; null when analytics is not configured.
  std::shared_ptr<AnalyticsService> analytics;
  // Whether the user consented to analytics; absent means no.
  std::function<bool()> analytics_consent;
  // Whether the user's choice is known yet in this process; absent means it is.
  std::function<bool()> consent_decided;
  // The monitoring settings' analytics event-log switch.
  bool analytics_event_log = false;
  // Records a journal event of the kind ("app_started", "app_exited") with status success.
  std::function<void(std::string_view kind)> record_journal_event;
  // Closes every player (revokes stream tokens, closes player instances); null without players.
  std::function<void()> close_all_players;
  std::chrono::milliseconds analytics_flush_limit = kExitAnalyticsFlushLimit;
  std::chrono::milliseconds drain_limit = std::chrono::milliseconds(5000);
};

// Ready: journal "app_started"; with consent the analytics event is queued, while the choice is
// not known yet it is held until it is, and without consent it is dropped. Exit: journal
// "app_exited", flush analytics (bounded), then `shutdown_background_workers`; blocks until done.
// Every other event is ignored.
void on_run_event(const RunServices& services, RunEvent event);

// Managed by the window program: set once `app_prepare_update_install` has stopped the
// background work; the updater installs only then.
struct UpdateInstallGate {
  std::atomic<bool> workers_stopped{false};
};

// Closes the players, then cancels every worker and waits for them at most the drain limit.
// Also the body of `app_prepare_update_install`. A second call closes the players again and
// finds the workers already stopped.
void shutdown_background_workers(const RunServices& services);

// The last step of a program's main, after its exit cleanup. A process never runs its exit
// (exit handlers, static and thread-local destructors, and the destruction of main's own
// objects) while one of its threads still works: those objects are what the work uses. Waits
// until every task of `runtime` (the workers', the jobs they started, a call's) has ended, at
// most until the drain limit, counted from the last request to shut the task manager down (from
// now without one), has passed. Answers `status` for main to return once they have; otherwise logs
// the work still running and ends the process here with `status` (`end_process_now`), leaving
// that work to the end of the process.
int settle_exit(Runtime& runtime, const TaskManager* tasks, int status,
                std::chrono::milliseconds drain_limit = std::chrono::milliseconds(5000));

// Ends the process with `status` without running its exit: the log and the standard streams
// are flushed first (so the answer and every line logged are out), then no exit handler and no
// destructor runs.
[[noreturn]] void end_process_now(int status);

}  // namespace kz::app_support
