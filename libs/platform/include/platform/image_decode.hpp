// A picture decoded to plain 8-bit RGB pixels, for code that computes on pixels itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kz::platform {

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width × height × 3, rows top to bottom
};

// Decodes a JPEG, PNG or WebP file (or any other kind the image library reads): an alpha
// channel is dropped (not blended), grey is spread over the three channels, CMYK and other
// colour spaces are converted to sRGB, 16-bit samples keep their high byte. A damaged file
// answers an error text, never half a picture. Blocking work: call it from the blocking pool.
std::expected<RgbImage, std::string> decode_image_rgb8(const std::filesystem::path& path);

}  // namespace kz::platform
