/*
 * Builds the list of journal sinks and hands it over in one call, and journals run events as
 * successes. The analytics service is looked up when the telemetry sink asks, so it may be managed
 * later.
 */
#include "monitoring/setup.hpp"

#include "app-support/run_events.hpp"
#include "monitoring/journal.hpp"

namespace kz::monitoring {

bool install_application_journal_sinks(std::weak_ptr<app::StateRegistry> states, const app::AppPaths& paths,
                                       const std::optional<std::string>& home, bool event_log) {
  const std::string home_text = home.value_or("");
  std::vector<std::shared_ptr<JournalSink>> sinks;
  sinks.push_back(std::make_shared<JournalLogSink>(home_text));
  sinks.push_back(std::make_shared<AuditLogSink>(paths.audit_log_file, home_text));
  sinks.push_back(std::make_shared<TelemetrySink>(
      [states]() -> std::shared_ptr<app_support::AnalyticsService> {
        // Only a weak reference is held, so the sinks do not keep the registry alive; once it is
        // gone the answer is null.
        auto registry = states.lock();
        return registry ? registry->get<app_support::AnalyticsService>() : nullptr;
      },
      event_log));
  return install_journal_sinks(std::move(sinks));
}

void record_run_event(std::string_view kind) { record_journal_event(journal_event_success(kind, journal_trace_id())); }

}  // namespace kz::monitoring
