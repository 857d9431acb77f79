// Trashed folders back into the tree: the folders asked for come back with their trashed
// ancestors; a top-level folder whose place another live folder has taken meanwhile gets a free
// name ("<name> (restored-<local time>)", then "-1", "-2", ...) instead of colliding with it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "media_lib/database.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// The clock of a folder restore (milliseconds since the epoch); the wall clock when empty.
using FolderRestoreClock = std::function<int64_t()>;

// Untrashes the folders, every trashed ancestor of theirs with them, in one transaction: all of
// them come back (possibly renamed at the top and re-pointed at the endpoint that now holds
// their path), or none does. A live ancestor is left as it is. Ids that name no live folder
// are ignored.
sqlite::Result<void> restore_trashed_folders(Database& db, std::span<const int64_t> folder_ids,
                                             const FolderRestoreClock& clock = {});

}  // namespace kz::media_lib
