// Loads the desktop module from the private library folder on the first call that needs it.
#include <mutex>

#include "desktop_module_abi.hpp"
#include "observability/log.hpp"
#include "platform/private_module.hpp"

namespace kz::platform::desktop_module {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "platform";

// The text goes in as an argument to a fixed "{}" format, so braces in a module's line are printed
// as they are.
void log(LogLevel level, std::string_view text) {
  if (level == LogLevel::Warn) {
    KZ_WARN(kLogTarget, "{}", text);
  } else if (level == LogLevel::Debug) {
    KZ_DEBUG(kLogTarget, "{}", text);
  } else {
    KZ_INFO(kLogTarget, "{}", text);
  }
}

// Needs static storage: the module keeps this pointer for its later log lines, and its entry
// refuses a second open that brings a different address.
constexpr DesktopHost kHost{.log = &log};

}  // namespace

fs::path module_path() { return detail::private_module_path(kFileName); }

std::expected<const DesktopApi*, std::string> load_from(const fs::path& file) {
  auto opened = detail::open_private_module(file, kEntrySymbol, "the desktop module");
  if (!opened) return std::unexpected(opened.error());
  const DesktopApi* table = reinterpret_cast<EntryFunction>(opened->entry)(kAbiVersion, &kHost);
  // The entry answers null to an ABI number other than its own; the table's own number is compared
  // as well before any other member is used.
  if (!table || table->abi_version != kAbiVersion) {
    detail::close_private_module(*opened);
    return std::unexpected("the desktop module " + file.string() + " was built for another version of this program");
  }
  return table;  // stays loaded for the life of the process
}

std::expected<const DesktopApi*, std::string> api() {
  static std::once_flag once;
  static std::expected<const DesktopApi*, std::string> loaded = std::unexpected(std::string());
  // Concurrent first callers wait here for the one load. A failure is kept like a success: later
  // calls get the same error, with no retry and no second warning.
  std::call_once(once, [] {
    const fs::path file = module_path();
    loaded = file.empty()
                 ? std::unexpected(std::string("the desktop module cannot be found: the program's own path is unknown"))
                 : load_from(file);
    if (!loaded) KZ_WARN(kLogTarget, "[desktop] {}", loaded.error());
  });
  return loaded;
}

}  // namespace kz::platform::desktop_module
