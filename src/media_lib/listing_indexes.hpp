// Names of the listing indexes that queries look for before relying on them (all of them are
// in `kListingIndexes`, made at start-up beside the schema).
#pragma once

#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// The live resources by the natural-order key of their name (`natural_order_key_sql`).
inline constexpr std::string_view kNameKeyIndex = "listing_resources_name_key";

// The item's scope tag and visibility as the item listing index keeps them: NULL for the common
// value (public, visible), so most entries carry neither. Both columns are NOT NULL, so
// `<expr> IS NULL` holds exactly for the common value. `alias` is empty or a table alias.
std::string indexed_scope_tag_sql(std::string_view alias);
std::string indexed_visibility_sql(std::string_view alias);

// Whether the schema holds an index of that name.
sqlite::Result<bool> has_index(sqlite::Connection& conn, std::string_view name);

}  // namespace kz::media_lib
