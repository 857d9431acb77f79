// The command bodies of the tags: update_media_tags, rename_media_tag, delete_media_tag,
// add_tag_alias, remove_tag_alias, list_tag_aliases, merge_tags, list_tag_details and
// list_tag_facets.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_tag_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::media_lib
