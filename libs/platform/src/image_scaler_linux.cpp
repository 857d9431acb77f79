/*
 * Shrinks an image, from a file or from memory, to a JPEG that fits a square box. Both entry
 * points first open the image just to check its pixel count, then let libvips make the thumbnail,
 * and share one helper that encodes it and writes it through the host. Failures come back as
 * false, with the libvips error text cleared.
 */
#include "platform/image_scaler.hpp"

#include <span>

#include <vips/vips.h>

#include "media_module_abi.hpp"
#include "vips_support.hpp"

namespace kz::platform::media_module {
namespace {

struct ScalerImageRef {
  VipsImage* image = nullptr;
  ~ScalerImageRef() {
    if (image) g_object_unref(image);
  }
};

// Encodes in memory at quality 85 without metadata, then hands the bytes to the host. Decoding may
// still be pending at this point, so a broken source can fail here too.
bool save_thumbnail(VipsImage* thumb, const std::filesystem::path& destination) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(thumb, &buf, &len, "Q", 85, "strip", TRUE, nullptr) != 0 || !buf) {
    vips_error_clear();
    return false;
  }
  auto written = host().write_file(destination, std::span(static_cast<const uint8_t*>(buf), len));
  // The buffer belongs to us and is freed whether or not the write succeeded.
  g_free(buf);
  return written.has_value();
}

}  // namespace

bool scale_image_to_jpeg(const std::filesystem::path& source, const std::filesystem::path& destination,
                         int max_size) {
  if (max_size <= 0 || !ensure_vips()) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(source, ec)) return false;
  {
    // The header alone: refuse what would take absurd memory to decode.
    ScalerImageRef header;
    header.image = vips_image_new_from_file(source.c_str(), nullptr);
    if (!header.image) {
      vips_error_clear();
      return false;
    }
    // Widened before multiplying: 50000 by 50000 is 2.5 billion, too much for a 32-bit int.
    const int64_t pixels = int64_t(vips_image_get_width(header.image)) * vips_image_get_height(header.image);
    if (pixels <= 0 || pixels > kMaxScalePixels) return false;
  }
  ScalerImageRef thumb;
  // Only ever shrinks: with max_size 320, 1000x500 becomes 320x160, while 200x100 keeps its size.
  // Truncated input counts as an error instead of giving a partly grey picture.
  if (vips_thumbnail(source.c_str(), &thumb.image, max_size, "size", VIPS_SIZE_DOWN, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                     nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  return save_thumbnail(thumb.image, destination);
}

bool scale_image_buffer_to_jpeg(std::span<const uint8_t> image, const std::filesystem::path& destination,
                                int max_size) {
  if (max_size <= 0 || image.empty() || !ensure_vips()) return false;
  {
    ScalerImageRef header;
    // libvips reads the caller's bytes in place, so they must stay valid until the thumbnail is
    // saved.
    header.image = vips_image_new_from_buffer(image.data(), image.size(), "", nullptr);
    if (!header.image) {
      vips_error_clear();
      return false;
    }
    const int64_t pixels = int64_t(vips_image_get_width(header.image)) * vips_image_get_height(header.image);
    if (pixels <= 0 || pixels > kMaxScalePixels) return false;
  }
  ScalerImageRef thumb;
  // The cast only satisfies the C signature; the input bytes are not modified.
  if (vips_thumbnail_buffer(const_cast<uint8_t*>(image.data()), image.size(), &thumb.image, max_size, "size",
                            VIPS_SIZE_DOWN, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  return save_thumbnail(thumb.image, destination);
}

}  // namespace kz::platform::media_module
