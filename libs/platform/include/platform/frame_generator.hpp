// Pictures taken out of video and audio files: one frame of a video (the automatic cover or a
// frame at an exact time), the artwork embedded in an audio file, and a strip of evenly spaced
// small frames. Decoded with FFmpeg's libraries, written as JPEG.
//
// Every entry reads either a file by path or a random-access byte source, so a caller holding
// an encrypted file can hand over its decrypting range reader and no plaintext copy ever
// touches the disk. Inputs are treated as hostile: reading stops at a deadline, probing and
// analysis are bounded, frames above a pixel ceiling are refused, and any garbage, truncated
// or endless input answers an error value (never a crash or a hang).
//
// Output files are written whole through the write gate (a unique temporary sibling renamed
// into place), so a reader never sees half a JPEG under the destination's name.
//
// All entries block for the whole extraction: call them from the runtime's blocking pool. They
// keep no state between calls, so calls on different inputs may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kz::platform {

// Random access to a file's bytes that need not lie on disk as such.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The total number of bytes.
  virtual uint64_t size() const = 0;
  // Fills `out` from `offset` on; answers the number of bytes read (0 only at or past the end)
  // or an error text. May be called from the decoding thread only (never concurrently).
  virtual std::expected<size_t, std::string> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
};

// What an entry reads: a file path or a byte source the caller keeps alive for the call.
class MediaInput {
 public:
  MediaInput(const std::filesystem::path& path) : path_(&path) {}  // NOLINT: implicit on purpose
  MediaInput(ByteSource& source) : source_(&source) {}             // NOLINT: implicit on purpose
  const std::filesystem::path* path() const { return path_; }
  ByteSource* source() const { return source_; }

 private:
  const std::filesystem::path* path_ = nullptr;
  ByteSource* source_ = nullptr;
};

struct FrameLimits {
  std::chrono::milliseconds deadline{60'000};  // the whole call
  int64_t probe_bytes = 5'000'000;             // bytes the demuxer may read to find the format
  int64_t analyze_us = 5'000'000;              // stream time the demuxer may analyse
  int64_t max_pixels = 80'000'000;             // larger frames are refused
};

// A frame below this mean grey value (0..255) counts as dark for the automatic cover.
inline constexpr double kDarkFrameBrightness = 16.0;

// The automatic cover when `time_seconds` is negative: the frame at 0 (else at min(L, 1 s));
// when that is darker than kDarkFrameBrightness, the frame at min(0.1 × L, 1 s) replaces it only
// when strictly brighter. L, the last usable time, is d − 1/30 for a duration d (0 when that is
// negative or unknown). A time of 0 or more asks for the frame shown at that time (clamped to
// 0 … L), decoded exactly: from the key frame before it up to it; when none can be read, the
// frame at 0. Full size, upright (the stream's display matrix applied), JPEG at the encoder's
// default quality. Answers the time (seconds) of the candidate that was written.
std::expected<double, std::string> generate_video_frame(const MediaInput& input, double time_seconds,
                                                        const std::filesystem::path& save_path,
                                                        const FrameLimits& limits = {});

// The first attached picture (in stream order) that decodes, as a JPEG of quality 80. False when
// the file has no usable artwork; an error when the file cannot be read or the JPEG not written.
std::expected<bool, std::string> extract_audio_artwork(const MediaInput& input, const std::filesystem::path& save_path,
                                                       const FrameLimits& limits = {});

// One small frame per save path: frame i near min(d × (i + 0.5) / n, L) (any frame within 2 s
// of it), upright, inside a max_dim × max_dim box keeping its aspect ratio (never enlarged),
// JPEG of quality 70. Answers, per path, the actual time of the frame written there, or none
// when that frame failed. An error when the input has no video track or no positive duration.
std::expected<std::vector<std::optional<double>>, std::string> generate_video_strip(
    const MediaInput& input, int max_dim, std::span<const std::filesystem::path> save_paths,
    const FrameLimits& limits = {});

// Strip frames are taken within this distance of the asked time.
inline constexpr double kStripToleranceSeconds = 2.0;

}  // namespace kz::platform
