/*
 * Loads the ONNX Runtime shared library with dlopen, fetches its C function table and wraps
 * sessions and tensors in C++ values. init() fills a process-wide record under a mutex;
 * build_session() takes the table from that record, creates the shared environment on first need
 * and turns the options into a native session. Session::run() then lends the input buffers to the
 * runtime and copies the outputs into vectors. A successful init() therefore has to come before
 * build_session(). Native failures become OnnxError values or texts, and the core counting at the
 * end supplies the default thread count.
 */
#include "onnx-support/onnx.hpp"

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include <onnxruntime_c_api.h>

#include "fs-support/file.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/text.hpp"

namespace kz::onnx_support {
namespace {

constexpr const char* kTarget = "kelmo_zib_lib::onnx_support";
// The API table this build asks for: what 1.24.4 serves. Nothing newer is called.
constexpr uint32_t kApiVersion = 24;

std::string path_text(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// The process-wide runtime: set once by the first successful init(), never unset.
struct Runtime {
  // Guards the three fields below. build_session() copies api and env out under it and works on
  // without it, which holds because neither changes once set.
  std::mutex mutex;
  // Doubles as the loaded flag: init() sets it last, after api, so a path here means api can be
  // used.
  std::optional<fs::path> path;  // canonical
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;  // created with the first session
};

Runtime& runtime() {
  static auto* r = new Runtime();  // kept for the life of the process, like the library
  return *r;
}

// Takes ownership of a non-null status. The text belongs to the status, so it is copied before the
// release, and the caller must not touch the status afterwards.
std::string take_status(const OrtApi* api, OrtStatus* status) {
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return message;
}

OnnxError runtime_error(std::string message) { return OnnxError{OnnxError::Kind::Runtime, {}, std::move(message)}; }

}  // namespace

std::string OnnxError::text() const {
  switch (kind) {
    case Kind::NotLoaded: return "ONNX Runtime is not loaded; call onnx_support::init first";
    case Kind::CacheDir: return "failed to create the model cache directory " + folder + ": " + message;
    case Kind::Runtime: return message;
  }
  return message;
}

std::optional<fs::path> private_library_dir() {
  std::error_code ec;
  // The kernel's link to the running executable, so the answer does not depend on the working
  // directory or on how the program was started. An executable /opt/app/bin/tool gives
  // /opt/app/lib/kelmozib.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path dir = exe.parent_path();
  if (dir.empty() || !dir.has_parent_path()) return std::nullopt;
  return dir.parent_path() / "lib" / "kelmozib";
}

std::optional<fs::path> bundled_library_path(std::string_view file_name) {
  auto dir = private_library_dir();
  if (!dir) return std::nullopt;
  fs::path p = *dir / std::string(file_name);
  std::error_code ec;
  // With the error_code overload a lookup that fails, for example on a folder without permission,
  // counts as absent instead of throwing.
  if (!fs::exists(p, ec)) return std::nullopt;
  return p;
}

bool runtime_present() { return bundled_library_path(kRuntimeLibrary).has_value(); }

std::expected<void, std::string> init(const fs::path& library) {
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mutex);
  std::error_code ec;
  // Resolving links makes a symlink and its target compare equal below. When that fails, the path
  // is kept as given and dlopen gets to report what is wrong with it.
  fs::path canonical = fs::canonical(library, ec);
  if (ec) canonical = library;
  if (rt.path) {
    if (*rt.path == canonical) return {};
    return std::unexpected("ONNX Runtime is already loaded from " + path_text(*rt.path) + ", refusing to load " +
                           path_text(canonical));
  }
  ::dlerror();
  // RTLD_NOW resolves the symbols at once, so an unresolved one fails here and not in the middle
  // of a later call. RTLD_LOCAL keeps the runtime's symbols out of the lookup of libraries loaded
  // later.
  void* handle = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    return std::unexpected("failed to load ONNX Runtime from " + path_text(canonical) + ": " + (e ? e : "unknown error"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  // The one symbol looked up by name; the other functions are reached through the table it leads
  // to.
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) {
    // Read before dlclose, which is itself a loader call and may replace the pending message.
    const char* e = ::dlerror();
    ::dlclose(handle);
    return std::unexpected("failed to load ONNX Runtime from " + path_text(canonical) + ": " +
                           (e ? e : "OrtGetApiBase not found"));
  }
  const OrtApiBase* base = get_base();
  const char* version = base && base->GetVersionString ? base->GetVersionString() : nullptr;
  // A null base or version becomes an empty string, which can't equal the wanted version. The
  // check below thus also guarantees a non-null base for GetApi.
  const std::string v = version ? version : "";
  if (v != kRuntimeVersion) {
    ::dlclose(handle);
    return std::unexpected("ONNX Runtime at " + path_text(canonical) + " is version " + v + "; this build needs " +
                           std::string(kRuntimeVersion));
  }
  const OrtApi* api = base->GetApi(kApiVersion);
  if (!api) {
    ::dlclose(handle);
    return std::unexpected("failed to load ONNX Runtime from " + path_text(canonical) + ": API version " +
                           std::to_string(kApiVersion) + " is not served");
  }
  // The handle stays open for the life of the process.
  rt.api = api;
  // Every failure returns before the record is written, so after a refused file init() can still
  // be called with another one.
  rt.path = canonical;
  KZ_INFO(kTarget, "[onnx] runtime {} loaded from {}", v, path_text(canonical));
  return {};
}

std::expected<void, std::string> ensure_runtime_loaded() {
  auto path = bundled_library_path(kRuntimeLibrary);
  if (!path) return std::unexpected(std::string(kRuntimeLibrary) + " is not in the app bundle");
  return init(*path);
}

std::optional<fs::path> loaded_runtime_path() {
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mutex);
  return rt.path;
}

std::string coreml_cache_label(bool neural_network, bool fast_prediction) {
  return std::string(neural_network ? "coreml-nn" : "coreml-mlprogram") + (fast_prediction ? "-fast" : "");
}

// ---- Sessions ---------------------------------------------------------------------------------

struct Session::Impl {
  // Must be set before session, since the destructor releases the session through it. The table
  // stays valid until then because a runtime that init() accepted is never closed.
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  size_t threads = 1;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // session is still null when CreateSession did not deliver one; then there is nothing to
  // release.
  ~Impl() {
    if (session) api->ReleaseSession(session);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header because deleting the unique_ptr's target needs the complete
// Impl.
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
// The accessors and run() dereference impl_ unchecked, so a moved-from Session may only be
// destroyed or assigned to.
const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }
size_t Session::threads() const { return impl_->threads; }

namespace {

// Releases an OrtSessionOptions on every path out of build_session.
struct OptionsHolder {
  const OrtApi* api;
  OrtSessionOptions* options = nullptr;
  ~OptionsHolder() {
    if (options) api->ReleaseSessionOptions(options);
  }
};

// Lists the input or output names in the model's own order. The runtime allocates each name, so it
// is copied and then handed back to the same allocator.
std::expected<std::vector<std::string>, OnnxError> io_names(const OrtApi* api, OrtSession* s, bool inputs) {
  OrtAllocator* alloc = nullptr;
  if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&alloc)) return std::unexpected(runtime_error(take_status(api, st)));
  size_t count = 0;
  OrtStatus* st = inputs ? api->SessionGetInputCount(s, &count) : api->SessionGetOutputCount(s, &count);
  if (st) return std::unexpected(runtime_error(take_status(api, st)));
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    st = inputs ? api->SessionGetInputName(s, i, alloc, &name) : api->SessionGetOutputName(s, i, alloc, &name);
    if (st) return std::unexpected(runtime_error(take_status(api, st)));
    out.emplace_back(name);
    // A failed free does not spoil the names already read, but its status is an allocation too and
    // has to be released.
    if (OrtStatus* freed = api->AllocatorFree(alloc, name)) api->ReleaseStatus(freed);
  }
  return out;
}

}  // namespace

std::expected<Session, OnnxError> build_session(const fs::path& model, const SessionOptions& options) {
  Runtime& rt = runtime();
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  {
    std::lock_guard lock(rt.mutex);
    if (!rt.path) return std::unexpected(OnnxError{OnnxError::Kind::NotLoaded, {}, {}});
    api = rt.api;
    // Created under the lock, so two threads building their first sessions at the same time still
    // share one environment.
    if (!rt.env) {
      if (OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "kelmozib", &rt.env)) {
        return std::unexpected(runtime_error(take_status(api, st)));
      }
    }
    env = rt.env;
  }
  const size_t threads = options.threads.value_or(performance_core_count());
  OptionsHolder opts{api};
  if (OrtStatus* st = api->CreateSessionOptions(&opts.options)) return std::unexpected(runtime_error(take_status(api, st)));
  // The cap of 1 << 16 = 65536 keeps the narrowing cast to int in range.
  if (OrtStatus* st = api->SetIntraOpNumThreads(opts.options, static_cast<int>(std::min<size_t>(threads, 1 << 16)))) {
    return std::unexpected(runtime_error(take_status(api, st)));
  }
  if (options.coreml) {
    std::vector<std::pair<std::string, std::string>> provider = {
        {"MLComputeUnits", "ALL"}, {"ModelFormat", options.neural_network ? "NeuralNetwork" : "MLProgram"}};
    if (options.fast_prediction) provider.emplace_back("SpecializationStrategy", "FastPrediction");
    // Each variant gets a folder of its own, so with both flags set the base folder "cache" gives
    // "cache/coreml-nn-fast". A folder that can't be created ends the call, unlike a provider that
    // can't be registered.
    if (options.cache_dir) {
      const fs::path cache = *options.cache_dir / coreml_cache_label(options.neural_network, options.fast_prediction);
      if (auto made = fs_support::gate_create_dir_all(cache); !made) {
        return std::unexpected(OnnxError{OnnxError::Kind::CacheDir, path_text(cache), made.error().message()});
      }
      provider.emplace_back("ModelCacheDirectory", cache.string());
    }
    // These arrays point into the strings of provider, so nothing may be added to it from here on:
    // a reallocation would leave the pointers dangling.
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : provider) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    if (OrtStatus* st = api->SessionOptionsAppendExecutionProvider(opts.options, "CoreML", keys.data(), values.data(),
                                                                   keys.size())) {
      // Not an error: the model runs on the runtime's CPU execution instead.
      KZ_WARN(kTarget, "[onnx] CoreML execution provider not registered, using the CPU: {}", take_status(api, st));
    }
  }
  auto impl = std::make_unique<Session::Impl>();
  impl->api = api;
  impl->threads = threads;
  if (OrtStatus* st = api->CreateSession(env, model.c_str(), opts.options, &impl->session)) {
    return std::unexpected(runtime_error(take_status(api, st)));
  }
  // When reading the names fails, impl goes out of scope and its destructor releases the session
  // just created.
  auto inputs = io_names(api, impl->session, true);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = io_names(api, impl->session, false);
  if (!outputs) return std::unexpected(outputs.error());
  impl->inputs = std::move(*inputs);
  impl->outputs = std::move(*outputs);
  return Session(std::move(impl));
}

// Runs in three steps: wrap the inputs, call the runtime, copy the outputs. Inputs are matched by
// name, so their order is free; outputs come back in the order of output_names().
std::expected<std::vector<Tensor>, OnnxError> Session::run(const std::vector<Tensor>& inputs) {
  const OrtApi* api = impl_->api;
  OrtMemoryInfo* memory = nullptr;
  if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)) {
    return std::unexpected(runtime_error(take_status(api, st)));
  }
  std::vector<OrtValue*> in_values;
  std::vector<const char*> in_names;
  // A null entry asks the runtime to allocate that output. The vector must stay as long as
  // out_names, because Run gets a single count for both.
  std::vector<OrtValue*> out_values(impl_->outputs.size(), nullptr);
  std::vector<const char*> out_names;
  for (const auto& n : impl_->outputs) out_names.push_back(n.c_str());
  // Has to be called once on each way out below. in_values holds only tensors that were created,
  // while out_values may still hold nulls after a failed Run.
  auto release = [&] {
    for (OrtValue* v : in_values) api->ReleaseValue(v);
    for (OrtValue* v : out_values) {
      if (v) api->ReleaseValue(v);
    }
    api->ReleaseMemoryInfo(memory);
  };
  for (const auto& t : inputs) {
    OrtValue* value = nullptr;
    // The tensor borrows the caller's buffer without copying, so inputs must stay alive and
    // unchanged until Run returns. The length is in bytes: four floats give 4 * 4 = 16. The
    // const_cast is there because the API takes a non-const pointer.
    OrtStatus* st = std::visit(
        [&](const auto& data) -> OrtStatus* {
          using T = typename std::decay_t<decltype(data)>::value_type;
          const auto type = std::is_same_v<T, float> ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
          return api->CreateTensorWithDataAsOrtValue(memory, const_cast<T*>(data.data()), data.size() * sizeof(T),
                                                     t.shape.data(), t.shape.size(), type, &value);
        },
        t.data);
    if (st) {
      release();
      return std::unexpected(runtime_error(take_status(api, st)));
    }
    in_values.push_back(value);
    in_names.push_back(t.name.c_str());
  }
  if (OrtStatus* st = api->Run(impl_->session, nullptr, in_names.data(), in_values.data(), in_values.size(),
                               out_names.data(), out_names.size(), out_values.data())) {
    release();
    return std::unexpected(runtime_error(take_status(api, st)));
  }
  std::vector<Tensor> out;
  for (size_t i = 0; i < out_values.size(); ++i) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (OrtStatus* st = api->GetTensorTypeAndShape(out_values[i], &info)) {
      release();
      return std::unexpected(runtime_error(take_status(api, st)));
    }
    size_t dims = 0, count = 0;
    ONNXTensorElementDataType type{};
    Tensor t;
    t.name = impl_->outputs[i];
    // From here each query runs only if the one before gave no status. That leaves a single error
    // check, placed after info has been released for both outcomes.
    OrtStatus* st = api->GetDimensionsCount(info, &dims);
    if (!st) {
      t.shape.resize(dims);
      st = api->GetDimensions(info, t.shape.data(), dims);
    }
    // The number of elements over all dimensions, used as the copy length below: shape {1, 4}
    // gives 4, and a scalar with no dimensions gives 1.
    if (!st) st = api->GetTensorShapeElementCount(info, &count);
    if (!st) st = api->GetTensorElementType(info, &type);
    api->ReleaseTensorTypeAndShapeInfo(info);
    if (st) {
      release();
      return std::unexpected(runtime_error(take_status(api, st)));
    }
    // Will point into memory owned by out_values[i], so the elements are copied out before
    // release() runs.
    void* data = nullptr;
    if (OrtStatus* st = api->GetTensorMutableData(out_values[i], &data)) {
      release();
      return std::unexpected(runtime_error(take_status(api, st)));
    }
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      const float* f = static_cast<const float*>(data);
      t.data = std::vector<float>(f, f + count);
    } else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      const int64_t* v = static_cast<const int64_t*>(data);
      t.data = std::vector<int64_t>(v, v + count);
    } else {
      release();
      return std::unexpected(runtime_error("output " + t.name + " has an element type this build does not read"));
    }
    out.push_back(std::move(t));
  }
  release();
  return out;
}

// ---- Cores ----------------------------------------------------------------------------------

size_t performance_core_count_of(std::optional<std::string_view> performance_cpus, const std::vector<int>& allowed) {
  if (performance_cpus) {
    // A CPU list: "0-7,16,18-19".
    std::vector<int> perf;
    // Trimming drops the newline that ends the kernel's file. An empty text counts as unusable and
    // falls through to the affinity mask.
    std::string_view rest = util::trim(*performance_cpus);
    bool ok = !rest.empty();
    while (ok && !rest.empty()) {
      auto comma = rest.find(',');
      // Without a comma the length is npos and the item is the whole rest. "0-7,16" yields "0-7"
      // and then "16"; an empty item between two commas fails to parse.
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto dash = item.find('-');
      int lo = 0, hi = 0;
      auto parse = [](std::string_view s, int& out) {
        auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        // The number must use up the whole item, so "3x" is refused instead of being read as 3.
        return r.ec == std::errc() && r.ptr == s.data() + s.size();
      };
      if (dash == std::string_view::npos) {
        ok = parse(item, lo);
        hi = lo;
      } else {
        // A reversed range such as "3-1" makes the whole list unusable, not just this item.
        ok = parse(item.substr(0, dash), lo) && parse(item.substr(dash + 1), hi) && lo <= hi;
      }
      for (int c = lo; ok && c <= hi; ++c) perf.push_back(c);
    }
    if (ok) {
      size_t n = 0;
      // Counts the listed CPUs that the process may run on: "0-3,8" with the mask {2, 3, 8, 9}
      // matches 2, 3 and 8, so 3.
      for (int c : perf) {
        if (std::find(allowed.begin(), allowed.end(), c) != allowed.end()) ++n;
      }
      // No overlap means the process is kept off the performance cores, so the count of its
      // permitted CPUs is used instead.
      if (n > 0) return n;
    }
  }
  return allowed.empty() ? 1 : allowed.size();
}

size_t performance_core_count() {
  std::vector<int> allowed;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's mask. On failure allowed stays empty and the result is 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) allowed.push_back(c);
    }
  }
  std::optional<std::string> perf;
  // An unreadable file leaves perf empty, and then the mask alone decides.
  if (auto text = fs_support::read_file_to_string("/sys/devices/cpu_core/cpus")) perf = *text;
  return performance_core_count_of(perf ? std::optional<std::string_view>(*perf) : std::nullopt, allowed);
}

}  // namespace kz::onnx_support
