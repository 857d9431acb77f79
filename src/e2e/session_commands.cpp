// Capabilities, session status, closing a session, single-file encryption and previews, the
// audit log and the manual cleanup run.
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/vault_settings.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/damaged_file.hpp"
#include "e2e-core/decrypt.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/preview.hpp"
#include "e2e-core/session.hpp"
#include "e2e/cleanup_worker.hpp"
#include "e2e/command_support.hpp"
#include "e2e/session_close.hpp"
#include "e2e/vault_commands.hpp"
#include "monitoring/audit_log.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"

namespace kz::e2e {

namespace {

using namespace detail;
constexpr const char* kSessionTarget = "kelmo_zib_lib::e2e::commands";

// Callers pass only a session the store has just returned, so "is_unlocked" is fixed to true; a
// session that is gone is answered by them with an error or null instead. The vault key is part of
// the session and must stay out of this answer.
Json session_status_json(const e2e_core::VaultSession& session) {
  Json out = Json::object();
  out["session_id"] = session.id;
  out["vault_id"] = session.vault_id;
  out["protocol_version"] = session.protocol_version;
  out["created_at_ms"] = session.created_at_ms;
  out["expires_at_ms"] = session.expires_at_ms;
  out["is_unlocked"] = true;
  return out;
}

// The flags are constants of this build, while the version and the single entry under "protocols"
// come from the core's descriptor, so those two cannot drift apart.
Outcome e2e_get_capabilities(Call&) {
  const auto descriptor = e2e_core::protocol_descriptor();
  Json out = Json::object();
  out["native_core_enabled"] = true;
  out["default_protocol_version"] = descriptor.version;
  out["supports_recovery_package"] = true;
  out["supports_device_slots"] = false;
  out["supports_streaming_file_crypto"] = true;
  Json protocol;
  e2e_core::to_json(protocol, descriptor);
  out["protocols"] = Json::array({std::move(protocol)});
  return out;
}

// An unknown id is an error here, because the caller named a session; e2e_active_session answers
// null in the like case, where having none is an ordinary state.
Outcome e2e_session_status(Call& call) {
  auto session = call.state<e2e_core::SessionStore>().get_session(call.text("sessionId"));
  if (!session) return message("session not found");
  return session_status_json(*session);
}

// The slot holds just an id, which may outlive its session in the store, so both lookups are
// needed and a miss in either one gives null.
Outcome e2e_active_session(Call& call) {
  auto id = call.state<app::ActiveSessionSlot>().active_session_id();
  if (!id) return Json(nullptr);
  auto session = call.state<e2e_core::SessionStore>().get_session(*id);
  if (!session) return Json(nullptr);
  return session_status_json(*session);
}

Outcome e2e_close_session(Call& call) {
  Request request(call);
  const std::string session_id = request.text("session_id");
  if (!request.ok()) return request.error();
  if (util::is_blank(session_id)) return message("session_id is required");
  // Closing an unknown or already closed session is no error: it answers false, and the follow-up
  // work is left out. When there was one, that work starts only after the store has let go of the
  // session.
  const bool existed = call.state<e2e_core::SessionStore>().close_session(session_id);
  if (existed) after_session_closed(call.registry(), session_id);
  return Json(existed);
}

// Empty for an unknown id; the file commands turn that into "session not found" before they hand
// any work to the core.
std::optional<e2e_core::VaultSession> find_session(Call& call, const std::string& session_id) {
  return call.state<e2e_core::SessionStore>().get_session(session_id);
}

Outcome e2e_encrypt_file(Call& call) {
  auto request = e2e_core::encrypt_request_from_json(call.arg("request"));
  // A request that does not parse is reported as a bad argument, apart from failures of the work
  // itself, which go back as plain messages.
  if (!request) return std::unexpected(call.invalid_args("request", request.error()));
  auto session = find_session(call, request->session_id);
  if (!session) return message("session not found");
  // The stored pattern names the output, whatever the UI sent.
  const app::FileNameConfig names = call.state<app::FileNameConfigStore>().get().config;
  // Both fields are overwritten even when the stored ones are empty, so a prefix or suffix sent in
  // the request has no effect.
  request->output_filename_prefix = names.prefix;
  request->output_filename_suffix = names.suffix;
  // The vault id and the key come from the session that was found; the request only says which
  // session that is.
  auto encrypted = e2e_core::encrypt_file(session->vault_id, session->vault_key.span(), *request);
  if (!encrypted) return message(encrypted.error());
  Json out;
  e2e_core::to_json(out, *encrypted);
  return out;
}

Outcome e2e_decrypt_file(Call& call) {
  auto request = e2e_core::decrypt_request_from_json(call.arg("request"));
  if (!request) return std::unexpected(call.invalid_args("request", request.error()));
  auto session = find_session(call, request->session_id);
  if (!session) return message("session not found");
  auto decrypted = e2e_core::decrypt_file(session->vault_id, session->vault_key.span(), *request);
  // Unlike encryption, the core's error is turned into a sentence first, with "decrypted" as the
  // word for what was being done.
  if (!decrypted) return message(e2e_core::reader_error_sentence(decrypted.error(), "decrypted"));
  Json out;
  e2e_core::to_json(out, *decrypted);
  return out;
}

Outcome e2e_prepare_preview(Call& call) {
  auto request = e2e_core::prepare_preview_request_from_json(call.arg("request"));
  if (!request) return std::unexpected(call.invalid_args("request", request.error()));
  auto session = find_session(call, request->session_id);
  if (!session) return message("session not found");
  const auto& paths = call.state<app::AppPaths>();
  // The preview folder comes from the app's paths, not from the request, and it is the same folder
  // that e2e_cleanup_preview holds its paths to.
  auto preview = e2e_core::prepare_preview(paths.preview_temp_dir, session->vault_id, session->vault_key.span(), *request);
  if (!preview) return message(preview.error());
  Json out;
  e2e_core::to_json(out, *preview);
  return out;
}

Outcome e2e_cleanup_preview(Call& call) {
  auto request = e2e_core::cleanup_preview_request_from_json(call.arg("request"));
  if (!request) return std::unexpected(call.invalid_args("request", request.error()));
  const auto& paths = call.state<app::AppPaths>();
  // Whether there was a file to remove; the core refuses paths outside the cache before that.
  std::error_code ec;
  // Presence has to be read before the removal, as afterwards the file is gone either way. The
  // test for the folder comes first, so the disk is not asked about a path outside it.
  const bool inside = e2e_core::path_is_inside(util::trim(request->temp_path), paths.preview_temp_dir);
  // With the error code passed in, a failed lookup counts as no file instead of throwing.
  const bool present = inside && std::filesystem::is_regular_file(std::string(util::trim(request->temp_path)), ec);
  // Called even when nothing was found, so that a path outside the folder still gets the core's
  // own refusal rather than a plain false.
  if (auto removed = e2e_core::cleanup_preview(paths.preview_temp_dir, *request); !removed) {
    return message(removed.error());
  }
  // False means there was nothing to remove, not that the removal failed.
  return Json(present);
}

constexpr uint64_t kDefaultAuditLimit = 20;
constexpr uint64_t kMaxAuditLimit = 100;

// Optional fields without a value are written as null, so each event has the same keys.
Json audit_event_answer(const monitoring::AuditEvent& event) {
  Json out = Json::object();
  out["timestamp_ms"] = event.timestamp_ms;
  out["event_type"] = event.event_type;
  out["status"] = event.status;
  out["vault_id"] = event.vault_id ? Json(*event.vault_id) : Json(nullptr);
  out["media_id"] = event.media_id ? Json(*event.media_id) : Json(nullptr);
  out["source_path"] = event.source_path ? Json(*event.source_path) : Json(nullptr);
  out["target_path"] = event.target_path ? Json(*event.target_path) : Json(nullptr);
  out["message"] = event.message ? Json(*event.message) : Json(nullptr);
  return out;
}

Outcome e2e_get_audit_log(Call& call) {
  Request request(call);
  const auto limit = request.opt_count("limit");
  if (!request.ok()) return request.error();
  // A missing limit gives 20, 0 is raised to 1 and 500 is cut to 100. A limit that is present but
  // malformed has already been answered with an error above.
  const uint64_t wanted = limit ? std::clamp<uint64_t>(*limit, 1, kMaxAuditLimit) : kDefaultAuditLimit;
  const auto& paths = call.state<app::AppPaths>();
  // Read from the end: a large log costs only the lines answered; a torn or damaged line is
  // passed over so that it never hides the rest of the log.
  auto read = monitoring::read_audit_log(paths.audit_log_file, static_cast<size_t>(wanted));
  if (!read) return message(read.error());
  if (read->skipped > 0) {
    KZ_WARN(kSessionTarget, "[e2e] audit log: skipped {} line(s) that did not parse", read->skipped);
  }
  Json events = Json::array();
  for (const auto& event : read->events) events.push_back(audit_event_answer(event));
  Json out = Json::object();
  out["events"] = std::move(events);
  // Counted from the cleanup store, not from the log, so the limit has no bearing on it.
  out["pending_cleanup_count"] = e2e_core::pending_cleanup_tasks(call.state<e2e_core::CleanupStore>()).size();
  return out;
}

Outcome e2e_run_cleanup_now(Call& call) {
  const auto& paths = call.state<app::AppPaths>();
  // The pass is given the vaults with a session at this moment; tasks of locked vaults are put off
  // and come back in the report as deferred.
  const std::set<std::string> unlocked = call.state<e2e_core::SessionStore>().active_vault_ids();
  auto report = e2e_core::run_cleanup_pass(paths.e2e_dir, call.state<e2e_core::CleanupStore>(), unlocked);
  if (!report) return message(report.error());
  record_cleanup_completions(*report, "Manual cleanup removed stale source file");
  const std::size_t cleaned = report->completed.size();
  const std::size_t deferred = report->deferred;
  // The report's retained count includes the deferred tasks, so they are taken out: 5 retained
  // with 2 deferred are shown as 3. The comparison keeps the unsigned subtraction from wrapping to
  // a huge number if deferred were ever the larger.
  const std::size_t retained = report->retained >= deferred ? report->retained - deferred : 0;
  auto run = monitoring::journal_event_success("media_cleanup_manual_run", util::new_uuid_simple());
  run.message = fmt::format("Manual cleanup run finished: cleaned={}, retained={}, deferred={}", cleaned, retained,
                            deferred);
  monitoring::record_journal_event(run);
  Json out = Json::object();
  // These keys are in camel case, unlike those of the session status and the audit log, and the
  // caller reads them by exactly these names.
  out["cleanedCount"] = cleaned;
  out["retainedCount"] = retained;
  out["deferredLockedVaults"] = deferred;
  return out;
}

}  // namespace

// The handlers sit in an unnamed namespace, so the names given here are the only way to reach them
// from outside.
void register_session_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("e2e_get_capabilities", e2e_get_capabilities);
  (void)dispatcher.register_body("e2e_session_status", e2e_session_status);
  (void)dispatcher.register_body("e2e_active_session", e2e_active_session);
  (void)dispatcher.register_body("e2e_close_session", e2e_close_session);
  // Whole files: answered from the blocking pool when done.
  (void)dispatcher.register_blocking_body("e2e_encrypt_file", e2e_encrypt_file);
  (void)dispatcher.register_blocking_body("e2e_decrypt_file", e2e_decrypt_file);
  (void)dispatcher.register_blocking_body("e2e_prepare_preview", e2e_prepare_preview);
  (void)dispatcher.register_body("e2e_cleanup_preview", e2e_cleanup_preview);
  (void)dispatcher.register_body("e2e_get_audit_log", e2e_get_audit_log);
  (void)dispatcher.register_body("e2e_run_cleanup_now", e2e_run_cleanup_now);
}

}  // namespace kz::e2e
