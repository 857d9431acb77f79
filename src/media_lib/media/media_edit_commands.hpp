// The command bodies of item and format edits: rename_media, update_media_description,
// update_media_rating, update_media_privacy, create_manual_media,
// update_media_resource_title and update_media_resource_rating.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_media_edit_commands(commands::Dispatcher& dispatcher);

commands::Outcome rename_media_body(commands::Call& call);
commands::Outcome update_media_description_body(commands::Call& call);
commands::Outcome update_media_rating_body(commands::Call& call);
commands::Outcome update_media_privacy_body(commands::Call& call);
commands::Outcome create_manual_media_body(commands::Call& call);
commands::Outcome update_media_resource_title_body(commands::Call& call);
commands::Outcome update_media_resource_rating_body(commands::Call& call);

}  // namespace kz::media_lib
