#include "platform/media_probe.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace kz::platform {
namespace {

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t le24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

std::optional<ImageSize> sized(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  return ImageSize{w, h};
}

// Walks the JPEG segments up to the first start-of-frame marker. Reads at most 16 MiB.
std::optional<ImageSize> jpeg_size(std::ifstream& in) {
  constexpr std::streamoff kMaxScan = 16 << 20;
  in.seekg(2);
  std::array<uint8_t, 9> seg{};
  while (in && in.tellg() < kMaxScan) {
    int byte = in.get();
    if (byte != 0xFF) return std::nullopt;
    int marker = in.get();
    while (marker == 0xFF) marker = in.get();
    if (marker < 0) return std::nullopt;
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame header
    if (!in.read(reinterpret_cast<char*>(seg.data()), 2)) return std::nullopt;
    uint32_t len = be16(seg.data());
    if (len < 2) return std::nullopt;
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 7 || !in.read(reinterpret_cast<char*>(seg.data()), 5)) return std::nullopt;
      return sized(be16(seg.data() + 3), be16(seg.data() + 1));
    }
    in.seekg(len - 2, std::ios::cur);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> read_image_size(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<uint8_t, 32> h{};
  in.read(reinterpret_cast<char*>(h.data()), h.size());
  const auto n = static_cast<size_t>(in.gcount());
  in.clear();
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 24 && std::memcmp(h.data(), kPng, 8) == 0 && std::memcmp(h.data() + 12, "IHDR", 4) == 0) {
    return sized(be32(h.data() + 16), be32(h.data() + 20));
  }
  if (n >= 10 && (std::memcmp(h.data(), "GIF87a", 6) == 0 || std::memcmp(h.data(), "GIF89a", 6) == 0)) {
    return sized(le16(h.data() + 6), le16(h.data() + 8));
  }
  if (n >= 26 && h[0] == 'B' && h[1] == 'M') {
    const uint32_t header = le32(h.data() + 14);
    if (header == 12) return sized(le16(h.data() + 18), le16(h.data() + 20));
    if (header < 40) return std::nullopt;
    const auto w = static_cast<int32_t>(le32(h.data() + 18));
    const auto ht = static_cast<int32_t>(le32(h.data() + 22));
    return sized(w, ht < 0 ? -int64_t(ht) : ht);  // a negative height is a top-down bitmap
  }
  if (n >= 30 && std::memcmp(h.data(), "RIFF", 4) == 0 && std::memcmp(h.data() + 8, "WEBP", 4) == 0) {
    const uint8_t* c = h.data() + 12;
    if (std::memcmp(c, "VP8X", 4) == 0) return sized(int64_t(le24(h.data() + 24)) + 1, int64_t(le24(h.data() + 27)) + 1);
    if (std::memcmp(c, "VP8L", 4) == 0 && h[20] == 0x2F) {
      const uint32_t bits = le32(h.data() + 21);
      return sized(int64_t(bits & 0x3FFF) + 1, int64_t((bits >> 14) & 0x3FFF) + 1);
    }
    if (std::memcmp(c, "VP8 ", 4) == 0 && h[23] == 0x9D && h[24] == 0x01 && h[25] == 0x2A) {
      return sized(le16(h.data() + 26) & 0x3FFF, le16(h.data() + 28) & 0x3FFF);
    }
    return std::nullopt;
  }
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return jpeg_size(in);
  return std::nullopt;
}

namespace {

struct Deadline {
  std::chrono::steady_clock::time_point at;
};

int interrupt_when_late(void* opaque) {
  const auto* d = static_cast<const Deadline*>(opaque);
  return std::chrono::steady_clock::now() >= d->at ? 1 : 0;
}

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

struct InputCloser {
  void operator()(AVFormatContext* ctx) const {
    if (ctx) avformat_close_input(&ctx);
  }
};

}  // namespace

std::expected<MediaFacts, std::string> probe_media_facts(const std::filesystem::path& path,
                                                         const MediaProbeLimits& limits) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected("not a regular file");
  if (auto image = read_image_size(path)) return MediaFacts{image->width, image->height, std::nullopt};

  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;

  Deadline deadline{std::chrono::steady_clock::now() + limits.deadline};
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::unexpected("out of memory");
  raw->interrupt_callback.callback = interrupt_when_late;
  raw->interrupt_callback.opaque = &deadline;
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "probesize", limits.probe_bytes, 0);
  av_dict_set_int(&options, "analyzeduration", limits.analyze_us, 0);
  av_dict_set_int(&options, "fpsprobesize", 0, 0);
  // The file is opened by path only; no protocol besides the local file is allowed.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, &options);  // frees `raw` on failure
  av_dict_free(&options);
  if (rc < 0) return std::unexpected("cannot open media: " + av_text(rc));
  std::unique_ptr<AVFormatContext, InputCloser> ctx(raw);
  ctx->max_analyze_duration = limits.analyze_us;
  rc = avformat_find_stream_info(ctx.get(), nullptr);
  if (rc < 0) return std::unexpected("cannot read streams: " + av_text(rc));

  MediaFacts facts;
  const int video = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVStream* vs = video >= 0 ? ctx->streams[video] : nullptr;
  if (vs && (vs->disposition & AV_DISPOSITION_ATTACHED_PIC)) vs = nullptr;  // cover art of audio
  if (vs && vs->codecpar->width > 0 && vs->codecpar->height > 0) {
    facts.width = vs->codecpar->width;
    facts.height = vs->codecpar->height;
  }
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
    facts.duration_seconds = static_cast<double>(ctx->duration) / AV_TIME_BASE;
  } else {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const AVStream* s = ctx->streams[i];
      if (s->duration == AV_NOPTS_VALUE || s->duration <= 0 || s->time_base.den == 0) continue;
      const double seconds = static_cast<double>(s->duration) * av_q2d(s->time_base);
      if (!facts.duration_seconds || seconds > *facts.duration_seconds) facts.duration_seconds = seconds;
    }
  }
  const bool has_audio = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
  if (!facts.width && !has_audio) return std::unexpected("no audio or video stream");
  return facts;
}

}  // namespace kz::platform
