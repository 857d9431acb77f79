// How start-up wires the monitoring pieces into the application.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"

namespace kz::monitoring {

// Installs the journal's three sinks once for the process: the log sink, the audit-log sink
// (the audit file of `paths`) and the telemetry sink (which reaches the analytics sink managed
// in `states`, when there is one). Answers false when sinks were installed before.
bool install_application_journal_sinks(std::weak_ptr<app::StateRegistry> states, const app::AppPaths& paths,
                                       const std::optional<std::string>& home, bool event_log);

// Journals a run event ("app_started", "app_exited") as a success.
void record_run_event(std::string_view kind);

}  // namespace kz::monitoring
