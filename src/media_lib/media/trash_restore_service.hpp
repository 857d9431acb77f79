// Restoring what the user picked from the app trash together with everything trashed in the
// same batch: a trashed folder comes back with the folders of its subtree and the media that
// carry its batch time; items split off a host go back into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/service_result.hpp"

namespace kz::media_lib {

// The named items first, then the batch items, each id once, in that order.
std::vector<MediaItem> merge_restore_items(std::vector<MediaItem> named, std::vector<MediaItem> batch);

// Restores the named media and folders with their batches. Repeated ids count once; ids of
// items or folders that are not in the trash bring nothing back of their own. When the media
// cannot be restored the folders go back into the trash with their own batch times.
SvcResult<void> restore_trash_batch(const std::filesystem::path& trash_dir, Database& db, std::span<const int64_t> media_ids,
                                    std::span<const int64_t> folder_ids);

// One trashed item back (with the folder its copy lies in and that folder's trashed
// ancestors); an item that is not in the trash is left as it is.
SvcResult<void> restore_one_from_trash(const std::filesystem::path& trash_dir, Database& db, int64_t item_id);

}  // namespace kz::media_lib
