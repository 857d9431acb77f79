// When and with what a photo or clip was taken: the capture time, its UTC offset and the
// camera. Photos answer from their EXIF block (JPEG's APP1 segment, HEIF's Exif item), clips and
// recordings from their container's creation time and make/model tags. Reads are bounded: the
// EXIF block is at most 64 KiB and the container probe runs under a deadline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kz::platform {

struct CaptureFacts {
  std::optional<int64_t> captured_at_ms;  // UTC; a local time without offset is taken as UTC
  std::optional<int64_t> offset_minutes;  // east of UTC
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  bool empty() const { return !captured_at_ms && !offset_minutes && !camera_make && !camera_model; }
};

// The facts of the file; an unreadable file or one without such facts answers empty facts.
CaptureFacts read_capture_facts(const std::filesystem::path& path);

// The facts of an EXIF block (starting with "Exif\0\0" or directly with the TIFF header).
CaptureFacts capture_facts_from_exif(std::span<const uint8_t> block);

// "YYYY:MM:DD HH:MM:SS" (EXIF) or "YYYY-MM-DDTHH:MM:SS[.fff][Z|+hh:mm]" (containers) as ms
// since the epoch of the wall time it names, and the offset it carries; none when malformed.
struct ParsedTime {
  int64_t wall_ms = 0;  // the written time read as UTC
  std::optional<int64_t> offset_minutes;
};
std::optional<ParsedTime> parse_capture_time(std::string_view text);
// "+02:00", "-0530", "Z" -> minutes; none when malformed.
std::optional<int64_t> parse_utc_offset(std::string_view text);

}  // namespace kz::platform
