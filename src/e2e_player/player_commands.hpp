// The player commands: "player_open", "player_close", "player_list", "player_control" and
// "player_engine_name".
#pragma once

#include "ipc/invoke.hpp"

namespace kz::e2e_player {

void register_player_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::e2e_player
