// The speech runtime (the sherpa-onnx C API library), loaded at run time from the program's
// private library folder once per process. A missing or wrong runtime is an error value, never
// a start-up failure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kz::sherpa_asr {

namespace fs = std::filesystem;

// The library file names in the private library folder and the only version this build speaks to.
inline constexpr std::string_view kSpeechLibrary = "libsherpa-onnx-c-api.so";
inline constexpr std::string_view kOnnxRuntimeLibrary = "libonnxruntime.so";
inline constexpr std::string_view kSpeechRuntimeVersion = "1.13.2";

// The entry points, resolved by name in this order.
inline constexpr std::string_view kEntryPoints[] = {
    "SherpaOnnxGetVersionStr",
    "SherpaOnnxCreateOfflineRecognizer",
    "SherpaOnnxDestroyOfflineRecognizer",
    "SherpaOnnxCreateOfflineStream",
    "SherpaOnnxDestroyOfflineStream",
    "SherpaOnnxAcceptWaveformOffline",
    "SherpaOnnxDecodeOfflineStream",
    "SherpaOnnxGetOfflineStreamResult",
    "SherpaOnnxDestroyOfflineRecognizerResult",
    "SherpaOnnxCreateVoiceActivityDetector",
    "SherpaOnnxDestroyVoiceActivityDetector",
    "SherpaOnnxVoiceActivityDetectorAcceptWaveform",
    "SherpaOnnxVoiceActivityDetectorEmpty",
    "SherpaOnnxVoiceActivityDetectorPop",
    "SherpaOnnxVoiceActivityDetectorFront",
    "SherpaOnnxDestroySpeechSegment",
    "SherpaOnnxVoiceActivityDetectorFlush",
};

// The resolved entry points (declared in the library's private records header).
struct SpeechApi;

// The loaded runtime. It stays loaded until the process ends.
class SpeechRuntime {
 public:
  const fs::path& path() const { return path_; }
  const SpeechApi& api() const { return *api_; }
  void* handle() const { return handle_; }

  SpeechRuntime(fs::path path, void* handle, const SpeechApi* api) : path_(std::move(path)), handle_(handle), api_(api) {}

 private:
  fs::path path_;
  void* handle_;
  const SpeechApi* api_;
};

struct RuntimeLoadError {
  enum class Kind : uint8_t { AlreadyLoaded, Load, Version };
  Kind kind = Kind::Load;
  std::string path;     // the requested path
  std::string loaded;   // AlreadyLoaded: the path loaded before
  std::string detail;   // Load: the loader's text; Version: the reported version
  // "sherpa-onnx is already loaded from <loaded>, refusing to load <path>"
  // "failed to load sherpa-onnx from <path>: <loader text>"
  // "sherpa-onnx at <path> is version <v>, this build needs 1.13.2"
  std::string message() const;
};

// The speech library in the private library folder, when it and the ONNX Runtime library are
// both there.
std::optional<fs::path> locate_speech_runtime();
// "libsherpa-onnx-c-api.so and libonnxruntime.so are not in the app bundle"
std::string speech_runtime_missing_message();

// Loads the runtime from `library` (its canonical path when it has one) unless one is loaded
// already; a loaded runtime is reused only for the same path. A failed load leaves nothing
// loaded, so a later call tries afresh.
std::expected<const SpeechRuntime*, RuntimeLoadError> load_speech_runtime(const fs::path& library);
// The loaded runtime, if any.
const SpeechRuntime* loaded_speech_runtime();

}  // namespace kz::sherpa_asr
