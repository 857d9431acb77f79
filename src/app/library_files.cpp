#include "app/library_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "observability/log.hpp"

namespace kz::app {

std::function<bool(const std::vector<std::filesystem::path>&)> open_library_names_file(
    const std::shared_ptr<StateRegistry>& states) {
  // The registry is the window's: held weakly, so the routes never keep it alive.
  std::weak_ptr<StateRegistry> weak = states;
  return [weak](const std::vector<std::filesystem::path>& spellings) {
    if (spellings.empty()) return false;
    auto registry = weak.lock();
    if (!registry) return false;
    auto db = registry->get<media_lib::Database>();
    if (!db) return false;
    auto active = registry->get<media_lib::ActiveLibrary>();
    const std::string library = active ? active->get() : std::string("default");
    // Each spelling, and the same place through every other mount that shows it: an item
    // recorded through one mount of a volume names the file reached through another.
    const auto mounts = fs_support::current_mount_table();
    std::vector<std::string> paths;
    for (const auto& p : spellings) {
      const std::string text = p.string();
      if (std::find(paths.begin(), paths.end(), text) == paths.end()) paths.push_back(text);
      for (auto& other : fs_support::same_place_paths(*mounts.table, text)) {
        if (std::find(paths.begin(), paths.end(), other) == paths.end()) paths.push_back(std::move(other));
      }
    }
    auto named = media_lib::find_named_copies(*db, library, paths);
    if (!named) {
      KZ_WARN("app::library_files", "[opener] the library could not be asked whether an item names a file: {}",
              named.error().message);
      return false;
    }
    // The file asked for is the item's only when the item's copy opens through the one road to
    // an item's file and is that very file (the spellings all name one file; any that is there
    // tells which).
    std::vector<std::pair<dev_t, ino_t>> asked;
    for (const auto& p : spellings) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) asked.emplace_back(st.st_dev, st.st_ino);
    }
    if (named->empty() || asked.empty()) return false;
    return std::any_of(named->begin(), named->end(), [&](int64_t copy) {
      auto opened = media_lib::open_item_file(*db, copy);
      return opened && std::find(asked.begin(), asked.end(), std::make_pair(opened->device, opened->inode)) != asked.end();
    });
  };
}

}  // namespace kz::app
