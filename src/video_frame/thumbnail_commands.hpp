// The thumbnail commands: `generate_media_thumbnails` fills the queue (the whole active library
// or given ids) and answers how many media were newly queued; `cancel_media_thumbnails` drops
// what waits and answers how many.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::video_frame {

commands::Outcome generate_media_thumbnails_body(commands::Call& call);
commands::Outcome cancel_media_thumbnails_body(commands::Call& call);

void register_thumbnail_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::video_frame
