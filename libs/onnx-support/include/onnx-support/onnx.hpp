// ONNX Runtime, loaded at run time from the program's private library folder once per process,
// and inference sessions built on it. One runtime serves every model of the process (semantic
// search and speech alike). The runtime's own headers stay inside this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kz::onnx_support {

namespace fs = std::filesystem;

// The runtime's file name in the private library folder and the only version this build
// speaks to.
inline constexpr std::string_view kRuntimeLibrary = "libonnxruntime.so";
inline constexpr std::string_view kRuntimeVersion = "1.24.4";
// The speech library shipped beside the runtime (it links the runtime by its file name).
inline constexpr std::string_view kSpeechLibrary = "libsherpa-onnx-c-api.so";

// The private library folder: the running executable's folder's parent joined with
// "lib/kelmozib". None when the executable's path cannot be determined.
std::optional<fs::path> private_library_dir();
// That folder joined with `file_name` when the file exists there.
std::optional<fs::path> bundled_library_path(std::string_view file_name);
// Whether the runtime is in the private library folder.
bool runtime_present();

// Loads the runtime from `library` unless it is loaded already (then only the same file, by
// canonical path, is accepted). Refuses a runtime of another version. Errors are the texts:
//   "failed to load ONNX Runtime from <path>: <loader message>"
//   "ONNX Runtime at <path> is version <v>; this build needs 1.24.4"
//   "ONNX Runtime is already loaded from <loaded>, refusing to load <path>"
std::expected<void, std::string> init(const fs::path& library);
// init() with the runtime of the private library folder, or "libonnxruntime.so is not in the
// app bundle" when it is missing there.
std::expected<void, std::string> ensure_runtime_loaded();
// The canonical path the runtime was loaded from, once it is.
std::optional<fs::path> loaded_runtime_path();

struct SessionOptions {
  std::optional<size_t> threads;        // intra-op threads; none: performance_core_count()
  std::optional<fs::path> cache_dir;    // base folder of the compiled-model cache of CoreML
  bool neural_network = false;          // CoreML model format NeuralNetwork instead of MLProgram
  bool fast_prediction = false;         // CoreML specialisation FastPrediction
  bool coreml = false;                  // ask for the CoreML execution provider
};

struct OnnxError {
  enum class Kind : uint8_t { NotLoaded, CacheDir, Runtime };
  Kind kind = Kind::Runtime;
  std::string folder;   // CacheDir
  std::string message;  // CacheDir: the I/O error; Runtime: the runtime's own message
  std::string text() const;
};

// The cache folder label of a CoreML variant: "coreml-mlprogram", "coreml-mlprogram-fast",
// "coreml-nn" or "coreml-nn-fast".
std::string coreml_cache_label(bool neural_network, bool fast_prediction);

// A tensor handed to or returned by a session (row-major).
struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  std::variant<std::vector<float>, std::vector<int64_t>> data;
};

// A ready inference session. Used from one thread at a time.
class Session {
 public:
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;
  // The intra-op thread count the session was built with.
  size_t threads() const;
  // Runs the model on the named inputs; answers every output (float or int64 tensors).
  std::expected<std::vector<Tensor>, OnnxError> run(const std::vector<Tensor>& inputs);

  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds a session for the model file; NotLoaded before init().
std::expected<Session, OnnxError> build_session(const fs::path& model, const SessionOptions& options);

// The logical CPUs of the performance cores this process may use (on a hybrid CPU, those of
// /sys/devices/cpu_core/cpus within the affinity mask), else every CPU of the affinity mask,
// and at least 1.
size_t performance_core_count();
// The same rule on given inputs: the performance-core list text ("0-7,16") when the CPU has
// one, and the CPUs of the affinity mask.
size_t performance_core_count_of(std::optional<std::string_view> performance_cpus, const std::vector<int>& allowed);

}  // namespace kz::onnx_support
