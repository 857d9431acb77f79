// The media list road: criteria, scope, vault and library filters put together into one page,
// a count, a capture histogram and the tag summary, with the semantic ranking where the
// criteria ask for one. The list keeps the catalogue honest about the files it shows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-file/api_error.hpp"
#include "app-support/runtime.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_filter.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::media_lib {

// ---- Semantic search seam -----------------------------------------------------------------

struct SemanticSearchError {
  enum class Kind : uint8_t { NotReady, NotIndexed, Failed };
  Kind kind = Kind::NotReady;
  std::string detail;  // Failed only

  app_file::ApiError to_api() const;
};

// What the ranking is asked: the query text, or the content hash of a reference item.
struct SemanticRankQuery {
  bool is_text = true;
  std::string text_or_hash;
};

// The semantic search state as the media list sees it. The ranking operation is present only
// while a model pack is loaded; without it every semantic query answers "not ready".
struct SemanticSearch {
  using Rank = std::function<std::expected<std::vector<std::string>, SemanticSearchError>(
      const SemanticRankQuery& query, const std::vector<std::string>& candidates)>;
  Rank rank;
};

// ---- Query inputs -------------------------------------------------------------------------

struct MediaQueryInputs {
  MediaCriteria criteria;
  bool deleted_only = false;
  bool show_protected_items = true;
  VaultFilter vault = VaultFilter::public_only();
  std::string library_id = "default";
  std::optional<int64_t> container_id;
  std::optional<int64_t> collection_id;
};

using Ranking = std::optional<std::vector<std::string>>;

// The FROM clause of counts and charts; `with_visible_copy` false leaves out the visible copy
// (for filters that do not read it, see filter_reads_visible_copy).
std::string master_resource_from_clause(bool with_visible_copy = true);

// No ranking when the criteria carry no semantic query; else the ranked hashes or the error.
// The ranking runs on the blocking pool.
std::expected<Ranking, SemanticSearchError> query_media_page(Database& db, app_support::Runtime& runtime,
                                                             const SemanticSearch* search,
                                                             const MediaQueryInputs& inputs);

sqlite::Result<MediaListFilter> resolve_media_list_filter(Database& db, const MediaQueryInputs& inputs,
                                                          const Ranking& ranking);
sqlite::Result<std::vector<MediaItem>> build_media_list_query(Database& db, const MediaQueryInputs& inputs,
                                                              const Ranking& ranking, SortField sort,
                                                              SortDirection direction, std::optional<int32_t> offset,
                                                              std::optional<int32_t> limit);
sqlite::Result<int64_t> count_media_matching(Database& db, const MediaQueryInputs& inputs, const Ranking& ranking,
                                             std::optional<int32_t> file_type);

// ---- Listing ------------------------------------------------------------------------------

// "captured_at", "rating", "name", "size", "manual" (trimmed, ASCII case ignored), else the
// imported order; "asc"/"desc", else ascending for name and manual and descending otherwise.
std::pair<SortField, SortDirection> parse_sort(const std::optional<std::string>& sort_by,
                                               const std::optional<std::string>& sort_dir);

struct FileFacts {
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<double> duration;  // seconds
  int64_t size = 0;
  int64_t modified = 0;  // ms since the epoch, 0 when unknown or before it
};

std::expected<FileFacts, std::error_code> media_file_modified_ms(const std::filesystem::path& path);
// Size and time as above plus the pixel size and playing time the media probe reads.
std::expected<FileFacts, std::error_code> probe_file_facts(const std::filesystem::path& path);

// "json_patch(COALESCE(<column>, '{}'), COALESCE(?, '{}'))".
std::string merge_json_expr(std::string_view column);

// Items whose missing facts were already probed in this run of the application.
bool mark_facts_backfill_attempted(int64_t item_id);

// One page of the list, with changed sizes corrected and missing facts backfilled.
std::expected<std::vector<MediaItem>, app_file::ApiError> list_medias(Database& db, app_support::Runtime& runtime,
                                                                      const SemanticSearch* search,
                                                                      const MediaQueryInputs& inputs, SortField sort,
                                                                      SortDirection direction,
                                                                      std::optional<int32_t> offset,
                                                                      std::optional<int32_t> limit);

// Corrects the items of a page in place (exposed for the tests).
sqlite::Result<void> refresh_listed_files(Database& db, app_support::Runtime& runtime, std::vector<MediaItem>& items);

// ---- Counts and summaries -----------------------------------------------------------------

struct CaptureHistogram {
  std::vector<std::pair<int64_t, int64_t>> hours;
  int64_t undated = 0;
};
nlohmann::ordered_json capture_histogram_json(const CaptureHistogram& h);

std::expected<int64_t, app_file::ApiError> count_medias(Database& db, app_support::Runtime& runtime,
                                                        const SemanticSearch* search, const MediaQueryInputs& inputs,
                                                        std::optional<int32_t> media_type);
std::expected<CaptureHistogram, app_file::ApiError> media_capture_histogram(Database& db,
                                                                            app_support::Runtime& runtime,
                                                                            const SemanticSearch* search,
                                                                            const MediaQueryInputs& inputs);
std::expected<SingleCopySummary, app_file::ApiError> single_copy_summary(Database& db, const VaultFilter& vault,
                                                                         std::string_view library_id);

// ---- Tags of listed media -----------------------------------------------------------------

struct MediaTagSummary {
  std::string tag;
  int64_t count = 0;
  bool is_system = false;
};
nlohmann::ordered_json media_tag_summary_json(const std::vector<MediaTagSummary>& list);

std::expected<std::vector<MediaTagSummary>, app_file::ApiError> list_media_tags(Database& db,
                                                                                bool show_protected_items,
                                                                                const VaultFilter& vault);

}  // namespace kz::media_lib
