/*
 * Turns an operation report of the encryption core into a journal record in two steps. A pure
 * mapping checks the name against a fixed list, translates the status and copies the optional
 * members. The reporter then records the result, or logs a warning when the mapping answers none.
 */
#include "e2e/op_reporter.hpp"

#include <algorithm>
#include <charconv>

#include "observability/log.hpp"
#include "observability/span.hpp"

namespace kz::e2e {
namespace {

constexpr std::string_view kReporterLog = "e2e::reporter";

// Names are matched whole and case-sensitively. An operation missing here never reaches the
// journal, so a new one must be added.
constexpr std::string_view kKnownOperations[] = {
    "recovery_package_rotated",         "recovery_package_rotation_failed",     "secret_storage_fallback",
    "secure_storage_migration",         "stale_recovery_package_import_override", "vault_password_changed",
};

// Total over any text: an unlisted status such as "done-ish" or an empty one becomes "other", and
// its wording is lost.
monitoring::JournalStatus status_of(std::string_view status) {
  if (status == "success") return monitoring::JournalStatus::success();
  if (status == "failure") return monitoring::JournalStatus::failure();
  if (status == "started") return monitoring::JournalStatus::started();
  if (status == "warning") return monitoring::JournalStatus::custom("warning");
  return monitoring::JournalStatus::custom("other");
}

}  // namespace

std::optional<monitoring::JournalEvent> journal_event_for_report(const e2e_core::E2eOperationReport& report) {
  const auto* known = std::find(std::begin(kKnownOperations), std::end(kKnownOperations), report.op);
  if (known == std::end(kKnownOperations)) return std::nullopt;
  auto event = monitoring::journal_event_new(*known, status_of(report.status), monitoring::journal_trace_id());
  if (report.vault_id) event.vault_id = *report.vault_id;
  if (report.source_path) event.source_path = *report.source_path;
  if (report.target_path) event.target_path = *report.target_path;
  if (report.media_id) {
    // The journal keeps media ids as numbers; a text that is not one is left out.
    int64_t id = 0;
    const auto& text = *report.media_id;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Both checks are needed: "x7" fails to parse, while "7x" parses as 7 but stops before the
    // end. Empty or overflowing text is refused too.
    if (ec == std::errc() && end == text.data() + text.size()) event.media_id = id;
  }
  return event;
}

void JournalOpReporter::report_e2e_operation(const e2e_core::E2eOperationReport& report) {
  auto event = journal_event_for_report(report);
  if (!event) {
    KZ_EVENT(obs::Level::Warn, kReporterLog, {"message", "e2e reported an operation this host does not know; dropped"},
             {"event", "e2e_op_unmapped"}, {"op", report.op});
    return;
  }
  monitoring::record_journal_event(*event);
}

// The result is discarded, so the caller is not told whether this reporter was installed.
void install_journal_op_reporter() { (void)e2e_core::install_op_reporter(std::make_shared<JournalOpReporter>()); }

}  // namespace kz::e2e
