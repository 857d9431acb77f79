#include <chrono>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
}

#include "capture_source.hpp"
#include "media_module_abi.hpp"
#include "shown_size.hpp"

namespace kz::platform::media_module {
namespace {

struct ProbeDeadline {
  std::chrono::steady_clock::time_point at;
};

int probe_interrupt_when_late(void* opaque) {
  const auto* d = static_cast<const ProbeDeadline*>(opaque);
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

// Whether the stream's display matrix turns the picture by a quarter (90 or 270 degrees), so it
// is shown with width and height swapped.
bool turned_on_display(const AVStream* stream) {
  size_t size = 0;
  const auto* matrix =
      reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
  // Nine 32-bit values; a shorter block from a damaged file is ignored.
  if (!matrix || size < 9 * sizeof(int32_t)) return false;
  const double degrees = av_display_rotation_get(matrix);
  if (!std::isfinite(degrees)) return false;
  const long quarters = std::lround(degrees / 90.0);
  return quarters % 2 != 0;
}

// Whether the file was read by one of FFmpeg's still-picture demuxers ("image2", "image2pipe"
// and the "<format>_pipe" family): a picture, whose thumbnail the image scaler makes from its
// stored pixels whatever pixel density its header states.
bool read_as_still_picture(const AVFormatContext* ctx) {
  const std::string_view name = ctx->iformat && ctx->iformat->name ? ctx->iformat->name : "";
  return name == "image2" || name == "image2pipe" || name.ends_with("_pipe");
}

}  // namespace

std::expected<MediaFacts, std::string> probe_container(const std::filesystem::path& path,
                                                      const MediaProbeLimits& limits) {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;

  ProbeDeadline deadline{std::chrono::steady_clock::now() + limits.deadline};
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::unexpected("out of memory");
  raw->interrupt_callback.callback = probe_interrupt_when_late;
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
  AVStream* vs = video >= 0 ? ctx->streams[video] : nullptr;
  if (vs && (vs->disposition & AV_DISPOSITION_ATTACHED_PIC)) vs = nullptr;  // cover art of audio
  if (vs && vs->codecpar->width > 0 && vs->codecpar->height > 0) {
    // The size the picture is shown at, as its cover is made: a clip's pixels take the stream's
    // pixel aspect (a 1440x1080 clip of 4:3 pixels is shown 1920x1080); a still picture's stay
    // as stored.
    const AVRational aspect = read_as_still_picture(ctx.get()) ? AVRational{1, 1} : stream_pixel_aspect(ctx.get(), vs);
    const ShownSize shown = shown_picture_size(vs->codecpar->width, vs->codecpar->height, aspect);
    facts.width = shown.width;
    facts.height = shown.height;
    // A clip's display matrix, or a JPEG file's orientation tag (which the demuxer does not
    // read; none for any file that is not a JPEG), may turn it by a quarter.
    const bool turned_picture = vs->codecpar->codec_id == AV_CODEC_ID_MJPEG &&
                                detail::orientation_turns_by_a_quarter(detail::jpeg_orientation(path));
    if (turned_on_display(vs) || turned_picture) {
      std::swap(facts.width, facts.height);
    }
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

}  // namespace kz::platform::media_module
