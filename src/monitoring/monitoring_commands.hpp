// The monitoring commands: consent and analytics events, the log reports, the front end's boot
// error, and feedback.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::monitoring {

// Registers set_telemetry_consent, telemetry_track_event, logs_get_overview,
// logs_build_report, logs_export_report, logs_upload_report, record_frontend_boot_error and
// feedback_submit.
void register_monitoring_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::monitoring
