// The resource limits the process started with. The program raises its descriptor limit for its
// own servers and work; the programs it starts (players, ffmpeg, the default application, its own
// helper processes) get the limit it was started with instead, as any program the person starts.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace kz::util {

// Records the descriptor limit in force now as the one the process started with, unless one was
// recorded already. Call before the limit is changed.
void record_start_limits();

// The recorded limit; none before `record_start_limits`.
std::optional<rlimit> start_descriptor_limit();

// Gives the calling process the recorded descriptor limit back (nothing when none was recorded).
// Async-signal-safe: made for a child between fork and exec. Answers false when the limit could
// not be set.
bool restore_start_limits() noexcept;

}  // namespace kz::util
