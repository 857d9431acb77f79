// The command bodies this build has. Each subsystem adds its registration to bodies.cpp; the
// command table and the handler stay as they are.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::commands {

// Attaches every command body of this build to the dispatcher; commands left without a body
// answer that they are not available in this build.
void register_available_bodies(Dispatcher& dispatcher);

}  // namespace kz::commands
