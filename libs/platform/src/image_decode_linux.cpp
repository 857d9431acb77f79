/*
 * Decodes an image file into tightly packed 8-bit RGB. The picture passes through a chain of
 * libvips steps: colour conversion where needed, exactly three bands, then 8 bits per sample, with
 * current pointing at the latest stage. libvips works lazily, so most pixel work happens when the
 * result is written to memory at the end.
 */
#include <vips/vips.h>

#include "media_module_abi.hpp"
#include "vips_support.hpp"

namespace kz::platform::media_module {
namespace {

std::string vips_message() {
  // Copied before the clear, which empties the buffer this text comes from.
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown image error" : text;
}

// Drops one reference at scope end, so every early return releases the stages built so far.
struct VipsRef {
  VipsImage* image = nullptr;
  VipsRef() = default;
  explicit VipsRef(VipsImage* i) : image(i) {}
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  ~VipsRef() {
    if (image) g_object_unref(image);
  }
};

}  // namespace

std::expected<RgbImage, std::string> decode_image_rgb8(const std::filesystem::path& path) {
  auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  if (!ensure_vips()) return fail("the image library is not available");
  VipsRef in(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail", TRUE, nullptr));
  if (!in.image) return fail(vips_message());
  VipsImage* current = in.image;
  VipsRef converted, banded, shifted, cast;
  const VipsInterpretation interp = vips_image_get_interpretation(current);
  // These spaces must become sRGB before bands are picked: the first three bands of CMYK are inks,
  // not red, green and blue.
  if (interp == VIPS_INTERPRETATION_CMYK || interp == VIPS_INTERPRETATION_LAB || interp == VIPS_INTERPRETATION_LABS ||
      interp == VIPS_INTERPRETATION_XYZ || interp == VIPS_INTERPRETATION_scRGB) {
    VipsImage* out = nullptr;
    if (vips_colourspace(current, &out, VIPS_INTERPRETATION_sRGB, nullptr)) return fail(vips_message());
    converted.image = out;
    current = out;
  }
  const int bands = vips_image_get_bands(current);
  {
    VipsImage* out = nullptr;
    int rc = 0;
    // Three bands or more keep the first three, which drops alpha. One or two bands are grey,
    // perhaps with alpha: band 0 is repeated three times.
    if (bands >= 3) {
      rc = vips_extract_band(current, &out, 0, "n", 3, nullptr);
    } else {
      VipsImage* grey = nullptr;
      if (vips_extract_band(current, &grey, 0, nullptr)) return fail(vips_message());
      VipsImage* three[3] = {grey, grey, grey};
      rc = vips_bandjoin(three, &out, 3, nullptr);
      // The joined image holds its own reference to its input, so ours goes now, whether or not
      // the join succeeded.
      g_object_unref(grey);
    }
    if (rc) return fail(vips_message());
    banded.image = out;
    current = out;
  }
  const VipsBandFormat format = vips_image_get_format(current);
  // Keeps the high byte, so 65535 becomes 255; a plain cast would clip every value above 255 to
  // white.
  if (format == VIPS_FORMAT_USHORT) {
    VipsImage* out = nullptr;
    if (vips_rshift_const1(current, &out, 8, nullptr)) return fail(vips_message());
    shifted.image = out;
    current = out;
  }
  if (vips_image_get_format(current) != VIPS_FORMAT_UCHAR) {
    VipsImage* out = nullptr;
    if (vips_cast(current, &out, VIPS_FORMAT_UCHAR, nullptr)) return fail(vips_message());
    cast.image = out;
    current = out;
  }
  size_t size = 0;
  void* memory = vips_image_write_to_memory(current, &size);
  // A damaged or truncated file may fail only here, once its pixels are read.
  if (!memory) return fail(vips_message());
  RgbImage image;
  image.width = static_cast<uint32_t>(vips_image_get_width(current));
  image.height = static_cast<uint32_t>(vips_image_get_height(current));
  image.rgb.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
  g_free(memory);
  // Callers can rely on width * height * 3 bytes with no row padding: 4 by 2 pixels is 24 bytes.
  if (image.rgb.size() != static_cast<size_t>(image.width) * image.height * 3) return fail("unexpected pixel layout");
  return image;
}

}  // namespace kz::platform::media_module
