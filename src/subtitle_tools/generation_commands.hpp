// The subtitle commands: the generation (its start, status and cancel), the item's attached
// subtitle files, and the tracks inside its video files.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::subtitle_tools {

void register_generation_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::subtitle_tools
