// The command bodies of the folder actions and of moving media into a folder:
// delete_folder_v2, preview_folder_action, remove_folder_from_library, rename_folder,
// relocate_folder, suggest_folder_location and move_medias_to_folder.
#pragma once

#include <functional>

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_folder_action_commands(commands::Dispatcher& dispatcher);

// Waits until every folder delete this process started has finished, or `give_up` answers true
// (asked every 20 ms).
void wait_for_folder_deletes(const std::function<bool()>& give_up);

}  // namespace kz::media_lib
