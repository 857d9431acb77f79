// Where a file's capture facts are, read from its first bytes by both sides of the media
// module: the host answers still pictures that have none (PNG, GIF, BMP, a JPEG without an
// EXIF block) and hands a JPEG's EXIF block to the module's reader, so importing such pictures
// never loads the module; everything else goes to the module whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kz::platform::detail {

struct CaptureSource {
  enum class Kind {
    None,       // no facts to read: not a regular file, a still picture without them, a damaged JPEG
    ExifBlock,  // a JPEG's EXIF block, in `exif`
    Heif,       // a HEIF image: its Exif item
    Container,  // anything else: the container's tags
  };
  Kind kind = Kind::None;
  std::vector<uint8_t> exif;
};

CaptureSource find_capture_source(const std::filesystem::path& path);

// The orientation tag (1 to 8) of an EXIF block (starting with "Exif\0\0" or directly with the
// TIFF header), read from its first IFD; none when there is none, it is out of range or the
// block is damaged. Every offset is checked against the block.
std::optional<int> exif_orientation(std::span<const uint8_t> block);

// The orientation tag of a JPEG file's EXIF block; none for any other file.
std::optional<int> jpeg_orientation(const std::filesystem::path& path);

// Whether a picture with this orientation is shown turned by a quarter (5 to 8), so its shown
// width is its stored height.
inline bool orientation_turns_by_a_quarter(std::optional<int> orientation) {
  return orientation && *orientation >= 5 && *orientation <= 8;
}

}  // namespace kz::platform::detail
