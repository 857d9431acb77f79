// The audit log: "audit-log.jsonl" in the "e2e" folder, one JSON object a line, only ever
// appended to. Every reader in the system goes through `read_audit_log`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kz::monitoring {

inline constexpr const char* kAuditLogFileName = "audit-log.jsonl";

// One line of the audit log; the keys are written in this order, absent members as null.
struct AuditEvent {
  uint64_t timestamp_ms = 0;
  std::string event_type;
  std::string status;
  std::optional<std::string> vault_id;
  std::optional<int64_t> media_id;
  std::optional<std::string> source_path;
  std::optional<std::string> target_path;
  std::optional<std::string> message;
  bool operator==(const AuditEvent&) const = default;
};

// The audit log file under the given "e2e" folder.
std::filesystem::path audit_log_path(const std::filesystem::path& e2e_dir);

// The compact JSON text of one line (without the "\n").
std::string audit_event_json(const AuditEvent& event);
// One line parsed; "timestamp_ms", "event_type" and "status" are required.
std::expected<AuditEvent, std::string> parse_audit_line(std::string_view line);

// Creates the folder when missing and appends the line with one write on an append-mode
// descriptor; concurrent appends in this process are serialised. Answers the cause of a failure.
std::expected<void, std::string> append_audit_event(const std::filesystem::path& file, const AuditEvent& event);

struct AuditLogRead {
  std::vector<AuditEvent> events;  // newest (last in the file) first
  size_t skipped = 0;              // lines that did not parse, among those looked at
};

// Reads the log from its end, newest first, until `limit` events are found (all when none).
// Blank lines are ignored and a "\r" before "\n" is dropped; a line that does not parse (a line
// torn by a crash, garbage) is skipped and counted instead of ending the read. A missing file
// is an empty log; other read failures answer "failed to read audit log: " and the cause.
std::expected<AuditLogRead, std::string> read_audit_log(const std::filesystem::path& file,
                                                        std::optional<size_t> limit = std::nullopt);
// The same walk without keeping the events: `visit` sees each one, newest first, and answers
// false to stop. Answers the number of lines skipped.
std::expected<size_t, std::string> visit_audit_log(const std::filesystem::path& file,
                                                   const std::function<bool(AuditEvent&&)>& visit);

}  // namespace kz::monitoring
