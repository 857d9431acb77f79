// The operation reporter of the encryption core: a few operations of the core and the keyring
// (password changes, recovery-package rotation, secret-storage fallbacks) are reported through
// an interface the application installs once at start-up; it turns them into journal records.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kz::e2e_core {

struct E2eOperationReport {
  std::string op;      // e.g. "vault_password_changed"
  std::string status;  // "success", "failure", "started", "warning", ...
  std::optional<std::string> vault_id;
  std::optional<std::string> source_path;
  std::optional<std::string> target_path;
  std::optional<std::string> media_id;
};

class OpReporter {
 public:
  virtual ~OpReporter() = default;
  // Called from any thread; must not block for long.
  virtual void report_e2e_operation(const E2eOperationReport& report) = 0;
};

// Fills the process-wide set-once cell; a second installation keeps the first (answers false).
bool install_op_reporter(std::shared_ptr<OpReporter> reporter);

// Hands the report to the installed reporter; without one the report is dropped.
void report_operation(const E2eOperationReport& report);

}  // namespace kz::e2e_core
