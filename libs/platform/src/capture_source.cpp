/*
 * Works out from a file's first 12 bytes where its capture facts lie, and pulls the EXIF block and
 * its orientation out of JPEG files. One bounded walk over the JPEG segments serves two callers:
 * find_capture_source returns the raw block, while jpeg_orientation passes it on to
 * exif_orientation. That parser works on bytes in memory alone, so it also takes a block obtained
 * elsewhere. Failures come back as empty results.
 */
#include "capture_source.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <optional>

namespace kz::platform::detail {
namespace {

// The payload of JPEG's first APP1 segment that holds EXIF, bounded.
std::optional<std::vector<uint8_t>> jpeg_exif_block(std::ifstream& in) {
  // Skips the two-byte start marker, which both callers have already matched. The seek is
  // absolute, so it doesn't matter how much they read before.
  in.seekg(2);
  for (int segments = 0; in && segments < 64; ++segments) {
    if (in.get() != 0xFF) return std::nullopt;
    int marker = in.get();
    while (marker == 0xFF) marker = in.get();
    // get() gives -1 at the end of the file. After 0xDA comes compressed image data, which has no
    // segment lengths to follow, so the walk must stop there.
    if (marker < 0 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    // These markers stand alone without a length field; reading one would swallow the next marker.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    std::array<uint8_t, 2> len_bytes{};
    if (!in.read(reinterpret_cast<char*>(len_bytes.data()), 2)) return std::nullopt;
    // Big-endian, and counting its own two bytes: 0x01 0x0A is 266, so 264 bytes of payload
    // follow.
    const size_t len = (size_t(len_bytes[0]) << 8) | len_bytes[1];
    if (len < 2) return std::nullopt;
    if (marker == 0xE1 && len - 2 >= 6) {
      std::vector<uint8_t> block(len - 2);
      if (!in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()))) {
        return std::nullopt;
      }
      if (std::memcmp(block.data(), "Exif\0\0", 6) == 0) return block;
      // APP1 also carries other data, such as XMP. The payload is already read, so the stream
      // stands at the next marker and must not be moved again.
      continue;
    }
    in.seekg(static_cast<std::streamoff>(len - 2), std::ios::cur);
  }
  return std::nullopt;
}

bool is_heif(const std::array<uint8_t, 12>& h, size_t n) {
  // Bytes 0 to 3 hold the box size, 4 to 7 the type and 8 to 11 the major brand, the only brand
  // compared here.
  if (n < 12 || std::memcmp(h.data() + 4, "ftyp", 4) != 0) return false;
  static constexpr const char* kBrands[] = {"heic", "heix", "heim", "heis", "mif1", "msf1", "avif"};
  for (const char* b : kBrands) {
    if (std::memcmp(h.data() + 8, b, 4) == 0) return true;
  }
  return false;
}

uint32_t read_u16(const uint8_t* p, bool little) {
  return little ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) : (uint32_t(p[0]) << 8) | p[1];
}
uint32_t read_u32(const uint8_t* p, bool little) {
  return little ? read_u16(p, true) | (read_u16(p + 2, true) << 16) : (read_u16(p, false) << 16) | read_u16(p + 2, false);
}

}  // namespace

std::optional<int> exif_orientation(std::span<const uint8_t> block) {
  // Offsets inside the block count from the TIFF header, so the prefix has to go before any is
  // used.
  if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block = block.subspan(6);
  // TIFF header: byte order, 42, offset of the first IFD.
  if (block.size() < 8) return std::nullopt;
  bool little = false;
  if (block[0] == 'I' && block[1] == 'I') {
    little = true;
  } else if (!(block[0] == 'M' && block[1] == 'M')) {
    return std::nullopt;
  }
  if (read_u16(block.data() + 2, little) != 42) return std::nullopt;
  const uint64_t ifd = read_u32(block.data() + 4, little);
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (ifd > block.size() || block.size() - ifd < 2) return std::nullopt;
  const uint32_t entries = read_u16(block.data() + ifd, little);
  constexpr uint32_t kOrientationTag = 0x0112;
  constexpr uint32_t kShortType = 3;
  for (uint32_t i = 0; i < entries; ++i) {
    // Entries of 12 bytes follow the two-byte count. With the IFD at 8, entry 1 starts at 22 and
    // needs a block of at least 34 bytes.
    const uint64_t at = ifd + 2 + uint64_t(i) * 12;
    if (at + 12 > block.size()) return std::nullopt;
    const uint8_t* entry = block.data() + at;
    if (read_u16(entry, little) != kOrientationTag) continue;
    if (read_u16(entry + 2, little) != kShortType || read_u32(entry + 4, little) < 1) return std::nullopt;
    // A SHORT fills the first two of the field's four bytes in either byte order. Read as 32 bits,
    // a big-endian 6 (00 06 00 00) would come out as 393216.
    const uint32_t value = read_u16(entry + 8, little);  // one SHORT: in the entry's value field
    if (value < 1 || value > 8) return std::nullopt;
    return static_cast<int>(value);
  }
  return std::nullopt;
}

std::optional<int> jpeg_orientation(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<uint8_t, 3> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  if (head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF) return std::nullopt;
  in.clear();
  auto block = jpeg_exif_block(in);
  if (!block) return std::nullopt;
  return exif_orientation(*block);
}

CaptureSource find_capture_source(const std::filesystem::path& path) {
  using Kind = CaptureSource::Kind;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::array<uint8_t, 12> head{};
  size_t n = 0;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    n = static_cast<size_t>(in.gcount());
    // A file shorter than 12 bytes leaves the stream failed, and the seek in jpeg_exif_block would
    // then do nothing.
    in.clear();
    if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
      auto block = jpeg_exif_block(in);
      if (!block) return {};
      return CaptureSource{Kind::ExifBlock, std::move(*block)};
    }
  }
  // Has to precede the fallback: MP4 files have an "ftyp" box too, and only the brand tells them
  // apart.
  if (is_heif(head, n)) return CaptureSource{Kind::Heif, {}};
  // Still images of other kinds carry no capture facts we read; containers do.
  static constexpr uint8_t kPng[4] = {0x89, 'P', 'N', 'G'};
  if ((n >= 4 && std::memcmp(head.data(), kPng, 4) == 0) || (n >= 6 && std::memcmp(head.data(), "GIF8", 4) == 0) ||
      (n >= 2 && head[0] == 'B' && head[1] == 'M')) {
    return {};
  }
  // An empty or unrecognised regular file ends up here as well.
  return CaptureSource{Kind::Container, {}};
}

}  // namespace kz::platform::detail
