/*
 * Ends expired vault sessions and retries the deferred deletion of source files, one round per
 * period. A round reaps first and only then asks which vaults are unlocked, so the cleanup pass
 * sees the state after expiry. All shared objects come from the state registry; a missing cleanup
 * store ends the worker, while other missing state only skips its step. The count of retained
 * files lives in the round object between passes, to keep the log from repeating its warning.
 */
#include "e2e/cleanup_worker.hpp"

#include <set>
#include <string>

#include "app-support/cancellation.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "e2e-core/session.hpp"
#include "e2e/plaintext_temp.hpp"
#include "e2e_player/player_manager.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"

namespace kz::e2e {

namespace {
constexpr const char* kCleanupTarget = "kelmo_zib_lib::e2e::cleanup";
}

void record_cleanup_completions(const e2e_core::CleanupPassReport& report, std::string_view message) {
  // Each finished task gets its own journal event with a fresh id; tasks that were kept are not
  // journalled.
  for (const auto& task : report.completed) {
    auto event = monitoring::journal_event_success("media_cleanup_completed", util::new_uuid_simple());
    event.vault_id = task.vault_id;
    event.media_id = task.media_id;
    event.source_path = task.source_path;
    event.target_path = task.replacement_path;
    event.message = std::string(message);
    monitoring::record_journal_event(event);
  }
}

std::size_t reap_expired_sessions(const app::StateRegistry& states) {
  auto sessions = states.get<e2e_core::SessionStore>();
  if (!sessions) return 0;
  const auto removed = sessions->reap_expired_session_ids();
  if (removed.empty()) return 0;
  KZ_INFO(kCleanupTarget, "[e2e] session reaper removed {} expired session(s)", removed.size());
  auto players = states.get<e2e_player::PlayerManager>();
  auto active = states.get<app::ActiveSessionSlot>();
  for (const auto& id : removed) {
    if (players) e2e_player::close_players_for_session(*players, id);
    // Clears the slot only if it still names this session, so a vault activated meanwhile stays
    // active.
    if (active) clear_active_session_if(*active, id);
  }
  // Plaintext of the vaults may stay on disk only while a vault is open.
  if (sessions->list_live_sessions().empty()) {
    if (auto paths = states.get<app::AppPaths>()) sweep_plaintext_temp(*paths, kSweepVaultClosed);
  }
  return removed.size();
}

bool CleanupRound::run() {
  auto store = states_.get<e2e_core::CleanupStore>();
  if (!store) {
    KZ_WARN(kCleanupTarget, "CleanupStore state missing; stop e2e cleanup worker");
    return false;
  }
  reap_expired_sessions(states_);
  std::set<std::string> unlocked;
  // Taken after the reaping, so a vault whose only session has just expired no longer counts as
  // unlocked.
  if (auto sessions = states_.get<e2e_core::SessionStore>()) unlocked = sessions->active_vault_ids();

  auto report = e2e_core::run_cleanup_pass(e2e_dir_, *store, unlocked);
  if (!report) {
    KZ_ERROR(kCleanupTarget, "[e2e] cleanup worker error: {}", report.error());
    // A failed pass does not end the worker: the next period tries again, and the remembered count
    // stays as it was.
    return true;
  }
  record_cleanup_completions(*report, "Deferred cleanup removed stale source file");
  const std::size_t deferred = report->deferred;
  // The retained count includes the deferred tasks: 2 retained with 1 deferred leaves 1. The
  // comparison keeps the unsigned subtraction from wrapping.
  const std::size_t retained = report->retained >= deferred ? report->retained - deferred : 0;
  if (retained > 0) {
    if (retained != last_retained_) {
      KZ_WARN(kCleanupTarget, "[e2e] cleanup worker retained {} stale files for a future retry", retained);
    } else {
      KZ_DEBUG(kCleanupTarget, "[e2e] cleanup worker still holding {} stale file(s)", retained);
    }
  }
  if (deferred > 0) KZ_DEBUG(kCleanupTarget, "[e2e] cleanup worker deferred {} task(s) for locked vault(s)", deferred);
  // Stored even when it is 0, so counts of 2, 2, 0, 2 warn, log at debug level, say nothing, then
  // warn again.
  last_retained_ = retained;
  return true;
}

app_support::TaskManager::Worker e2e_cleanup_worker(std::shared_ptr<const app::StateRegistry> states,
                                                   std::filesystem::path e2e_dir,
                                                   std::chrono::steady_clock::duration period) {
  return [states = std::move(states), e2e_dir = std::move(e2e_dir), period](const app_support::CancellationToken& token) {
    // Lives outside the loop to keep its count. It holds the registry by reference, which the
    // captured shared pointer keeps alive.
    CleanupRound round(*states, e2e_dir);
    for (;;) {
      if (auto gate = states->get<app_support::WorldGate>()) {
        if (!gate->wait_open(token)) return;
      }
      // Checked again after the gate, so a cancellation during the wait starts no round.
      if (token.is_cancelled()) return;
      if (!round.run()) return;
      if (!app_support::sleep_for(period, token)) return;
    }
  };
}

}  // namespace kz::e2e
