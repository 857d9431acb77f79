// The command bodies of playback positions: save_playback_position, get_playback_position and
// clear_playback_position.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_playback_commands(commands::Dispatcher& dispatcher);

commands::Outcome save_playback_position_body(commands::Call& call);
commands::Outcome get_playback_position_body(commands::Call& call);
commands::Outcome clear_playback_position_body(commands::Call& call);

}  // namespace kz::media_lib
