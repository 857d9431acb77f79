/*
 * Turns media into JPEG files: a still of a video at a given time, the cover art of an audio file,
 * or a strip of stills spread over a video. Each entry point fixes one deadline, opens a Demuxer
 * over the input and hands decoded frames to write_frame_jpeg, which scales, rotates, encodes and
 * stores them. For video a VideoReader sits in between; it refers to the Demuxer and must not
 * outlive it. Its calls share one read position and one decoder, so each lookup starts with a
 * seek. Errors travel as texts, and some callers compare them.
 */
#include "platform/frame_generator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "media_module_abi.hpp"
#include "shown_size.hpp"
#include "vips_support.hpp"

namespace kz::platform::media_module {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kIoBufferSize = 64 * 1024;
// In seconds. Converting ticks to seconds rounds, so a frame this close to the asked time counts
// as an exact hit.
constexpr double kFrameEpsilon = 1e-6;
constexpr int kArtworkQuality = 80;
constexpr int kStripQuality = 70;

// The log level is global to the process; the static initialiser sets it once, also when several
// threads arrive together.
void quiet_ffmpeg() {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
}

std::string frame_av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// An absolute point in time rather than a duration, so opening, probing, seeking and decoding all
// draw on the same budget.
struct FrameDeadline {
  Clock::time_point at;
  bool passed() const { return Clock::now() >= at; }
};

// FFmpeg polls this during blocking work and aborts when it returns non-zero.
int frame_interrupt_when_late(void* opaque) { return static_cast<const FrameDeadline*>(opaque)->passed() ? 1 : 0; }

// A regular file read with pread: the path road goes through the same custom I/O as a byte
// source, so no FFmpeg protocol ever opens anything by name.
class FileSource final : public ByteSource {
 public:
  static std::expected<std::unique_ptr<FileSource>, std::string> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot open media: " + std::error_code(errno, std::generic_category()).message());
    // The check is made on the open descriptor, not on the path, so it holds for the very file
    // that is read afterwards.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(std::string("not a regular file"));
    }
    // The size is fixed here. Data appended later is not read, and a file that shrinks gives a
    // read of 0 bytes, which read_packet reports as the end.
    return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size)));
  }
  ~FileSource() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  std::expected<size_t, std::string> read_at(uint64_t offset, std::span<uint8_t> out) override {
    // A read interrupted by a signal is repeated. Fewer bytes than asked for is a normal result,
    // and pread leaves no file position to keep track of.
    for (;;) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
  }

 private:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// What the two I/O callbacks share. FFmpeg passes only integer codes through, so the source's own
// error text is parked here for Demuxer::io_text.
struct IoState {
  ByteSource* source = nullptr;
  uint64_t position = 0;
  const FrameDeadline* deadline = nullptr;
  std::string error;
};

// Serves FFmpeg from the source at the current position, capped at the source's size. With 200000
// bytes, position 190000 and a 65536-byte buffer, it asks for 10000 bytes; the next call finds
// position 200000 and reports the end.
int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* io = static_cast<IoState*>(opaque);
  if (io->deadline->passed()) return AVERROR_EXIT;
  if (size <= 0) return 0;
  if (io->position >= io->source->size()) return AVERROR_EOF;
  const uint64_t left = io->source->size() - io->position;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size)));
  auto got = io->source->read_at(io->position, std::span(buf, want));
  if (!got) {
    io->error = got.error();
    return AVERROR(EIO);
  }
  // An empty read before the stated size also ends the input; FFmpeg expects the end as
  // AVERROR_EOF, not as 0.
  if (*got == 0) return AVERROR_EOF;
  io->position += *got;
  return static_cast<int>(*got);
}

// Only moves the position and reads nothing. A target beyond the end is accepted, and the next
// read_packet then reports the end.
int64_t seek_packet(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<IoState*>(opaque);
  const int64_t size = static_cast<int64_t>(std::min<uint64_t>(io->source->size(), INT64_MAX));
  // AVSEEK_FORCE is a flag that may be combined with the mode; left in, it would keep the switch
  // from matching.
  whence &= ~AVSEEK_FORCE;
  int64_t target = 0;
  switch (whence) {
    // A question about the size, not a seek: the position must stay as it is.
    case AVSEEK_SIZE: return size;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = static_cast<int64_t>(io->position) + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  io->position = static_cast<uint64_t>(target);
  return target;
}

// Demuxers that would open further files or URLs (playlists, concatenation lists) get nothing.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// An opened container over a path or a byte source.
class Demuxer {
 public:
  static std::expected<std::unique_ptr<Demuxer>, std::string> open(const MediaInput& input, const FrameLimits& limits,
                                                                   const FrameDeadline& deadline) {
    quiet_ffmpeg();
    // Held by unique_ptr from the start, so each early return below releases through ~Demuxer
    // whatever has been set up so far.
    std::unique_ptr<Demuxer> d(new Demuxer());
    // A copy, because FFmpeg keeps a pointer to it for as long as the container is open. The
    // Demuxer stays on the heap, so the addresses of deadline_ and io_ do not change.
    d->deadline_ = deadline;
    if (const fs::path* path = input.path()) {
      auto file = FileSource::open(*path);
      if (!file) return std::unexpected(file.error());
      d->file_ = std::move(*file);
      // file_ owns the source opened from a path; a caller's byte source is only borrowed and must
      // outlive the Demuxer.
      d->io_.source = d->file_.get();
    } else if (input.source()) {
      d->io_.source = input.source();
    } else {
      return std::unexpected(std::string("no input"));
    }
    d->io_.deadline = &d->deadline_;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) return std::unexpected(std::string("out of memory"));
    d->avio_ = avio_alloc_context(buffer, kIoBufferSize, 0, &d->io_, read_packet, nullptr, seek_packet);
    if (!d->avio_) {
      // The I/O context takes over the buffer only when it was created; until then it has to be
      // freed here.
      av_free(buffer);
      return std::unexpected(std::string("out of memory"));
    }
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return std::unexpected(std::string("out of memory"));
    ctx->pb = d->avio_;
    // Marks pb as the caller's, so avformat_close_input leaves it alone and ~Demuxer frees it.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->interrupt_callback.callback = frame_interrupt_when_late;
    ctx->interrupt_callback.opaque = &d->deadline_;
    ctx->io_open = refuse_nested_open;
    AVDictionary* options = nullptr;
    // The limits go in as options because probing already happens inside avformat_open_input.
    av_dict_set_int(&options, "probesize", limits.probe_bytes, 0);
    av_dict_set_int(&options, "analyzeduration", limits.analyze_us, 0);
    // Spends no extra frames on estimating the frame rate, which nothing here uses.
    av_dict_set_int(&options, "fpsprobesize", 0, 0);
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    const int rc = avformat_open_input(&ctx, "", nullptr, &options);  // frees ctx on failure
    av_dict_free(&options);
    if (rc < 0) return std::unexpected("cannot open media: " + d->io_text(rc));
    // Stored only after success: a failed open has already freed the context, and the destructor
    // would otherwise close it again.
    d->ctx_ = ctx;
    d->ctx_->max_analyze_duration = limits.analyze_us;
    if (const int info = avformat_find_stream_info(d->ctx_, nullptr); info < 0) {
      return std::unexpected("cannot read streams: " + d->io_text(info));
    }
    return d;
  }

  // The container is closed first, since it still refers to the I/O context. The buffer is freed
  // through avio_->buffer because FFmpeg may have replaced the one allocated in open. file_, a
  // member, goes last.
  ~Demuxer() {
    if (ctx_) avformat_close_input(&ctx_);
    if (avio_) {
      av_freep(&avio_->buffer);
      avio_context_free(&avio_);
    }
  }

  AVFormatContext* ctx() const { return ctx_; }
  const FrameDeadline& deadline() const { return deadline_; }

  // The error text of an FFmpeg code, preferring what the byte source said.
  std::string io_text(int code) const {
    // Checked first, because an abort at the deadline reaches the caller as some FFmpeg code or
    // other that would not name the cause.
    if (deadline_.passed()) return "deadline passed";
    if (!io_.error.empty()) return "read failed: " + io_.error;
    return frame_av_text(code);
  }

 private:
  Demuxer() = default;
  std::unique_ptr<FileSource> file_;
  IoState io_;
  FrameDeadline deadline_;
  AVIOContext* avio_ = nullptr;
  AVFormatContext* ctx_ = nullptr;
};

// FFmpeg's free functions take the address of a pointer and null it; here that is the parameter's
// own copy.
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

std::expected<CodecPtr, std::string> open_decoder(const AVStream* stream, const FrameLimits& limits, int threads,
                                                  bool strict) {
  const AVCodecParameters* par = stream->codecpar;
  // Refuses an oversized picture by its header, before a decoder is created. The product is taken
  // in 64 bits: 50000 × 50000 is 2.5 billion and does not fit an int. A size not yet known (0)
  // passes here and is left to cc->max_pixels during decoding.
  if (par->width > 0 && par->height > 0 && int64_t(par->width) * par->height > limits.max_pixels) {
    return std::unexpected(std::string("frame too large"));
  }
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return std::unexpected(std::string("no decoder for the stream"));
  CodecPtr cc(avcodec_alloc_context3(codec));
  if (!cc) return std::unexpected(std::string("out of memory"));
  if (const int rc = avcodec_parameters_to_context(cc.get(), par); rc < 0) return std::unexpected(frame_av_text(rc));
  cc->max_pixels = limits.max_pixels;
  cc->thread_count = threads;
  // Makes damaged data an error instead of a picture with visible faults. Cover art asks for this;
  // video does not, so that it can go on past a bad packet.
  if (strict) cc->err_recognition |= AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
  // Gives the decoder the unit of the packets' timestamps.
  cc->pkt_timebase = stream->time_base;
  if (const int rc = avcodec_open2(cc.get(), codec, nullptr); rc < 0) return std::unexpected(frame_av_text(rc));
  return cc;
}

// The rotation (clockwise degrees: 0, 90, 180 or 270) that shows the stream upright.
int display_rotation(const AVStream* stream) {
  size_t size = 0;
  const auto* matrix = reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
  // A display matrix is nine 32-bit values; a shorter block from a damaged file is ignored.
  if (!matrix || size < 9 * sizeof(int32_t)) return 0;
  // FFmpeg reports the angle counterclockwise, hence the minus. It is NaN for a matrix that cannot
  // be inverted, and the next line treats that as upright.
  double theta = -std::round(av_display_rotation_get(matrix));
  if (std::isnan(theta)) return 0;
  // Brings the angle into about 0 to 360: −90 becomes 270, and 90 stays. The next step rounds to
  // quarter turns, and the % 4 turns 359, which rounds to 4 quarters, back into 0.
  theta -= 360.0 * std::floor(theta / 360.0 + 0.9 / 360.0);
  const int quarter = static_cast<int>(std::lround(theta / 90.0)) % 4;
  return quarter * 90;
}

// The scaler's vector code reads and writes whole blocks of pixels: a row may be written past
// its last pixel, up to the next multiple of the block (a 360-pixel RGB row gets 368 pixels),
// and the rows are assumed to start at aligned addresses. So the picture it writes into is a
// frame FFmpeg allocates for the purpose: rows padded to the widest vector alignment and a
// padded tail, never a buffer of exactly width × height pixels.
constexpr int kScalerAlignment = 64;

struct ScalerFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// Scales and changes the pixel format in one step, into a newly allocated frame. It makes both the
// RGB picture for the JPEG and the small grey copy for brightness().
std::expected<FramePtr, std::string> convert_frame(const AVFrame* frame, int out_w, int out_h, AVPixelFormat format,
                                                   int flags) {
  if (frame->width <= 0 || frame->height <= 0 || out_w <= 0 || out_h <= 0 || !frame->data[0]) {
    return std::unexpected(std::string("empty frame"));
  }
  std::unique_ptr<SwsContext, ScalerFree> sws(sws_getContext(frame->width, frame->height,
                                                             static_cast<AVPixelFormat>(frame->format), out_w, out_h,
                                                             format, flags, nullptr, nullptr, nullptr));
  if (!sws) return std::unexpected(std::string("unsupported pixel format"));
  FramePtr out(av_frame_alloc());
  if (!out) return std::unexpected(std::string("out of memory"));
  out->width = out_w;
  out->height = out_h;
  out->format = format;
  // Size and format must be set before this call, which derives the planes and row lengths from
  // them.
  if (av_frame_get_buffer(out.get(), kScalerAlignment) < 0) return std::unexpected(std::string("out of memory"));
  const int rows = sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
  if (rows != out_h) return std::unexpected(std::string("frame conversion failed"));
  return out;
}

// Drops the image reference on each way out of write_frame_jpeg; an image never set stays null and
// is skipped.
struct ImageRef {
  VipsImage* image = nullptr;
  ~ImageRef() {
    if (image) g_object_unref(image);
  }
};

// Scales the decoded frame (aspect ratio kept, pixel aspect applied, never enlarged, inside a
// max_dim box when max_dim > 0), turns it upright and writes it as JPEG (quality 0: the encoder's
// default).
std::expected<void, std::string> write_frame_jpeg(const AVFrame* frame, int rotation, AVRational sample_aspect,
                                                  int max_dim, int quality, const fs::path& save_path) {
  if (frame->width <= 0 || frame->height <= 0) return std::unexpected(std::string("empty frame"));
  // The box is square, so it fits the frame either way round.
  const ShownSize shown = shown_picture_size(frame->width, frame->height, sample_aspect, max_dim);
  const int out_w = shown.width;
  const int out_h = shown.height;

  auto converted = convert_frame(frame, out_w, out_h, AV_PIX_FMT_RGB24, SWS_BICUBIC);
  if (!converted) return std::unexpected(converted.error());
  // libvips wants the rows packed one after the other.
  const int packed_size = av_image_get_buffer_size(AV_PIX_FMT_RGB24, out_w, out_h, 1);
  if (packed_size <= 0) return std::unexpected(std::string("frame conversion failed"));
  // Three bytes a pixel without padding: 360 × 202 needs 218160 bytes, while the scaler's frame
  // uses more because its rows are padded.
  std::vector<uint8_t> rgb(static_cast<size_t>(packed_size));
  if (av_image_copy_to_buffer(rgb.data(), packed_size, (*converted)->data, (*converted)->linesize, AV_PIX_FMT_RGB24,
                              out_w, out_h, 1) != packed_size) {
    return std::unexpected(std::string("frame conversion failed"));
  }
  // The scaled frame has been copied, so its memory is released before the encoder starts.
  converted->reset();

  if (!ensure_vips()) return std::unexpected(std::string("image encoder unavailable"));
  ImageRef image;
  // libvips does not copy this memory and may read it as late as the save. `rgb` therefore has to
  // outlive both images, which its earlier declaration ensures.
  image.image = vips_image_new_from_memory(rgb.data(), rgb.size(), out_w, out_h, 3, VIPS_FORMAT_UCHAR);
  if (!image.image) {
    vips_error_clear();
    return std::unexpected(std::string("image encoder failed"));
  }
  ImageRef upright;
  if (rotation != 0) {
    // display_rotation yields only quarter turns and 0 is excluded above, so the last branch means
    // 270.
    const VipsAngle angle = rotation == 90 ? VIPS_ANGLE_D90 : rotation == 180 ? VIPS_ANGLE_D180 : VIPS_ANGLE_D270;
    if (vips_rot(image.image, &upright.image, angle, nullptr) != 0) {
      vips_error_clear();
      return std::unexpected(std::string("rotation failed"));
    }
  }
  VipsImage* out = upright.image ? upright.image : image.image;
  void* buf = nullptr;
  size_t len = 0;
  // "strip" leaves metadata out of the file. Without a "Q" argument the encoder picks its own
  // quality.
  const int rc = quality > 0 ? vips_jpegsave_buffer(out, &buf, &len, "Q", quality, "strip", TRUE, nullptr)
                             : vips_jpegsave_buffer(out, &buf, &len, "strip", TRUE, nullptr);
  if (rc != 0 || !buf) {
    vips_error_clear();
    return std::unexpected(std::string("JPEG encoding failed"));
  }
  auto written = host().write_file(save_path, std::span(static_cast<const uint8_t*>(buf), len));
  // libvips allocated the buffer, so g_free releases it, before the result is looked at, on
  // success and failure alike.
  g_free(buf);
  // extract_audio_artwork recognises a failed write by the start of this text, so the two must
  // change together.
  if (!written) return std::unexpected("cannot write " + save_path.string() + ": " + written.error());
  return {};
}

// Mean of a 32 × 32 grey copy (0 … 255), or none when it cannot be made.
std::optional<double> brightness(const AVFrame* frame) {
  constexpr int kSide = 32;
  // Area scaling averages the source pixels, so the small copy reflects the whole picture and not
  // a few sampled points.
  auto grey = convert_frame(frame, kSide, kSide, AV_PIX_FMT_GRAY8, SWS_AREA);
  if (!grey) return std::nullopt;
  const AVFrame* g = grey->get();
  uint64_t sum = 0;
  for (int y = 0; y < kSide; ++y) {
    // Rows are padded for the scaler, so the step from row to row is linesize, not 32.
    const uint8_t* row = g->data[0] + static_cast<ptrdiff_t>(y) * g->linesize[0];
    for (int x = 0; x < kSide; ++x) sum += row[x];
  }
  return static_cast<double>(sum) / static_cast<double>(kSide * kSide);
}

// The video stream of a container (cover art of audio files does not count) with its decoder.
class VideoReader {
 public:
  static std::expected<std::unique_ptr<VideoReader>, std::string> open(Demuxer& demuxer, const FrameLimits& limits) {
    AVFormatContext* ctx = demuxer.ctx();
    // FFmpeg's choice may be cover art, which is also stored as a video stream. In that case, or
    // when it finds none, the first video stream that is not cover art is taken.
    int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0 && (ctx->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC)) index = -1;
    if (index < 0) {
      for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* s = ctx->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
          index = static_cast<int>(i);
          break;
        }
      }
    }
    if (index < 0) return std::unexpected(std::string("no video track"));
    AVStream* stream = ctx->streams[index];
    auto decoder = open_decoder(stream, limits, 1, false);
    if (!decoder) return std::unexpected(decoder.error());
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      // Packets of the other streams are dropped inside the demuxer, so next_frame does not have
      // to wade through audio.
      if (static_cast<int>(i) != index) ctx->streams[i]->discard = AVDISCARD_ALL;
    }
    std::unique_ptr<VideoReader> r(new VideoReader(demuxer, stream, std::move(*decoder)));
    return r;
  }

  // The container's duration in seconds, or none when unknown or not positive.
  std::optional<double> duration() const {
    const AVFormatContext* ctx = demuxer_.ctx();
    double d = 0;
    // The container's value comes first, in microseconds (12500000 is 12.5 s); the stream's own
    // duration counts in its time base.
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
      d = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    } else if (stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0) {
      d = static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
    }
    if (!std::isfinite(d) || d <= 0) return std::nullopt;
    return d;
  }

  // The last time a frame is asked for: d − 1/30, or 0.
  double last_usable_time() const {
    const auto d = duration();
    if (!d) return 0;
    // A duration of 10 s gives about 9.967 s. One of 0.02 s would give about −0.013 and becomes 0.
    const double last = *d - 1.0 / 30.0;
    return last >= 0 ? last : 0;
  }

  int rotation() const { return display_rotation(stream_); }
  AVRational sample_aspect() const { return stream_pixel_aspect(demuxer_.ctx(), stream_); }

  // The frame shown at `t` (exact): decoded from the key frame before it up to it.
  std::expected<FramePtr, std::string> exact_frame(double t) { return decode(t, Mode::Exact, 0); }

  // A frame within `tolerance` of `t`, as cheaply as possible: the key frame before it, else the
  // key frame after it, else decoded forward from the key frame before it. Answers the frame
  // and its time.
  std::expected<std::pair<FramePtr, double>, std::string> near_frame(double t, double tolerance) {
    // Each attempt seeks anew, so a failed one leaves nothing behind for the next. For t = 5 and
    // tolerance 1 with key frames at 3 and 5.8, the first misses by 2 and the second is taken. A
    // frame without a time fails both comparisons, because NaN compares false.
    auto keyframe = first_frame_after_seek(t, true);
    if (keyframe && std::abs(keyframe->second - t) <= tolerance) return keyframe;
    auto next = first_frame_after_seek(t, false);
    if (next && std::abs(next->second - t) <= tolerance) return next;
    auto frame = decode(t, Mode::Within, tolerance);
    if (!frame) return std::unexpected(frame.error());
    // decode() left the time of the frame it returned in last_time_.
    return std::pair(std::move(*frame), last_time_);
  }

 private:
  enum class Mode { Exact, Within };

  VideoReader(Demuxer& demuxer, AVStream* stream, CodecPtr decoder)
      : demuxer_(demuxer), stream_(stream), decoder_(std::move(decoder)) {
    // Callers count time from 0, while a stream may start at another timestamp. to_stream_ts adds
    // this offset and frame_time takes it off again.
    start_ = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
  }

  int64_t to_stream_ts(double t) const {
    // With a time base of 1/90000, 2.5 s is 225000 ticks, to which the stream's start is added.
    const double ticks = t / av_q2d(stream_->time_base);
    if (!std::isfinite(ticks)) return start_;
    return start_ + static_cast<int64_t>(std::llround(ticks));
  }

  double frame_time(const AVFrame* f) const {
    // FFmpeg's estimate comes before the plain pts, which may be missing. NaN means no time is
    // known, and callers have to test for it.
    int64_t ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = f->pts;
    if (ts == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(ts - start_) * av_q2d(stream_->time_base);
  }

  bool seek(double t, bool backward) {
    // Drops frames buffered from the old position and lets a drained decoder accept packets again.
    // Callers reset draining_ along with it.
    avcodec_flush_buffers(decoder_.get());
    // Backward lands on a key frame at or before the time; without the flag, on one at or after
    // it.
    const int flags = backward ? AVSEEK_FLAG_BACKWARD : 0;
    return av_seek_frame(demuxer_.ctx(), stream_->index, to_stream_ts(std::max(t, 0.0)), flags) >= 0;
  }

  // Decodes the next frame after the current position; none at the end or on an error.
  std::expected<FramePtr, std::string> next_frame() {
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return std::unexpected(std::string("out of memory"));
    for (;;) {
      if (demuxer_.deadline().passed()) return std::unexpected(std::string("deadline passed"));
      // The decoder is asked before it is fed: one packet may release several frames, or none yet,
      // which is EAGAIN and means that it wants more input.
      int rc = avcodec_receive_frame(decoder_.get(), frame.get());
      if (rc == 0) return frame;
      if (rc == AVERROR_EOF) return std::unexpected(std::string("end of stream"));
      if (rc != AVERROR(EAGAIN)) return std::unexpected("decode failed: " + frame_av_text(rc));
      if (draining_) return std::unexpected(std::string("end of stream"));
      rc = av_read_frame(demuxer_.ctx(), packet.get());
      if (rc < 0) {
        if (demuxer_.deadline().passed()) return std::unexpected(std::string("deadline passed"));
        // A failed read, unless the deadline passed, counts as the end of the input. The null
        // packet makes the decoder give out the frames it still holds, after which it reports
        // AVERROR_EOF.
        draining_ = true;
        avcodec_send_packet(decoder_.get(), nullptr);
        continue;
      }
      if (packet->stream_index == stream_->index) {
        const int sent = avcodec_send_packet(decoder_.get(), packet.get());
        // A damaged packet is skipped; the decoder resynchronises on the next one.
        (void)sent;
      }
      // The same packet is reused in each round, so its data is released here, also when it
      // belonged to another stream.
      av_packet_unref(packet.get());
    }
  }

  std::expected<std::pair<FramePtr, double>, std::string> first_frame_after_seek(double t, bool backward) {
    draining_ = false;
    if (!seek(t, backward)) return std::unexpected(std::string("seek failed"));
    auto frame = next_frame();
    if (!frame) return std::unexpected(frame.error());
    // May be NaN; near_frame then falls through to its next attempt.
    const double at = frame_time(frame->get());
    return std::pair(std::move(*frame), at);
  }

  std::expected<FramePtr, std::string> decode(double t, Mode mode, double tolerance) {
    draining_ = false;
    // An input that cannot seek at all is read on from where it is.
    if (!seek(t, true)) (void)seek(0, true);
    // Used in Exact mode only: the latest frame seen that starts before t.
    FramePtr kept;
    double kept_time = 0;
    for (;;) {
      auto frame = next_frame();
      if (!frame) {
        // Compares with the text next_frame returns at the end, so the wording has to match. At
        // the end the kept frame is the one still showing at t; Exact mode also settles for it
        // after a decoding error or the deadline.
        if (kept && frame.error() == "end of stream") break;
        if (kept && mode == Mode::Exact) break;
        return std::unexpected(frame.error());
      }
      const double at = frame_time(frame->get());
      if (mode == Mode::Within) {
        // Within mode takes the first frame from t − tolerance on. If that one is already past t +
        // tolerance there is a gap around t, and decoding further could only move away from it. A
        // frame without a time is accepted as it is.
        if (std::isnan(at) || at >= t - tolerance) {
          if (!std::isnan(at) && at > t + tolerance) return std::unexpected(std::string("no frame near the time"));
          last_time_ = at;
          return std::move(*frame);
        }
        continue;
      }
      // Exact: the last frame that starts at or before t.
      if (std::isnan(at) || std::abs(at - t) <= kFrameEpsilon) {
        last_time_ = at;
        return std::move(*frame);
      }
      // With frames at 0, 0.04 and 0.08 and t = 0.05, the frames at 0 and 0.04 are kept in turn;
      // 0.08 lies past t and ends the loop, so 0.04 is the answer.
      if (at < t) {
        kept = std::move(*frame);
        kept_time = at;
        continue;
      }
      if (kept) break;
      last_time_ = at;
      return std::move(*frame);  // the stream starts after t: its first frame is what is shown
    }
    last_time_ = kept_time;
    return kept;
  }

  Demuxer& demuxer_;
  AVStream* stream_;
  CodecPtr decoder_;
  int64_t start_ = 0;
  bool draining_ = false;
  double last_time_ = 0;
};

FrameDeadline deadline_of(const FrameLimits& limits) { return FrameDeadline{Clock::now() + limits.deadline}; }

}  // namespace

std::expected<double, std::string> generate_video_frame(const MediaInput& input, double time_seconds,
                                                        const fs::path& save_path, const FrameLimits& limits) {
  const FrameDeadline deadline = deadline_of(limits);
  auto demuxer = Demuxer::open(input, limits, deadline);
  if (!demuxer) return std::unexpected(demuxer.error());
  auto reader = VideoReader::open(**demuxer, limits);
  if (!reader) return std::unexpected(reader.error());
  VideoReader& video = **reader;
  const double last = video.last_usable_time();
  // Asks for a frame no later than the last usable time. `clamp` below applies the same bounds to
  // the time that is reported back.
  auto frame_at = [&](double t) -> std::expected<FramePtr, std::string> {
    if (!(t >= 0)) t = 0;  // negative or not a number
    return video.exact_frame(std::min(t, last));
  };
  auto clamp = [&](double t) { return std::min(std::isnan(t) || t < 0 ? 0.0 : t, last); };

  FramePtr chosen;
  double chosen_time = 0;
  // A negative time leaves the choice to this function: the first frame, or a slightly later one
  // if the first is dark.
  if (time_seconds < 0) {
    auto first = frame_at(0);
    chosen_time = 0;
    if (!first) {
      // The start may not decode, so a second try is made at 1 s, or at the last usable time of a
      // shorter video.
      chosen_time = clamp(std::min(last, 1.0));
      first = frame_at(chosen_time);
      if (!first) return std::unexpected(first.error());
    }
    chosen = std::move(*first);
    const auto light = brightness(chosen.get());
    if (light && *light < kDarkFrameBrightness) {
      // A tenth of the way in, at most 1 s: a last usable time of 6 s gives 0.6 s, and 30 s gives
      // 1 s. The second frame replaces the first only if it is brighter, and failing to get it is
      // no error.
      const double w = std::min(0.1 * last, 1.0);
      if (w > 0) {
        auto second = frame_at(w);
        if (second) {
          const auto second_light = brightness(second->get());
          if (second_light && *second_light > *light) {
            chosen = std::move(*second);
            chosen_time = w;
          }
        }
      }
    }
  } else {
    // NaN is not below 0, so it also arrives here, and clamp turns it into 0.
    chosen_time = clamp(time_seconds);
    auto frame = frame_at(chosen_time);
    if (!frame) {
      // A time that cannot be decoded falls back to the first frame, and the result says 0 so that
      // the caller learns which time was used.
      chosen_time = 0;
      frame = frame_at(0);
      if (!frame) return std::unexpected(frame.error());
    }
    chosen = std::move(*frame);
  }
  if (auto written = write_frame_jpeg(chosen.get(), video.rotation(), video.sample_aspect(), 0, 0, save_path);
      !written) {
    return std::unexpected(written.error());
  }
  return chosen_time;
}

// Saves the first embedded picture that decodes cleanly and answers true. An unusable picture is
// skipped, and false means none was left. Errors are kept for the input itself, the deadline,
// memory and a failed write.
std::expected<bool, std::string> extract_audio_artwork(const MediaInput& input, const fs::path& save_path,
                                                       const FrameLimits& limits) {
  const FrameDeadline deadline = deadline_of(limits);
  auto demuxer = Demuxer::open(input, limits, deadline);
  if (!demuxer) return std::unexpected(demuxer.error());
  AVFormatContext* ctx = (*demuxer)->ctx();
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (deadline.passed()) return std::unexpected(std::string("deadline passed"));
    const AVStream* stream = ctx->streams[i];
    if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) || stream->attached_pic.size <= 0) continue;
    auto decoder = open_decoder(stream, limits, 1, true);
    if (!decoder) continue;
    FramePtr frame(av_frame_alloc());
    if (!frame) return std::unexpected(std::string("out of memory"));
    if (avcodec_send_packet(decoder->get(), &stream->attached_pic) < 0) continue;
    // The picture is a single packet; ending the input at once makes a decoder that holds frames
    // back give it out.
    avcodec_send_packet(decoder->get(), nullptr);
    if (avcodec_receive_frame(decoder->get(), frame.get()) < 0) continue;
    if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) continue;
    // Repeated on the decoded size, which may differ from the one in the header.
    if (int64_t(frame->width) * frame->height > limits.max_pixels) continue;
    auto written = write_frame_jpeg(frame.get(), 0, frame->sample_aspect_ratio, 0, kArtworkQuality, save_path);
    if (!written) {
      // A failed write would most likely hit the next picture too, so it ends the search.
      if (written.error().starts_with("cannot write")) return std::unexpected(written.error());
      continue;  // this picture could not be turned into a JPEG: try the next one
    }
    return true;
  }
  return false;
}

// The result has one entry for each path, in the same order: the time of the frame saved there, or
// none where no picture was written. One failed frame does not stop the rest.
std::expected<std::vector<std::optional<double>>, std::string> generate_video_strip(
    const MediaInput& input, int max_dim, std::span<const fs::path> save_paths, const FrameLimits& limits) {
  if (save_paths.empty()) return std::unexpected(std::string("no output paths"));
  const FrameDeadline deadline = deadline_of(limits);
  auto demuxer = Demuxer::open(input, limits, deadline);
  if (!demuxer) return std::unexpected(demuxer.error());
  auto reader = VideoReader::open(**demuxer, limits);
  if (!reader) return std::unexpected(reader.error());
  VideoReader& video = **reader;
  const auto duration = video.duration();
  if (!duration) return std::unexpected(std::string("no positive duration"));
  // write_frame_jpeg takes 0 as "no limit", so a zero or negative size becomes a box of 1 here.
  const int box = max_dim > 1 ? max_dim : 1;
  const double last = std::max(*duration - 1.0 / 30.0, 0.0);
  const int rotation = video.rotation();
  const AVRational sar = video.sample_aspect();
  const size_t n = save_paths.size();
  std::vector<std::optional<double>> times(n);
  for (size_t i = 0; i < n; ++i) {
    if (deadline.passed()) break;  // the frames not reached stay empty
    // The middle of each of n equal parts: 10 s and 5 paths give 1, 3, 5, 7 and 9 s. The cap
    // matters for very short videos: 0.04 s with one path would give 0.02 and is cut to about
    // 0.007.
    const double t = std::min(*duration * (static_cast<double>(i) + 0.5) / static_cast<double>(n), last);
    auto frame = video.near_frame(t, kStripToleranceSeconds);
    if (!frame) continue;
    if (!write_frame_jpeg(frame->first.get(), rotation, sar, box, kStripQuality, save_paths[i])) continue;
    // Reports the time of the frame actually used, which may lie up to the tolerance away from t;
    // t stands in when the frame has no time.
    times[i] = std::isfinite(frame->second) ? frame->second : t;
  }
  return times;
}

}  // namespace kz::platform::media_module
