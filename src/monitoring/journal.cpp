/*
 * Fans one operation event out to the installed sinks and implements the three of them:
 * application log, audit log and telemetry. Events are built by value through chained rvalue
 * steps. record_journal_event then walks a list published once through an atomic pointer and asks
 * accepts before it calls record, on the caller's thread. The log and audit sinks redact the home
 * folder while writing, so the event itself keeps the real paths. The telemetry sink sends neither
 * path nor message, and sends nothing without analytics consent.
 */
#include "monitoring/journal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app-support/run_events.hpp"
#include "monitoring/analytics.hpp"
#include "monitoring/audit_log.hpp"
#include "monitoring/consent.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::monitoring {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJournalTarget = "kelmo_zib_lib::monitoring::journal";
constexpr const char* kTelemetryTarget = "kelmo_zib_lib::monitoring::journal::telemetry_sink";
constexpr const char* kAuditTarget = "kelmo_zib_lib::monitoring::journal::audit_sink";

// Matched by exact text. The entries are not strictly sorted (remote_unlock stands before
// recovery_package_rotated), which the linear std::find tolerates and a binary search would not. A
// new kind needs the array size raised too.
constexpr std::array<std::string_view, 22> kAuditedKinds = {
    "folder_delete_failed",
    "folder_delete_finished",
    "folder_delete_started",
    "folder_removed_from_library",
    "media_cleanup_completed",
    "media_cleanup_manual_run",
    "media_cleanup_queue_failed",
    "media_encryption_toggled",
    "media_moved",
    "media_permanently_deleted",
    "media_restored",
    "media_trash_reclaimed",
    "media_trash_requested",
    "media_trashed",
    "media_unlinked_from_library",
    "remote_unlock",
    "recovery_package_rotated",
    "recovery_package_rotation_failed",
    "secret_storage_fallback",
    "secure_storage_migration",
    "stale_recovery_package_import_override",
    "vault_password_changed",
};

// The installed list: written once, then read without a lock.
std::atomic<const std::vector<std::shared_ptr<JournalSink>>*> g_sinks{nullptr};

// Decides whether a byte next to a match continues the same path. Bytes from 0x80 up count, so a
// UTF-8 letter right after "/home/ann" makes it a different folder; the cast matters because plain
// char may be signed. Spaces, quotes and colons end a path, which lets paths inside free text be
// found.
bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/' || c == '~' || static_cast<unsigned char>(c) >= 0x80;
}

// The added quotes become part of the logged value, so a present empty string stays distinct from
// an absent one, which is logged as null.
obs::LogValue optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return "\"" + *v + "\"";
}

template <class T>
obs::LogValue optional_number(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

// For a custom status the view points into the status object, so it must not outlive it. The three
// fixed names are literals and have no such limit.
std::string_view journal_status_name(const JournalStatus& status) {
  switch (status.kind_) {
    case JournalStatus::Kind::Started: return "started";
    case JournalStatus::Kind::Success: return "success";
    case JournalStatus::Kind::Failure: return "failure";
    case JournalStatus::Kind::Custom: return status.text_;
  }
  return "other";
}

// The builder steps run on an rvalue and move the event into the result, so a chain copies nothing
// and a named event needs std::move to enter one. The object a step was called on is left
// moved-from.
JournalEvent JournalEvent::with_vault_id(std::string v) && {
  vault_id = std::move(v);
  return std::move(*this);
}
JournalEvent JournalEvent::with_source_path(std::string v) && {
  source_path = std::move(v);
  return std::move(*this);
}
JournalEvent JournalEvent::with_target_path(std::string v) && {
  target_path = std::move(v);
  return std::move(*this);
}
JournalEvent JournalEvent::with_message(std::string v) && {
  message = std::move(v);
  return std::move(*this);
}
JournalEvent JournalEvent::with_message_str(std::string_view v) && {
  message = std::string(v);
  return std::move(*this);
}
// Appends without looking for an earlier counter of that name. Both entries stay in the vector,
// and telemetry_properties_json then lets the later value win.
JournalEvent JournalEvent::with_counter(std::string_view name, uint64_t value) && {
  counters.emplace_back(std::string(name), value);
  return std::move(*this);
}

// media_id and count have no builder step; callers assign them on the finished event.
JournalEvent journal_event_new(std::string_view kind, JournalStatus status, std::string trace_id) {
  JournalEvent event;
  event.kind = std::string(kind);
  event.status = std::move(status);
  event.trace_id = std::move(trace_id);
  return event;
}
JournalEvent journal_event_started(std::string_view kind, std::string trace_id) {
  return journal_event_new(kind, JournalStatus::started(), std::move(trace_id));
}
JournalEvent journal_event_success(std::string_view kind, std::string trace_id) {
  return journal_event_new(kind, JournalStatus::success(), std::move(trace_id));
}
JournalEvent journal_event_failure(std::string_view kind, std::string trace_id) {
  return journal_event_new(kind, JournalStatus::failure(), std::move(trace_id));
}

std::string fresh_trace_id() { return util::new_uuid_simple(); }

// Outside a span each call gives a new id, so a caller that reports both start and end of one
// operation must keep the first id and pass it twice.
std::string journal_trace_id() {
  if (auto id = obs::current_trace_id()) return *id;
  return fresh_trace_id();
}

// The mutex makes the check and the store one step between competing installers. Readers skip it:
// the release store pairs with the acquire load in record_journal_event, so whoever sees the
// pointer also sees the complete vector.
bool install_journal_sinks(std::vector<std::shared_ptr<JournalSink>> sinks) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (g_sinks.load(std::memory_order_acquire)) return false;
  // Kept for the life of the process, like the sinks it holds.
  g_sinks.store(new std::vector<std::shared_ptr<JournalSink>>(std::move(sinks)), std::memory_order_release);
  return true;
}

// The list is not changed after publication, so the loop needs no lock. Two threads can be inside
// the same sink's record at once, so a sink must cope with that itself.
void record_journal_event(const JournalEvent& event) {
  const auto* sinks = g_sinks.load(std::memory_order_acquire);
  if (!sinks) return;
  for (const auto& sink : *sinks) {
    if (sink->accepts(event)) sink->record(event);
  }
}

// Copies the text piecewise, replacing whole matches. With home "/home/ann" and "from /home/ann/a
// to /home/ann/b", the first hit is at 5 and ends at 14, the second runs from 20 to 29, giving
// "from $HOME/a to $HOME/b".
std::string redact_home_path(std::string_view home, std::string_view path) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // An empty home would match with length zero and i would never advance, so the loop would not
  // end. A home of "/" would match every separator.
  if (home.empty() || home == "/") return std::string(path);
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    const size_t hit = path.find(home, i);
    if (hit == std::string_view::npos) break;
    const size_t after = hit + home.size();
    // Only the home folder itself: "/home/anna" is not inside "/home/ann", nor is
    // "/mnt/home/ann" the home folder.
    const bool starts_whole = hit == 0 || !path_char(path[hit - 1]);
    // A slash is itself a path character, so it is allowed here by name; without that
    // "/home/ann/x" would be left as it is. In front of a match a slash still rules the match out.
    const bool ends_whole = after == path.size() || path[after] == '/' || !path_char(path[after]);
    if (starts_whole && ends_whole) {
      out.append(path.substr(i, hit - i));
      out += "$HOME";
    } else {
      out.append(path.substr(i, after - i));
    }
    i = after;
  }
  out.append(path.substr(i));
  return out;
}

std::optional<std::string> redact_journal_path(std::string_view home, const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return redact_home_path(home, *path);
}

bool is_audited_kind(std::string_view kind) {
  return std::find(kAuditedKinds.begin(), kAuditedKinds.end(), kind) != kAuditedKinds.end();
}

bool is_telemetry_kind(std::string_view kind) { return kind == "app_exited" || kind == "add_medias"; }

// The fixed text occupies the key message, so the event's own message goes under
// operation_message, and media_id goes under subject_id. Counters are not logged.
void JournalLogSink::record(const JournalEvent& event) {
  const auto level = event.status.kind() == JournalStatus::Kind::Failure ? obs::Level::Error : obs::Level::Info;
  KZ_EVENT(level, kJournalTarget, {"message", "operation recorded"}, {"event", event.kind},
           {"status", journal_status_name(event.status)}, {"trace_id", event.trace_id},
           {"subject_id", optional_number(event.media_id)}, {"vault_id", optional_text(event.vault_id)},
           {"count", optional_number(event.count)},
           {"source_path", optional_text(redact_journal_path(home_, event.source_path))},
           {"target_path", optional_text(redact_journal_path(home_, event.target_path))},
           {"operation_message", optional_text(event.message)});
}

// The time stamp is the moment of writing, not of the event's creation. Trace id, count and
// counters are not copied to the line. A failed append ends in a warning and a normal return.
void AuditLogSink::record(const JournalEvent& event) {
  AuditEvent line;
  line.timestamp_ms = util::now_ms();  // 0 when the clock reads before the epoch
  line.event_type = event.kind;
  line.status = std::string(journal_status_name(event.status));
  line.vault_id = event.vault_id;
  line.media_id = event.media_id;
  line.source_path = redact_journal_path(home_, event.source_path);
  line.target_path = redact_journal_path(home_, event.target_path);
  line.message = event.message;
  if (auto appended = append_audit_event(file_, line); !appended) {
    // The cause only: the event may hold paths and details that stay out of the log.
    KZ_WARN(kAuditTarget, "audit event not recorded: {}", appended.error());
  }
}

// The ordered JSON type keeps insertion order, so the text is predictable. The replace handler
// substitutes invalid UTF-8, where the default would throw. A counter named "count" would
// overwrite the event's count.
std::string telemetry_properties_json(const JournalEvent& event) {
  Json props = Json::object();
  props["operation"] = event.kind;
  props["status"] = journal_status_name(event.status);
  if (event.count) props["count"] = *event.count;
  for (const auto& [name, value] : event.counters) props[name] = value;
  return props.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Consent is read for each event, so a withdrawal takes effect with the next one.
void TelemetrySink::record(const JournalEvent& event) {
  if (!analytics_consent()) return;
  // With exceptions turned off, unparsable text yields a discarded value, which the object check
  // below catches.
  Json props = Json::parse(telemetry_properties_json(event), nullptr, false);
  if (!props.is_object()) {
    KZ_EVENT(obs::Level::Warn, kTelemetryTarget, {"message", "operation telemetry was not delivered"},
             {"event", "telemetry_delivery_failed"}, {"telemetry_event", event.kind},
             {"error", "properties are not a JSON object"});
    return;
  }
  // Written after the counters, so the span's values win over counters of the same name. Outside a
  // span the three keys are absent.
  if (auto context = obs::current_span_context()) {
    props["trace_id"] = context->trace_id;
    props["span_id"] = context->span_id;
    props["function"] = std::string(context->function);
  }
  std::string text = props.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Must come before the text is moved into the queue call. The line is logged even when the
  // lookup below finds no service.
  if (event_log_) log_analytics_event_queued(event.kind, text);
  // Calling an empty std::function would throw, so the lookup is tested before its result is.
  if (!analytics_) return;
  if (auto sink = analytics_()) sink->queue_analytics_event(event.kind, std::move(text));
}

}  // namespace kz::monitoring
