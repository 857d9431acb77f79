// The operation journal: the one channel through which services report that something
// noteworthy happened to the user's files, media, folders and vaults.
//
//   record_journal_event(journal_event_success("media_trashed", journal_trace_id())
//                            .with_source_path(from)
//                            .with_target_path(to));
//
// The journal fans each event out to the sinks installed once at start-up (log, audit log,
// telemetry), on the caller's thread. Reporting never fails the reporter; events reported
// before the sinks are installed are lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kz::app_support {
class AnalyticsService;
}

namespace kz::monitoring {

// Started, Success, Failure, or a custom text ("queued", "denied_scope", "warning", "other").
class JournalStatus {
 public:
  enum class Kind : uint8_t { Started, Success, Failure, Custom };
  static JournalStatus started() { return JournalStatus(Kind::Started, {}); }
  static JournalStatus success() { return JournalStatus(Kind::Success, {}); }
  static JournalStatus failure() { return JournalStatus(Kind::Failure, {}); }
  static JournalStatus custom(std::string text) { return JournalStatus(Kind::Custom, std::move(text)); }
  Kind kind() const { return kind_; }
  friend bool operator==(const JournalStatus&, const JournalStatus&) = default;

 private:
  friend std::string_view journal_status_name(const JournalStatus& status);
  JournalStatus(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "started", "success", "failure", or the custom text.
std::string_view journal_status_name(const JournalStatus& status);

struct JournalEvent {
  std::string kind;  // snake_case operation name, never empty
  JournalStatus status = JournalStatus::success();
  std::string trace_id;
  std::optional<int64_t> media_id;
  std::optional<std::string> vault_id;
  std::optional<uint64_t> count;
  std::optional<std::string> source_path;  // as the reporter knows it (not redacted)
  std::optional<std::string> target_path;
  std::optional<std::string> message;      // the detail the audit log writes
  std::vector<std::pair<std::string, uint64_t>> counters;  // in the order added

  // Builder steps: each sets one member (replacing an earlier value) and gives the event back.
  JournalEvent with_vault_id(std::string v) &&;
  JournalEvent with_source_path(std::string v) &&;
  JournalEvent with_target_path(std::string v) &&;
  JournalEvent with_message(std::string v) &&;
  JournalEvent with_message_str(std::string_view v) &&;
  JournalEvent with_counter(std::string_view name, uint64_t value) &&;
};

JournalEvent journal_event_new(std::string_view kind, JournalStatus status, std::string trace_id);
JournalEvent journal_event_started(std::string_view kind, std::string trace_id);
JournalEvent journal_event_success(std::string_view kind, std::string trace_id);
JournalEvent journal_event_failure(std::string_view kind, std::string trace_id);

// The trace id of the calling thread's current span, or a fresh 32-hex-digit id.
std::string journal_trace_id();
// A fresh 32-hex-digit id.
std::string fresh_trace_id();

// A receiver of journal events; shared and callable from any thread.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual bool accepts(const JournalEvent& event) const = 0;
  virtual void record(const JournalEvent& event) = 0;
};

// Writes the process-wide sink list once; later calls keep the first list and answer false.
bool install_journal_sinks(std::vector<std::shared_ptr<JournalSink>> sinks);
// Hands the event to every installed sink that accepts it; nothing before installation.
void record_journal_event(const JournalEvent& event);

// The path with every occurrence of the home folder (at a path-component boundary) replaced
// by "$HOME"; unchanged when the home folder is empty. Absent stays absent.
std::optional<std::string> redact_journal_path(std::string_view home, const std::optional<std::string>& path);
std::string redact_home_path(std::string_view home, std::string_view path);

// True for the 22 kinds the audit log keeps.
bool is_audited_kind(std::string_view kind);
// True for the kinds analytics hears about ("app_exited", "add_medias").
bool is_telemetry_kind(std::string_view kind);

// Every event, to the application log ("operation recorded"; ERROR for failures, else INFO).
class JournalLogSink final : public JournalSink {
 public:
  explicit JournalLogSink(std::string home) : home_(std::move(home)) {}
  bool accepts(const JournalEvent&) const override { return true; }
  void record(const JournalEvent& event) override;

 private:
  std::string home_;
};

// The audited kinds, one JSON line each in the audit log.
class AuditLogSink final : public JournalSink {
 public:
  AuditLogSink(std::filesystem::path file, std::string home) : file_(std::move(file)), home_(std::move(home)) {}
  bool accepts(const JournalEvent& event) const override { return is_audited_kind(event.kind); }
  void record(const JournalEvent& event) override;

 private:
  std::filesystem::path file_;
  std::string home_;
};

// The telemetry kinds, to analytics when the user consented to it.
class TelemetrySink final : public JournalSink {
 public:
  using AnalyticsLookup = std::function<std::shared_ptr<app_support::AnalyticsService>()>;
  TelemetrySink(AnalyticsLookup analytics, bool event_log) : analytics_(std::move(analytics)), event_log_(event_log) {}
  bool accepts(const JournalEvent& event) const override { return is_telemetry_kind(event.kind); }
  void record(const JournalEvent& event) override;

 private:
  AnalyticsLookup analytics_;
  bool event_log_;
};

// The properties the telemetry sink sends for an event, as compact JSON text: "operation",
// "status", "count" when present, then one number per counter.
std::string telemetry_properties_json(const JournalEvent& event);

}  // namespace kz::monitoring
