// What follows the end of a vault session, whoever ended it (the UI closing the session or its
// workspace, the session reaper): its players and streams close, the active-session slot lets
// go of it, and the plaintext temporary folders are swept.
#pragma once

#include <string_view>

#include "app_state/state_registry.hpp"

namespace kz::e2e {

// Closes the session's players (when a PlayerManager is managed), clears the active slot when
// it still names the session, and sweeps the plaintext folders with the reason "vault closed".
void after_session_closed(const app::StateRegistry& states, std::string_view session_id);

}  // namespace kz::e2e
