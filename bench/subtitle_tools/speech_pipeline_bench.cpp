// The speech pipeline over long audio, beside ffmpeg's decode alone on the same input:
//   - wall time of a speech-and-silence stream (`--minutes=N`, default 60) decoded by ffmpeg
//     and run through the real voice-activity detector, the planner and the test recognizer,
//     against `ffmpeg ... -f f32le - > /dev/null` (the floor);
//   - peak RSS of the pipeline for 10 minutes and for 2 hours of input, each in a process of
//     its own: the sliding window keeps memory flat (goal: within 10% of each other);
//   - with a parakeet pack in $KZ_TEST_SPEECH_MODELS (a folder of its five files), the
//     real-time factor of real recognition on 10 minutes.
// The speech is espeak-ng's, looped; needs espeak-ng, sox and ffmpeg.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "onnx-support/onnx.hpp"
#include "sherpa-asr-testing/test_engine.hpp"
#include "sherpa-asr/runtime.hpp"
#include "subtitle_tools/pipeline.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kz;
using Clock = std::chrono::steady_clock;

fs::path g_dir;

void must(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
}

// About 12 s of speech followed by 8 s of silence.
fs::path make_clip() {
  std::ofstream(g_dir / "speech.ssml")
      << "<speak>The quick brown fox jumps over the lazy dog near the river bank.<break time=\"700ms\"/>"
         "A second sentence follows after a short pause, and then a third one closes the paragraph.</speak>";
  must("espeak-ng -m -f '" + (g_dir / "speech.ssml").string() + "' -w '" + (g_dir / "raw.wav").string() + "'");
  must("sox '" + (g_dir / "raw.wav").string() + "' '" + (g_dir / "clip.wav").string() + "' pad 0.5 8");
  return g_dir / "clip.wav";
}

std::string decode_command(const fs::path& clip, int seconds) {
  return "ffmpeg -nostdin -v error -stream_loop -1 -i '" + clip.string() + "' -t " + std::to_string(seconds) +
         " -vn -sn -dn -ac 1 -ar 16000 -f f32le -";
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct RunResult {
  size_t cues = 0;
  size_t chunks = 0;
};

RunResult run_pipeline(const fs::path& clip, int seconds, sherpa_asr::Recognizer* recognizer_override = nullptr) {
  auto runtime = sherpa_asr::load_speech_runtime(fs::path(KZ_PRIVATE_LIB_DIR) / "libsherpa-onnx-c-api.so");
  if (!runtime) {
    std::cerr << runtime.error().message() << "\n";
    std::exit(1);
  }
  auto vad = sherpa_asr::create_vad(**runtime, KZ_SILERO_VAD_MODEL, 0.15f);
  if (!vad) {
    std::cerr << vad.error().message() << "\n";
    std::exit(1);
  }
  sherpa_asr::testing::TestRecognizer test;
  sherpa_asr::Recognizer& recognizer = recognizer_override ? *recognizer_override : test;
  FILE* pipe = ::popen(decode_command(clip, seconds).c_str(), "r");
  auto cues = subtitle_tools::run_speech_pipeline(::fileno(pipe), recognizer, **vad, uint64_t(seconds) * 16000,
                                                  [](float) { return true; });
  ::pclose(pipe);
  if (!cues) {
    std::cerr << cues.error().message() << "\n";
    std::exit(1);
  }
  return {cues->size(), test.chunks().size()};
}

// Peak RSS (KiB) of a child process that runs the pipeline over `seconds` of audio.
long peak_rss_kib(const fs::path& clip, int seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    run_pipeline(clip, seconds);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "the pipeline child failed\n";
    std::exit(1);
  }
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--minutes=")) minutes = std::stoi(a.substr(10));
  }
  g_dir = fs::temp_directory_path() / ("kz-speech-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  const fs::path clip = make_clip();
  const int seconds = minutes * 60;

  auto t0 = Clock::now();
  must(decode_command(clip, seconds) + " > /dev/null");
  const double floor = seconds_since(t0);

  t0 = Clock::now();
  const RunResult r = run_pipeline(clip, seconds);
  const double pipeline = seconds_since(t0);
  std::printf("%d min of audio: ffmpeg decode alone %.2f s; pipeline (VAD, planner, test recognizer) %.2f s "
              "(%.2fx the floor; %zu chunks, %zu cues)\n",
              minutes, floor, pipeline, pipeline / floor, r.chunks, r.cues);

  const long short_rss = peak_rss_kib(clip, 10 * 60);
  const long long_rss = peak_rss_kib(clip, 2 * 60 * 60);
  std::printf("peak RSS: 10 min %ld KiB, 2 h %ld KiB (%.1f%% apart; goal within 10%%)\n", short_rss, long_rss,
              100.0 * std::abs(double(long_rss - short_rss)) / double(short_rss));

  if (const char* models = std::getenv("KZ_TEST_SPEECH_MODELS")) {
    const fs::path dir = models;
    sherpa_asr::EngineFiles files{sherpa_asr::SpeechModel::Parakeet, dir / "encoder.int8.onnx",
                                  dir / "decoder.int8.onnx", dir / "joiner.int8.onnx", dir / "tokens.txt", {},
                                  dir / "silero_vad.onnx"};
    auto runtime = sherpa_asr::load_speech_runtime(fs::path(KZ_PRIVATE_LIB_DIR) / "libsherpa-onnx-c-api.so");
    auto engine = sherpa_asr::create_engine(**runtime, files, int32_t(onnx_support::performance_core_count()));
    if (!engine) {
      std::cerr << engine.error().message() << "\n";
    } else {
      t0 = Clock::now();
      const RunResult real = run_pipeline(clip, 600, engine->get());
      const double took = seconds_since(t0);
      std::printf("real recognition: 600 s of audio in %.1f s (real-time factor %.3f, %zu cues)\n", took,
                  took / 600.0, real.cues);
    }
  } else {
    std::printf("real-time factor: not measured (set KZ_TEST_SPEECH_MODELS to a folder of the parakeet files)\n");
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
