/*
 * Holds one process-wide reporter fixed by the first install call; later installs return false,
 * and operations reported before the first install are dropped.
 */
#include "e2e-core/reporter.hpp"

#include <atomic>
#include <mutex>

namespace kz::e2e_core {
namespace {

std::once_flag g_once;
std::atomic<OpReporter*> g_reporter{nullptr};

}  // namespace

bool install_op_reporter(std::shared_ptr<OpReporter> reporter) {
  bool installed = false;
  std::call_once(g_once, [&] {
    // Kept for the whole process, like the configuration.
    static std::shared_ptr<OpReporter> keep;
    keep = std::move(reporter);
    // Pairs with the acquire load in report_operation, so a thread that sees the pointer also sees
    // the finished object.
    g_reporter.store(keep.get(), std::memory_order_release);
    installed = true;
  });
  return installed;
}

void report_operation(const E2eOperationReport& report) {
  if (OpReporter* r = g_reporter.load(std::memory_order_acquire)) r->report_e2e_operation(report);
}

}  // namespace kz::e2e_core
