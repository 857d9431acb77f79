// The "e2e-cleanup" worker: every period (300 s) it reaps expired vault sessions and retries the
// deferred deletion of plaintext sources whose encrypted replacement is safely on disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app-support/task_manager.hpp"
#include "app_state/state_registry.hpp"
#include "e2e-core/cleanup_queue.hpp"

namespace kz::e2e {

inline constexpr std::chrono::seconds kCleanupPeriod{300};

// Records "media_cleanup_completed" (success) for every task whose source the pass removed, with
// the given message.
void record_cleanup_completions(const e2e_core::CleanupPassReport& report, std::string_view message);

// Removes expired sessions, closes their players and lets go of the active slot; when it removed
// any and no live session remains, sweeps the plaintext folders ("vault closed"). Answers how
// many it removed.
std::size_t reap_expired_sessions(const app::StateRegistry& states);

// One round of the worker, keeping the retained count it reported last between rounds.
class CleanupRound {
 public:
  CleanupRound(const app::StateRegistry& states, std::filesystem::path e2e_dir)
      : states_(states), e2e_dir_(std::move(e2e_dir)) {}

  // Reaps sessions and runs the cleanup pass. False when there is no CleanupStore (the worker
  // ends then).
  bool run();

 private:
  const app::StateRegistry& states_;
  std::filesystem::path e2e_dir_;
  std::size_t last_retained_ = 0;
};

// The worker body: waits for the world gate, runs a round, sleeps `period`; ends on cancellation
// or when the CleanupStore is missing.
app_support::TaskManager::Worker e2e_cleanup_worker(std::shared_ptr<const app::StateRegistry> states,
                                                   std::filesystem::path e2e_dir,
                                                   std::chrono::steady_clock::duration period = kCleanupPeriod);

}  // namespace kz::e2e
