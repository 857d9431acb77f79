// The subtitle commands that need no tool: the status and the cancel of the running generation,
// and the item's attached subtitle files.
#pragma once

#include "commands/invoke.hpp"

namespace kz::subtitle_tools {

void register_generation_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::subtitle_tools
