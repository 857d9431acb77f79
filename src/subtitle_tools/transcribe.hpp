// One subtitle generation's blocking job: the duration from ffprobe, the audio from ffmpeg on a
// pipe through the speech pipeline, and the SRT text compared with the item's subtitles and
// written in one guarded write.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sherpa-asr/engine.hpp"
#include "subtitle_tools/pipeline.hpp"

namespace kz::subtitle_tools {

namespace fs = std::filesystem;

using EngineFactory = std::function<std::expected<std::unique_ptr<sherpa_asr::Recognizer>, sherpa_asr::AsrError>()>;
using VadFactory =
    std::function<std::expected<std::unique_ptr<sherpa_asr::VoiceDetector>, sherpa_asr::AsrError>(float threshold)>;

// One of the item's subtitle files, as read for comparing.
struct KnownSubtitle {
  std::string text;
  std::string label;
};

struct TranscribeJob {
  // The file the tools read: an item's file as the one road to an item's file opened it
  // ("/proc/self/fd/N"), with the descriptors they keep open while they run.
  fs::path source;
  std::vector<int> source_fds;
  fs::path ffmpeg;
  fs::path ffprobe;
  fs::path output;
  std::vector<KnownSubtitle> existing;  // the item's subtitles
  // The job's engine and detector: the real ones over the speech runtime, or a test engine.
  EngineFactory make_engine;
  VadFactory make_vad;
  // Publishes the "transcribing" template once the engine is ready.
  std::function<void()> publish_template;
  ProgressCheck progress;
};

struct GenerationOutcome {
  enum class Kind { Written, AlreadyAttached, NoSpeech };
  Kind kind = Kind::Written;
  std::string same_as;  // AlreadyAttached: the label of the identical subtitle
};

// ffmpeg's arguments for 16 kHz mono float samples of `source` on standard output.
std::vector<std::string> audio_decode_args(const fs::path& source);
// ffprobe's arguments for the indexes of the audio streams of `source` (one per line).
std::vector<std::string> audio_streams_args(const fs::path& source);
// ffprobe's arguments for the duration of `source`.
std::vector<std::string> duration_args(const fs::path& source);
// The last `count` non-blank lines of a tool's standard error, joined with "\n".
std::string last_lines(std::string_view text, size_t count = 3);

// The text of a subtitle file for fingerprinting: none when it cannot be read or is larger than
// kMaxFingerprintFileBytes.
std::optional<std::string> read_subtitle_text(const fs::path& path);

// Runs the job; the error is the failure message ("cancelled" when a progress check said stop).
std::expected<GenerationOutcome, std::string> transcribe_to_srt(const TranscribeJob& job);

}  // namespace kz::subtitle_tools
