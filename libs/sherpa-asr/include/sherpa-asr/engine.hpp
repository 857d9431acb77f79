// Speech recognition of one job: the recognizer of an engine and the voice-activity detector,
// behind small interfaces so that the pipeline can run with a test engine too.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kz::sherpa_asr {

namespace fs = std::filesystem;
class SpeechRuntime;

inline constexpr int kSampleRate = 16000;

// The speech engines, serialised as "parakeet" (0) and "fun_asr_nano" (1).
enum class SpeechModel : uint8_t { Parakeet = 0, FunAsrNano = 1 };
inline constexpr SpeechModel kSpeechModels[] = {SpeechModel::Parakeet, SpeechModel::FunAsrNano};
std::string_view speech_model_name(SpeechModel model);
std::optional<SpeechModel> parse_speech_model(std::string_view text);
// The voice-activity threshold that goes with an engine: 0.15 parakeet, 0.25 fun_asr_nano.
float vad_threshold_of(SpeechModel model);

// An engine's installed files.
struct EngineFiles {
  SpeechModel model = SpeechModel::Parakeet;
  // parakeet
  fs::path encoder, decoder, joiner, tokens;
  // fun_asr_nano: the folder holding the unpacked model
  fs::path model_dir;
  // both: silero_vad.onnx
  fs::path vad_model;
};

struct AsrError {
  enum class Kind : uint8_t { MissingModelFiles, RecognizerNotCreated, VadNotCreated, Audio, Cancelled };
  Kind kind = Kind::RecognizerNotCreated;
  std::vector<std::string> missing;  // MissingModelFiles
  std::string detail;                // Audio
  // "model files missing: a, b" / "sherpa-onnx could not create the recognizer" /
  // "sherpa-onnx could not create the voice activity detector" / "reading audio: <detail>" /
  // "cancelled"
  std::string message() const;
};

// The engine's files that do not exist, by name, in the engine's order of checking.
std::vector<std::string> missing_model_files(const EngineFiles& files);

// What the recognizer made of one chunk.
struct ChunkResult {
  std::string text;
  std::vector<std::string> tokens;
  std::optional<std::vector<float>> timestamps;  // token starts, seconds from the chunk start
  std::optional<std::vector<float>> durations;   // token durations, seconds
};

// A recognizer of one job, used from one thread.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual float vad_threshold() const = 0;
  // Recognizes 16 kHz mono samples; none when the runtime gave no stream or no result.
  virtual std::optional<ChunkResult> recognize(std::span<const float> samples) = 0;
};

// A voice-activity detector of one job, used from one thread. Segment positions are sample
// indices counted from the first sample it accepted.
class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  virtual void accept(std::span<const float> samples) = 0;
  // Finishes a segment still open.
  virtual void flush() = 0;
  // Takes the finished segments, oldest first, as [start, end); empty ones are dropped.
  virtual std::vector<std::pair<uint64_t, uint64_t>> drain() = 0;
};

// The recognizer of an engine over the runtime; `threads` at least 1.
std::expected<std::unique_ptr<Recognizer>, AsrError> create_engine(const SpeechRuntime& runtime,
                                                                   const EngineFiles& files, int32_t threads);
// The Silero detector with the given threshold.
std::expected<std::unique_ptr<VoiceDetector>, AsrError> create_vad(const SpeechRuntime& runtime,
                                                                   const fs::path& model, float threshold);

}  // namespace kz::sherpa_asr
