/*
 * Turns a stream of float samples into timed cues. Each round of samples goes into the sliding
 * window and the voice detector; the detector's segments pass through the planner, and the chunks
 * it releases are recognized from the window straight away. At the end of the stream the detector
 * is flushed before the planner, so the last speech still gets through, and overlapping cues are
 * then shortened.
 */
#include "subtitle_tools/pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "subtitle_tools/planner.hpp"
#include "subtitle_tools/recognize.hpp"

namespace kz::subtitle_tools {

using sherpa_asr::AsrError;

namespace {

// 2048 bytes are 512 floats, or 32 ms at 16 kHz.
constexpr size_t kRoundBytes = 2048;
constexpr uint64_t kProgressStep = 16000;

}  // namespace

std::optional<uint64_t> expected_samples_of(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Written as !(seconds > 0) so that NaN is refused along with zero and negative values.
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0) || !std::isfinite(seconds)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(seconds * sherpa_asr::kSampleRate);
}

std::expected<std::vector<Cue>, AsrError> run_speech_pipeline(int fd, sherpa_asr::Recognizer& recognizer,
                                                               sherpa_asr::VoiceDetector& vad,
                                                               std::optional<uint64_t> expected_samples,
                                                               const ProgressCheck& progress) {
  SegmentPlanner planner;
  AudioWindow window;
  std::vector<Cue> cues;
  auto recognize_all = [&](const std::vector<Span>& chunks) {
    for (auto chunk : chunks) recognize_chunk(recognizer, window, chunk, cues);
  };
  auto drain = [&] {
    for (auto segment : vad.drain()) recognize_all(planner.push(segment));
  };

  alignas(float) unsigned char buffer[kRoundBytes];
  float samples[kRoundBytes / sizeof(float)];
  uint64_t read_total = 0;
  uint64_t last_check = 0;
  for (;;) {
    size_t filled = 0;
    // A pipe may hand over fewer bytes than asked for. Filling the whole round keeps a float from
    // being split between two rounds, and makes a short round mean the end of the stream.
    while (filled < kRoundBytes) {
      const ssize_t n = ::read(fd, buffer + filled, kRoundBytes - filled);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(AsrError{AsrError::Kind::Audio, {}, std::strerror(errno)});
      }
      filled += static_cast<size_t>(n);
    }
    const size_t count = filled / sizeof(float);
    if (count > 0) {
      std::memcpy(samples, buffer, count * sizeof(float));
      const std::span<const float> round(samples, count);
      // The order matters: chunks are cut from the window, so it must hold this round before
      // draining, and may be trimmed only after the due chunks are recognized.
      window.append(round);
      vad.accept(round);
      drain();
      read_total += count;
      recognize_all(planner.flush_if_due(read_total));
      window.trim(read_total, planner);
      // Rounds of 512 don't divide 16000 evenly, so full rounds reach a check after 32 of them, at
      // 16384 samples.
      if (read_total - last_check >= kProgressStep) {
        last_check = read_total;
        float fraction = 0.0f;
        if (expected_samples && *expected_samples > 0) {
          fraction = std::min(static_cast<float>(static_cast<double>(read_total) / static_cast<double>(*expected_samples)),
                              0.99f);
        }
        if (!progress(fraction)) return std::unexpected(AsrError{AsrError::Kind::Cancelled, {}, {}});
      }
    }
    if (filled < kRoundBytes) break;
  }
  vad.flush();
  drain();
  recognize_all(planner.finish(read_total));

  for (size_t i = 1; i < cues.size(); ++i) {
    // Cues 1.0–3.2 and 3.0–4.0 become 1.0–3.0 and 3.0–4.0. The max keeps a cue from ending before
    // its own start.
    if (cues[i].start < cues[i - 1].end) cues[i - 1].end = std::max(cues[i].start, cues[i - 1].start);
  }
  (void)progress(1.0f);
  return cues;
}

}  // namespace kz::subtitle_tools
