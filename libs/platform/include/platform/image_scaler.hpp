// Renders an image as a JPEG whose longest side is at most a given size: never enlarged, the
// orientation the image asks for applied, a damaged or truncated image refused rather than half
// drawn, and an absurd pixel count refused from the header before anything is decoded. The JPEG replaces
// the destination atomically (a unique temporary sibling renamed into place), so a half-written
// file never appears under the destination's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace kz::platform {

// Images with more pixels than this are not decoded.
inline constexpr int64_t kMaxScalePixels = 500'000'000;

// True when the JPEG was written. Blocking work: call it from the blocking pool.
bool scale_image_to_jpeg(const std::filesystem::path& source, const std::filesystem::path& destination,
                         int max_size);

// The same for an image held in memory (the plaintext of an encrypted picture, which must not
// be written to disk to be read).
bool scale_image_buffer_to_jpeg(std::span<const uint8_t> image, const std::filesystem::path& destination,
                                int max_size);

}  // namespace kz::platform
