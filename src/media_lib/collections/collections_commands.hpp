// The command bodies of the collections: list_collections, create_collection,
// rename_collection, delete_collection, add_to_collection, remove_collection_entries and
// move_collection_entries.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_collection_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::media_lib
