// Loads the media module from the private library folder on the first call that needs it.
#include <mutex>

#include "fs-support/write_gate.hpp"
#include "media_module_abi.hpp"
#include "observability/log.hpp"
#include "platform/media_module.hpp"
#include "platform/private_module.hpp"

namespace kz::platform {
namespace media_module {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "platform::media";

// Adapts the atomic write to the module's callback: of a failed write only the message text
// crosses over, as a plain string.
std::expected<void, std::string> write_file(const fs::path& path, std::span<const uint8_t> data) {
  auto written = fs_support::write_file_atomic(path, data);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// The entry remembers this address and accepts a second open only with the same pointer, so each
// load_from call has to pass this one object.
constexpr MediaHost kHost{.write_file = &write_file};

}  // namespace

std::expected<const MediaApi*, std::string> load_from(const fs::path& file) {
  auto opened = detail::open_private_module(file, kEntrySymbol, "the media module");
  if (!opened) return std::unexpected(opened.error());
  const MediaApi* table = reinterpret_cast<EntryFunction>(opened->entry)(kAbiVersion, &kHost);
  // The version is checked twice: the entry answers null for a number it does not know, and the
  // table's own field is compared here. A refused module is closed before the error goes out.
  if (!table || table->abi_version != kAbiVersion) {
    detail::close_private_module(*opened);
    return std::unexpected("the media module " + file.string() + " was built for another version of this program");
  }
  return table;  // stays loaded for the life of the process
}

// The outcome of the first call is kept, failure included: later callers get the same table or the
// same error without another attempt, and the warning is logged once. Concurrent first callers
// wait in call_once until the result is set.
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

std::filesystem::path media_module_path() { return detail::private_module_path(media_module::kFileName); }

std::expected<void, std::string> load_media_module() {
  auto loaded = media_module::api();
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

}  // namespace kz::platform
