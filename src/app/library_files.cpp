#include "app/library_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "observability/log.hpp"

namespace kz::app {

shell::NamedFileCheck open_library_names_file(const std::shared_ptr<StateRegistry>& states) {
  using Verdict = shell::NamedFileVerdict;
  // The registry is the window's: held weakly, so the routes never keep it alive.
  std::weak_ptr<StateRegistry> weak = states;
  return [weak](const std::vector<std::filesystem::path>& spellings) -> Verdict {
    if (spellings.empty()) return {};
    auto registry = weak.lock();
    if (!registry) return {};
    auto db = registry->get<media_lib::Database>();
    if (!db) return {};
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
      return {Verdict::Kind::Refused, "the library could not be asked whether one of its items names it"};
    }
    if (named->empty()) return {};
    // The file asked for is the item's only when the item's copy opens through the one road to
    // an item's file and is that very file (the spellings all name one file; any that is there
    // tells which). Otherwise the one road's word stands: a refusal before a missing file.
    std::vector<std::pair<dev_t, ino_t>> asked;
    for (const auto& p : spellings) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) asked.emplace_back(st.st_dev, st.st_ino);
    }
    std::optional<Verdict> missing;
    std::optional<Verdict> refused;
    for (const int64_t copy : *named) {
      auto opened = media_lib::open_item_file(*db, copy);
      if (!opened) {
        auto& slot = opened.error().missing ? missing : refused;
        if (!slot) slot = Verdict{opened.error().missing ? Verdict::Kind::Missing : Verdict::Kind::Refused,
                                  opened.error().reason};
        continue;
      }
      if (std::find(asked.begin(), asked.end(), std::make_pair(opened->device, opened->inode)) != asked.end()) {
        return {Verdict::Kind::Opens, {}};
      }
      if (!refused) refused = Verdict{Verdict::Kind::Refused, "what lies at " + opened->path + " now is not the item's file"};
    }
    return refused ? *refused : *missing;
  };
}

}  // namespace kz::app
