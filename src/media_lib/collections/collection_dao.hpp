// Collections: flat, user-ordered selections of items of one library, like playlists. An entry
// has its own id (an item may stand in a collection twice); entries are ordered by (position,
// uuid) with sparse positions: appends go 65536 apart, a move spreads the moved entries inside
// the gap it lands in, and only a gap too small (or positions drifting towards the limits of
// 64 bits) renumbers the whole collection to 65536, 131072, ... Deletes only tombstone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-file/api_error.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {

inline constexpr int64_t kCollectionPositionStep = 65536;
// Positions stay within ±2^62; a move that would leave that range renumbers instead.
inline constexpr int64_t kCollectionPositionLimit = int64_t{1} << 62;
inline constexpr size_t kCollectionNameMaxChars = 200;

struct CollectionRow {
  int64_t id = 0;
  std::string name;
};

struct CollectionSummary {
  int64_t id = 0;
  std::string name;
  int64_t count = 0;
  bool operator==(const CollectionSummary&) const = default;
};
nlohmann::ordered_json collection_summary_json(const CollectionSummary& summary);

// The trimmed name, or INVALID_PARAM "A collection needs a name." / "That name is too long."
// (more than 200 characters, counted as Unicode scalar values).
std::expected<std::string, app_file::ApiError> validate_collection_name(std::string_view name);

// A live collection of the library has this name (ASCII case and blanks around ignored), other
// than `except_id`.
sqlite::Result<bool> collection_name_taken(sqlite::Connection& conn, std::string_view library_id,
                                           std::string_view name, std::optional<int64_t> except_id);

// The live collection of the library; INVALID_PARAM "This collection no longer exists." for a
// missing, deleted or other library's collection; DATABASE_ERROR for a database failure.
std::expected<CollectionRow, app_file::ApiError> find_collection(sqlite::Connection& conn, int64_t collection_id,
                                                                 std::string_view library_id);

// The library's collections in natural name order with their visible entry counts. A collection
// holding items none of which is visible now (hidden while protected items are hidden, or in a
// vault outside `vault`) is left out; an empty one (or one whose items are all trashed or
// deleted) is listed with 0.
sqlite::Result<std::vector<CollectionSummary>> list_collection_summaries(sqlite::Connection& conn,
                                                                         std::string_view library_id,
                                                                         const VaultFilter& vault,
                                                                         bool show_protected_items);

// Tombstones the collection's live entries, then the collection (in the caller's transaction).
sqlite::Result<void> delete_collection_rows(sqlite::Connection& conn, int64_t collection_id);

// Every live entry of the source item, in every collection, points at the host item instead;
// positions and entry ids stay. Answers the entries changed.
sqlite::Result<int64_t> repoint_collection_items(sqlite::Connection& conn, int64_t host_asset_id,
                                                 int64_t source_asset_id, const Revision& rev, int64_t now_ms);

// One bound "?" per id, separated by ", " (the caller writes the parentheses).
void push_bind_list(QueryBuilder& builder, std::span<const int64_t> ids);

struct AddedEntries {
  std::vector<int64_t> entry_ids;  // in the order of the items
  int64_t duplicates = 0;          // items the collection already held
};
// Appends one entry per item after the collection's highest position. Items already held are
// added again and counted. Run inside a BEGIN IMMEDIATE transaction.
sqlite::Result<AddedEntries> add_entries(sqlite::Connection& conn, int64_t collection_id,
                                         std::span<const int64_t> asset_ids);

struct EntryPosition {
  int64_t id = 0;
  int64_t position = 0;
  bool operator==(const EntryPosition&) const = default;
};
// The new positions of a move over the collection's current order (by position, uuid): the
// moved entries, in their current order, go before `before` (to the end when it is absent, is
// itself moved, or is not an entry). Answers only the entries whose position changes.
std::vector<EntryPosition> plan_entry_move(const std::vector<EntryPosition>& order,
                                           std::span<const int64_t> moved_ids, std::optional<int64_t> before);
// Reads the order, plans the move and writes the changed positions. Ids that are not live
// entries of the collection are ignored. Run inside a BEGIN IMMEDIATE transaction.
sqlite::Result<void> move_entries(sqlite::Connection& conn, int64_t collection_id, std::span<const int64_t> entry_ids,
                                  std::optional<int64_t> before);

// Tombstones the given live entries of the collection; answers how many.
sqlite::Result<int64_t> remove_entries(sqlite::Connection& conn, int64_t collection_id,
                                       std::span<const int64_t> entry_ids);

}  // namespace kz::media_lib
