// The library commands: libraries_list, libraries_create, libraries_rename, libraries_switch,
// libraries_set_hidden and libraries_delete.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::libraries {

void register_library_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::libraries
