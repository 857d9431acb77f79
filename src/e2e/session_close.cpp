/*
 * Winds up what hung on a vault session: players, active slot and temporary plaintext, in that
 * order, each step passed over when the state it needs is not registered.
 */
#include "e2e/session_close.hpp"

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "e2e/plaintext_temp.hpp"
#include "e2e_player/player_manager.hpp"

namespace kz::e2e {

void after_session_closed(const app::StateRegistry& states, std::string_view session_id) {
  if (auto players = states.get<e2e_player::PlayerManager>()) e2e_player::close_players_for_session(*players, session_id);
  if (auto active = states.get<app::ActiveSessionSlot>()) clear_active_session_if(*active, session_id);
  if (auto paths = states.get<app::AppPaths>()) sweep_plaintext_temp(*paths, kSweepVaultClosed);
}

}  // namespace kz::e2e
