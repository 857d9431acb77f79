/*
 * Answers listings, counts and summaries of media items. A listing, count or capture histogram
 * adjusts a copy of the caller's criteria, obtains a ranking if a smart search is asked for,
 * resolves everything into one filter and runs its statement with it. A listing then compares the
 * page with the files on disk and stores changed facts, so this read path can also write. The
 * helpers that talk to the database return SQLite errors, and the outer calls turn them into API
 * errors. The tag and single-copy summaries skip the criteria and take only the vault and a few
 * plain arguments.
 */
#include "media_lib/media/media_query_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "observability/log.hpp"
#include "platform/media_probe.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"
#include "media_lib/support/statements.hpp"

namespace kz::media_lib {

using Json = nlohmann::ordered_json;
using app_file::ApiError;
using app_file::ErrorCode;

// The first two kinds are reported as invalid parameters with a reason the caller can test, and a
// failed search as an internal error. Only the Failed case puts the detail text into the message.
// The return after the switch covers a value outside the named kinds.
app_file::ApiError SemanticSearchError::to_api() const {
  switch (kind) {
    case Kind::NotReady:
      return app_file::api_error_with_reason(ErrorCode::InvalidParam, "semantic_not_ready",
                                             "smart search is not set up on this computer");
    case Kind::NotIndexed:
      return app_file::api_error_with_reason(ErrorCode::InvalidParam, "semantic_not_indexed",
                                             "this item has not been indexed for smart search yet");
    case Kind::Failed:
      return app_file::api_error_with_reason(ErrorCode::InternalError, "semantic_failed",
                                             "smart search failed: " + detail);
  }
  return app_file::file_error(ErrorCode::InternalError, "smart search failed");
}

// Builds the shared FROM clause, whose aliases a, r, l and c the appended conditions rely on. The
// inner join drops items without a live primary resource of their own, while items without content
// stay with null columns from c. Alias l exists only when the flag is set, so a condition that
// reads it needs true here.
std::string master_resource_from_clause(bool with_visible_copy) {
  std::string s =
      "FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS "
      "NULL";
  if (with_visible_copy) s += " LEFT JOIN locations l ON l.id = " + visible_location_sql();
  return s + " LEFT JOIN contents c ON c.id = r.content_id";
}

// Turns the caller's inputs into the filter that the statements use. In a smart search it runs
// twice: first without a ranking, to collect the candidates, and then with the finished ranking.
sqlite::Result<MediaListFilter> resolve_media_list_filter(Database& db, const MediaQueryInputs& in,
                                                          const Ranking& ranking) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<MediaListFilter> {
    auto resolved = apply_media_criteria(conn, in.criteria, ranking);
    if (!resolved) return std::unexpected(resolved.error());
    auto scope = resolve_browse_scope(conn, in.container_id, in.collection_id, in.library_id);
    if (!scope) return std::unexpected(scope.error());
    MediaListFilter f;
    f.deleted_only = in.deleted_only;
    f.show_protected_items = in.show_protected_items;
    f.vault = in.vault;
    f.library = LibraryScope{in.library_id};
    f.scope = std::move(*scope);
    f.criteria = std::move(*resolved);
    return f;
  });
}

// Produces the ranking for a smart search, not a page of items. The query is either text or the
// content hash of a given item, and the candidates are the hashes of the items that pass all the
// other filters. Without a semantic criterion the result is an empty ranking and the database is
// not touched.
std::expected<Ranking, SemanticSearchError> query_media_page(Database& db, app_support::Runtime& runtime,
                                                             const SemanticSearch* search,
                                                             const MediaQueryInputs& in) {
  if (!in.criteria.semantic) return Ranking();
  // A search object without a rank function counts as not set up, just like no object at all.
  if (!search || !search->rank) return std::unexpected(SemanticSearchError{SemanticSearchError::Kind::NotReady, {}});
  auto failed = [](const sqlite::Error& e) {
    return std::unexpected(SemanticSearchError{SemanticSearchError::Kind::Failed, e.message});
  };
  SemanticRankQuery query;
  // An item id is translated into the hash of its primary content, and the flag false marks the
  // query as a hash. Free text goes on unchanged with the flag true.
  if (const auto* id = std::get_if<int64_t>(&in.criteria.semantic->query)) {
    auto hash = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<std::string>> {
      auto stmt = conn.prepare(
          "SELECT c.hash FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND "
          "r.deleted_hlc IS NULL JOIN contents c ON c.id = r.content_id WHERE a.id = ? AND a.deleted_hlc IS NULL");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind(1, *id); !b) return std::unexpected(b.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<std::string>();
      return stmt->column_optional_text(0);
    });
    if (!hash) return failed(hash.error());
    // No matching row, a null hash and an empty hash all mean that there is nothing to compare
    // with, so they share one answer. A database error has already left above as Failed.
    if (!*hash || (*hash)->empty()) {
      return std::unexpected(SemanticSearchError{SemanticSearchError::Kind::NotIndexed, {}});
    }
    query = {false, **hash};
  } else {
    query = {true, std::get<std::string>(in.criteria.semantic->query)};
  }
  MediaQueryInputs plain = in;
  // The ranking does not exist yet, so the semantic part is removed and only the ordinary
  // conditions pick the candidates.
  plain.criteria.semantic.reset();
  auto filter = resolve_media_list_filter(db, plain, std::nullopt);
  if (!filter) return failed(filter.error());
  // Several items can share one content, so DISTINCT hands each hash to the ranker once.
  QueryBuilder q("SELECT DISTINCT c.hash ");
  q.push(master_resource_from_clause(filter_reads_visible_copy(*filter)));
  push_media_list_filters(*filter, q);
  // Contents are left-joined, so items without content would otherwise add a null. The leading AND
  // relies on the filters having opened a WHERE clause.
  q.push(" AND c.hash IS NOT NULL");
  auto candidates = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<std::string>> {
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    return sql::first_column_strings(*stmt);
  });
  if (!candidates) return failed(candidates.error());
  // The task owns its copies of the rank function, the query and the list, so it does not depend
  // on this frame. The caller still waits for it to end.
  auto ranked = runtime
                    .spawn_blocking([rank = search->rank, query, list = std::move(*candidates)] {
                      return rank(query, list);
                    })
                    .join();
  // Two layers can fail. The outer error means that the task itself did not complete and becomes
  // Failed; the inner one is the ranker's own error and is passed on with its kind unchanged.
  if (!ranked) return std::unexpected(SemanticSearchError{SemanticSearchError::Kind::Failed, ranked.error()});
  if (!*ranked) return std::unexpected(ranked->error());
  return Ranking(std::move(**ranked));
}

// Runs the query as well as building it. An absent offset or limit is handed on as absent.
sqlite::Result<std::vector<MediaItem>> build_media_list_query(Database& db, const MediaQueryInputs& in,
                                                              const Ranking& ranking, SortField sort,
                                                              SortDirection direction, std::optional<int32_t> offset,
                                                              std::optional<int32_t> limit) {
  auto filter = resolve_media_list_filter(db, in, ranking);
  if (!filter) return std::unexpected(filter.error());
  MediaPageRequest req;
  req.filter = std::move(*filter);
  req.sort = sort;
  req.direction = direction;
  req.offset = offset;
  req.limit = limit;
  return push_media_order_and_page(db, req);
}

// Uses the same filter resolution as the listing, so equal inputs and an equal ranking select by
// the same conditions.
sqlite::Result<int64_t> count_media_matching(Database& db, const MediaQueryInputs& in, const Ranking& ranking,
                                             std::optional<int32_t> file_type) {
  auto filter = resolve_media_list_filter(db, in, ranking);
  if (!filter) return std::unexpected(filter.error());
  return count_media_query(db, *filter, file_type);
}

// ---- Listing ------------------------------------------------------------------------------

namespace {

// Only the letters A to Z are folded, independent of locale, so other bytes pass unchanged. For
// example, " Rating " becomes "rating".
std::string ascii_lower_trimmed(std::string_view s) {
  std::string out(util::trim(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ApiError db_error(const sqlite::Error& e) { return app_file::database_error_to_api(e); }

}  // namespace

// Unknown words are ignored rather than refused: an unknown field falls back to Imported and an
// unknown direction to the default of the chosen field. So "name" with "up" gives Name ascending,
// and "size" alone gives Size descending.
std::pair<SortField, SortDirection> parse_sort(const std::optional<std::string>& sort_by,
                                               const std::optional<std::string>& sort_dir) {
  SortField field = SortField::Imported;
  if (sort_by) {
    const std::string s = ascii_lower_trimmed(*sort_by);
    if (s == "captured_at") field = SortField::Captured;
    else if (s == "rating") field = SortField::Rating;
    else if (s == "name") field = SortField::Name;
    else if (s == "size") field = SortField::Size;
    else if (s == "manual") field = SortField::Manual;
  }
  const bool asc_default = field == SortField::Name || field == SortField::Manual;
  SortDirection dir = asc_default ? SortDirection::Asc : SortDirection::Desc;
  if (sort_dir) {
    const std::string d = ascii_lower_trimmed(*sort_dir);
    if (d == "asc") dir = SortDirection::Asc;
    else if (d == "desc") dir = SortDirection::Desc;
  }
  return {field, dir};
}

// Reads size and modification time only; width, height and duration stay unset. Seconds and
// nanoseconds are joined into whole milliseconds, so 12 s and 345678901 ns give 12345. Times
// before 1970 are reported as 0. The catalogue's values are compared for equality with this
// result, so a change of rounding would make files look changed.
std::expected<FileFacts, std::error_code> media_file_modified_ms(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  FileFacts f;
  f.size = st.st_size < 0 ? 0 : static_cast<int64_t>(st.st_size);
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  f.modified = ms < 0 ? 0 : ms;
  return f;
}

// Only a failing stat is an error. When the media probe finds nothing, the size and time are still
// returned without dimensions or duration.
std::expected<FileFacts, std::error_code> probe_file_facts(const std::filesystem::path& path) {
  auto f = media_file_modified_ms(path);
  if (!f) return f;
  if (auto facts = platform::probe_media_facts(path)) {
    f->width = facts->width;
    f->height = facts->height;
    f->duration = facts->duration_seconds;
  }
  return f;
}

// Yields an SQL expression with one placeholder, the JSON to merge in. Keys of the new object
// replace equal keys and the others stay: {"a":1,"b":2} merged with {"b":3} gives {"a":1,"b":3}.
// The COALESCE calls are needed because json_patch answers null when either argument is null.
std::string merge_json_expr(std::string_view column) {
  return "json_patch(COALESCE(" + std::string(column) + ", '{}'), COALESCE(?, '{}'))";
}

// Answers true only on the first call for an id in this process, and the call itself records the
// id. The lock is needed because the set is shared by all threads, including those of the blocking
// pool.
bool mark_facts_backfill_attempted(int64_t item_id) {
  static std::mutex mu;
  static std::unordered_set<int64_t> attempted;
  std::lock_guard lock(mu);
  return attempted.insert(item_id).second;
}

namespace {

// A missing type counts as 0 and, like documents, has nothing to fill in. A video with width and
// height but no duration is incomplete.
bool facts_incomplete(const MediaItem& m) {
  switch (m.file_type.value_or(0)) {
    case 1: return !m.width || !m.height;
    case 2: return !m.width || !m.height || !m.duration;
    case 4: return !m.duration;
    default: return false;
  }
}

// The file work of one listed item, on the blocking pool: nothing to write, or the new facts.
struct RefreshPlan {
  // The facts below mean something only when this is true.
  bool write = false;
  FileFacts facts;
};

// The item's visible copy (the one its listing shows), or none.
sqlite::Result<std::optional<int64_t>> visible_location_of(sqlite::Connection& conn, int64_t item_id) {
  auto vis = conn.prepare("SELECT l.id FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND "
                          "r.asset_id = a.id JOIN locations l ON l.id = " +
                          visible_location_sql() + " WHERE a.id = ?");
  if (!vis) return std::unexpected(vis.error());
  if (auto b = vis->bind(1, item_id); !b) return std::unexpected(b.error());
  auto row = vis->step();
  if (!row) return std::unexpected(row.error());
  // No visible copy is an ordinary answer and not an error, so callers must test both the result
  // and the optional.
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(vis->column_int(0));
}

// Decides without writing anything, and every failure on the way ends in a plan that writes
// nothing. The cheap stat comes first; the file is opened and probed only if its size or time
// differs or if facts are missing and have not been tried before.
RefreshPlan plan_refresh(Database& db, const MediaItem& m) {
  RefreshPlan plan;
  const std::string_view path = util::trim(m.path);
  if (m.is_encrypted || path.empty()) return plan;
  const std::filesystem::path p{std::string(path)};
  auto stat = media_file_modified_ms(p);
  if (!stat) return plan;  // missing or unreadable: listed as the catalogue has it
  const bool unchanged = stat->size == m.size && stat->modified == m.last_modified;
  // The order of the tests matters, because the last call uses up the item's single attempt. An
  // unchanged image without a width is probed on its first listing and skipped on later ones until
  // the process restarts or the file changes.
  if (unchanged && (!facts_incomplete(m) || !mark_facts_backfill_attempted(m.id))) return plan;
  // The facts are read of the very file the one road to an item's file opens, never by its path;
  // a copy it does not open is listed as the catalogue has it.
  auto location = db.with_connection([&](sqlite::Connection& conn) { return visible_location_of(conn, m.id); });
  if (!location || !*location) return plan;
  auto opened = open_item_file(db, **location);
  if (!opened) return plan;
  // The name is taken from the opened file, so that object must stay alive until the probe is
  // done. Size and time are read again here, and these values replace those of the first stat.
  auto probed = probe_file_facts(opened_file_name(*opened));
  if (!probed) return plan;
  FileFacts next = *probed;
  // A value the probe did not give is taken from the item, so an unreadable header does not wipe a
  // known width, height or duration.
  if (!next.width) next.width = m.width;
  if (!next.height) next.height = m.height;
  if (!next.duration) next.duration = m.duration;
  // An attempt that learned nothing new about an unchanged file ends here without a write.
  if (unchanged && next.width == m.width && next.height == m.height && next.duration == m.duration) return plan;
  plan.write = true;
  plan.facts = next;
  return plan;
}

// Stores size and time on the copy's location rows, then merges the probed facts into both the
// content and the primary resource. All the rows get the same clock reading.
sqlite::Result<void> write_refresh(sqlite::Connection& conn, const MediaItem& m, const FileFacts& f) {
  const auto now = static_cast<int64_t>(util::now_ms());
  // Only the copy that was read (the item's visible copy) and the copies holding the same
  // physical file take the new size and time; backups elsewhere keep their own facts.
  auto visible = visible_location_of(conn, m.id);
  if (!visible) return std::unexpected(visible.error());
  // The plan does not carry the copy's id, so it is looked up again. Without a copy only the
  // location update is skipped, and the facts below are still merged.
  if (*visible) {
    const int64_t location = **visible;
    auto upd = conn.prepare(
        "UPDATE locations SET byte_size = ?, last_modified_ms = ?, updated_at_ms = ? WHERE id = ? OR id IN (" +
        same_file_location_ids_sql() + ")");
    if (!upd) return std::unexpected(upd.error());
    // The location is bound three times: once for the direct id test and twice for the
    // placeholders inside the same-file subquery.
    if (auto b = upd->bind_all(f.size, f.modified, now, location, location, location); !b) return b;
    if (auto r = upd->run(); !r) return r;
  }
  std::optional<int64_t> duration_ms;
  // Fractions of a millisecond are cut off, so 12.3456 s is stored as 12345.
  if (f.duration) duration_ms = static_cast<int64_t>(std::trunc(*f.duration * 1000.0));
  if (auto facts = probe_facts_json(f.width, f.height, duration_ms)) {
    // For a resource without content the subquery gives null, which matches no id, so the
    // statement succeeds and changes nothing.
    auto content = conn.prepare("UPDATE contents SET data = " + merge_json_expr("data") +
                                ", updated_at_ms = ? WHERE id = (SELECT r.content_id FROM asset_resources r JOIN "
                                "assets a ON a.master_resource_id = r.id WHERE a.id = ?)");
    if (!content) return std::unexpected(content.error());
    if (auto b = content->bind_all(*facts, now, m.id); !b) return b;
    if (auto r = content->run(); !r) return r;
    auto resource = conn.prepare("UPDATE asset_resources SET data = " + merge_json_expr("data") +
                                 ", updated_at_ms = ? WHERE id = (SELECT master_resource_id FROM assets WHERE id = ?)");
    if (!resource) return std::unexpected(resource.error());
    if (auto b = resource->bind_all(*facts, now, m.id); !b) return b;
    if (auto r = resource->run(); !r) return r;
  }
  return {};
}

}  // namespace

// Handles the items one after another, waiting for each file task before the next starts. That
// wait also keeps the captured database reference valid for as long as the task runs.
sqlite::Result<void> refresh_listed_files(Database& db, app_support::Runtime& runtime, std::vector<MediaItem>& items) {
  for (auto& m : items) {
    auto plan = runtime.spawn_blocking([&db, item = m] { return plan_refresh(db, item); }).join();
    // A task that failed is treated like one with nothing to write, whereas a failed database
    // write ends the whole call.
    if (!plan || !plan->write) continue;
    const FileFacts& f = plan->facts;
    auto written = db.with_connection([&](sqlite::Connection& conn) { return write_refresh(conn, m, f); });
    if (!written) return written;
    // The loaded page was read before the write, so the new values are copied into it. The items
    // keep the order the query gave them.
    m.size = f.size;
    m.last_modified = f.modified;
    m.width = f.width;
    m.height = f.height;
    m.duration = f.duration;
  }
  return {};
}

std::expected<std::vector<MediaItem>, ApiError> list_medias(Database& db, app_support::Runtime& runtime,
                                                            const SemanticSearch* search,
                                                            const MediaQueryInputs& inputs, SortField sort,
                                                            SortDirection direction, std::optional<int32_t> offset,
                                                            std::optional<int32_t> limit) {
  MediaQueryInputs in = inputs;
  // The adjusted copy must go to both the ranking and the page query; otherwise the ranked
  // candidates and the listed items would come from different criteria.
  in.criteria = exclude_offline_state(std::move(in.criteria), true);
  auto ranking = query_media_page(db, runtime, search, in);
  if (!ranking) return std::unexpected(ranking.error().to_api());
  auto page = build_media_list_query(db, in, *ranking, sort, direction, offset, limit);
  if (!page) return std::unexpected(db_error(page.error()));
  // Runs on the finished page, so its cost follows the page size and not the size of the library.
  if (auto r = refresh_listed_files(db, runtime, *page); !r) return std::unexpected(db_error(r.error()));
  return std::move(*page);
}

// ---- Counts and summaries -----------------------------------------------------------------

Json capture_histogram_json(const CaptureHistogram& h) {
  // Starting from an explicit array makes an empty histogram print [] and not null. One bucket,
  // hour 5 with 3 items, and 2 undated items give {"hours":[[5,3]],"undated":2}.
  Json hours = Json::array();
  for (const auto& [hour, n] : h.hours) hours.push_back(Json::array({hour, n}));
  Json j = Json::object();
  j["hours"] = std::move(hours);
  j["undated"] = h.undated;
  return j;
}

// Prepares criteria and ranking as the listing does, but does not look at the files on disk.
std::expected<int64_t, ApiError> count_medias(Database& db, app_support::Runtime& runtime,
                                              const SemanticSearch* search, const MediaQueryInputs& inputs,
                                              std::optional<int32_t> media_type) {
  MediaQueryInputs in = inputs;
  in.criteria = exclude_offline_state(std::move(in.criteria), true);
  auto ranking = query_media_page(db, runtime, search, in);
  if (!ranking) return std::unexpected(ranking.error().to_api());
  auto n = count_media_matching(db, in, *ranking, media_type);
  if (!n) return std::unexpected(db_error(n.error()));
  return *n;
}

std::expected<CaptureHistogram, ApiError> media_capture_histogram(Database& db, app_support::Runtime& runtime,
                                                                  const SemanticSearch* search,
                                                                  const MediaQueryInputs& inputs) {
  MediaQueryInputs in = inputs;
  in.criteria = exclude_offline_state(std::move(in.criteria), true);
  auto ranking = query_media_page(db, runtime, search, in);
  if (!ranking) return std::unexpected(ranking.error().to_api());
  auto filter = resolve_media_list_filter(db, in, *ranking);
  if (!filter) return std::unexpected(db_error(filter.error()));
  auto h = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<CaptureHistogram> {
    // The answer selects the form of the statement, so it is asked in the same callback and on the
    // same connection that runs it.
    auto sums = item_sums_usable(conn);
    if (!sums) return std::unexpected(sums.error());
    auto stmt = capture_histogram_statement(*filter, *sums).prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    CaptureHistogram out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto hour = stmt->column_optional_int(0);
      const int64_t n = stmt->column_int(1);
      // A null hour stands for items without a capture time. The count is assigned and not added,
      // which relies on the statement giving at most one such row.
      if (hour) out.hours.emplace_back(*hour, n);
      else out.undated = n;
    }
    return out;
  });
  if (!h) return std::unexpected(db_error(h.error()));
  return std::move(*h);
}

std::expected<SingleCopySummary, ApiError> single_copy_summary(Database& db, const VaultFilter& vault,
                                                               std::string_view library_id) {
  auto s = query_single_copy_summary(db, vault, library_id);
  if (!s) return std::unexpected(db_error(s.error()));
  return *s;
}

// ---- Tags of listed media -----------------------------------------------------------------

Json media_tag_summary_json(const std::vector<MediaTagSummary>& list) {
  Json arr = Json::array();
  for (const auto& e : list) {
    Json j = Json::object();
    j["tag"] = e.tag;
    j["count"] = e.count;
    j["isSystem"] = e.is_system;
    arr.push_back(std::move(j));
  }
  return arr;
}

// Joins stored tags with two computed entries, "hidden" and "encrypted", which are counted from
// the items themselves and added only when protected items are shown. Entries with a count of zero
// are left out in both cases.
std::expected<std::vector<MediaTagSummary>, ApiError> list_media_tags(Database& db, bool show_protected_items,
                                                                      const VaultFilter& vault) {
  auto tags = list_tags_with_counts(db, show_protected_items, vault);
  if (!tags) return std::unexpected(db_error(tags.error()));
  std::vector<MediaTagSummary> out;
  for (const auto& t : *tags) {
    if (t.count > 0) out.push_back({t.name, t.count, is_protected_state(t.name)});
  }
  if (show_protected_items) {
    QueryBuilder hidden(
        "SELECT COUNT(*) FROM assets a WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND a.visibility = "
        "'hidden'");
    push_vault_scope_filter(vault, hidden, "a.");
    QueryBuilder encrypted(
        "SELECT COUNT(*) FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND "
        "r.deleted_hlc IS NULL JOIN locations l ON l.id = ");
    // The joined location is the item's visible copy, so an encrypted copy elsewhere does not make
    // the item count.
    encrypted.push(visible_location_sql())
        .push(" WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND l.crypto_scheme IS NOT NULL");
    push_vault_scope_filter(vault, encrypted, "a.");
    // The builders are passed by address because the elements of a braced list are copies.
    for (auto [name, query] : {std::pair{"hidden", &hidden}, std::pair{"encrypted", &encrypted}}) {
      auto n = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
        auto stmt = query->prepare(conn);
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        return *row ? stmt->column_int(0) : 0;
      });
      if (!n) return std::unexpected(db_error(n.error()));
      if (*n > 0) out.push_back({name, *n, true});
    }
  }
  // Larger counts come first and ties go by name regardless of case: car 9, beach 5 and Alps 5 are
  // listed as car, Alps, beach. Entries equal in both keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](const MediaTagSummary& x, const MediaTagSummary& y) {
    if (x.count != y.count) return x.count > y.count;
    return unicode_lower(x.tag) < unicode_lower(y.tag);
  });
  return out;
}

}  // namespace kz::media_lib
