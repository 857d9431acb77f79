// The boundary between the platform layer and its media module: the shared library
// "libkelmozib-media.so" in the private library folder that holds everything built on libvips,
// FFmpeg's libraries and libexif. Commands that never touch a picture or a clip (--version,
// --help, most invokes) then start without mapping that whole image and codec stack; the first
// call that needs it loads the module once for the process.
//
// Both sides are built from this tree by the same compiler in the same build, so the table
// speaks C++ types; the module checks the ABI number it is asked for and answers nothing on a
// mismatch. The module keeps no copy of the application's process-wide state: files it writes
// go through the host's write gate (`MediaHost::write_file`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/capture_facts.hpp"
#include "platform/frame_generator.hpp"
#include "platform/image_decode.hpp"
#include "platform/media_probe.hpp"

namespace kz::platform::media_module {

// Raised whenever a member of the tables below changes.
inline constexpr uint32_t kAbiVersion = 1;

inline constexpr const char* kFileName = "libkelmozib-media.so";
inline constexpr const char* kEntrySymbol = "kz_media_module_open";

// What the host lends the module.
struct MediaHost {
  // Replaces `path` with `data` atomically through the write gate; an error text on failure.
  std::expected<void, std::string> (*write_file)(const std::filesystem::path& path, std::span<const uint8_t> data);
};

// What the module offers; each member has the meaning of the public function of the same name.
struct MediaApi {
  uint32_t abi_version;
  // The container half of probe_media_facts (the image-header half stays in the host).
  std::expected<MediaFacts, std::string> (*probe_container)(const std::filesystem::path& path,
                                                            const MediaProbeLimits& limits);
  CaptureFacts (*read_capture_facts)(const std::filesystem::path& path);
  CaptureFacts (*capture_facts_from_exif)(std::span<const uint8_t> block);
  std::expected<double, std::string> (*generate_video_frame)(const MediaInput& input, double time_seconds,
                                                             const std::filesystem::path& save_path,
                                                             const FrameLimits& limits);
  std::expected<bool, std::string> (*extract_audio_artwork)(const MediaInput& input,
                                                            const std::filesystem::path& save_path,
                                                            const FrameLimits& limits);
  std::expected<std::vector<std::optional<double>>, std::string> (*generate_video_strip)(
      const MediaInput& input, int max_dim, std::span<const std::filesystem::path> save_paths,
      const FrameLimits& limits);
  bool (*scale_image_to_jpeg)(const std::filesystem::path& source, const std::filesystem::path& destination,
                              int max_size);
  bool (*scale_image_buffer_to_jpeg)(std::span<const uint8_t> image, const std::filesystem::path& destination,
                                     int max_size);
  std::expected<RgbImage, std::string> (*decode_image_rgb8)(const std::filesystem::path& path);
};

// The module's one exported symbol: the table for `abi_version`, or null when the module was
// built for another one. `host` must outlive the process's use of the module.
using EntryFunction = const MediaApi* (*)(uint32_t abi_version, const MediaHost* host);

// Host side. The module of this process, loaded from media_module_path() on the first call;
// the answer (table or error) is kept for the life of the process.
std::expected<const MediaApi*, std::string> api();

// Loads a module file from an explicit path and checks it; never installs it as the process's
// module. The library stays loaded when it answered a table.
std::expected<const MediaApi*, std::string> load_from(const std::filesystem::path& file);

// Module side: the host the module was opened with, and the bodies behind the table.
const MediaHost& host();
std::expected<MediaFacts, std::string> probe_container(const std::filesystem::path& path,
                                                      const MediaProbeLimits& limits);
CaptureFacts read_capture_facts(const std::filesystem::path& path);
CaptureFacts capture_facts_from_exif(std::span<const uint8_t> block);
std::expected<double, std::string> generate_video_frame(const MediaInput& input, double time_seconds,
                                                        const std::filesystem::path& save_path,
                                                        const FrameLimits& limits);
std::expected<bool, std::string> extract_audio_artwork(const MediaInput& input, const std::filesystem::path& save_path,
                                                       const FrameLimits& limits);
std::expected<std::vector<std::optional<double>>, std::string> generate_video_strip(
    const MediaInput& input, int max_dim, std::span<const std::filesystem::path> save_paths,
    const FrameLimits& limits);
bool scale_image_to_jpeg(const std::filesystem::path& source, const std::filesystem::path& destination,
                         int max_size);
bool scale_image_buffer_to_jpeg(std::span<const uint8_t> image, const std::filesystem::path& destination,
                                int max_size);
std::expected<RgbImage, std::string> decode_image_rgb8(const std::filesystem::path& path);

}  // namespace kz::platform::media_module
