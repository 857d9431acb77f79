/*
 * Reads when a picture or clip was taken, and with what camera, from the tags it carries.
 * find_capture_source sorts the file first: an EXIF block it hands over, or one fetched through
 * libvips for HEIF, goes to capture_facts_from_exif, while containers go to FFmpeg in
 * container_facts. Both ways give the time as UTC milliseconds and keep the written offset beside
 * it. Whatever cannot be read leaves its field unset, so a caller sees empty facts and not an
 * error.
 */
#include "platform/capture_facts.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <libexif/exif-data.h>
#include <vips/vips.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "capture_source.hpp"
#include "media_module_abi.hpp"
#include "vips_support.hpp"

namespace kz::platform::media_module {
namespace {

// A larger block is refused whole, never cut; exactly 65,536 bytes still passes.
constexpr size_t kMaxExifBlock = 64 * 1024;

// Blank text becomes none, so callers can go on to their next tag. Spaces go from both ends but
// NULs only from the back: "  KZ-1 \0" gives "KZ-1".
std::optional<std::string> trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  text.erase(0, start);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> exif_text(ExifData* data, ExifIfd ifd, ExifTag tag) {
  ExifEntry* entry = exif_content_get_entry(data->ifd[ifd], tag);
  if (!entry || entry->format != EXIF_FORMAT_ASCII || !entry->data || entry->size == 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(entry->data), entry->size);
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return trimmed(std::move(text));
}

// HEIF's Exif item, read through libvips' header load (no pixels are decoded).
std::optional<std::vector<uint8_t>> heif_exif_block(const std::filesystem::path& path) {
  if (!ensure_vips()) return std::nullopt;
  VipsImage* image = vips_image_new_from_file(path.c_str(), "fail", TRUE, nullptr);
  if (!image) {
    vips_error_clear();
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> out;
  const void* data = nullptr;
  size_t len = 0;
  if (vips_image_get_typeof(image, VIPS_META_EXIF_NAME) != 0 &&
      vips_image_get_blob(image, VIPS_META_EXIF_NAME, &data, &len) == 0 && data && len > 0 && len <= kMaxExifBlock) {
    // The blob belongs to the image, so it is copied before the unref below.
    const auto* p = static_cast<const uint8_t*>(data);
    out.emplace(p, p + len);
  }
  g_object_unref(image);
  vips_error_clear();
  return out;
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
};
// FFmpeg polls this during blocking calls; 1 makes it give up, and the open then fails as for an
// unreadable file.
int interrupt_when_late(void* opaque) {
  return std::chrono::steady_clock::now() >= static_cast<const Deadline*>(opaque)->at ? 1 : 0;
}

std::optional<std::string> dict_text(AVDictionary* dict, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
  if (!e || !e->value) return std::nullopt;
  return trimmed(e->value);
}

CaptureFacts container_facts(const std::filesystem::path& path) {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  CaptureFacts facts;
  // FFmpeg keeps a pointer to this local, so it is declared before ctx and outlives the close.
  Deadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(5)};
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return facts;
  raw->interrupt_callback.callback = interrupt_when_late;
  raw->interrupt_callback.opaque = &deadline;
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "probesize", 5'000'000, 0);
  // Keeps a container that refers to other resources from opening them over the network.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int rc = avformat_open_input(&raw, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  // A failed open has already freed the context, so nothing is left to close; ctx takes ownership
  // only after success.
  if (rc < 0) return facts;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(raw, [](AVFormatContext* c) {
    avformat_close_input(&c);
  });
  // Global tags first, then the first stream that has them.
  std::vector<AVDictionary*> dicts{ctx->metadata};
  for (unsigned i = 0; i < ctx->nb_streams; ++i) dicts.push_back(ctx->streams[i]->metadata);
  for (AVDictionary* d : dicts) {
    if (!facts.captured_at_ms) {
      if (auto text = dict_text(d, "creation_time")) {
        if (auto t = parse_capture_time(*text)) {
          // 12:20:30 with offset 120 loses 7,200,000 ms and becomes 10:20:30 UTC. Without an
          // offset the time counts as UTC, and the offset field stays unset to show it.
          facts.captured_at_ms = t->wall_ms - t->offset_minutes.value_or(0) * 60'000;
          facts.offset_minutes = t->offset_minutes;
        }
      }
    }
    // The QuickTime key wins within one dictionary, but a plain key in an earlier dictionary beats
    // it in a later one.
    if (!facts.camera_make) facts.camera_make = dict_text(d, "com.apple.quicktime.make");
    if (!facts.camera_make) facts.camera_make = dict_text(d, "make");
    if (!facts.camera_model) facts.camera_model = dict_text(d, "com.apple.quicktime.model");
    if (!facts.camera_model) facts.camera_model = dict_text(d, "model");
  }
  return facts;
}

}  // namespace

CaptureFacts capture_facts_from_exif(std::span<const uint8_t> block) {
  CaptureFacts facts;
  if (block.empty() || block.size() > kMaxExifBlock) return facts;
  ExifData* data = exif_data_new();
  if (!data) return facts;
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);  // read, never rewrite
  exif_data_load_data(data, block.data(), static_cast<unsigned>(block.size()));
  facts.camera_make = exif_text(data, EXIF_IFD_0, EXIF_TAG_MAKE);
  facts.camera_model = exif_text(data, EXIF_IFD_0, EXIF_TAG_MODEL);
  // The moment of the shot is preferred, then that of digitizing; the general date comes last,
  // since editing software may have changed it.
  auto when = exif_text(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  if (!when) when = exif_text(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED);
  if (!when) when = exif_text(data, EXIF_IFD_0, EXIF_TAG_DATE_TIME);
  if (when) {
    if (auto t = parse_capture_time(*when)) {
      auto offset = exif_text(data, EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_ORIGINAL);
      if (!offset) offset = exif_text(data, EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME);
      // "+02:00" becomes 120. An offset is looked at only once a date has parsed, so it is never
      // reported alone.
      if (offset) facts.offset_minutes = parse_utc_offset(*offset);
      facts.captured_at_ms = t->wall_ms - facts.offset_minutes.value_or(0) * 60'000;
    }
  }
  exif_data_unref(data);
  return facts;
}

CaptureFacts read_capture_facts(const std::filesystem::path& path) {
  auto source = detail::find_capture_source(path);
  switch (source.kind) {
    case detail::CaptureSource::Kind::None:
      return {};
    case detail::CaptureSource::Kind::ExifBlock:
      return capture_facts_from_exif(source.exif);
    case detail::CaptureSource::Kind::Heif: {
      // HEIF without a usable block ends here with empty facts; the container reader is not tried.
      auto block = heif_exif_block(path);
      return block ? capture_facts_from_exif(*block) : CaptureFacts{};
    }
    case detail::CaptureSource::Kind::Container:
      break;
  }
  return container_facts(path);
}

}  // namespace kz::platform::media_module
