// Analytics at the application level: the start-up configuration lines, the process's
// analytics sink, the system facts it reports, and the consent rules around it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_config.hpp"
#include "app_state/state_registry.hpp"

namespace kz::aptabase {
class AptabaseSink;
struct SystemProps;
}  // namespace kz::aptabase

namespace kz::monitoring {

// INFO "Aptabase event queued" under "telemetry::aptabase", with the number of properties
// when they are a JSON object (else 0).
void log_analytics_event_queued(std::string_view name, const std::optional<std::string>& props_json);

// The analytics mode name and ingest endpoint of a configuration.
std::string analytics_mode_name(const app::MonitoringConfig& config = app::load_monitoring_config());
std::optional<std::string> resolve_analytics_endpoint(const app::MonitoringConfig& config = app::load_monitoring_config());

// The operating system, locale and web engine facts, read once per process.
struct SystemFacts {
  std::string os_name;
  std::string os_version;
  std::string locale;
  std::string engine_name;
  std::string engine_version;
};
const SystemFacts& system_facts();
// The BCP 47 tag of a POSIX locale name ("de_DE.UTF-8@euro" is "de-DE"; "C"/"POSIX"/"" are "").
std::string bcp47_from_posix_locale(std::string_view name);
// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty, as a BCP 47 tag.
std::string locale_from_environment();

// The start-up step: logs the crash-report, analytics and logging configuration lines; with
// a key and an endpoint creates the analytics sink, manages it in `states` (as itself and as
// the run loop's AnalyticsService) and ties it to the consent flags. Answers the sink.
std::shared_ptr<aptabase::AptabaseSink> configure_monitoring(app::StateRegistry& states, const app::MonitoringConfig& config,
                                                             std::string app_version);

}  // namespace kz::monitoring
