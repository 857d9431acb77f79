// The command bodies of the media list: list_medias, count_medias, count_hidden_offline_media,
// media_capture_histogram, single_copy_summary and list_media_tags.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_media_list_commands(commands::Dispatcher& dispatcher);

// The bodies, callable with a prepared Call (tests).
commands::Outcome list_medias_body(commands::Call& call);
commands::Outcome count_medias_body(commands::Call& call);
commands::Outcome count_hidden_offline_media_body(commands::Call& call);
commands::Outcome media_capture_histogram_body(commands::Call& call);
commands::Outcome single_copy_summary_body(commands::Call& call);
commands::Outcome list_media_tags_body(commands::Call& call);

}  // namespace kz::media_lib
