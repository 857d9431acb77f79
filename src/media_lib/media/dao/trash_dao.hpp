// The rows of the app trash and of permanent deletion: an item's copies re-homed into the app
// trash and back, and the purge of items with everything that hangs off them. Files are moved
// or deleted by the callers; these operations only write rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// A copy of an item and its file's absolute path inside the app trash (moving in) or its
// original absolute path (moving back).
struct LocationPath {
  int64_t location_id = 0;
  std::string path;
};

// Re-homes every listed copy onto the local root endpoint at its path in the app trash (the
// copy keeps its folder, file name and storage kind) and marks the item trashed at
// `trashed_at_ms`; one revision and one write time for all rows. The Connection form runs in
// the caller's transaction, the Database form in a transaction of its own: all copies and
// the item move, or nothing does.
sqlite::Result<void> move_locations_to_app_trash(sqlite::Connection& conn, int64_t asset_id,
                                                 std::span<const LocationPath> entries, int64_t trashed_at_ms,
                                                 const Revision& rev, int64_t now_ms);
sqlite::Result<void> move_locations_to_app_trash(Database& db, int64_t asset_id, std::span<const LocationPath> entries,
                                                 int64_t trashed_at_ms);

// Puts every listed copy back into its folder under the original path's file name (on the
// folder's endpoint, or its own endpoint when it has no folder) and takes the item out of the
// trash. Managed copies never enter the app trash and are left alone.
sqlite::Result<void> restore_locations_from_app_trash(sqlite::Connection& conn, int64_t asset_id,
                                                      std::span<const LocationPath> entries, const Revision& rev,
                                                      int64_t now_ms);
sqlite::Result<void> restore_locations_from_app_trash(Database& db, int64_t asset_id,
                                                      std::span<const LocationPath> entries);

// The file name a copy returns under: the last component of `path`, or the whole text when
// it has none ("/", "..", "").
std::string restored_file_name(std::string_view path);

// Purges items: tombstones their copies, resources, tag links, collection entries and the
// items themselves (children first, one revision for the whole call), scrubs what could name
// a file or describe the item from the tombstones, and drops this installation's observations
// and playback positions of them. Rows tombstoned earlier keep their stamp. Runs in the
// caller's transaction; an empty list writes nothing.
sqlite::Result<void> tombstone_assets(sqlite::Connection& conn, std::span<const int64_t> asset_ids);

}  // namespace kz::media_lib
