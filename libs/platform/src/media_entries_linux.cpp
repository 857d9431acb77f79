// The platform layer's media entries: each asks the media module, loaded on first use, and
// answers the entry's own failure value when the module is not there.
#include "capture_source.hpp"
#include "media_module_abi.hpp"
#include "platform/capture_facts.hpp"
#include "platform/frame_generator.hpp"
#include "platform/image_decode.hpp"
#include "platform/image_scaler.hpp"

namespace kz::platform {

namespace fs = std::filesystem;

CaptureFacts read_capture_facts(const fs::path& path) {
  // A picture without facts, or a JPEG's EXIF block, is sorted out here: the module is loaded
  // only for a file whose facts need it.
  auto source = detail::find_capture_source(path);
  if (source.kind == detail::CaptureSource::Kind::None) return {};
  auto module = media_module::api();
  if (!module) return {};
  if (source.kind == detail::CaptureSource::Kind::ExifBlock) return (*module)->capture_facts_from_exif(source.exif);
  return (*module)->read_capture_facts(path);
}

CaptureFacts capture_facts_from_exif(std::span<const uint8_t> block) {
  auto module = media_module::api();
  return module ? (*module)->capture_facts_from_exif(block) : CaptureFacts{};
}

std::expected<double, std::string> generate_video_frame(const MediaInput& input, double time_seconds,
                                                        const fs::path& save_path, const FrameLimits& limits) {
  auto module = media_module::api();
  if (!module) return std::unexpected(module.error());
  return (*module)->generate_video_frame(input, time_seconds, save_path, limits);
}

std::expected<bool, std::string> extract_audio_artwork(const MediaInput& input, const fs::path& save_path,
                                                       const FrameLimits& limits) {
  auto module = media_module::api();
  if (!module) return std::unexpected(module.error());
  return (*module)->extract_audio_artwork(input, save_path, limits);
}

std::expected<std::vector<std::optional<double>>, std::string> generate_video_strip(
    const MediaInput& input, int max_dim, std::span<const fs::path> save_paths, const FrameLimits& limits) {
  auto module = media_module::api();
  if (!module) return std::unexpected(module.error());
  return (*module)->generate_video_strip(input, max_dim, save_paths, limits);
}

bool scale_image_to_jpeg(const fs::path& source, const fs::path& destination, int max_size) {
  auto module = media_module::api();
  return module && (*module)->scale_image_to_jpeg(source, destination, max_size);
}

bool scale_image_buffer_to_jpeg(std::span<const uint8_t> image, const fs::path& destination, int max_size) {
  auto module = media_module::api();
  return module && (*module)->scale_image_buffer_to_jpeg(image, destination, max_size);
}

std::expected<RgbImage, std::string> decode_image_rgb8(const fs::path& path) {
  auto module = media_module::api();
  if (!module) return std::unexpected(module.error());
  return (*module)->decode_image_rgb8(path);
}

}  // namespace kz::platform
