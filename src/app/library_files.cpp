#include "app/library_files.hpp"

#include <string>

#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "observability/log.hpp"

namespace kz::app {

std::function<bool(const std::vector<std::filesystem::path>&)> open_library_names_file(
    const std::shared_ptr<StateRegistry>& states) {
  // The registry is the window's: held weakly, so the routes never keep it alive.
  std::weak_ptr<StateRegistry> weak = states;
  return [weak](const std::vector<std::filesystem::path>& spellings) {
    auto registry = weak.lock();
    if (!registry) return false;
    auto db = registry->get<media_lib::Database>();
    if (!db) return false;
    auto active = registry->get<media_lib::ActiveLibrary>();
    const std::string library = active ? active->get() : std::string("default");
    std::vector<std::string> paths;
    paths.reserve(spellings.size());
    for (const auto& p : spellings) paths.push_back(p.string());
    auto named = media_lib::item_names_file(*db, library, paths);
    if (!named) {
      KZ_WARN("app::library_files", "[opener] the library could not be asked whether an item names a file: {}",
              named.error().message);
      return false;
    }
    return *named;
  };
}

}  // namespace kz::app
