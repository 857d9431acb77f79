/*
 * Finds, loads and checks the speech runtime, and keeps at most one for the whole process. A load
 * resolves the path, looks in the shared slot, opens the library, fills the table of entry points
 * by name and compares the reported version. The slot is written only after all of that succeeds,
 * so a failed attempt closes its handle and a later one starts afresh. The slot's mutex is held
 * throughout, so concurrent loads run one after another.
 */
#include "sherpa-asr/runtime.hpp"

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "onnx-support/onnx.hpp"
#include "records.hpp"

namespace kz::sherpa_asr {

namespace {

// The mutex guards both pointers. The runtime is handed the raw address of the table in api, so
// api has to live at least as long.
struct Slot {
  std::mutex mutex;
  std::unique_ptr<SpeechApi> api;
  std::unique_ptr<SpeechRuntime> runtime;
};

Slot& slot() {
  static Slot* s = new Slot;  // lives until the process ends, like the library it holds
  return *s;
}

std::string loader_error() {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string("unknown loader error");
}

// Whether two paths are the same, component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::string RuntimeLoadError::message() const {
  switch (kind) {
    case Kind::AlreadyLoaded:
      return "sherpa-onnx is already loaded from " + loaded + ", refusing to load " + path;
    case Kind::Load:
      return "failed to load sherpa-onnx from " + path + ": " + detail;
    case Kind::Version:
      return "sherpa-onnx at " + path + " is version " + detail + ", this build needs " +
             std::string(kSpeechRuntimeVersion);
  }
  return {};
}

std::optional<fs::path> locate_speech_runtime() {
  auto speech = onnx_support::bundled_library_path(kSpeechLibrary);
  if (!speech) return std::nullopt;
  // The speech library counts as found only when ONNX Runtime is bundled too; with either one
  // absent the answer is nullopt.
  if (!onnx_support::bundled_library_path(kOnnxRuntimeLibrary)) return std::nullopt;
  return speech;
}

std::string speech_runtime_missing_message() {
  return std::string(kSpeechLibrary) + " and " + std::string(kOnnxRuntimeLibrary) + " are not in the app bundle";
}

const SpeechRuntime* loaded_speech_runtime() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.runtime.get();
}

std::expected<const SpeechRuntime*, RuntimeLoadError> load_speech_runtime(const fs::path& library) {
  std::error_code ec;
  // Links are resolved so that two names for one file compare equal. A path that does not exist
  // cannot be resolved and is kept as given, which leaves dlopen to report the failure.
  fs::path requested = fs::canonical(library, ec);
  if (ec) requested = library;

  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.runtime) {
    if (same_path(s.runtime->path(), requested)) return s.runtime.get();
    return std::unexpected(RuntimeLoadError{RuntimeLoadError::Kind::AlreadyLoaded, requested.string(),
                                            s.runtime->path().string(), {}});
  }

  ::dlerror();
  void* handle = ::dlopen(requested.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    return std::unexpected(RuntimeLoadError{RuntimeLoadError::Kind::Load, requested.string(), {}, loader_error()});
  }

  auto api = std::make_unique<SpeechApi>();
  void** entries = reinterpret_cast<void**>(api.get());
  for (size_t i = 0; i < std::size(kEntryPoints); ++i) {
    ::dlerror();
    void* symbol = ::dlsym(handle, std::string(kEntryPoints[i]).c_str());
    if (!symbol) {
      // The loader's text is copied before dlclose, which may replace it.
      std::string text = loader_error();
      ::dlclose(handle);
      return std::unexpected(RuntimeLoadError{RuntimeLoadError::Kind::Load, requested.string(), {}, text});
    }
    std::memcpy(&entries[i], &symbol, sizeof(void*));
  }

  const char* version = api->get_version();
  // A null version becomes an empty text, since a std::string must not be built from null.
  std::string reported = version ? version : "";
  if (reported != kSpeechRuntimeVersion) {
    ::dlclose(handle);
    return std::unexpected(RuntimeLoadError{RuntimeLoadError::Kind::Version, requested.string(), {}, reported});
  }

  s.api = std::move(api);
  s.runtime = std::make_unique<SpeechRuntime>(requested, handle, s.api.get());
  return s.runtime.get();
}

}  // namespace kz::sherpa_asr
