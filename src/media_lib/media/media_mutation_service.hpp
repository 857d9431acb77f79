// Changes of one item the user makes by hand: its title, description, rating and visibility,
// and items entered without a file; and the list of items in the app trash.
//
// Edits reach live items only, and only those the caller may see (public rows and the open
// vault's): any other id is answered with the database layer's row-not-found failure and
// nothing is written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// Item text and rating edits. Each writes the row with that id, whatever the item's library,
// vault or trash state (a tombstoned row too), and answers the item as loaded afterwards: an id
// without a live item answers the row-not-found failure.
// Blank or absent text clears the title (the item shows its file name again).
sqlite::Result<MediaItem> rename_media(Database& db, int64_t asset_id, std::optional<std::string_view> title);
sqlite::Result<MediaItem> update_media_description(Database& db, int64_t asset_id,
                                                   std::optional<std::string_view> description);
// The rating is clamped to 0..100.
sqlite::Result<MediaItem> update_media_rating(Database& db, int64_t asset_id, int64_t rating);

// Hides or shows an item (the caller has checked that a vault is open). Hiding drops the
// item's playback position in the same transaction. `encrypted` only travels into the log
// record "media_privacy_updated", written for every attempt that reached the database.
sqlite::Result<MediaItem> update_media_privacy(Database& db, int64_t asset_id, bool hidden, bool encrypted,
                                               const VaultFilter& vault);

// The highest FileType code (0 unknown, 1 image, 2 video, 3 document, 4 audio).
inline constexpr int64_t kMaxFileTypeCode = 4;

// A public item without a file: a placeholder resource of the given type as its primary, the
// trimmed title, and the description when one remains after trimming. Refusals
// (INVALID_PARAM): "a manual item needs a name", then "unknown media type".
std::expected<MediaItem, app_file::ApiError> create_manual_media(Database& db, std::string_view library_id,
                                                                 std::string_view title, int64_t file_type,
                                                                 std::optional<std::string_view> description);

// Every item in the app trash the caller may see, newest import first.
sqlite::Result<std::vector<MediaItem>> list_trashed_media(Database& db, const VaultFilter& vault,
                                                          std::string_view library_id, bool show_protected_items);

}  // namespace kz::media_lib
