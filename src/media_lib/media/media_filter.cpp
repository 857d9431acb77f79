#include "media_lib/media/media_filter.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/support/natural_order.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/text.hpp"

namespace kz::media_lib {

using Json = nlohmann::ordered_json;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

// An absent list is empty; a list given as null is refused like any other non-array.
std::expected<std::vector<std::string>, std::string> texts(const Json* v, std::string_view key) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return std::unexpected(std::string(key) + " must be an array of strings");
  for (const auto& e : *v) {
    if (!e.is_string()) return std::unexpected(std::string(key) + " must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

template <class T>
std::expected<std::optional<T>, std::string> opt_int(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<T>();
  if (!v.is_number_integer()) return std::unexpected(std::string(key) + " must be an integer");
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(std::string(key) + " is out of range");
    }
    return std::optional<T>(static_cast<T>(u));
  }
  const auto i = v.get<int64_t>();
  if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
    return std::unexpected(std::string(key) + " is out of range");
  }
  return std::optional<T>(static_cast<T>(i));
}

std::expected<std::optional<SemanticQuery>, std::string> semantic(const Json& v) {
  if (v.is_null()) return std::optional<SemanticQuery>();
  if (!v.is_object() || v.size() != 1) return std::unexpected("semantic must be {\"text\": ...} or {\"similarTo\": id}");
  if (auto t = v.find("text"); t != v.end()) {
    if (!t->is_string()) return std::unexpected("semantic.text must be a string");
    return SemanticQuery{t->get<std::string>()};
  }
  if (auto s = v.find("similarTo"); s != v.end()) {
    if (!s->is_number_integer()) return std::unexpected("semantic.similarTo must be an integer");
    return SemanticQuery{s->get<int64_t>()};
  }
  return std::unexpected("semantic must be {\"text\": ...} or {\"similarTo\": id}");
}

constexpr std::string_view kCaptureExpr = "COALESCE(a.captured_at_ms, r.captured_at_ms, c.captured_at_ms)";

constexpr std::string_view kSingleCopyTest =
    "SELECT 1 FROM asset_resources sr JOIN locations sl ON sl.resource_id = sr.id AND sl.deleted_hlc IS NULL WHERE "
    "sr.asset_id = a.id AND sr.deleted_hlc IS NULL AND NOT EXISTS (SELECT 1 FROM locations sx WHERE sx.resource_id = "
    "sr.id AND sx.deleted_hlc IS NULL AND sx.id <> sl.id)";

void push_state(MediaState state, bool include, QueryBuilder& b) {
  switch (state) {
    case MediaState::Hidden:
      b.push(include ? " AND a.visibility = 'hidden'" : " AND a.visibility <> 'hidden'");
      return;
    case MediaState::Encrypted:
      b.push(include ? " AND l.crypto_scheme IS NOT NULL" : " AND l.crypto_scheme IS NULL");
      return;
    case MediaState::SingleCopy:
      b.push(include ? " AND EXISTS (" : " AND NOT EXISTS (").push(kSingleCopyTest).push(")");
      return;
    case MediaState::Offline:
      b.push(include ? " AND " : " AND NOT ").push(offline_copy_expr());
      return;
  }
}

}  // namespace

std::optional<MediaState> parse_media_state(std::string_view word) {
  const std::string w = ascii_lower(util::trim(word));
  if (w == "hidden") return MediaState::Hidden;
  if (w == "encrypted") return MediaState::Encrypted;
  if (w == "single-copy") return MediaState::SingleCopy;
  if (w == "offline") return MediaState::Offline;
  return std::nullopt;
}

bool is_protected_state(std::string_view word) {
  const std::string w = ascii_lower(word);
  return w == "hidden" || w == "encrypted";
}

std::expected<MediaCriteria, std::string> media_criteria_from_json(const Json& value) {
  static constexpr std::string_view kKeys[] = {"keywords", "tags",           "excludeTags",  "states",  "excludeStates",
                                               "fileType", "capturedFromMs", "capturedToMs", "semantic"};
  // The member at key (object form) or position (array form); nullptr when it is not there.
  auto present = [&](size_t i) -> const Json* {
    if (value.is_object()) {
      auto it = value.find(std::string(kKeys[i]));
      return it == value.end() ? nullptr : &*it;
    }
    return i < value.size() ? &value[i] : nullptr;
  };
  auto member = [&](size_t i) -> const Json& {
    static const Json null_value;
    const Json* m = present(i);
    return m == nullptr ? null_value : *m;
  };
  if (!value.is_object() && !value.is_array()) return std::unexpected("criteria must be an object");
  MediaCriteria c;
  std::vector<std::string>* lists[] = {&c.keywords, &c.tags, &c.exclude_tags, &c.states, &c.exclude_states};
  for (size_t i = 0; i < 5; ++i) {
    auto v = texts(present(i), kKeys[i]);
    if (!v) return std::unexpected(v.error());
    *lists[i] = std::move(*v);
  }
  auto ft = opt_int<int32_t>(member(5), kKeys[5]);
  if (!ft) return std::unexpected(ft.error());
  c.file_type = *ft;
  auto from = opt_int<int64_t>(member(6), kKeys[6]);
  if (!from) return std::unexpected(from.error());
  c.captured_from_ms = *from;
  auto to = opt_int<int64_t>(member(7), kKeys[7]);
  if (!to) return std::unexpected(to.error());
  c.captured_to_ms = *to;
  auto sem = semantic(member(8));
  if (!sem) return std::unexpected(sem.error());
  c.semantic = std::move(*sem);
  return c;
}

std::expected<std::optional<MediaCriteria>, std::string> deserialize_media_criteria(const Json& args,
                                                                                     std::string_view key) {
  if (!args.is_object()) return std::optional<MediaCriteria>();
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return std::optional<MediaCriteria>();
  auto c = media_criteria_from_json(*it);
  if (!c) return std::unexpected(c.error());
  return std::optional<MediaCriteria>(std::move(*c));
}

MediaCriteria exclude_offline_state(MediaCriteria criteria, bool offline_items_wanted) {
  if (!offline_items_wanted) criteria.exclude_states.emplace_back("offline");
  return criteria;
}

namespace {

// The short keyword's queries when few enough rows can hold it to go through them one by one:
// the texts of three characters or more holding it and the short texts, which the partial
// listing indexes list (without them every short text would be read: nothing is narrowed).
sqlite::Result<std::optional<ShortKeywordQueries>> short_keyword_narrowing(sqlite::Connection& conn,
                                                                           std::string_view piece) {
  for (auto index : {kShortNamesIndex, kShortItemTextsIndex}) {
    auto present = has_index(conn, index);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::nullopt;
  }
  auto queries = short_keyword_queries(conn, piece, kKeywordTrigramRowsMax);
  if (!queries || !*queries) return queries;
  if ((*queries)->rows > kKeywordTrigramRowsMax) return std::nullopt;
  // The short texts, counted up to just past what is left of the limit.
  auto stmt = conn.prepare("SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM asset_resources WHERE " +
                           std::string(kShortNameSql) +
                           " LIMIT ?1)) + (SELECT COUNT(*) FROM (SELECT 1 FROM assets WHERE " +
                           std::string(kShortItemTextSql) + " LIMIT ?1))");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, kKeywordTrigramRowsMax + 1 - (*queries)->rows); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || (*queries)->rows + stmt->column_int(0) > kKeywordTrigramRowsMax) return std::nullopt;
  (*queries)->rows += stmt->column_int(0);  // the candidates: the short texts as well
  return queries;
}

}  // namespace

sqlite::Result<ResolvedCriteria> apply_media_criteria(sqlite::Connection& conn, const MediaCriteria& criteria,
                                                      const std::optional<std::vector<std::string>>& ranking) {
  ResolvedCriteria r;
  for (const auto& k : criteria.keywords) {
    auto t = util::trim(k);
    if (!t.empty()) r.keywords.emplace_back(t);
  }
  if (!r.keywords.empty()) {
    auto names = has_listing_table(conn, kNameTrigramTable);
    if (!names) return std::unexpected(names.error());
    auto texts = has_listing_table(conn, kTextTrigramTable);
    if (!texts) return std::unexpected(texts.error());
    r.trigram_tables = *names && *texts;
    for (const auto& k : r.keywords) {
      auto trigrams = *names && *texts ? keyword_trigram_query(k) : std::nullopt;
      bool narrow = false;
      int64_t candidates = 0;
      if (trigrams) {
        // How many rows hold the keyword's trigrams, counted up to just past the limit.
        auto stmt = conn.prepare(
            "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM listing_name_trigrams WHERE listing_name_trigrams MATCH ?1 "
            "LIMIT ?2)) + (SELECT COUNT(*) FROM (SELECT 1 FROM listing_text_trigrams WHERE listing_text_trigrams "
            "MATCH ?1 LIMIT ?2))");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, *trigrams); !b) return std::unexpected(b.error());
        if (auto b = stmt->bind(2, kKeywordTrigramRowsMax + 1); !b) return std::unexpected(b.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        narrow = *row && stmt->column_int(0) <= kKeywordTrigramRowsMax;
        if (narrow) candidates = stmt->column_int(0);
      }
      std::optional<ShortKeywordQueries> short_queries;
      if (auto piece = !trigrams && *names && *texts ? short_keyword_piece(k) : std::nullopt) {
        auto queries = short_keyword_narrowing(conn, *piece);
        if (!queries) return std::unexpected(queries.error());
        short_queries = std::move(*queries);
        narrow = short_queries.has_value();
        if (narrow) candidates = short_queries->rows;
      }
      if (narrow && (r.keyword_candidates < 0 || candidates < r.keyword_candidates)) r.keyword_candidates = candidates;
      r.keyword_trigrams.push_back(narrow);
      r.short_keywords.push_back(std::move(short_queries));
    }
  }
  auto resolve_tags = [&](const std::vector<std::string>& names, bool include) -> sqlite::Result<void> {
    for (const auto& name : names) {
      auto trimmed = util::trim(name);
      if (trimmed.empty()) continue;
      if (is_system_tag_name(trimmed)) {
        if (auto s = parse_media_state(trimmed)) (include ? r.include_states : r.exclude_states).push_back(*s);
        continue;
      }
      auto ids = find_tag_ids_by_name(conn, normalize_tag_name(trimmed));
      if (!ids) return std::unexpected(ids.error());
      auto& target = include ? r.include_tag_ids : r.exclude_tag_ids;
      target.insert(target.end(), ids->begin(), ids->end());
      if (include && ids->empty()) r.match_nothing = true;
    }
    return {};
  };
  if (auto t = resolve_tags(criteria.tags, true); !t) return std::unexpected(t.error());
  if (auto t = resolve_tags(criteria.exclude_tags, false); !t) return std::unexpected(t.error());
  for (const auto& w : criteria.states) {
    if (auto s = parse_media_state(w)) r.include_states.push_back(*s);
  }
  for (const auto& w : criteria.exclude_states) {
    if (auto s = parse_media_state(w)) r.exclude_states.push_back(*s);
  }
  r.file_type = criteria.file_type;
  r.captured_from = criteria.captured_from_ms;
  r.captured_to = criteria.captured_to_ms;
  if (ranking) {
    Json list = Json::array();
    for (const auto& h : *ranking) list.push_back(h);
    r.semantic_hash_list = list.dump();
  } else if (criteria.semantic) {
    r.match_nothing = true;
  }
  return r;
}

sqlite::Result<ResolvedCriteria> apply_media_criteria(Database& db, const MediaCriteria& criteria,
                                                      const std::optional<std::vector<std::string>>& ranking) {
  return db.with_connection([&](sqlite::Connection& conn) { return apply_media_criteria(conn, criteria, ranking); });
}

const std::string& offline_copy_expr() {
  thread_local std::string id;
  thread_local std::string text;
  const std::string& now = local_installation_id_sql();
  if (text.empty() || id != now) {
    id = now;
    text = "(l.id IS NOT NULL AND l.endpoint_id <> " + std::to_string(LOCAL_ENDPOINT_ID) +
           " AND NOT EXISTS (SELECT 1 FROM endpoint_bindings ob WHERE ob.endpoint_id = l.endpoint_id AND "
           "ob.installation_id = " +
           now + " AND ob.availability = 'online'))";
  }
  return text;
}

namespace {

// The name-key of a resource's own name: NULL for every resource without one (and for the few
// names the key cannot place), read from the name-key listing index.
const std::string& unnamed_resource_key() {
  static const std::string key = natural_order_key_sql("kn.file_name");
  return key;
}

}  // namespace

namespace {

// The runs of at least three characters between the keyword's wildcards, ASCII letters lowered as
// the trigram tables hold them; nothing when the keyword is not well-formed UTF-8 or holds a NUL.
std::optional<std::vector<std::string>> keyword_runs(std::string_view keyword) {
  if (!util::is_valid_utf8(keyword) || keyword.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> runs;
  std::string run;
  size_t characters = 0;
  auto end_run = [&] {
    if (characters >= 3) runs.push_back(ascii_lower(run));
    run.clear();
    characters = 0;
  };
  for (size_t i = 0; i < keyword.size();) {
    char32_t c = 0;
    const size_t n = util::decode_utf8(keyword, i, c);
    if (n == 0) return std::nullopt;
    if (c == U'%' || c == U'_') {
      end_run();
    } else {
      run += keyword.substr(i, n);
      ++characters;
    }
    i += n;
  }
  end_run();
  return runs;
}

std::string phrase(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + '"';
}

}  // namespace

std::optional<std::string> keyword_trigram_query(std::string_view keyword) {
  auto runs = keyword_runs(keyword);
  if (!runs || runs->empty()) return std::nullopt;
  std::string query;
  for (auto run = runs->begin(); run != runs->end(); ++run) {
    if (std::find(runs->begin(), run, *run) != run) continue;
    if (!query.empty()) query += " AND ";
    query += phrase(*run);
  }
  return query;
}

std::optional<std::string> keyword_exact_query(std::string_view keyword) {
  if (keyword.find_first_of("%_") != std::string_view::npos) return std::nullopt;
  auto runs = keyword_runs(keyword);
  if (!runs || runs->size() != 1) return std::nullopt;
  return phrase(runs->front());
}

std::optional<std::string> short_keyword_piece(std::string_view keyword) {
  if (keyword.empty() || keyword.find_first_of("%_") != std::string_view::npos) return std::nullopt;
  if (!util::is_valid_utf8(keyword) || keyword.find('\0') != std::string_view::npos) return std::nullopt;
  size_t characters = 0;
  for (size_t i = 0; i < keyword.size(); ++characters) {
    char32_t c = 0;
    const size_t n = util::decode_utf8(keyword, i, c);
    if (n == 0) return std::nullopt;
    i += n;
  }
  if (characters > 2) return std::nullopt;
  return ascii_lower(keyword);
}

namespace {

// The vocabularies of the trigram tables, made on each connection as temporary objects: per
// term the rows holding it (`..._terms`), and every term in order without reading its rows
// (`..._instances`, so a step to the next term costs one look-up).
constexpr std::string_view kTrigramVocabulariesSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.listing_name_trigram_terms USING fts5vocab(main, listing_name_trigrams, "
    "row); CREATE VIRTUAL TABLE IF NOT EXISTS temp.listing_name_trigram_instances USING fts5vocab(main, "
    "listing_name_trigrams, instance); CREATE VIRTUAL TABLE IF NOT EXISTS temp.listing_text_trigram_terms USING "
    "fts5vocab(main, listing_text_trigrams, row); CREATE VIRTUAL TABLE IF NOT EXISTS "
    "temp.listing_text_trigram_instances USING fts5vocab(main, listing_text_trigrams, instance)";

// The most runs of first characters of trigrams the listing of a short keyword's trigrams goes
// through (both tables) before it gives up: a vocabulary of more first characters (a library
// in a script of thousands, or a single character, which needs every pair of first characters
// of the trigrams that end with it) is left to the walk over the items in order.
constexpr int64_t kShortKeywordPrefixesMax = 1'000;

// The length of the character at `at` of a term as the tokenizer writes it: a lead byte and
// its continuation bytes.
size_t character_length(std::string_view term, size_t at) {
  size_t n = 1;
  while (at + n < term.size() && (static_cast<unsigned char>(term[at + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// The trigrams of one table's vocabulary that hold a piece, and the rows holding them.
class TrigramListing {
 public:
  TrigramListing(sqlite::Connection& conn, std::string_view table, int64_t& prefixes, int64_t& rows, int64_t rows_max)
      : conn_(conn), table_(table), prefixes_(prefixes), rows_(rows), rows_max_(rows_max) {}

  // Adds the trigrams that hold `piece` after `before` characters of any kind. False when the
  // prefixes to go through ran out or the rows passed the limit.
  sqlite::Result<bool> add_holding(const std::string& piece, int before) {
    const std::string terms = "temp.listing_" + std::string(table_) + "_trigram_terms";
    const std::string instances = "temp.listing_" + std::string(table_) + "_trigram_instances";
    // ?3 lies above every term that starts with a given text: a term's bytes after a whole
    // character never start with 0xFF. Every distinct start of `before` characters is found
    // by stepping from one to the next through the terms in order (one look-up each, without
    // reading a term's rows), and the terms that start with it and the piece are read with
    // the rows that hold them; one statement, so each vocabulary is opened once.
    auto stmt = conn_.prepare(
        before == 0
            ? "SELECT '', term, doc FROM " + terms + " WHERE term >= ?1 AND term < ?1 || ?3"
            : "WITH RECURSIVE f(x) AS (SELECT (SELECT substr(term, 1, ?2) FROM " + instances +
                  " LIMIT 1) UNION ALL SELECT (SELECT substr(term, 1, ?2) FROM " + instances +
                  " WHERE term >= f.x || ?3 LIMIT 1) FROM f WHERE f.x IS NOT NULL) SELECT f.x, v.term, v.doc FROM f "
                  "LEFT JOIN " +
                  terms + " v ON v.term >= f.x || ?1 AND v.term < f.x || ?1 || ?3 WHERE f.x IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, piece); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, before); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(3, std::string_view("\xff")); !b) return std::unexpected(b.error());
    std::string prefix;
    bool first = true;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return true;
      if (first || stmt->column_string(0) != prefix) {
        prefix = stmt->column_string(0);
        first = false;
        if (++prefixes_ > kShortKeywordPrefixesMax) return false;
      }
      if (stmt->column_type(1) == sqlite::ColumnType::Null) continue;
      if (terms_.insert(stmt->column_string(1)).second) rows_ += stmt->column_int(2);
      if (rows_ > rows_max_) return false;
    }
  }

  std::string query() const {
    if (terms_.empty()) return "\"\"";  // an empty phrase matches no row
    std::string out;
    for (const auto& t : terms_) out += (out.empty() ? "" : " OR ") + phrase(t);
    return out;
  }

 private:
  sqlite::Connection& conn_;
  std::string_view table_;
  int64_t& prefixes_;
  int64_t& rows_;
  int64_t rows_max_;
  std::set<std::string> terms_;
};

}  // namespace

sqlite::Result<std::optional<ShortKeywordQueries>> short_keyword_queries(sqlite::Connection& conn,
                                                                         std::string_view piece, int64_t rows_max) {
  // A connection that cannot make them (one that may not write at all) reads the items instead.
  if (!conn.exec(kTrigramVocabulariesSql)) return std::nullopt;
  int characters = 0;
  for (size_t i = 0; i < piece.size(); i += character_length(piece, i)) ++characters;
  int64_t prefixes = 0;
  ShortKeywordQueries out;
  TrigramListing names(conn, "name", prefixes, out.rows, rows_max);
  TrigramListing texts(conn, "text", prefixes, out.rows, rows_max);
  const std::string p(piece);
  // The piece after 0, 1 (and for one character 2) characters of its trigram.
  for (int before = 0; before + characters <= 3; ++before) {
    for (TrigramListing* t : {&names, &texts}) {
      auto added = t->add_holding(p, before);
      if (!added) return std::unexpected(added.error());
      if (!*added) {
        if (out.rows > rows_max) return out;
        return std::nullopt;
      }
    }
  }
  out.names = names.query();
  out.texts = texts.query();
  return out;
}

namespace {

void push_criteria(const ResolvedCriteria& r, QueryBuilder& b, bool counted);

// The items carrying the tag `?` through a live link, read through the index by scope tag and
// tag, one range per scope tag that links have (found by stepping from one to the next), not by
// walking every link.
constexpr std::string_view kTagItemsSql =
    "SELECT fat.asset_id FROM asset_tags fat WHERE fat.tag_id = ? AND fat.deleted_hlc IS NULL AND fat.scope_tag IN "
    "(WITH RECURSIVE kst(t) AS (SELECT (SELECT MIN(scope_tag) FROM asset_tags WHERE deleted_hlc IS NULL) UNION ALL "
    "SELECT (SELECT MIN(scope_tag) FROM asset_tags WHERE deleted_hlc IS NULL AND scope_tag > kst.t) FROM kst WHERE "
    "kst.t IS NOT NULL) SELECT t FROM kst WHERE t IS NOT NULL)";

// A live link of the item `item` to the tag `?`.
std::string tag_link_sql(std::string_view item) {
  return "SELECT 1 FROM asset_tags fat WHERE fat.asset_id = " + std::string(item) +
         " AND fat.tag_id = ? AND fat.deleted_hlc IS NULL";
}

// The items carrying a tag named as the keyword `?`.
constexpr std::string_view kKeywordTagItemsSql =
    "SELECT kat.asset_id FROM asset_tags kat JOIN tag_names ktn ON ktn.tag_id = kat.tag_id AND ktn.deleted_hlc IS NULL "
    "WHERE kat.deleted_hlc IS NULL AND lower(ktn.name) = lower(?)";

}  // namespace

bool counted_items_answer(const ResolvedCriteria& r) {
  if (r.match_nothing || r.semantic_hash_list || r.captured_from || r.captured_to || !r.include_states.empty() ||
      !r.exclude_states.empty()) {
    return false;
  }
  if (!r.keywords.empty() && !r.trigram_tables) return false;
  return std::all_of(r.keywords.begin(), r.keywords.end(), [](const std::string& k) {
    return keyword_exact_query(k).has_value();
  });
}

void push_counted_items_criteria(const ResolvedCriteria& r, QueryBuilder& b) {
  for (size_t i = 0; i < r.keywords.size(); ++i) {
    const std::string& k = r.keywords[i];
    const std::string phrase = keyword_exact_query(k).value_or("");
    // The master resources of the items the keyword matches, as the walk over every item finds
    // them (the master resource's name holds it, or the item's title or description does, or
    // the item carries a tag of that name, or a resource without a name of its own has a copy
    // whose name holds it). The first keyword's resources, in key order, drive the statement;
    // "+" makes the others tests of each row.
    b.push(i == 0 ? " AND x.resource_id IN (" : " AND +x.resource_id IN (")
        .push("SELECT rowid FROM listing_name_trigrams WHERE listing_name_trigrams MATCH ? UNION ALL SELECT "
              "kx.resource_id FROM assets ka JOIN listing_counted_items kx ON kx.resource_id = ka.master_resource_id "
              "AND kx.asset_id = ka.id WHERE ka.id IN (SELECT rowid FROM listing_text_trigrams WHERE "
              "listing_text_trigrams MATCH ? UNION ALL ")
        .push(kKeywordTagItemsSql)
        .push(") UNION ALL SELECT r.id FROM asset_resources r WHERE r.id IN (SELECT kn.id FROM asset_resources kn WHERE "
              "kn.deleted_hlc IS NULL AND ")
        .push(unnamed_resource_key())
        .push(" IS NULL) AND COALESCE(r.file_name, (SELECT kl.file_name FROM locations kl WHERE kl.id = ")
        .push(visible_location_sql())
        .push(")) LIKE ?)")
        .bind_text(phrase)
        .bind_text(phrase)
        .bind_text(k)
        .bind_text("%" + k + "%");
  }
  for (int64_t id : r.include_tag_ids) b.push(" AND x.asset_id IN (").push(kTagItemsSql).push(")").bind_int(id);
  for (int64_t id : r.exclude_tag_ids) b.push(" AND NOT EXISTS (").push(tag_link_sql("x.asset_id")).push(")").bind_int(id);
  if (r.file_type) b.push(" AND ").push(kCountedItemsFileTypeSql).push(" = ?").bind_int(*r.file_type);
}

void push_criteria_predicates(const ResolvedCriteria& r, QueryBuilder& b) { push_criteria(r, b, false); }

void push_counted_criteria_predicates(const ResolvedCriteria& r, QueryBuilder& b) { push_criteria(r, b, true); }

namespace {

// The trigram queries (name table, text table) that narrow the keyword `i` of the criteria.
std::optional<std::pair<std::string, std::string>> narrowing_queries(const ResolvedCriteria& r, size_t i) {
  if (i < r.short_keywords.size() && r.short_keywords[i]) {
    return std::pair(r.short_keywords[i]->names, r.short_keywords[i]->texts);
  }
  auto q = keyword_trigram_query(r.keywords[i]);
  if (!q) return std::nullopt;
  return std::pair(*q, *q);
}

void push_criteria(const ResolvedCriteria& r, QueryBuilder& b, bool counted) {
  if (r.match_nothing) {
    b.push(" AND 0");
    return;
  }
  if (r.semantic_hash_list) {
    b.push(" AND c.hash IN (SELECT value FROM json_each(?))").bind_text(*r.semantic_hash_list);
  }
  if (r.file_type) {
    b.push(" AND ").push(counted ? kCountedFileTypeSql : "COALESCE(r.file_type, c.file_type)").push(" = ?");
    b.bind_int(*r.file_type);
  }
  if (r.captured_from) b.push(" AND ").push(kCaptureExpr).push(" >= ?").bind_int(*r.captured_from);
  if (r.captured_to) b.push(" AND ").push(kCaptureExpr).push(" < ?").bind_int(*r.captured_to);
  for (int64_t id : r.include_tag_ids) {
    // "+" keeps the tag's items from driving the walk: they are looked up per item.
    if (counted) b.push(" AND +a.id IN (").push(kTagItemsSql).push(")");
    else b.push(" AND EXISTS (").push(tag_link_sql("a.id")).push(")");
    b.bind_int(id);
  }
  for (int64_t id : r.exclude_tag_ids) b.push(" AND NOT EXISTS (").push(tag_link_sql("a.id")).push(")").bind_int(id);
  for (auto s : r.include_states) push_state(s, true, b);
  for (auto s : r.exclude_states) push_state(s, false, b);
  for (size_t i = 0; i < r.keywords.size(); ++i) {
    const std::string& k = r.keywords[i];
    const std::string pattern = "%" + k + "%";
    const bool narrow = i < r.keyword_trigrams.size() && r.keyword_trigrams[i];
    if (auto exact = !narrow && counted && r.trigram_tables ? keyword_exact_query(k) : std::nullopt) {
      // A keyword without wildcards, answered from the walked index entry and the tables alone:
      // the master resource's name holds it, or the item's title or description does, or the
      // item carries a tag of that name; only a resource without a name of its own (or one the
      // tables cannot read as LIKE does) has its name, or its copy's, read and tested. Naming the
      // item's columns alone, the test runs before the item's resource is looked up.
      b.push(" AND (+a.master_resource_id IN (SELECT rowid FROM listing_name_trigrams WHERE listing_name_trigrams "
             "MATCH ?) OR +a.id IN (SELECT rowid FROM listing_text_trigrams WHERE listing_text_trigrams MATCH ?) OR "
             "+a.id IN (SELECT kat.asset_id FROM asset_tags kat JOIN tag_names ktn ON ktn.tag_id = kat.tag_id AND "
             "ktn.deleted_hlc IS NULL WHERE kat.deleted_hlc IS NULL AND lower(ktn.name) = lower(?)) OR "
             "(+a.master_resource_id IN (SELECT kn.id FROM asset_resources kn WHERE kn.deleted_hlc IS NULL AND ")
          .push(unnamed_resource_key())
          .push(" IS NULL) AND (SELECT COALESCE(r.file_name, (SELECT kl.file_name FROM locations kl WHERE kl.id = ")
          .push(visible_location_sql())
          .push(")) FROM asset_resources r WHERE r.id = a.master_resource_id) LIKE ?))")
          .bind_text(*exact)
          .bind_text(*exact)
          .bind_text(k)
          .bind_text(pattern);
      continue;
    }
    if (auto trigrams = !narrow && counted && r.trigram_tables ? keyword_trigram_query(k) : std::nullopt) {
      // Too many candidates to go through them one by one: the walk over every item looks each
      // item up among them instead. The master resource's name holds every trigram, or the
      // resource has no name of its own (its copy's name is read below), or the item's title or
      // description holds them, or the item carries a tag of that name. Read from the walked
      // index entry alone.
      b.push(" AND (+a.master_resource_id IN (SELECT rowid FROM listing_name_trigrams WHERE listing_name_trigrams "
             "MATCH ?) OR +a.master_resource_id IN (SELECT kn.id FROM asset_resources kn WHERE kn.deleted_hlc IS NULL "
             "AND ")
          .push(unnamed_resource_key())
          .push(" IS NULL) OR +a.id IN (SELECT rowid FROM listing_text_trigrams WHERE listing_text_trigrams MATCH ?) OR "
                "+a.id IN (SELECT kat.asset_id FROM asset_tags kat JOIN tag_names ktn ON ktn.tag_id = kat.tag_id AND "
                "ktn.deleted_hlc IS NULL WHERE kat.deleted_hlc IS NULL AND lower(ktn.name) = lower(?)))")
          .bind_text(*trigrams)
          .bind_text(*trigrams)
          .bind_text(k);
    } else if (auto queries = narrow ? narrowing_queries(r, i) : std::nullopt) {
      // The items that can match, found through the trigram tables: a resource whose name holds
      // every trigram (for a keyword of one or two characters, any trigram holding it, or a name
      // too short for one), an item whose title or description does (or is too short), a
      // resource without a name of its own (its copy's name is read below) and the items
      // carrying a tag of that name. The test below then keeps exactly the items the keyword
      // matches.
      b.push(" AND a.id IN (SELECT kn.asset_id FROM listing_name_trigrams kt CROSS JOIN asset_resources kn ON kn.id = "
             "kt.rowid WHERE listing_name_trigrams MATCH ? UNION SELECT rowid FROM listing_text_trigrams WHERE "
             "listing_text_trigrams MATCH ? UNION SELECT kn.asset_id FROM asset_resources kn WHERE kn.deleted_hlc IS "
             "NULL AND ")
          .push(unnamed_resource_key())
          .push(" IS NULL UNION SELECT kat.asset_id FROM asset_tags kat JOIN tag_names ktn ON ktn.tag_id = kat.tag_id AND "
                "ktn.deleted_hlc IS NULL WHERE kat.deleted_hlc IS NULL AND lower(ktn.name) = lower(?)")
          .bind_text(queries->first)
          .bind_text(queries->second)
          .bind_text(k);
      if (i < r.short_keywords.size() && r.short_keywords[i]) {
        b.push(" UNION SELECT asset_id FROM asset_resources WHERE ")
            .push(kShortNameSql)
            .push(" UNION SELECT id FROM assets WHERE ")
            .push(kShortItemTextSql);
      }
      b.push(")");
    }
    // The visible copy's name is read only for a resource without a name of its own, and the
    // items carrying a tag of that name are found once for the whole statement.
    b.push(" AND ( COALESCE(r.file_name, (SELECT kl.file_name FROM locations kl WHERE kl.id = ")
        .push(visible_location_sql())
        .push(")) LIKE ? COLLATE NOCASE OR a.title LIKE ? COLLATE NOCASE OR a.description LIKE ? COLLATE NOCASE OR "
              "a.id IN (SELECT kat.asset_id FROM asset_tags kat JOIN tag_names ktn ON ktn.tag_id = kat.tag_id AND "
              "ktn.deleted_hlc IS NULL WHERE kat.deleted_hlc IS NULL AND lower(ktn.name) = lower(?)))")
        .bind_text(pattern)
        .bind_text(pattern)
        .bind_text(pattern)
        .bind_text(k);
  }
}

}  // namespace

}  // namespace kz::media_lib
