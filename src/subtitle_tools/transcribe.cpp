#include "subtitle_tools/transcribe.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include "ffmpeg/ffmpeg_tools.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "platform/child_process.hpp"
#include "subtitle_tools/fingerprint.hpp"
#include "subtitle_tools/segments.hpp"

namespace kz::subtitle_tools {

namespace {

constexpr const char* kTarget = "kelmo_zib_lib::subtitles";
// How much of ffmpeg's standard error is kept while it runs (only the last lines are used).
constexpr size_t kKeptErrorBytes = 64 * 1024;

// Reads a child's standard error to its end beside the audio, keeping the tail.
class ErrorDrain {
 public:
  explicit ErrorDrain(int fd) {
    if (fd < 0) return;
    thread_ = std::thread([this, fd] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return;
        if (n < 0) {
          if (errno == EINTR) continue;
          return;
        }
        text_.append(buf, static_cast<size_t>(n));
        if (text_.size() > 2 * kKeptErrorBytes) text_.erase(0, text_.size() - kKeptErrorBytes);
      }
    });
  }
  ErrorDrain(const ErrorDrain&) = delete;
  ErrorDrain& operator=(const ErrorDrain&) = delete;
  ~ErrorDrain() { join(); }
  // Waits for the end of the stream (the child has exited or was killed).
  const std::string& join() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  std::string text_;
  std::thread thread_;
};

// True only when ffprobe read the file and found no audio stream in it.
bool has_no_audio_stream(const fs::path& ffprobe, const fs::path& source, const std::vector<int>& kept_fds) {
  auto streams = ffmpeg::run_tool_keeping(ffprobe, audio_streams_args(source), kept_fds);
  return streams && streams->find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::vector<std::string> audio_streams_args(const fs::path& source) {
  return {"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0", source.string()};
}

std::vector<std::string> audio_decode_args(const fs::path& source) {
  return {"-nostdin", "-v", "error", "-i", source.string(), "-vn", "-sn", "-dn",
          "-ac", "1", "-ar", "16000", "-f", "f32le", "-"};
}

std::vector<std::string> duration_args(const fs::path& source) {
  return {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
          source.string()};
}

std::string last_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::string out;
  const size_t from = lines.size() > count ? lines.size() - count : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::string> read_subtitle_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxFingerprintFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || text.size() > kMaxFingerprintFileBytes) return std::nullopt;
  return text;
}

std::expected<GenerationOutcome, std::string> transcribe_to_srt(const TranscribeJob& job) {
  // The recognizer lives until the job returns, whatever the way out.
  auto engine = job.make_engine();
  if (!engine) return std::unexpected(engine.error().message());
  sherpa_asr::Recognizer& recognizer = **engine;
  if (job.publish_template) job.publish_template();

  // The duration; any problem leaves it unknown (the runner logs a failed tool).
  std::optional<uint64_t> expected_samples;
  if (auto probed = ffmpeg::run_tool_keeping(job.ffprobe, duration_args(job.source), job.source_fds)) {
    expected_samples = expected_samples_of(*probed);
  } else {
    KZ_WARN(kTarget, "[subtitles] the duration of the file is unknown: {}", probed.error());
  }

  std::vector<std::string> decode{job.ffmpeg.string()};
  for (auto& a : audio_decode_args(job.source)) decode.push_back(std::move(a));
  platform::ChildOptions options = platform::ChildOptions::captured();
  options.kept_fds = job.source_fds;
  auto child = platform::ChildProcess::spawn(decode, options);
  if (!child) return std::unexpected("could not start ffmpeg: " + child.error());
  ErrorDrain errors(child->stderr_fd());
  // A job that ends early kills its ffmpeg; the drain then sees the end of the stream and the
  // child is reaped before the job returns.
  auto abandon = [&] {
    child->kill_and_reap();
    errors.join();
  };
  if (child->stdout_fd() < 0) {
    abandon();
    return std::unexpected(std::string("ffmpeg has no output"));
  }

  std::expected<std::vector<Cue>, sherpa_asr::AsrError> cues = std::unexpected(sherpa_asr::AsrError{});
  {
    auto vad = job.make_vad(recognizer.vad_threshold());
    if (!vad) {
      abandon();
      return std::unexpected(vad.error().message());
    }
    cues = run_speech_pipeline(child->stdout_fd(), recognizer, **vad, expected_samples, job.progress);
  }  // the detector goes before the child is waited for
  if (!cues) {
    abandon();
    return std::unexpected(cues.error().message());
  }
  const std::string error_text = errors.join();
  auto ended = child->wait_with_output();
  if (!ended) return std::unexpected("ffmpeg did not finish: " + ended.error().message);
  if (!ended->status.success()) {
    // ffmpeg refuses to write an output without any stream: a file that has no audio at all
    // holds no speech rather than being broken.
    if (has_no_audio_stream(job.ffprobe, job.source, job.source_fds)) return GenerationOutcome{GenerationOutcome::Kind::NoSpeech, {}};
    KZ_WARN(kTarget, "ffmpeg audio decode failed status={}", ended->status.describe());
    std::string tail = last_lines(error_text);
    if (tail.empty()) tail = "ffmpeg exited with " + ended->status.describe();
    return std::unexpected(tail);
  }
  if (cues->empty()) return GenerationOutcome{GenerationOutcome::Kind::NoSpeech, {}};

  const std::string text = srt_text(*cues);
  if (auto mine = subtitle_fingerprint(text)) {
    for (const auto& known : job.existing) {
      auto other = subtitle_fingerprint(known.text);
      if (other && same_subtitles(*mine, *other)) {
        return GenerationOutcome{GenerationOutcome::Kind::AlreadyAttached, known.label};
      }
    }
  }
  if (auto written = fs_support::write_file_atomic(job.output, text); !written) {
    return std::unexpected("could not write the subtitles: " + written.error().message());
  }
  return GenerationOutcome{GenerationOutcome::Kind::Written, {}};
}

}  // namespace kz::subtitle_tools
