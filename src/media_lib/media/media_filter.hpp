// The filter of every media query: MediaCriteria as the UI sends it, its resolution against the
// database (tag names to ids, state words to codes) and the SQL predicates it appends. User text
// is always bound, never written into the SQL text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media_lib/database.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/tags/tag_repository.hpp"

namespace kz::media_lib {

// {"text": ...} or {"similarTo": item id}.
struct SemanticQuery {
  std::variant<std::string, int64_t> query;
  bool is_text() const { return std::holds_alternative<std::string>(query); }
};

struct MediaCriteria {
  std::vector<std::string> keywords;
  std::vector<std::string> tags;
  std::vector<std::string> exclude_tags;
  std::vector<std::string> states;
  std::vector<std::string> exclude_states;
  std::optional<int32_t> file_type;
  std::optional<int64_t> captured_from_ms;
  std::optional<int64_t> captured_to_ms;
  std::optional<SemanticQuery> semantic;
};

enum class MediaState : uint8_t { Hidden = 0, Encrypted = 1, SingleCopy = 2, Offline = 3 };

// Trimmed and ASCII-lower-cased: "hidden", "encrypted", "single-copy", "offline".
std::optional<MediaState> parse_media_state(std::string_view word);
// "hidden" or "encrypted", ASCII case ignored, no trimming.
bool is_protected_state(std::string_view word);

// Reads the criteria under `key` of a command's arguments. Absent or null: none. An object is
// read by key, an array by position; anything else, or a member of the wrong type, is an error
// text describing it.
std::expected<std::optional<MediaCriteria>, std::string> deserialize_media_criteria(const nlohmann::ordered_json& args,
                                                                                     std::string_view key = "criteria");
std::expected<MediaCriteria, std::string> media_criteria_from_json(const nlohmann::ordered_json& value);

MediaCriteria exclude_offline_state(MediaCriteria criteria, bool offline_items_wanted);

// The trigram queries of a keyword of one or two characters, one per trigram table: every
// trigram of the table's vocabulary that holds the keyword, any of them, and how many rows hold
// them (summed over the trigrams, so at least the rows the query finds).
struct ShortKeywordQueries {
  std::string names;
  std::string texts;
  int64_t rows = 0;
};

struct ResolvedCriteria {
  std::optional<int64_t> captured_from;
  std::optional<int64_t> captured_to;
  std::vector<std::string> keywords;
  std::vector<int64_t> include_tag_ids;
  std::vector<int64_t> exclude_tag_ids;
  std::vector<MediaState> include_states;
  std::vector<MediaState> exclude_states;
  std::optional<std::string> semantic_hash_list;  // JSON array text
  std::optional<int32_t> file_type;
  bool match_nothing = false;
  // Per keyword: the items it can match are first narrowed through the trigram listing tables
  // (the keyword's own test still decides). Set when the tables are there, the keyword has
  // three characters in a row and few enough rows hold its trigrams; a keyword that many items
  // match reads the items in order instead, where a page soon finds its rows.
  std::vector<bool> keyword_trigrams;
  // Per keyword of one or two characters that `keyword_trigrams` narrows: the trigram queries
  // of the name and of the text table that find the texts of three characters or more holding
  // it (`short_keyword_queries`); its texts of fewer characters are found apart.
  std::vector<std::optional<ShortKeywordQueries>> short_keywords;
  // Whether both trigram listing tables are there (a count narrows every keyword through them).
  bool trigram_tables = false;
  // The fewest rows the trigrams of a narrowed keyword hold (-1: no keyword is narrowed).
  int64_t keyword_candidates = -1;
};

// A page whose keyword has at most this many candidates goes through them and sorts them rather
// than walking the items in order looking each up among them (which reads every item when
// fewer items than a page match).
inline constexpr int64_t kKeywordCandidatesFirstMax = 1'000;

// A keyword whose trigrams more rows than this hold is not narrowed through the tables.
inline constexpr int64_t kKeywordTrigramRowsMax = 5'000;

// The trigram query (a phrase of each of the keyword's runs of at least three characters between
// its wildcards, all required) that finds a superset of the texts the keyword's LIKE matches;
// nothing when the keyword has no such run or is not well-formed UTF-8.
std::optional<std::string> keyword_trigram_query(std::string_view keyword);
// A keyword of one or two characters without wildcards, ASCII letters lowered as the trigram
// tables hold them; nothing for any other (or one that is not well-formed UTF-8).
std::optional<std::string> short_keyword_piece(std::string_view keyword);
// The trigram queries that find every text of three characters or more holding the keyword of
// one or two characters `piece` (`short_keyword_piece`), as LIKE finds it: a text holds it
// exactly when one of its trigrams does (starts with it, ends with it or, for one character,
// has it in the middle), and the tables' vocabularies list those trigrams with the rows that
// hold them. Nothing when listing the trigrams holding it would go through more than a thousand
// runs of first characters (the caller reads the items in order then) or the vocabularies
// cannot be opened; once the rows pass `rows_max` the listing stops and answers the rows so far
// without the queries.
sqlite::Result<std::optional<ShortKeywordQueries>> short_keyword_queries(sqlite::Connection& conn,
                                                                         std::string_view piece, int64_t rows_max);
// The phrase that finds exactly the texts the keyword's LIKE matches, for a keyword of at least
// three characters without wildcards; nothing for any other.
std::optional<std::string> keyword_exact_query(std::string_view keyword);

sqlite::Result<ResolvedCriteria> apply_media_criteria(sqlite::Connection& conn, const MediaCriteria& criteria,
                                                      const std::optional<std::vector<std::string>>& ranking);
sqlite::Result<ResolvedCriteria> apply_media_criteria(Database& db, const MediaCriteria& criteria,
                                                      const std::optional<std::vector<std::string>>& ranking);

void push_criteria_predicates(const ResolvedCriteria& resolved, QueryBuilder& builder);
// The same items, written for a count or chart that walks every item of the filter once: each
// tag's items are found once for the statement and looked up per item, and a keyword that too
// many rows match to go through its candidates one by one is still narrowed through the trigram
// tables, its candidates looked up per walked item, so the item's rows are read only for the
// items that pass; a keyword without wildcards is answered by the tables alone. The file type
// reads the content (`c` need not be joined) only for a resource without a type of its own.
void push_counted_criteria_predicates(const ResolvedCriteria& resolved, QueryBuilder& builder);
// Whether a count can read the items the criteria keep from the counted items listing table
// (`kCountedItemsTable`) alone: every keyword has an exact phrase (`keyword_exact_query`) and
// the trigram tables are there, and nothing but tags and the file type is asked besides.
bool counted_items_answer(const ResolvedCriteria& resolved);
// Those criteria as tests of a row `x` of the counted items table: each keyword keeps the rows
// of the master resources it matches, found through the trigram tables and the tag names; the
// first keyword's resources are read in key order and drive the statement.
void push_counted_items_criteria(const ResolvedCriteria& resolved, QueryBuilder& builder);
// The file type of the counted items table's row `x` (the content's for a resource without one).
inline constexpr std::string_view kCountedItemsFileTypeSql =
    "COALESCE(x.file_type, (SELECT kc.file_type FROM asset_resources kr JOIN contents kc ON kc.id = kr.content_id "
    "WHERE kr.id = x.resource_id))";
// The file type of the item's master resource `r` as a count reads it (`kCountedFileTypeSql`).
inline constexpr std::string_view kCountedFileTypeSql =
    "COALESCE(r.file_type, (SELECT kc.file_type FROM contents kc WHERE kc.id = r.content_id))";

// The item's visible copy is on a volume this installation does not see online.
const std::string& offline_copy_expr();

// Full Unicode lower-casing.
std::string unicode_lower(std::string_view text);

}  // namespace kz::media_lib
