// The command bodies of the app trash and of deletion: trash_medias, restore_media_from_trash,
// restore_from_trash, restore_folders, restore_folder_tree, delete_media_permanently,
// empty_media_trash, preview_empty_trash, unlink_media_from_library and delete_safety_audit.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_trash_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::media_lib
