// MediaItem, the record of one medium the catalogue shows, with the SQL projection that
// produces it, and the read operations that answer MediaItem records and sums over items.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_filter.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/support/kept_storage.hpp"

namespace kz::media_lib {

struct MediaItem {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<int64_t> file_type;
  std::optional<int64_t> mime_type;
  int64_t size = 0;
  int64_t created_at = 0;
  int64_t last_modified = 0;
  int64_t rating = 0;
  bool is_hidden = false;
  bool is_encrypted = false;
  bool is_deleted = false;
  std::optional<int64_t> deleted_at;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<double> duration;
  std::string path;
  std::optional<int64_t> parent_id;
  std::optional<std::string> thumbs;
  bool file_exists = false;
  bool has_file = false;
  std::optional<int64_t> original_format_code;
  std::optional<std::string> plaintext_source_path;
  std::optional<std::string> encryption_location;
  std::optional<std::string> encryption_source_handling;
  std::string tags;  // JSON text as the query produced it
  std::optional<std::string> content_hash;
  std::optional<int64_t> volume_id;
  std::string storage;
  int64_t resource_count = 0;
  int64_t shared_file_count = 0;
  std::optional<std::string> detached_from;
  std::optional<int64_t> entry_id;
};

// ---- Projection -------------------------------------------------------------------------

std::string probe_data_expr(std::string_view key);
std::string same_path_expr(std::string_view alias);
std::string same_blob_expr(std::string_view alias);
std::string file_holders_expr(std::string_view alias, std::string_view select_list, std::string_view extra);
std::string media_projection_columns();
std::string asset_source_from_sql();
std::string push_media_projection();

sqlite::Result<MediaItem> decode_media_item_row(const sqlite::Statement& row);

// The tag names of a row's `tags` text: a JSON array of strings (trimmed, blanks dropped), or
// else the text split on commas.
std::vector<std::string> media_item_tag_list(std::string_view text);
nlohmann::ordered_json media_item_to_json(const MediaItem& item);

// ---- Repository -------------------------------------------------------------------------

enum class SortField : uint8_t { Imported, Captured, Rating, Name, Size, Manual };
enum class SortDirection : uint8_t { Asc, Desc };

// The filter inputs shared by the page, the count and the histogram.
struct MediaListFilter {
  bool deleted_only = false;
  std::optional<bool> show_protected_items;  // absent: shown
  VaultFilter vault = VaultFilter::public_only();
  LibraryScope library{"default"};
  BrowseScope scope;
  ResolvedCriteria criteria;
};

struct MediaPageRequest {
  MediaListFilter filter;
  std::optional<int32_t> offset;
  std::optional<int32_t> limit;
  SortField sort = SortField::Imported;
  SortDirection direction = SortDirection::Desc;
  // The page starts after this row of the order (its sort value, then its item id), and the
  // offset counts from the row after it. Honoured by the orders whose key is an integer column
  // of the item (imported, rating, and manual outside a collection) outside a collection and a
  // semantic ranking; the others ignore it.
  std::optional<std::pair<int64_t, int64_t>> after;
};

// Whether the filter reads the visible copy `l` (the encrypted and offline states, a folder
// scope; keywords read the copy's name only for a resource without one, in a subquery). Counts and charts leave the copy's join out when it does not: the join is
// on a unique id and changes no count, but choosing the copy costs a subquery per item.
bool filter_reads_visible_copy(const MediaListFilter& filter);

// The collection join, trash, protected items, vault, library, browse scope and criteria.
void push_media_list_filters(const MediaListFilter& filter, QueryBuilder& builder);
// The statement of one page (exposed so its plan can be inspected).
QueryBuilder media_page_query(const MediaPageRequest& request);
// With `from_item_sums`, a filter that reads nothing but the item's library, scope and
// visibility (no criteria, trash, browse scope or file type) is answered from the item sums
// listing table (which the caller has checked with item_sums_usable); any other filter joins
// the items as without. With `from_item_index`, the items outside the trash are walked in the
// live items' listing index (which the caller has checked with has_index), so an item's row is
// read only when its index entry passes every test the entry can answer. With
// `from_counted_items`, a filter of the items outside the trash, with no browse scope, whose
// criteria the counted items listing table answers (`counted_items_answer`; the caller has checked
// the table with has_listing_table) reads that table's narrow rows alone.
QueryBuilder count_media_statement(const MediaListFilter& filter, std::optional<int32_t> file_type,
                                   bool from_item_sums = false, bool from_item_index = false,
                                   bool from_counted_items = false);
// Items per capture hour (NULL: undated), in hour order.
QueryBuilder capture_histogram_statement(const MediaListFilter& filter, bool from_item_sums = false);
// Whether the item sums listing table and its triggers are there.
sqlite::Result<bool> item_sums_usable(sqlite::Connection& conn);
// One part of a page in size order: the items whose visible copy exists (`with_copy`), walked
// in the order of that copy's size, or the items without one (read from the listing table of
// resources without a copy when `from_without_copy_table`). The page reads the first part of
// its direction, then the second when the first runs out.
QueryBuilder size_order_part_query(const MediaListFilter& filter, SortDirection direction, bool with_copy,
                                   int64_t offset, int64_t limit, bool from_without_copy_table = false);
// One row: 1 when a live copy names an endpoint that is not there (the table of resources
// without a copy then does not cover every item without a visible copy).
QueryBuilder copies_on_unknown_endpoints_query();

sqlite::Result<MediaItem> get_media_item(Database& db, int64_t item_id);
sqlite::Result<MediaItem> get_media_item(sqlite::Connection& conn, int64_t item_id);
sqlite::Result<std::vector<MediaItem>> get_media_items(Database& db, std::span<const int64_t> ids);
// The live items among `ids`, read in chunks on the caller's connection (inside its transaction).
sqlite::Result<std::vector<MediaItem>> get_media_items(sqlite::Connection& conn, std::span<const int64_t> ids);
sqlite::Result<std::vector<MediaItem>> list_media_in_folders(Database& db, std::span<const int64_t> folder_ids,
                                                             const std::optional<std::string>& library_id);
sqlite::Result<std::vector<MediaItem>> push_media_order_and_page(Database& db, const MediaPageRequest& request);
sqlite::Result<int64_t> count_media_query(Database& db, const MediaListFilter& filter,
                                          std::optional<int32_t> file_type);

struct SingleCopySummary {
  int64_t items = 0;
  int64_t bytes = 0;
};
// The vault filter on the item `alias` (and, when `hide_protected`, public and visible items only)
// written as the live-items listing index keeps scope and visibility (NULL for the common value),
// so a pass over the items can read that index alone. The same items as push_vault_scope_filter.
void push_indexed_scope_filters(const VaultFilter& vault, bool hide_protected, QueryBuilder& b,
                                std::string_view alias = "a");

// The single copies: the live copies without a live sibling, of the live resources of the
// live, untrashed items of the library in scope; the items they belong to and their distinct
// files' bytes.
sqlite::Result<SingleCopySummary> query_single_copy_summary(Database& db, const VaultFilter& vault,
                                                            std::string_view library_id);
sqlite::Result<SingleCopySummary> query_single_copy_summary(sqlite::Connection& conn, const VaultFilter& vault,
                                                            std::string_view library_id);

// The live, untrashed items of a library in scope, then their live resources and copies, each
// read in one pass over a listing index. Counting the copies gives the single-copy figures and
// what each watched resource's copies are.
class CopyCensus {
 public:
  // A resource whose copies the count reports.
  struct WatchedResource {
    int64_t id = 0;
    uint8_t live_copies = 0;                 // 0, 1, or 2 for two or more
    int64_t bytes = 0;                       // the first live copy's size (0 when unknown)
    bool same_size_known_endpoints = false;  // every live copy that size, on a known endpoint
  };

  static sqlite::Result<CopyCensus> items_in_scope(sqlite::Connection& conn, const VaultFilter& vault,
                                                   std::string_view library_id);
  // Whether `item` is in scope with `resource` as its master resource.
  bool is_master_in_scope(int64_t item, int64_t resource) const;
  // Counts the copies into `single`; `watched` is in ascending id order.
  sqlite::Result<void> count_copies(sqlite::Connection& conn, std::span<WatchedResource> watched);

  SingleCopySummary single;

 private:
  // An item without a master resource holds this one, which no row has.
  static constexpr int64_t kNoResource = INT64_MIN;
  struct Item {
    int64_t id;
    int64_t master_resource_id;
  };
  static KeptStorage<Item>& kept_items();
  CopyCensus() : items_(kept_items()) {}
  std::optional<size_t> find_item(int64_t id) const;
  ReusedVector<Item> items_;  // ascending id
};

// The paths of the library's items' own files on the endpoints here now (`ENDPOINT_HERE_EXPR`).
sqlite::Result<std::set<std::string>> load_known_media_paths(Database& db, std::string_view library_id);

struct MediaBulkAddItemResult {
  bool success = false;
  std::string path;
  std::optional<int64_t> media_id;
  std::optional<std::string> reason;  // "duplicate_existing" or "un_known"
  std::optional<std::string> error;
};
nlohmann::ordered_json media_bulk_add_item_result_json(const MediaBulkAddItemResult& result);

// Ids are bound at most this many per statement.
inline constexpr size_t kIdChunk = 500;

}  // namespace kz::media_lib
