/*
 * Handles the application's start and exit. Ready journals the start, then queues, holds or drops
 * the analytics event depending on consent; Exit journals, gives one flush a bounded wait, closes
 * the players and shuts down the workers, in that order. A periodic worker uses the same flush
 * helper. settle_exit belongs after that shutdown: it waits for the runtime to go idle and returns
 * the status, or ends the process at once if work is still running.
 */
#include "app-support/run_events.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"

namespace kz::app_support {

namespace {

// Runs one flush on the executor and waits for it, for the token or for the deadline. When the
// wait ends first the flush is told to stop and left to finish on its own thread.
void run_flush(const std::shared_ptr<AnalyticsService>& analytics, Runtime& runtime, const CancellationToken& token,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A child token, so cancelling it stops this flush without cancelling the caller's token.
  CancellationToken flush_token = token.child_token();
  // The lambda holds its own shared pointer, since an abandoned flush may outlive this call.
  auto handle = runtime.spawn([analytics, flush_token] { analytics->flush_analytics_batch(flush_token); });
  if (handle.wait(token, deadline) != WaitStatus::Ready) flush_token.cancel();
}

// A missing callback counts as no consent.
bool consented(const RunServices& services) { return services.analytics_consent && services.analytics_consent(); }

}  // namespace

void analytics_flush_worker(const std::shared_ptr<AnalyticsService>& analytics, TaskManager& tasks,
                            std::chrono::milliseconds period, const CancellationToken& token) {
  while (!token.is_cancelled()) {
    run_flush(analytics, tasks.runtime(), token, std::nullopt);
    if (token.is_cancelled()) return;
    if (!sleep_for(period, token)) return;
  }
}

bool start_analytics_flush_worker(std::shared_ptr<AnalyticsService> analytics, TaskManager& tasks,
                                  std::chrono::milliseconds period) {
  if (!analytics) return false;
  // tasks is captured by reference, so it must outlive the worker.
  tasks.spawn("telemetry", [analytics = std::move(analytics), &tasks, period](const CancellationToken& token) {
    analytics_flush_worker(analytics, tasks, period, token);
  });
  return true;
}

void on_run_event(const RunServices& services, RunEvent event) {
  switch (event) {
    case RunEvent::Ready: {
      if (services.record_journal_event) services.record_journal_event("app_started");
      // Analytics events leave the process only with the user's consent. Before the UI has
      // told the core the user's choice, the event waits for it.
      if (!consented(services)) {
        // A missing consent_decided callback counts as decided: the event is then dropped, not
        // held.
        const bool decided = !services.consent_decided || services.consent_decided();
        if (!decided && services.analytics) services.analytics->hold_until_consent("app_started");
        return;
      }
      if (services.analytics_event_log) {
        KZ_EVENT(obs::Level::Info, "telemetry::aptabase", {"message", "Aptabase event queued"},
                 {"event", "aptabase_event_queued"}, {"telemetry_event", "app_started"}, {"property_count", 0});
      }
      if (services.analytics) services.analytics->queue_analytics_event("app_started");
      return;
    }
    case RunEvent::Exit: {
      if (services.record_journal_event) services.record_journal_event("app_exited");
      Runtime* runtime = services.runtime;
      if (!runtime && services.task_manager) runtime = &services.task_manager->runtime();
      if (services.analytics && runtime) {
        // Nothing cancels this fresh token, so only the deadline can cut the wait short and let
        // the shutdown below go ahead.
        run_flush(services.analytics, *runtime, CancellationToken(), deadline_after(services.analytics_flush_limit));
      }
      shutdown_background_workers(services);
      return;
    }
    case RunEvent::Other:
      return;
  }
}

void shutdown_background_workers(const RunServices& services) {
  if (services.close_all_players) services.close_all_players();
  if (services.task_manager) services.task_manager->shutdown(services.drain_limit);
}

int settle_exit(Runtime& runtime, const TaskManager* tasks, int status, std::chrono::milliseconds drain_limit) {
  std::optional<std::chrono::steady_clock::time_point> began;
  // The limit counts from the start of the shutdown if there was one: begun 4s ago with a limit of
  // 10s, the runtime gets 6s more, not another 10s.
  if (tasks) began = tasks->shutdown_began();
  const auto deadline = began.value_or(std::chrono::steady_clock::now()) + drain_limit;
  if (runtime.wait_idle(deadline)) return status;
  std::string workers;
  if (tasks) {
    for (const auto& name : tasks->running_names()) workers += (workers.empty() ? "" : ", ") + name;
  }
  KZ_WARN("app_support::task_manager",
          "[task] {} task(s) still running after {} (workers: [{}]); the process ends without its exit handlers",
          runtime.busy_tasks(), short_duration_text(drain_limit), workers);
  end_process_now(status);
}

// _exit skips destructors, exit handlers and stdio flushing, so buffered output has to be written
// out here first.
void end_process_now(int status) {
  if (auto logger = obs::logger()) logger->flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace kz::app_support
