#include "capture_source.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <optional>

namespace kz::platform::detail {
namespace {

// The payload of JPEG's first APP1 segment that holds EXIF, bounded.
std::optional<std::vector<uint8_t>> jpeg_exif_block(std::ifstream& in) {
  in.seekg(2);
  for (int segments = 0; in && segments < 64; ++segments) {
    if (in.get() != 0xFF) return std::nullopt;
    int marker = in.get();
    while (marker == 0xFF) marker = in.get();
    if (marker < 0 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    std::array<uint8_t, 2> len_bytes{};
    if (!in.read(reinterpret_cast<char*>(len_bytes.data()), 2)) return std::nullopt;
    const size_t len = (size_t(len_bytes[0]) << 8) | len_bytes[1];
    if (len < 2) return std::nullopt;
    if (marker == 0xE1 && len - 2 >= 6) {
      std::vector<uint8_t> block(len - 2);
      if (!in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()))) {
        return std::nullopt;
      }
      if (std::memcmp(block.data(), "Exif\0\0", 6) == 0) return block;
      continue;
    }
    in.seekg(static_cast<std::streamoff>(len - 2), std::ios::cur);
  }
  return std::nullopt;
}

bool is_heif(const std::array<uint8_t, 12>& h, size_t n) {
  if (n < 12 || std::memcmp(h.data() + 4, "ftyp", 4) != 0) return false;
  static constexpr const char* kBrands[] = {"heic", "heix", "heim", "heis", "mif1", "msf1", "avif"};
  for (const char* b : kBrands) {
    if (std::memcmp(h.data() + 8, b, 4) == 0) return true;
  }
  return false;
}

}  // namespace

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
    in.clear();
    if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
      auto block = jpeg_exif_block(in);
      if (!block) return {};
      return CaptureSource{Kind::ExifBlock, std::move(*block)};
    }
  }
  if (is_heif(head, n)) return CaptureSource{Kind::Heif, {}};
  // Still images of other kinds carry no capture facts we read; containers do.
  static constexpr uint8_t kPng[4] = {0x89, 'P', 'N', 'G'};
  if ((n >= 4 && std::memcmp(head.data(), kPng, 4) == 0) || (n >= 6 && std::memcmp(head.data(), "GIF8", 4) == 0) ||
      (n >= 2 && head[0] == 'B' && head[1] == 'M')) {
    return {};
  }
  return CaptureSource{Kind::Container, {}};
}

}  // namespace kz::platform::detail
