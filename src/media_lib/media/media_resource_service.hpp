// A format's (resource's) own name and rating beside the item's. Renaming a format never
// renames its file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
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

// The items a command may start from: those of the open library whose scope the vault filter
// admits (a locked vault's items are out of reach, whatever their id).
struct ItemReach {
  std::string library_id;
  VaultFilter vault = VaultFilter::public_only();
};
// True when a live item with this id is within reach.
sqlite::Result<bool> item_within_reach(sqlite::Connection& conn, int64_t item_id, const ItemReach& reach);

// "item not found" (INVALID_PARAM, no reason).
app_file::ApiError item_not_found_error();

// Candidates at most, whatever the caller asks.
inline constexpr int64_t kMaxMergeCandidates = 200;

// The items a merge started from `item_id` may take in: live items of the same library and
// scope other than the item itself, not in the app trash and with a visible copy, optionally
// narrowed by a text matched (LIKE, "%" and "_" keep their meaning) against the lower-cased
// title and file name; in the byte order of their file names, at most `limit` clamped to
// 1..200. An item in the app trash gets none; an item out of reach is "item not found".
std::expected<std::vector<MediaItem>, app_file::ApiError> list_media_merge_candidates(
    Database& db, int64_t item_id, std::optional<std::string_view> query, int64_t limit, const ItemReach& reach);

// Below 0 gives 0, above 100 gives 100.
constexpr int64_t clamp_rating(int64_t rating) { return rating < 0 ? 0 : rating > 100 ? 100 : rating; }

}  // namespace kz::media_lib
