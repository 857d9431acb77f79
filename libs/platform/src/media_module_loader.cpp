// Loads the media module from the private library folder on the first call that needs it.
#include <dlfcn.h>

#include <mutex>

#include "fs-support/write_gate.hpp"
#include "media_module_abi.hpp"
#include "observability/log.hpp"
#include "platform/media_module.hpp"

namespace kz::platform {
namespace media_module {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "platform::media";

std::expected<void, std::string> write_file(const fs::path& path, std::span<const uint8_t> data) {
  auto written = fs_support::write_file_atomic(path, data);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

constexpr MediaHost kHost{.write_file = &write_file};

std::string dl_error(const char* fallback) {
  const char* e = ::dlerror();
  return e ? e : fallback;
}

}  // namespace

std::expected<const MediaApi*, std::string> load_from(const fs::path& file) {
  const std::string shown = "the media module " + file.string();
  if (file.empty() || !file.is_absolute()) return std::unexpected(shown + " is not an absolute path");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::unexpected(shown + " is missing");
  ::dlerror();
  // An absolute path: the loader never searches for it. Its own dependencies (the image and
  // codec libraries) come from the system's library folders.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected("cannot load " + shown + ": " + dl_error("unknown error"));
  auto entry = reinterpret_cast<EntryFunction>(::dlsym(handle, kEntrySymbol));
  if (!entry) {
    std::string why = dl_error("no entry point");
    ::dlclose(handle);
    return std::unexpected("cannot load " + shown + ": " + why);
  }
  const MediaApi* table = entry(kAbiVersion, &kHost);
  if (!table || table->abi_version != kAbiVersion) {
    ::dlclose(handle);
    return std::unexpected(shown + " was built for another version of this program");
  }
  return table;  // stays loaded for the life of the process
}

std::expected<const MediaApi*, std::string> api() {
  static std::once_flag once;
  static std::expected<const MediaApi*, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] {
    const fs::path file = media_module_path();
    loaded = file.empty() ? std::unexpected(std::string("the media module cannot be found: the program's own path is unknown"))
                          : load_from(file);
    if (!loaded) KZ_WARN(kLogTarget, "[media] {}", loaded.error());
  });
  return loaded;
}

}  // namespace media_module

std::filesystem::path media_module_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path() || !exe.parent_path().has_parent_path()) return {};
  return exe.parent_path().parent_path() / "lib" / "kelmozib" / media_module::kFileName;
}

std::expected<void, std::string> load_media_module() {
  auto loaded = media_module::api();
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

}  // namespace kz::platform
