/*
 * Implements the recognizer and the voice-activity detector on top of the C entry points of the
 * loaded speech runtime. The create functions check the model files, fill a zeroed C config and
 * wrap the returned handle in a class that destroys it. Failures come back as AsrError values, and
 * a failed create leaves no handle behind. Samples go in as 16 kHz floats; results are copied into
 * C++ types before the runtime's own records are released.
 */
#include "sherpa-asr/engine.hpp"

#include <algorithm>
#include <cstring>

#include "records.hpp"
#include "sherpa-asr/runtime.hpp"

namespace kz::sherpa_asr {

namespace {

// missing_model_files pairs these names with its path list by index, so both must keep the same
// order.
constexpr std::string_view kParakeetFiles[] = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx",
                                               "tokens.txt"};
// Relative to model_dir. The three tokenizer files are checked one by one, although the runtime is
// given only their folder.
constexpr std::string_view kFunAsrNanoFiles[] = {"encoder_adaptor.int8.onnx",  "llm.int8.onnx",
                                                 "embedding.int8.onnx",        "Qwen3-0.6B/tokenizer.json",
                                                 "Qwen3-0.6B/vocab.json",      "Qwen3-0.6B/merges.txt"};

// An empty path and a path that cannot be examined both count as missing; the error code overload
// keeps exists from throwing.
bool file_present(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

// Owns the recognizer handle but only refers to the entry points, which stay valid because the
// runtime remains loaded until the process ends.
class SherpaRecognizer final : public Recognizer {
 public:
  SherpaRecognizer(const SpeechApi& api, const c::OfflineRecognizer* handle, float threshold)
      : api_(api), handle_(handle), threshold_(threshold) {}
  ~SherpaRecognizer() override { api_.destroy_recognizer(handle_); }

  float vad_threshold() const override { return threshold_; }

  // Every chunk gets a stream of its own, so no audio carries over from one call to the next. The
  // stream must outlive the decoding and the reading of the result, and is destroyed last.
  std::optional<ChunkResult> recognize(std::span<const float> samples) override {
    const c::OfflineStream* stream = api_.create_stream(handle_);
    if (!stream) return std::nullopt;
    api_.accept_waveform(stream, kSampleRate, samples.data(), static_cast<int32_t>(samples.size()));
    api_.decode_stream(handle_, stream);
    std::optional<ChunkResult> out;
    if (const c::OfflineRecognizerResult* r = api_.get_result(stream)) {
      ChunkResult result;
      if (r->text) result.text = r->text;
      // A negative count is treated as zero, so the conversion to size_t cannot turn it into a
      // huge length.
      const size_t count = r->count > 0 ? static_cast<size_t>(r->count) : 0;
      if (count >= 1 && r->tokens_arr) {
        result.tokens.reserve(count);
        // A null token becomes an empty string instead of being skipped, so token i still belongs
        // to timestamp i and duration i.
        for (size_t i = 0; i < count; ++i) result.tokens.emplace_back(r->tokens_arr[i] ? r->tokens_arr[i] : "");
      }
      // With no array from the runtime the optional stays empty, which lets a caller tell "not
      // reported" from a list of times.
      if (count >= 1 && r->timestamps) result.timestamps.emplace(r->timestamps, r->timestamps + count);
      if (count >= 1 && r->durations) result.durations.emplace(r->durations, r->durations + count);
      out = std::move(result);
      api_.destroy_result(r);
    }
    api_.destroy_stream(stream);
    return out;
  }

 private:
  const SpeechApi& api_;
  const c::OfflineRecognizer* handle_;
  float threshold_;
};

// Owns the detector handle. The detector keeps its state between accept calls, so one object must
// see the samples of a job in order.
class SherpaVad final : public VoiceDetector {
 public:
  SherpaVad(const SpeechApi& api, const c::VoiceActivityDetector* handle) : api_(api), handle_(handle) {}
  ~SherpaVad() override { api_.destroy_vad(handle_); }

  void accept(std::span<const float> samples) override {
    if (!samples.empty()) api_.vad_accept(handle_, samples.data(), static_cast<int32_t>(samples.size()));
  }
  void flush() override { api_.vad_flush(handle_); }
  // Start and length become a half-open range: start 16000 with n 8000 gives [16000, 24000), which
  // is 1.0 s to 1.5 s. A negative start is moved to 0 while the length stays, so -100 with 500
  // gives [0, 500).
  std::vector<std::pair<uint64_t, uint64_t>> drain() override {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    while (api_.vad_empty(handle_) == 0) {
      const c::SpeechSegment* segment = api_.vad_front(handle_);
      int64_t start = 0;
      int64_t n = 0;
      if (segment) {
        start = segment->start;
        n = segment->n;
        // The numbers are copied out above because the segment record is gone after this call.
        api_.destroy_segment(segment);
      }
      // Popped even when front returned null; otherwise the queue would never become empty and the
      // loop would not end.
      api_.vad_pop(handle_);
      if (n >= 1) {
        const uint64_t s = start < 0 ? 0 : static_cast<uint64_t>(start);
        out.emplace_back(s, s + static_cast<uint64_t>(n));
      }
    }
    return out;
  }

 private:
  const SpeechApi& api_;
  const c::VoiceActivityDetector* handle_;
};

}  // namespace

std::string_view speech_model_name(SpeechModel model) {
  return model == SpeechModel::Parakeet ? "parakeet" : "fun_asr_nano";
}

// Matches the exact names that speech_model_name returns, so the two must change together.
std::optional<SpeechModel> parse_speech_model(std::string_view text) {
  if (text == "parakeet") return SpeechModel::Parakeet;
  if (text == "fun_asr_nano") return SpeechModel::FunAsrNano;
  return std::nullopt;
}

float vad_threshold_of(SpeechModel model) { return model == SpeechModel::Parakeet ? 0.15f : 0.25f; }

std::string AsrError::message() const {
  switch (kind) {
    case Kind::MissingModelFiles: {
      std::string out = "model files missing: ";
      // The separator goes before each name but the first: "a" and "b" give "a, b".
      for (size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + missing[i];
      return out;
    }
    case Kind::RecognizerNotCreated:
      return "sherpa-onnx could not create the recognizer";
    case Kind::VadNotCreated:
      return "sherpa-onnx could not create the voice activity detector";
    case Kind::Audio:
      return "reading audio: " + detail;
    case Kind::Cancelled:
      return "cancelled";
  }
  return {};
}

std::vector<std::string> missing_model_files(const EngineFiles& files) {
  std::vector<std::string> missing;
  if (files.model == SpeechModel::Parakeet) {
    const fs::path* paths[] = {&files.encoder, &files.decoder, &files.joiner, &files.tokens};
    // Reports the standard file name, not the configured path, which may be empty or named
    // differently.
    for (size_t i = 0; i < std::size(paths); ++i) {
      if (!file_present(*paths[i])) missing.emplace_back(kParakeetFiles[i]);
    }
  } else {
    for (auto name : kFunAsrNanoFiles) {
      // Without the test for an empty folder the names would be looked up relative to the working
      // directory.
      if (files.model_dir.empty() || !file_present(files.model_dir / name)) missing.emplace_back(name);
    }
  }
  return missing;
}

// Files are checked first, so a caller learns which ones are missing; a null handle from the
// runtime carries no such detail.
std::expected<std::unique_ptr<Recognizer>, AsrError> create_engine(const SpeechRuntime& runtime,
                                                                   const EngineFiles& files, int32_t threads) {
  if (auto missing = missing_model_files(files); !missing.empty()) {
    return std::unexpected(AsrError{AsrError::Kind::MissingModelFiles, std::move(missing), {}});
  }
  // The texts live in these strings until the create call returns.
  std::string encoder, decoder, joiner, tokens, adaptor, llm, embedding, tokenizer;
  c::OfflineRecognizerConfig config;
  // Fields not set below, such as those of the model families not chosen, stay zero or null.
  std::memset(&config, 0, sizeof config);
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = 80;
  auto& model = config.model_config;
  // A thread count of 0 or less is raised to 1.
  model.num_threads = std::max<int32_t>(threads, 1);
  model.debug = 0;
  model.provider = "cpu";
  config.decoding_method = "greedy_search";
  config.max_active_paths = 4;
  if (files.model == SpeechModel::Parakeet) {
    encoder = files.encoder.string();
    decoder = files.decoder.string();
    joiner = files.joiner.string();
    tokens = files.tokens.string();
    model.transducer.encoder = encoder.c_str();
    model.transducer.decoder = decoder.c_str();
    model.transducer.joiner = joiner.c_str();
    model.tokens = tokens.c_str();
    model.model_type = "nemo_transducer";
    model.modeling_unit = "";
  } else {
    adaptor = (files.model_dir / "encoder_adaptor.int8.onnx").string();
    llm = (files.model_dir / "llm.int8.onnx").string();
    embedding = (files.model_dir / "embedding.int8.onnx").string();
    tokenizer = (files.model_dir / "Qwen3-0.6B").string();
    model.tokens = "";
    model.model_type = "";
    model.modeling_unit = "cjkchar";
    auto& nano = model.funasr_nano;
    nano.encoder_adaptor = adaptor.c_str();
    nano.llm = llm.c_str();
    nano.embedding = embedding.c_str();
    nano.tokenizer = tokenizer.c_str();
    nano.system_prompt = "You are a helpful assistant.";
    // Asks in Chinese for a transcription of the speech.
    nano.user_prompt = "语音转写：";
    // Limits the text generated for one chunk to 192 tokens.
    nano.max_new_tokens = 192;
    // So close to zero, the temperature makes the likeliest token win practically every time; the
    // fixed seed below keeps any remaining sampling repeatable.
    nano.temperature = 1e-6f;
    nano.top_p = 0.8f;
    nano.seed = 42;
    nano.language = "";
    nano.itn = 1;
    nano.hotwords = "";
    config.hotwords_score = 1.5f;
  }
  const c::OfflineRecognizer* handle = runtime.api().create_recognizer(&config);
  if (!handle) return std::unexpected(AsrError{AsrError::Kind::RecognizerNotCreated, {}, {}});
  // The recognizer carries the threshold of its model, so the matching detector can be created
  // without knowing which engine runs.
  return std::make_unique<SherpaRecognizer>(runtime.api(), handle, vad_threshold_of(files.model));
}

std::expected<std::unique_ptr<VoiceDetector>, AsrError> create_vad(const SpeechRuntime& runtime,
                                                                   const fs::path& model, float threshold) {
  // The runtime may abort on a model file it cannot open, so a missing one stops here.
  if (!file_present(model)) return std::unexpected(AsrError{AsrError::Kind::VadNotCreated, {}, {}});
  const std::string path = model.string();
  c::VadModelConfig config;
  std::memset(&config, 0, sizeof config);
  config.silero_vad.model = path.c_str();
  config.silero_vad.threshold = threshold;
  // Durations are in seconds: at 16 kHz, 0.35 s of silence is 5600 samples and the 12 s limit is
  // 192000.
  config.silero_vad.min_silence_duration = 0.35f;
  config.silero_vad.min_speech_duration = 0.25f;
  // Counted in samples: 512 at 16 kHz are 32 ms.
  config.silero_vad.window_size = 512;
  config.silero_vad.max_speech_duration = 12.0f;
  config.sample_rate = kSampleRate;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  // The last argument is the detector's buffer length in seconds, well above the 12 s limit for
  // one stretch of speech.
  const c::VoiceActivityDetector* handle = runtime.api().create_vad(&config, 60.0f);
  if (!handle) return std::unexpected(AsrError{AsrError::Kind::VadNotCreated, {}, {}});
  return std::make_unique<SherpaVad>(runtime.api(), handle);
}

}  // namespace kz::sherpa_asr
