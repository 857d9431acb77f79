// The search box's command: search_suggestions.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_search_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::media_lib
