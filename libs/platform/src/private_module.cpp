/*
 * Finds, opens and closes the program's private shared libraries. A caller builds the path from
 * the running executable, opens the file with the entry symbol it expects, and gets the handle and
 * the entry address together. On failure nothing stays open and the error names the file.
 */
#include "platform/private_module.hpp"

#include <dlfcn.h>

namespace kz::platform::detail {

namespace fs = std::filesystem;

namespace {

std::string dl_error(const char* fallback) {
  const char* e = ::dlerror();
  return e ? e : fallback;
}

}  // namespace

// For /opt/app/bin/prog this gives /opt/app/lib/kelmozib/ and the file name. The answer is an
// empty path when the executable's link cannot be read.
fs::path private_module_path(std::string_view file_name) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path() || !exe.parent_path().has_parent_path()) return {};
  return exe.parent_path().parent_path() / "lib" / "kelmozib" / std::string(file_name);
}

std::expected<OpenedModule, std::string> open_private_module(const fs::path& file, const char* entry_symbol,
                                                             std::string_view what) {
  const std::string shown = std::string(what) + " " + file.string();
  if (file.empty() || !file.is_absolute()) return std::unexpected(shown + " is not an absolute path");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::unexpected(shown + " is missing");
  ::dlerror();
  // An absolute path: the loader never searches for it. The module's own dependencies come
  // from the system's library folders, as the executable's do.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected("cannot load " + shown + ": " + dl_error("unknown error"));
  void* entry = ::dlsym(handle, entry_symbol);
  if (!entry) {
    // The text is copied before dlclose, which may replace the pending error or free its buffer.
    std::string why = dl_error("no entry point");
    ::dlclose(handle);
    return std::unexpected("cannot load " + shown + ": " + why);
  }
  return OpenedModule{handle, entry};
}

// The entry and any table obtained through it must not be used after this.
void close_private_module(const OpenedModule& module) {
  if (module.handle) ::dlclose(module.handle);
}

}  // namespace kz::platform::detail
