// A format's (resource's) own name and rating beside the item's. Renaming a format never
// renames its file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/resource_role.hpp"
#include "media_lib/media/service_result.hpp"
#include "media_lib/sync/revision.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// "resource not found" (INVALID_PARAM) for an id without a live resource.
std::expected<void, app_file::ApiError> ensure_resource_exists(sqlite::Connection& conn, int64_t resource_id);

// Stores the format's name trimmed, or NULL when it is absent or blank, with a fresh revision;
// answers what was stored.
std::expected<std::optional<std::string>, app_file::ApiError> set_resource_title(
    Database& db, int64_t resource_id, std::optional<std::string_view> title);

// Stores the rating clamped to 0..100 with a fresh revision; answers what was stored.
std::expected<int64_t, app_file::ApiError> set_resource_rating(Database& db, int64_t resource_id, int64_t rating);

// The scope tags (16 bytes each) of the `assets` rows with these ids, whatever their state, in
// the order the rows come; ids without a row give nothing.
sqlite::Result<std::vector<std::vector<uint8_t>>> list_item_scope_tags(sqlite::Connection& conn,
                                                                       std::span<const int64_t> ids);

// "item not found" (INVALID_PARAM, no reason).
app_file::ApiError item_not_found_error();

// Candidates at most, whatever the caller asks.
inline constexpr int64_t kMaxMergeCandidates = 200;

// The items a merge started from `item_id` may take in: live items of the same library and
// scope other than the item itself, not in the app trash and with a visible copy, optionally
// narrowed by a text matched (LIKE, "%" and "_" keep their meaning) against the lower-cased
// title and file name; in the byte order of their file names, at most `limit` clamped to
// 1..200. The starting item is loaded whatever its library or vault (the candidates share both
// with it); an id without a live item answers the database's row-not-found failure, an item in
// the app trash gets none.
std::expected<std::vector<MediaItem>, app_file::ApiError> list_media_merge_candidates(
    Database& db, int64_t item_id, std::optional<std::string_view> query, int64_t limit);

// Below 0 gives 0, above 100 gives 100.
constexpr int64_t clamp_rating(int64_t rating) { return rating < 0 ? 0 : rating > 100 ? 100 : rating; }

// ---- The primary resource and roles ------------------------------------------------------
//
// Every item points at one resource, its primary: the format the grid, the detail and the cover
// show. Only alternates and derived formats may be primary. When the primary leaves, another
// presentable format takes its place, else a file-less placeholder (an alternate without
// content, file name or copy) that keeps the item in the grid under its last name.

// What a workflow knows of a resource before it leaves its item.
struct ResourceRemovalContext {
  int64_t item_id = 0;
  bool is_primary = false;
  MediaItem item;
};

// Refuses "resource not found", "items in the trash cannot change their resources" and, for the
// file-less placeholder primary, "this item has no file to remove".
SvcResult<ResourceRemovalContext> load_resource_for_removal(sqlite::Connection& conn, int64_t resource_id);
// After the primary `leaving_resource_id` left the item: the first presentable format with a
// copy becomes primary, else a new placeholder does (and a blank item title takes the departed
// file's stem). Refuses "item not found".
SvcResult<void> reassign_primary_after_removal(sqlite::Connection& conn, int64_t item_id,
                                               int64_t leaving_resource_id, const Revision& rev, int64_t now_ms);
// Moves the resource out of its item into a new item of its own, whose primary it becomes: the
// title and rating come from the resource, the rest from the item it leaves (named by the new
// item with `remember_origin`). A leaving primary is replaced first. Answers the new item's id.
SvcResult<int64_t> detach_resource_into_new_item(sqlite::Connection& conn, const ResourceRemovalContext& ctx,
                                                 int64_t resource_id, bool remember_origin, const Revision& rev,
                                                 int64_t now_ms);
// The resource becomes the item's primary; both rows are stamped.
sqlite::Result<void> promote_primary_resource(sqlite::Connection& conn, int64_t item_id, int64_t resource_id,
                                              const Revision& rev, int64_t now_ms);
// Moves one unit of folder item count from `old_folder` to `new_folder` (never below 0).
sqlite::Result<void> shift_folder_item_count(sqlite::Connection& conn, std::optional<int64_t> old_folder,
                                             std::optional<int64_t> new_folder);
SvcResult<void> shift_folder_item_count(Database& db, std::optional<int64_t> old_folder,
                                        std::optional<int64_t> new_folder);
// When the item's primary is a placeholder and a presentable format with a copy arrived: the
// placeholder is tombstoned and that format becomes primary.
sqlite::Result<void> drop_placeholder_primary(sqlite::Connection& conn, int64_t item_id, const Revision& rev,
                                              int64_t now_ms);

// Renders the item's thumbnail after a format took a role (the poster gives the cover).
using ThumbnailRefresh = std::function<MediaItem(const MediaItem& item, ResourceRole role)>;

// `role` is one of "alternate", "derived", "sidecar", "poster" (else "unknown role"); a new
// poster demotes the item's other posters to sidecars in the same transaction.
SvcResult<MediaItem> update_media_resource_role(Database& db, int64_t resource_id, std::string_view role,
                                                const ThumbnailRefresh& refresh);
SvcResult<MediaItem> set_primary_media_resource(Database& db, int64_t resource_id);

// ---- Merging and splitting -----------------------------------------------------------------

// Folds every other item into the earliest-imported one (the host): formats, tags and collection
// entries move, the others are tombstoned. Answers the host after the merge.
SvcResult<MediaItem> merge_media_items(Database& db, std::span<const int64_t> media_ids);
// A presentable format leaves its item as a new item with the host's library, scope,
// visibility, dates and tags. Answers the new item.
SvcResult<MediaItem> split_media_resource(Database& db, int64_t resource_id);

}  // namespace kz::media_lib
