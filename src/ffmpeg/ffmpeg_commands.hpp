// The commands "ffmpeg_status" and "ffmpeg_set_path".
#pragma once

#include <optional>
#include <string>

#include "ipc/invoke.hpp"

namespace kz::ffmpeg {

void register_ffmpeg_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::ffmpeg
