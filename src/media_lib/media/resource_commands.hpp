// The command bodies of the formats of an item: get_media_detail, list_media_resources,
// update_media_resource_role, set_primary_media_resource, merge_media_items,
// split_media_resource, detach_media_resource and trash_media_resource.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_resource_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::media_lib
