/*
 * Finds the size and duration of a media file, doing as much as possible without the media module.
 * The first 32 bytes are matched against the PNG, GIF, BMP, WebP and JPEG signatures, and for all
 * but JPEG they also hold the size; a JPEG is walked segment by segment. When a size is found, it
 * is turned to the shown orientation and returned with no duration. Anything else goes to the
 * module's container probe, which loads the module on first use.
 */
#include "platform/media_probe.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "capture_source.hpp"
#include "media_module_abi.hpp"

namespace kz::platform {
namespace {

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
// Each byte is widened before its shift: a top byte of 0x80 or more would otherwise run into the
// sign bit of int.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t le24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// Takes 64-bit values so that unsigned 32-bit header fields arrive unchanged; a zero or negative
// side means no size.
std::optional<ImageSize> sized(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  return ImageSize{w, h};
}

// Walks the JPEG segments up to the first start-of-frame marker. Reads at most 16 MiB.
std::optional<ImageSize> jpeg_size(std::ifstream& in) {
  constexpr std::streamoff kMaxScan = 16 << 20;
  // Skips the two bytes of the start-of-image marker, which the caller has already matched.
  in.seekg(2);
  std::array<uint8_t, 9> seg{};
  while (in && in.tellg() < kMaxScan) {
    int byte = in.get();
    if (byte != 0xFF) return std::nullopt;
    int marker = in.get();
    while (marker == 0xFF) marker = in.get();
    // At the end of the file get() answers -1, which also ends the loop over fill bytes above.
    if (marker < 0) return std::nullopt;
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame header
    if (!in.read(reinterpret_cast<char*>(seg.data()), 2)) return std::nullopt;
    uint32_t len = be16(seg.data());
    // The length counts its own two bytes, so 2 is an empty segment; a smaller value would wrap
    // around in the len - 2 below.
    if (len < 2) return std::nullopt;
    // C4, C8 and CC lie in the frame header range but are the Huffman tables, a reserved marker
    // and the arithmetic coding conditions.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 7 || !in.read(reinterpret_cast<char*>(seg.data()), 5)) return std::nullopt;
      // After one byte of precision the height comes before the width: 08 00 1B 00 3E is 62 wide
      // and 27 high.
      return sized(be16(seg.data() + 3), be16(seg.data() + 1));
    }
    in.seekg(len - 2, std::ios::cur);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> read_image_size(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<uint8_t, 32> h{};
  in.read(reinterpret_cast<char*>(h.data()), h.size());
  const auto n = static_cast<size_t>(in.gcount());
  // A file shorter than 32 bytes leaves the stream failed, and the seek in jpeg_size would then do
  // nothing.
  in.clear();
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 24 && std::memcmp(h.data(), kPng, 8) == 0 && std::memcmp(h.data() + 12, "IHDR", 4) == 0) {
    return sized(be32(h.data() + 16), be32(h.data() + 20));
  }
  if (n >= 10 && (std::memcmp(h.data(), "GIF87a", 6) == 0 || std::memcmp(h.data(), "GIF89a", 6) == 0)) {
    return sized(le16(h.data() + 6), le16(h.data() + 8));
  }
  if (n >= 26 && h[0] == 'B' && h[1] == 'M') {
    const uint32_t header = le32(h.data() + 14);
    // The oldest header, 12 bytes long, stores 16-bit sides; those of 40 bytes and more store
    // signed 32-bit ones.
    if (header == 12) return sized(le16(h.data() + 18), le16(h.data() + 20));
    if (header < 40) return std::nullopt;
    const auto w = static_cast<int32_t>(le32(h.data() + 18));
    const auto ht = static_cast<int32_t>(le32(h.data() + 22));
    // Widened before the negation, since the lowest 32-bit value has no positive counterpart in 32
    // bits.
    return sized(w, ht < 0 ? -int64_t(ht) : ht);  // a negative height is a top-down bitmap
  }
  if (n >= 30 && std::memcmp(h.data(), "RIFF", 4) == 0 && std::memcmp(h.data() + 8, "WEBP", 4) == 0) {
    const uint8_t* c = h.data() + 12;
    if (std::memcmp(c, "VP8X", 4) == 0) return sized(int64_t(le24(h.data() + 24)) + 1, int64_t(le24(h.data() + 27)) + 1);
    if (std::memcmp(c, "VP8L", 4) == 0 && h[20] == 0x2F) {
      // Both sides are stored less one in 14 bits each: 344101 is 37 + 21 * 16384, so 38 by 22.
      const uint32_t bits = le32(h.data() + 21);
      return sized(int64_t(bits & 0x3FFF) + 1, int64_t((bits >> 14) & 0x3FFF) + 1);
    }
    if (std::memcmp(c, "VP8 ", 4) == 0 && h[23] == 0x9D && h[24] == 0x01 && h[25] == 0x2A) {
      // The two top bits of each field are a scaling hint and not part of the size.
      return sized(le16(h.data() + 26) & 0x3FFF, le16(h.data() + 28) & 0x3FFF);
    }
    return std::nullopt;
  }
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return jpeg_size(in);
  return std::nullopt;
}

std::expected<MediaFacts, std::string> probe_media_facts(const std::filesystem::path& path,
                                                         const MediaProbeLimits& limits) {
  std::error_code ec;
  // With the error code overload a missing path is simply not a regular file, and nothing is
  // thrown.
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected("not a regular file");
  if (auto image = read_image_size(path)) {
    // The size the picture is shown at: a JPEG's orientation tag may turn it by a quarter.
    if (detail::orientation_turns_by_a_quarter(detail::jpeg_orientation(path))) std::swap(image->width, image->height);
    return MediaFacts{image->width, image->height, std::nullopt};
  }
  auto module = media_module::api();
  if (!module) return std::unexpected(module.error());
  return (*module)->probe_container(path, limits);
}

}  // namespace kz::platform
