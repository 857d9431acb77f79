// The cover capture commands: `capture_video_frame` and `capture_media_video_thumbnail`, one body
// under two names.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ipc/invoke.hpp"
#include "video_frame/cover_capture.hpp"

namespace kz::video_frame {

// "replace": absent or null -> none; an object whose "deleteOldFile" is a bool (other keys
// ignored) or a one-element array holding the bool. Anything else: the decoder's text.
std::expected<std::optional<ReplaceCover>, std::string> replace_cover_from_json(const commands::Json& value);
commands::Json capture_cover_response_to_json(const CaptureCoverResponse& response);

commands::Outcome capture_cover_body(commands::Call& call);

void register_cover_capture_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::video_frame
