// Crash reporting as the application uses it: the client (only with a configured DSN), the
// scope hook, the panic hook and the release name.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "observability/span.hpp"

namespace kz::crash_report {
class CrashClient;
}

namespace kz::monitoring {

// "KelmoZib@" + the application version.
const std::string& crash_release_name();

// Starts the process's client when `dsn` is present and not blank (none: reporting is off and
// the answer is null). Events pass `scrub_crash_event` under the crash consent flag. A DSN
// that does not parse answers "invalid value for DSN".
std::expected<std::shared_ptr<crash_report::CrashClient>, std::string> start_crash_reporting(
    const std::optional<std::string>& dsn);
// With a started client: starts the crash-dump reporter child (this executable with
// "--crash-reporter-server <fd>"); a failure is a WARN line only. Dumps older than 7 days in
// `crashes_dir` go first.
void start_crash_dump_reporter(const std::filesystem::path& crashes_dir);
// The body of "kelmozib --crash-reporter-server <fd>": the reporter child. Answers the exit status.
int run_crash_reporter_child(int fd, const std::filesystem::path& crashes_dir);

// The started client, or null.
std::shared_ptr<crash_report::CrashClient> crash_client();
// Ends the session and lets the client go (at the end of the run loop).
void stop_crash_reporting();

// The scope hook: the span's "trace_id", "span_id" and "function" as tags and extra values;
// none removes them.
void set_crash_scope_context(const std::optional<obs::SpanContext>& context);

// The calling thread's name, or "unnamed".
std::string current_thread_name();

// A panic: ERROR "panicked; payload in private.log" (event, location, thread) in the ordinary
// logs, the payload in the private log only, and, with a client, a crash event without it.
void crash_panic_hook(std::string_view location, std::string_view payload);

}  // namespace kz::monitoring

namespace kz::monitoring {

// The page's side of crash reporting ("crash-report" plugin), fed into the client. A
// breadcrumb: {"breadcrumb": {...}}. An envelope: {"envelope": "<envelope text>"}; its event
// items are captured (and scrubbed like every event), other items are ignored. Both answer
// "null"; without a client they do nothing.
std::expected<std::string, std::string> crash_bridge_breadcrumb(std::string_view args_json);
std::expected<std::string, std::string> crash_bridge_envelope(std::string_view args_json);

}  // namespace kz::monitoring
