// The command bodies of folders and volumes: find_all, list_volumes, rescan_volumes and
// list_storage_endpoints.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_folder_volume_commands(commands::Dispatcher& dispatcher);

commands::Outcome list_volumes_body(commands::Call& call);
commands::Outcome rescan_volumes_body(commands::Call& call);
commands::Outcome list_storage_endpoints_body(commands::Call& call);

}  // namespace kz::media_lib
