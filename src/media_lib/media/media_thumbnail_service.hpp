// An item's grid thumbnail: a JPEG in the thumbnail cache, named by the poster's content hash,
// kept in step with the item's hand-picked poster. The rendering is shared with frames, sealed
// covers and the semantic indexer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/resource_role.hpp"

namespace kz::app {
struct AppPaths;
}
namespace kz::app_support {
class Runtime;
}

namespace kz::media_lib {

inline constexpr int kThumbnailMaxSize = 1024;

struct ThumbnailSource {
  std::string path;
  std::optional<std::string> hash;
  bool encrypted = false;
  int64_t location_id = 0;  // the poster's copy; a plaintext one is read through `open_item_file`
};

// The item's poster (its visible copy), or none.
sqlite::Result<std::optional<ThumbnailSource>> thumbnail_source(Database& db, int64_t item_id);

// Renders `source` as a JPEG of at most `max_size` pixels on its longer side at `destination`,
// creating its folders; true when written.
bool run_scaler_to_jpeg(const std::filesystem::path& source, const std::filesystem::path& destination, int max_size);
// run_scaler_to_jpeg at the grid size.
bool convert_to_jpeg_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination);

// After a resource of the item took `role`: when it is the poster, renders it into the cache and
// records it on the item's primary resource. Never fails: problems are logged and the item is
// answered as given.
MediaItem refresh_media_thumbnail(const app::AppPaths& paths, Database& db, app_support::Runtime& runtime,
                                  const MediaItem& item, ResourceRole role);

}  // namespace kz::media_lib
