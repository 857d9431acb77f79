// Where a file's capture facts are, read from its first bytes by both sides of the media
// module: the host answers still pictures that have none (PNG, GIF, BMP, a JPEG without an
// EXIF block) and hands a JPEG's EXIF block to the module's reader, so importing such pictures
// never loads the module; everything else goes to the module whole.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace kz::platform::detail
