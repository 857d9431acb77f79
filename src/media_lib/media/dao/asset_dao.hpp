// Data access of items (assets rows): inserts, single-column changes stamped with a revision,
// tombstones. Each operation runs on the connection it is given (a pooled connection or an open
// transaction) and opens no transaction of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media_lib/browse_scope.hpp"
#include "media_lib/sync/revision.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// A new visible item with rating 0 and no master yet; answers its id.
sqlite::Result<int64_t> insert_asset(sqlite::Connection& conn, std::string_view library_id, const ScopeTag& scope_tag,
                                     int64_t imported_at_ms, const Revision& rev, int64_t now_ms);

// The id the next item inserted without one gets (the largest id + 1), for rows that must name
// the item before it is written.
sqlite::Result<int64_t> next_asset_id(sqlite::Connection& conn);
// A new visible item with rating 0 whose master is already written, under the id given:
// inserting the resource first and the item after it spares an update of the item (and every
// trigger on it) per file.
sqlite::Result<void> insert_asset_with_master(sqlite::Connection& conn, int64_t asset_id, int64_t master_resource_id,
                                              std::string_view library_id, const ScopeTag& scope_tag,
                                              int64_t imported_at_ms, const Revision& rev, int64_t now_ms);
// One item of insert_assets_with_master (the pointers are the caller's, alive for the call).
struct MasteredItem {
  int64_t asset_id = 0;
  int64_t master_resource_id = 0;
  const ScopeTag* scope_tag = nullptr;
  int64_t imported_at_ms = 0;
  const Revision* rev = nullptr;
  int64_t now_ms = 0;
};
// insert_asset_with_master for several items of one library, in one statement.
sqlite::Result<void> insert_assets_with_master(sqlite::Connection& conn, std::string_view library_id,
                                               std::span<const MasteredItem> items);

// Each answers the number of rows changed (0 for a missing row).
sqlite::Result<int64_t> touch_asset_revision(sqlite::Connection& conn, int64_t asset_id, const Revision& rev,
                                             int64_t now_ms);
sqlite::Result<int64_t> set_asset_master_resource(sqlite::Connection& conn, int64_t asset_id, int64_t resource_id,
                                                  const Revision& rev, int64_t now_ms);
sqlite::Result<int64_t> update_asset_title(sqlite::Connection& conn, int64_t asset_id,
                                           const std::optional<std::string>& title, const Revision& rev,
                                           int64_t now_ms);
sqlite::Result<int64_t> update_asset_description(sqlite::Connection& conn, int64_t asset_id,
                                                 const std::optional<std::string>& description, const Revision& rev,
                                                 int64_t now_ms);
sqlite::Result<int64_t> update_asset_rating(sqlite::Connection& conn, int64_t asset_id, int64_t rating,
                                            const Revision& rev, int64_t now_ms);
sqlite::Result<int64_t> set_asset_trashed_at(sqlite::Connection& conn, int64_t asset_id,
                                             std::optional<int64_t> trashed_at_ms, const Revision& rev,
                                             int64_t now_ms);
sqlite::Result<int64_t> tombstone_asset(sqlite::Connection& conn, int64_t asset_id, const Revision& rev,
                                        int64_t now_ms);

}  // namespace kz::media_lib
