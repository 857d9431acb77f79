// Commands that propose what an item could take in: list_media_merge_candidates,
// suggest_media_resources and list_resource_suggestion_queue. They only read.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_resource_suggestion_commands(commands::Dispatcher& dispatcher);

// The body of list_resource_suggestion_queue.
commands::Outcome resource_suggestion_queue_body(commands::Call& call);

}  // namespace kz::media_lib
