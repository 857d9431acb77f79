// The media module's entry: hands its table to a host built for the same ABI.
#include <atomic>

#include "media_module_abi.hpp"

namespace kz::platform::media_module {
namespace {

std::atomic<const MediaHost*> g_host{nullptr};

constexpr MediaApi kApi{
    .abi_version = kAbiVersion,
    .probe_container = &probe_container,
    .read_capture_facts = &read_capture_facts,
    .capture_facts_from_exif = &capture_facts_from_exif,
    .generate_video_frame = &generate_video_frame,
    .extract_audio_artwork = &extract_audio_artwork,
    .generate_video_strip = &generate_video_strip,
    .scale_image_to_jpeg = &scale_image_to_jpeg,
    .scale_image_buffer_to_jpeg = &scale_image_buffer_to_jpeg,
    .decode_image_rgb8 = &decode_image_rgb8,
};

}  // namespace

const MediaHost& host() { return *g_host.load(std::memory_order_acquire); }

}  // namespace kz::platform::media_module

extern "C" __attribute__((visibility("default"))) const kz::platform::media_module::MediaApi* kz_media_module_open(
    uint32_t abi_version, const kz::platform::media_module::MediaHost* host) {
  using namespace kz::platform::media_module;
  if (abi_version != kAbiVersion || !host || !host->write_file) return nullptr;
  // One host per process: a second open (the same library is only mapped once) must bring the
  // same one.
  const MediaHost* expected = nullptr;
  if (!g_host.compare_exchange_strong(expected, host, std::memory_order_acq_rel) && expected != host) return nullptr;
  return &kApi;
}
