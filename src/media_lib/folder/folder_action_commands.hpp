// The command bodies of the folder actions and of moving media into a folder:
// delete_folder_v2, preview_folder_action, remove_folder_from_library, rename_folder,
// relocate_folder, suggest_folder_location and move_medias_to_folder.
#pragma once

#include "commands/invoke.hpp"

namespace kz::media_lib {

void register_folder_action_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::media_lib
