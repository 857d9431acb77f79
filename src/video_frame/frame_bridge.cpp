/*
 * Turns the frame generator's answers into thumbnail files and plain results. A cover or artwork
 * file gets a new random place under the cache, the generator writes there, and the caller
 * receives the relative path only when that worked. A strip is rendered into the caller's staging
 * folder, which outlives the call only on success. Generator messages go to the debug log and
 * callers see the fixed texts, while errors from making folders are passed on as they are.
 */
#include "video_frame/frame_bridge.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"

namespace kz::video_frame {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kBridgeLog = "video_frame::bridge";

std::string input_text(const platform::MediaInput& input) {
  return input.path() ? input.path()->string() : std::string("<byte source>");
}

void remove_staging(const fs::path& dir) {
  if (auto removed = fs_support::gate_remove_dir_all_if_exists(dir); !removed) {
    KZ_WARN(kBridgeLog, "[video-frames] could not remove staged frames: {}", removed.error().message());
  }
}

}  // namespace

uint64_t seconds_to_ms(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  const double ms = std::floor(seconds * 1000.0);
  // The limit as a double rounds up to 2^64, so >= catches each value the cast below could not
  // hold, infinity too. 0.3125 s becomes 312.5 and is floored to 312.
  if (ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

std::expected<void, std::string> render_video_frame(const platform::MediaInput& source, const fs::path& destination,
                                                    std::optional<double> time_seconds) {
  // -1.0 asks the generator for the automatic cover. Raising a given time to 0 keeps a caller's
  // negative value from being taken for that signal: -5.0 becomes 0.0, no time becomes -1.0.
  const double time = time_seconds ? std::max(*time_seconds, 0.0) : -1.0;
  auto written = platform::generate_video_frame(source, time, destination);
  if (!written) {
    KZ_DEBUG(kBridgeLog, "frame of {} not captured: {}", input_text(source), written.error());
    return std::unexpected(std::string(kCaptureFailed));
  }
  return {};
}

std::expected<std::pair<std::string, fs::path>, std::string> new_thumbnail_path(const fs::path& thumbnails_dir,
                                                                                std::string_view extension) {
  const fs::path rel = fs_support::random_shard_path(extension);
  fs::path abs = thumbnails_dir / rel;
  if (auto made = fs_support::create_parent_dir(abs); !made) return std::unexpected(made.error().message());
  // generic_string gives forward slashes on every platform, so a stored path reads the same
  // everywhere. Only the folders exist so far, not the file.
  return std::pair(rel.generic_string(), std::move(abs));
}

std::expected<std::optional<std::string>, std::string> capture_video_thumbnail(const fs::path& thumbnails_dir,
                                                                               const platform::MediaInput& source) {
  auto span = KZ_SPAN(obs::Level::Info, "generate_video_frame_cover");
  auto place = new_thumbnail_path(thumbnails_dir, kVideoCoverExtension);
  if (!place) return std::unexpected(place.error());
  if (auto rendered = render_video_frame(source, place->second, std::nullopt); !rendered) {
    return std::unexpected(rendered.error());
  }
  KZ_INFO(kBridgeLog, "generate video frame to {}", place->second.string());
  return std::optional<std::string>(std::move(place->first));
}

std::expected<std::optional<std::string>, std::string> extract_audio_thumbnail(const fs::path& thumbnails_dir,
                                                                               const platform::MediaInput& source) {
  auto span = KZ_SPAN(obs::Level::Info, "generate_audio_artwork_cover");
  auto place = new_thumbnail_path(thumbnails_dir, kImageThumbnailExtension);
  if (!place) return std::unexpected(place.error());
  auto extracted = platform::extract_audio_artwork(source, place->second);
  if (extracted && *extracted) {
    KZ_INFO(kBridgeLog, "extract audio artwork to {}", place->second.string());
    return std::optional<std::string>(std::move(place->first));
  }
  // Failed extraction and missing artwork both end in an empty optional; only the first is logged.
  // Anything left at the new place is deleted, since no caller learns this path.
  if (!extracted) KZ_DEBUG(kBridgeLog, "artwork of {} not extracted: {}", input_text(source), extracted.error());
  (void)fs_support::gate_remove_file_if_exists(place->second);
  return std::optional<std::string>();
}

std::expected<std::pair<fs::path, StripTimes>, std::string> render_frame_strip(const fs::path& staging_dir,
                                                                               const platform::MediaInput& video) {
  // The failures below go through here so that the folder is removed before the error is returned,
  // even when creating it stopped halfway.
  auto fail = [&](std::string error) -> std::expected<std::pair<fs::path, StripTimes>, std::string> {
    remove_staging(staging_dir);
    return std::unexpected(std::move(error));
  };
  if (auto made = fs_support::gate_create_dir_all(staging_dir); !made) return fail(made.error().message());
  std::vector<fs::path> paths;
  paths.reserve(kStripFrames);
  for (size_t i = 0; i < kStripFrames; ++i) paths.push_back(staging_dir / (std::to_string(i) + ".jpg"));
  auto strip = platform::generate_video_strip(video, kStripBox, paths);
  if (!strip) {
    KZ_DEBUG(kBridgeLog, "strip of {} not rendered: {}", input_text(video), strip.error());
    return fail(std::string(kStripOpenFailed));
  }
  // There must be one entry per path, as the index ties a time to its file: entry 3 belongs to
  // 3.jpg. Single empty entries are accepted; only a strip without a filled one fails.
  if (strip->size() != kStripFrames) return fail(std::string(kStripRenderFailed));
  StripTimes times{};
  bool any = false;
  for (size_t i = 0; i < kStripFrames; ++i) {
    if ((*strip)[i]) {
      times[i] = seconds_to_ms(*(*strip)[i]);
      any = true;
    }
  }
  if (!any) return fail(std::string(kNoFrameDecoded));
  return std::pair(staging_dir, times);
}

}  // namespace kz::video_frame
