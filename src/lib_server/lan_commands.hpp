// The ten LAN server commands of the UI: start, stop and status of the server, pairing, and the
// management of paired devices. Errors are plain messages.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::lib_server {

void register_lan_server_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::lib_server
