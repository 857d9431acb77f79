// The command body of attach_media_resource.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_attach_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::media_lib
