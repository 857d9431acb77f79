// The journal side of the encryption core's operation reports: each report of a known
// operation becomes one operation-journal record; reports of unknown operations are dropped
// with a warning.
#pragma once

#include <optional>
#include <string_view>

#include "e2e-core/reporter.hpp"
#include "monitoring/journal.hpp"

namespace kz::e2e {

// The journal record of a report, or none for an operation this build does not know.
std::optional<monitoring::JournalEvent> journal_event_for_report(const e2e_core::E2eOperationReport& report);

class JournalOpReporter final : public e2e_core::OpReporter {
 public:
  void report_e2e_operation(const e2e_core::E2eOperationReport& report) override;
};

// Installs the reporter into the encryption core (the first installation wins).
void install_journal_op_reporter();

}  // namespace kz::e2e
