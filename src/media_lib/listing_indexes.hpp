// Names of the listing indexes and tables that queries look for before relying on them (the
// indexes are in `kListingIndexes`; both are made at start-up beside the schema).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// The live items of a library with every column counts and the capture histogram read of them.
inline constexpr std::string_view kLiveItemsIndex = "listing_assets_live_master";
// The live resources by the natural-order key of their name (`natural_order_key_sql`).
inline constexpr std::string_view kNameKeyIndex = "listing_resources_name_key";
// The live resources by item, with their id.
inline constexpr std::string_view kLiveResourcesIndex = "listing_resources_live";
// The live copies by resource with their folder.
inline constexpr std::string_view kLiveFolderCopiesIndex = "listing_locations_live_folder";
// The live copies by resource with every column the library checkup reads of them.
inline constexpr std::string_view kLiveCopiesIndex = "listing_locations_live_copy";
// The live resources that have a content, by content, with their item.
inline constexpr std::string_view kContentResourcesIndex = "listing_resources_by_content";
// The resources with a name of one or two characters, and the items with a title or description
// of one or two characters (as LIKE reads them, up to a NUL): the texts the trigram tables hold
// no trigram of. Each index's condition, which a query names as it stands to read the index.
inline constexpr std::string_view kShortNamesIndex = "listing_resources_short_name";
inline constexpr std::string_view kShortNameSql = "length(CAST(file_name AS TEXT)) BETWEEN 1 AND 2";
inline constexpr std::string_view kShortItemTextsIndex = "listing_assets_short_text";
inline constexpr std::string_view kShortItemTextSql =
    "(length(CAST(title AS TEXT)) BETWEEN 1 AND 2 OR length(CAST(description AS TEXT)) BETWEEN 1 AND 2)";

// The item's scope tag and visibility as the item listing index keeps them: NULL for the common
// value (public, visible), so most entries carry neither. Both columns are NOT NULL, so
// `<expr> IS NULL` holds exactly for the common value. `alias` is empty or a table alias.
std::string indexed_scope_tag_sql(std::string_view alias);
std::string indexed_visibility_sql(std::string_view alias);

// The live resources without a cover of their own that may get one, by item: GIFs (shown as they
// are) and resources of a kind that gets no cover are left out, so a start's look reads them no
// more than the covered ones. A query reads it by naming the index's condition as it stands
// (`kWithoutCoverSql`, over the resources as `r`); a resource without a kind of its own is kept
// (its content's kind decides).
inline constexpr std::string_view kWithoutCoverIndex = "listing_resources_without_cover";
inline constexpr std::string_view kWithoutCoverIndexSql =
    "CREATE INDEX IF NOT EXISTS listing_resources_without_cover ON asset_resources (asset_id) WHERE deleted_hlc IS "
    "NULL AND COALESCE(thumb_rel, '') = '' AND COALESCE(file_type, 1) IN (1, 2, 4) AND COALESCE(mime_type, 0) <> 3";
inline constexpr std::string_view kWithoutCoverSql =
    "r.deleted_hlc IS NULL AND COALESCE(r.thumb_rel, '') = '' AND COALESCE(r.file_type, 1) IN (1, 2, 4) AND "
    "COALESCE(r.mime_type, 0) <> 3";

// Whether the schema holds an index of that name.
sqlite::Result<bool> has_index(sqlite::Connection& conn, std::string_view name);
// "INDEXED BY <name> " when the schema holds that index, else nothing (a statement then reads
// the same rows from the table).
sqlite::Result<std::string> indexed_by(sqlite::Connection& conn, std::string_view name);
// Every listing index, table and trigger is named with this prefix.
inline constexpr std::string_view kListingNamePrefix = "listing_";
// The stored text of the schema objects whose names start with `prefix`, by name (tables,
// indexes and triggers: names are unique across them), read in one pass over the schema table,
// which has no index by name.
using StoredSchema = std::unordered_map<std::string, std::string>;
sqlite::Result<StoredSchema> stored_schema(sqlite::Connection& conn, std::string_view prefix);
// `name`'s text in `schema`; nullopt when there is none.
std::optional<std::string> stored_text(const StoredSchema& schema, std::string_view name);

// Listing tables kept by triggers, made (and filled) at start-up beside the schema: the live
// resources without a live copy, trigram indexes of resource names and of item titles and
// descriptions, and sums of items for counts, the capture histogram, tag counts and the folders
// a library's items lie in.
inline constexpr std::string_view kWithoutCopyTable = "listing_resources_without_copy";
inline constexpr std::string_view kNameTrigramTable = "listing_name_trigrams";
inline constexpr std::string_view kTextTrigramTable = "listing_text_trigrams";
// Sums kept by triggers (groups that fall to 0 keep a row with n = 0):
// the live, untrashed items whose master resource is a live resource of their own, per
// (library_id, scope_tag, visibility, dated, hour): `dated` 0 for the items without a capture
// time (hour 0), else 1 with hour = the capture time / 3600000;
inline constexpr std::string_view kItemHoursTable = "listing_item_hours";
// the live, untrashed items with a live link to a tag, per (tag_id, library_id, scope_tag,
// visibility).
inline constexpr std::string_view kTagItemsTable = "listing_tag_items";
// the live copies in a folder of the live, untrashed items whose master resource they copy, per
// (library_id, folder_id, scope_tag, visibility) of the item.
inline constexpr std::string_view kLibraryFoldersTable = "listing_library_folders";

// One narrow row per counted item (live, untrashed, its master resource a live resource of its
// own), keyed by that master resource so the name trigram table's rows join it in key order:
// the item, its library, scope tag and visibility (NULL for "default", the public scope and
// visible, as the item listing index keeps the last two) and the resource's own file type.
// Columns: resource_id, asset_id, library_id, scope_tag, visibility, file_type.
inline constexpr std::string_view kCountedItemsTable = "listing_counted_items";
// The library id the counted items table writes as NULL.
inline constexpr std::string_view kCountedItemsDefaultLibrary = "default";

// Makes every listing table that is missing, or stored with another definition, with its rows
// and triggers in one transaction; leaves the current ones alone.
sqlite::Result<void> ensure_listing_tables(sqlite::Connection& conn);
// Drops every listing table with its triggers (a file as a build without them leaves it).
sqlite::Result<void> drop_listing_tables(sqlite::Connection& conn);
// Whether the listing table `name` and all its triggers are there (a query may rely on it).
sqlite::Result<bool> has_listing_table(sqlite::Connection& conn, std::string_view name);

}  // namespace kz::media_lib
