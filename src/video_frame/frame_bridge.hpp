// What the rest of the system calls to get pictures out of media files: one frame, a new video
// cover or audio artwork file in the thumbnail cache, and the 16-frame preview strip. The
// bridges pick the files' places, call the frame generator and turn its answers into results
// with fixed error texts (the detail goes to the log).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/frame_generator.hpp"

namespace kz::video_frame {

inline constexpr std::string_view kVideoCoverExtension = "cover";
inline constexpr std::string_view kImageThumbnailExtension = "jpg";
inline constexpr size_t kStripFrames = 16;
inline constexpr int kStripBox = 320;

// Fixed error texts.
inline constexpr std::string_view kCaptureFailed = "FFmpeg failed to capture a video frame";
inline constexpr std::string_view kStripOpenFailed = "FFmpeg failed to open the video for a frame strip";
inline constexpr std::string_view kStripRenderFailed = "FFmpeg failed to render a frame strip";
inline constexpr std::string_view kNoFrameDecoded = "no frame could be decoded";

// One frame of `source` to `destination`: the automatic cover without a time, else the frame at
// the time (a negative one raised to 0).
std::expected<void, std::string> render_video_frame(const platform::MediaInput& source,
                                                    const std::filesystem::path& destination,
                                                    std::optional<double> time_seconds);

// A fresh thumbnail place: (relative path, absolute path) at the shard path of a random id with
// `extension`; the parent folders are made through the write gate (their error is the answer).
std::expected<std::pair<std::string, std::filesystem::path>, std::string> new_thumbnail_path(
    const std::filesystem::path& thumbnails_dir, std::string_view extension);

// A new automatic video cover (".cover", JPEG data); answers its relative path.
std::expected<std::optional<std::string>, std::string> capture_video_thumbnail(
    const std::filesystem::path& thumbnails_dir, const platform::MediaInput& source);

// A new artwork thumbnail (".jpg") of an audio file; none when the file has no usable artwork.
std::expected<std::optional<std::string>, std::string> extract_audio_thumbnail(
    const std::filesystem::path& thumbnails_dir, const platform::MediaInput& source);

// The frame times of a strip in milliseconds; none where the frame (and its file) is missing.
using StripTimes = std::array<std::optional<uint64_t>, kStripFrames>;

// Renders 0.jpg … 15.jpg into `staging_dir` (made with its parents). On any failure the staging
// folder is removed again. Blocking: run it on the blocking pool.
std::expected<std::pair<std::filesystem::path, StripTimes>, std::string> render_frame_strip(
    const std::filesystem::path& staging_dir, const platform::MediaInput& video);

// ⌊max(t, 0) × 1000⌋, saturating; not-a-number gives 0.
uint64_t seconds_to_ms(double seconds);

}  // namespace kz::video_frame
