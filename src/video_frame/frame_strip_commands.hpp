// The commands of preview frame strips: ask for strips (of some videos or the whole library),
// withdraw the requests not served yet, and the frames of one medium for scrubbing (repairing a
// strip whose files are gone).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app-file/api_error.hpp"
#include "ipc/invoke.hpp"

namespace kz::app_support {
struct BusState;
}
namespace kz::media_lib {
class Database;
}

namespace kz::video_frame {

class FrameStripWaker;

struct StripFrame {
  std::string rel;
  uint64_t time_ms = 0;
};

// Requests frames for `ids` (none: the whole library), then answers how many videos are pending;
// when some are, posts the started event and wakes the worker.
std::expected<uint64_t, app_file::ApiError> prepare_video_previews(media_lib::Database& db, FrameStripWaker& waker,
                                                                   const app_support::BusState* bus,
                                                                   const std::optional<std::vector<int64_t>>& ids,
                                                                   std::string_view library_id);
std::expected<uint64_t, app_file::ApiError> cancel_video_previews(media_lib::Database& db, FrameStripWaker& waker);
std::expected<std::vector<StripFrame>, app_file::ApiError> video_frame_strip(media_lib::Database& db,
                                                                             FrameStripWaker& waker,
                                                                             const std::filesystem::path& thumbnails_dir,
                                                                             int64_t id, std::string_view library_id);

void register_frame_strip_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::video_frame
