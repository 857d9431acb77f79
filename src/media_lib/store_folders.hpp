// Where the application keeps copies by key on the machine's own disk: the store folders of its
// data folder, one or more per storage kind. A copy's key opens only inside the store folder of
// its own kind, never the database, keys, logs or settings beside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::media_lib {

// The store folders (relative to the data folder) that hold copies of `storage_kind`; the trash
// holds copies of every kind.
inline std::vector<std::string_view> store_folders_of(std::string_view storage_kind) {
  if (storage_kind == "vault") return {".trash", "e2e/media"};
  if (storage_kind == "managed") return {".trash", "contents.noindex", "contents"};
  return {".trash"};
}

// Where the copy kept by `blob_key` (relative to "/") lies: the store folder holding it (an
// absolute path) and its path below that folder; none when no store folder of its kind inside
// the data folder `data_dir` (absolute, normalised) holds it.
struct StorePlace {
  std::string folder;
  std::string below;
};
inline std::optional<StorePlace> store_place_of(std::string_view data_dir, std::string_view blob_key,
                                                std::string_view storage_kind) {
  if (data_dir.size() <= 1 || data_dir.front() != '/') return std::nullopt;
  while (data_dir.size() > 1 && data_dir.back() == '/') data_dir.remove_suffix(1);
  const std::string path = "/" + std::string(blob_key);
  for (std::string_view store : store_folders_of(storage_kind)) {
    const std::string folder = std::string(data_dir) + "/" + std::string(store);
    if (path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/')
      return StorePlace{folder, path.substr(folder.size() + 1)};
  }
  return std::nullopt;
}

}  // namespace kz::media_lib
