/*
 * Holds the bodies of the commands for telemetry consent, event tracking, log reports, front-end
 * boot errors and feedback, and registers them with the dispatcher. A body reads its arguments
 * from the Call, finds the log folder when it needs one, passes the work on, and turns the result
 * into JSON. Malformed fields of a request are answered through invalid_args with the argument's
 * name, failures of the work itself through message. The consent commands share state:
 * set_telemetry_consent writes the flags, and telemetry_track_event checks analytics consent
 * before it hands an event on.
 */
#include "monitoring/monitoring_commands.hpp"

#include "app_state/app_config.hpp"
#include "app_state/app_paths.hpp"
#include "aptabase-sink/aptabase_sink.hpp"
#include "feedback/feedback.hpp"
#include "monitoring/consent.hpp"
#include "monitoring/diagnostics.hpp"
#include "net-support/http_client.hpp"
#include "observability/log_files.hpp"
#include "util-common/text.hpp"

#ifndef KZ_SUPPORT_LOG_UPLOAD_URL
#define KZ_SUPPORT_LOG_UPLOAD_URL ""
#endif

namespace kz::monitoring {

namespace {

namespace fs = std::filesystem;
using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

CommandError message(std::string text) { return CommandError::message(std::move(text)); }

// The log folder: the one the log writers were given, else "logs" in the data folder.
std::expected<fs::path, std::string> log_dir() {
  if (const auto* dir = obs::process_log_dir().get()) return *dir;
  // Reached only when the log writers were given no folder. The added prefix tells the caller
  // which step failed.
  auto data = app::resolve_app_data_dir();
  if (!data) return std::unexpected("failed to resolve app log dir: " + data.error());
  return *data / "logs";
}

// An unresolved home folder is no error here: the field keeps its default and the caller's work
// goes on.
DiagnosticsContext context() {
  DiagnosticsContext c;
  c.app_version = std::string(app::app_version());
  if (auto home = app::resolve_home_dir()) c.home = home->string();
  return c;
}

// Adapts functions that return either JSON text or an error text. The success text must be valid
// JSON, because it is parsed without a check of its own.
Outcome json_text(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(message(std::move(text.error())));
  return Json::parse(*text);
}

// A value of nothing but spaces counts as not configured, and spaces around a real value are
// trimmed, so callers get either a usable text or nullopt.
std::optional<std::string> support_log_upload_url() {
  const std::string_view configured = KZ_SUPPORT_LOG_UPLOAD_URL;
  if (util::is_blank(configured)) return std::nullopt;
  return std::string(util::trim(configured));
}

// An optional text member of a record: absent or null is none; another type is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Unlike optional_text, a null is refused here, with the invalid type message rather than the
// missing field one. An empty string is accepted.
std::expected<std::string, std::string> required_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

// Absent and null both mean no value. Negative numbers and fractions fail the unsigned check. The
// size is compared at 64 bits before narrowing: 4294967295 passes, while 4294967296 is refused
// instead of being cut to 0.
std::expected<std::optional<uint32_t>, std::string> optional_u32(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<uint32_t>();
  if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
    return std::unexpected(std::string("invalid value for `") + key + "`, expected u32");
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(it->get<uint64_t>()));
}

// Both flags are read before either is stored, and they are stored together in one call, crash
// first and analytics second.
Outcome set_telemetry_consent(Call& call) {
  const bool crash = call.boolean("crash");
  const bool analytics = call.boolean("analytics");
  set_consent_flags(crash, analytics);
  return Json();
}

// Missing consent and a missing sink give the same null result as success, so the front end cannot
// tell from the answer that an event was dropped.
Outcome telemetry_track_event(Call& call) {
  const std::string name = call.text("name");
  const Json& props = call.arg("props");
  // Nothing leaves the machine without the user's consent.
  if (!analytics_consent()) return Json();
  if (auto sink = call.registry().get<aptabase::AptabaseSink>()) {
    // A null props is passed on as no properties, not as the text "null".
    sink->track_event(name, props.is_null() ? std::nullopt : std::optional<std::string>(props.dump()));
  }
  return Json();
}

Outcome logs_get_overview(Call&) {
  auto dir = log_dir();
  if (!dir) return std::unexpected(message(dir.error()));
  return json_text(log_overview_json(*dir, context()));
}

Outcome logs_build_report(Call&) {
  auto dir = log_dir();
  if (!dir) return std::unexpected(message(dir.error()));
  return json_text(log_report_json(*dir, context()));
}

// The request is checked before the log folder is looked up, so a missing destination is answered
// without starting an export. The result's members are renamed to the camelCase keys the caller
// reads.
Outcome logs_export_report(Call& call) {
  const Json& request = call.arg("request");
  auto destination = required_text(request, "destinationPath");
  if (!destination) return std::unexpected(call.invalid_args("request", destination.error()));
  auto dir = log_dir();
  if (!dir) return std::unexpected(message(dir.error()));
  auto exported = export_log_report(*dir, fs::path(*destination), context());
  if (!exported) return std::unexpected(message(exported.error()));
  Json result = Json::object();
  result["savedPath"] = exported->saved_path;
  result["fileCount"] = exported->file_count;
  result["generatedAtMs"] = exported->generated_at_ms;
  return result;
}

// The upload address is checked first, so a build without one answers with its fixed message
// whatever the state of the log folder.
Outcome logs_upload_report(Call&) {
  const auto url = support_log_upload_url();
  if (!url) return std::unexpected(message(kSupportLogUploadMissing));
  auto dir = log_dir();
  if (!dir) return std::unexpected(message(dir.error()));
  return json_text(upload_log_report(url, *dir, context()));
}

// Reads the ten fields first and judges them together afterwards. Three are required, the others
// may be absent or null, and nothing is recorded unless each one has the right type.
Outcome record_frontend_boot_error_body(Call& call) {
  const Json& p = call.arg("payload");
  FrontendBootError payload;
  auto id = required_text(p, "diagnosticId");
  auto phase = required_text(p, "phase");
  auto text = required_text(p, "message");
  auto error_name = optional_text(p, "errorName");
  auto stack = optional_text(p, "stack");
  auto filename = optional_text(p, "filename");
  auto line_no = optional_u32(p, "lineNo");
  auto column_no = optional_u32(p, "columnNo");
  auto user_agent = optional_text(p, "userAgent");
  auto location = optional_text(p, "location");
  // Each entry is null for a good field or points at that field's error, so the first failure in
  // this order is the one reported. If phase is missing and lineNo is -1, the answer names phase.
  // A new field must be added here too, since the assignments below rely on this check.
  for (const std::string* failed :
       {id ? nullptr : &id.error(), phase ? nullptr : &phase.error(), text ? nullptr : &text.error(),
        error_name ? nullptr : &error_name.error(), stack ? nullptr : &stack.error(),
        filename ? nullptr : &filename.error(), line_no ? nullptr : &line_no.error(),
        column_no ? nullptr : &column_no.error(), user_agent ? nullptr : &user_agent.error(),
        location ? nullptr : &location.error()}) {
    if (failed) return std::unexpected(call.invalid_args("payload", *failed));
  }
  // Each result holds a value from here on. For the optional fields, one dereference gives an
  // optional, so an absent field stays empty in the payload.
  payload.diagnostic_id = *id;
  payload.phase = *phase;
  payload.message = *text;
  payload.error_name = *error_name;
  payload.stack = *stack;
  payload.filename = *filename;
  payload.line_no = *line_no;
  payload.column_no = *column_no;
  payload.user_agent = *user_agent;
  payload.location = *location;
  auto dir = log_dir();
  if (!dir) return std::unexpected(message(dir.error()));
  return json_text(record_frontend_boot_error(*dir, payload, context()));
}

Outcome feedback_submit(Call& call) {
  const Json& in = call.arg("input");
  feedback::FeedbackSubmitInput input;
  auto text = required_text(in, "message");
  if (!text) return std::unexpected(call.invalid_args("input", text.error()));
  input.message = *text;
  // Pairs each JSON key with the member it fills. The pointers lead into input, which outlives the
  // loop, and a further optional text field needs just one more row.
  const std::pair<const char*, std::optional<std::string>*> optional[] = {
      {"email", &input.email},         {"appVersion", &input.app_version}, {"osInfo", &input.os_info},
      {"machineId", &input.machine_id}, {"userAgent", &input.user_agent},   {"submittedAt", &input.submitted_at}};
  for (const auto& [key, slot] : optional) {
    auto value = optional_text(in, key);
    if (!value) return std::unexpected(call.invalid_args("input", value.error()));
    *slot = std::move(*value);
  }
  // Checked after the input, so a malformed request is reported as such even when no endpoint is
  // configured.
  const auto base = app::api_base_url();
  if (!base) return std::unexpected(message("Feedback endpoint is not configured"));
  // Comes before shared_http_client is called in the next statement, so that the client has been
  // set up by then.
  net::ensure_shared_http_client();
  auto result = feedback::submit_feedback(input, base, net::shared_http_client());
  if (!result) return std::unexpected(message(result.error()));
  Json out = Json::object();
  // The key is present even without an id, as null, so the caller can read it without testing for
  // it.
  out["feedbackId"] = result->feedback_id ? Json(*result->feedback_id) : Json(nullptr);
  return out;
}

}  // namespace

// The strings are the names callers use and need not match the function names:
// record_frontend_boot_error is served by a function with the suffix _body, because the plain name
// belongs to the function it calls.
void register_monitoring_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("set_telemetry_consent", set_telemetry_consent);
  (void)dispatcher.register_body("telemetry_track_event", telemetry_track_event);
  (void)dispatcher.register_body("logs_get_overview", logs_get_overview);
  (void)dispatcher.register_body("logs_build_report", logs_build_report);
  (void)dispatcher.register_body("logs_export_report", logs_export_report);
  (void)dispatcher.register_body("logs_upload_report", logs_upload_report);
  (void)dispatcher.register_body("record_frontend_boot_error", record_frontend_boot_error_body);
  (void)dispatcher.register_body("feedback_submit", feedback_submit);
}

}  // namespace kz::monitoring
