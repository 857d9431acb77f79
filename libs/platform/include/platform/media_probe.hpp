// The facts of a media file that the catalogue keeps: pixel size and playing time. Stands in
// for the desktop's metadata tool: image sizes come from the image header, video and audio facts
// from the container (FFmpeg's libavformat), read with a deadline and bounded probing so a
// hostile or huge file cannot stall or exhaust the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kz::platform {

struct MediaFacts {
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<double> duration_seconds;
};

struct MediaProbeLimits {
  std::chrono::milliseconds deadline{5'000};  // the whole container probe
  int64_t probe_bytes = 5'000'000;            // bytes the demuxer may read to find the format
  int64_t analyze_us = 5'000'000;             // stream time the demuxer may analyse
};

struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;
};

// The pixel size written in the header of a PNG, JPEG, GIF, WebP or BMP file; none for any
// other file, a truncated header or a size of zero.
std::optional<ImageSize> read_image_size(const std::filesystem::path& path);

// Facts of the file: an image header first, otherwise the container. A file neither reader
// understands answers an error text (never throws, never aborts); the caller treats it as a
// file without facts.
std::expected<MediaFacts, std::string> probe_media_facts(const std::filesystem::path& path,
                                                         const MediaProbeLimits& limits = {});

}  // namespace kz::platform
