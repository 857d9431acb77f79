/*
 * Carries out the tag requests on top of the tag repository: it checks names, runs the repository
 * calls, turns database errors into API errors and shapes the lists as JSON. Names are normalised
 * before they are looked up, because the repository compares normalised forms. Adding an alias,
 * deleting a tag and linking an item's tags each repeat or make their checks inside the
 * transaction that writes, so the state checked is the state changed. Updating, renaming and
 * deleting also log their outcome under a fresh trace id.
 */
#include "media_lib/tags/tag_service.hpp"

#include <map>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/support/statements.hpp"
#include "observability/span.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

using Json = nlohmann::ordered_json;
using app_file::ApiError;
using app_file::ErrorCode;

namespace {

ApiError invalid(std::string message) { return app_file::file_error(ErrorCode::InvalidParam, std::move(message)); }
ApiError db_failure(const sqlite::Error& e) { return app_file::database_error_to_api(e); }

template <class T>
ApiResult<T> from_db(sqlite::Result<T> r) {
  // A void result has no value to move out, so it needs the separate branch below; the other types
  // are moved from the result.
  if (!r) return std::unexpected(db_failure(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Equal ignoring ASCII letter case.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Maps only A to Z and leaves all other bytes alone, so the bytes of a UTF-8 letter are
    // compared exactly and the locale plays no part: "Ä" and "ä" count as different.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int64_t now() { return static_cast<int64_t>(util::now_ms()); }

// A refusal found inside a transaction: the transaction commits (it wrote nothing) and the
// caller answers the refusal.
using Refusal = std::optional<std::string>;

// The live item, inside the vault filter.
sqlite::Result<bool> item_reachable(sqlite::Connection& conn, int64_t item_id, const VaultFilter& vault) {
  QueryBuilder q("SELECT 1 FROM assets a WHERE a.id = ? AND a.deleted_hlc IS NULL");
  q.bind_int(item_id);
  // The prefix must match the alias given to assets in the statement above.
  push_vault_scope_filter(vault, q, "a.");
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // A missing item, a tombstoned one and one outside the vault filter all give false, so callers
  // answer the same "not found" for each.
  return *row;
}

// Called only once the names have passed their checks, so a request refused for its names leaves
// no event here.
void log_tag_outcome(std::string_view trace_id, std::string_view event, const ApiResult<int64_t>& r) {
  if (r) {
    KZ_EVENT(obs::Level::Info, kMediaMutationTarget, {"trace_id", trace_id}, {"event", event}, {"affected", *r},
             {"status", "success"});
  } else {
    KZ_EVENT(obs::Level::Error, kMediaMutationTarget, {"trace_id", trace_id}, {"event", event},
             {"status", "failure"}, {"error", r.error().message});
  }
}

}  // namespace

// Keeps the order and the first spelling of each name while dropping blank, reserved and repeated
// ones: {" Dog ", "dog", "hidden", "Cat"} gives {"Dog", "Cat"}. Repeats are found by normalised
// form.
std::vector<std::string> clean_tag_list(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : names) {
    const std::string_view name = util::trim(raw);
    if (name.empty() || is_system_tag_name(name)) continue;
    if (!seen.insert(normalize_tag_name(name)).second) continue;
    out.emplace_back(name);
  }
  return out;
}

ApiResult<MediaItem> update_media_tags(Database& db, int64_t item_id, const std::vector<std::string>& names,
                                       const VaultFilter& vault) {
  // The work runs in three steps: check the item, turn names into tag ids, then replace the links
  // in one transaction. Missing tags are created in transactions of their own before the last
  // step, so they remain, without this link, if linking fails.
  const std::string trace_id = util::new_uuid_simple();
  // Called on the spot, so that every early return inside it still reaches the logging below.
  auto result = [&]() -> ApiResult<MediaItem> {
    // The item first, so a request for a missing item creates no tag.
    auto reachable = db.with_connection([&](sqlite::Connection& conn) { return item_reachable(conn, item_id, vault); });
    if (!reachable) return std::unexpected(db_failure(reachable.error()));
    if (!*reachable) return std::unexpected(db_failure(row_not_found()));
    std::vector<int64_t> wanted;
    for (const auto& name : clean_tag_list(names)) {
      const std::string normalized = normalize_tag_name(name);
      // A plain read serves the names that exist already. ensure_tag_id looks again inside its own
      // transaction, so a tag created in between is reused and not doubled.
      auto found = db.with_connection([&](sqlite::Connection& conn) { return find_tag_id_by_name(conn, normalized); });
      if (!found) return std::unexpected(db_failure(found.error()));
      if (*found) {
        // Aliases are found too, so a tag's name and its alias given together put the same id in
        // the list twice; clean_tag_list compares only texts and cannot see this.
        wanted.push_back(**found);
        continue;
      }
      auto created = ensure_tag_id(db, name, normalized);
      if (!created) return std::unexpected(db_failure(created.error()));
      wanted.push_back(*created);
    }
    auto linked = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      // Checked again because the item may have been deleted or moved out of the vault filter
      // since the first check, which ran before this transaction.
      auto still = item_reachable(conn, item_id, vault);
      if (!still) return std::unexpected(still.error());
      if (!*still) return std::unexpected(row_not_found());
      return set_asset_tag_links(conn, item_id, wanted, next_revision(), now());
    });
    if (!linked) return std::unexpected(db_failure(linked.error()));
    // Read after the commit, so the item returned shows its new links.
    return from_db(get_media_item(db, item_id));
  }();
  // Counts the names as sent, before cleaning: {"Dog", "dog"} is logged as 2 although one tag is
  // linked.
  const auto count = static_cast<int64_t>(names.size());
  if (result) {
    KZ_EVENT(obs::Level::Info, kMediaMutationTarget, {"trace_id", trace_id}, {"event", "media_tags_updated"},
             {"id", item_id}, {"tag_count", count}, {"status", "success"});
  } else {
    KZ_EVENT(obs::Level::Error, kMediaMutationTarget, {"trace_id", trace_id}, {"event", "media_tags_updated"},
             {"id", item_id}, {"tag_count", count}, {"status", "failure"}, {"error", result.error().message});
  }
  return result;
}

// ---- Aliases and merge --------------------------------------------------------------------

ApiResult<void> add_tag_alias(Database& db, std::string_view tag, std::string_view alias) {
  // The checks that need no database come first, so a bad request never opens a write transaction.
  const std::string tag_norm = normalize_tag_name(tag);
  const std::string alias_norm = normalize_tag_name(alias);
  if (tag_norm.empty() || alias_norm.empty()) return std::unexpected(invalid("tag and alias are required"));
  if (is_system_tag_name(tag_norm) || is_system_tag_name(alias_norm)) {
    return std::unexpected(invalid("system tags are reserved"));
  }
  if (tag_norm == alias_norm) return std::unexpected(invalid("alias must differ from the tag name"));
  const std::string alias_text(util::trim(alias));
  // Checks and insert in one transaction: a concurrent writer cannot slip the name in between.
  auto r = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<Refusal> {
    auto owner = find_tag_by_name(conn, tag_norm);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return Refusal("tag not found");
    // Only canonical names clash. A text that is already another tag's alias is accepted, and
    // look-ups by any name then give the lowest tag id.
    auto clash = find_tag_by_name(conn, alias_norm);
    if (!clash) return std::unexpected(clash.error());
    if (*clash) return Refusal("alias collides with an existing tag name; merge first");
    // Taken after both checks, so a refusal uses up no revision.
    const Revision rev = next_revision();
    const int64_t at = now();
    auto n = sql::change(conn,
                         "INSERT INTO tag_names (uuid, scope_tag, tag_id, name, name_normalized, is_canonical, "
                         "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES (?, "
                         "X'00000000000000000000000000000000', ?, ?, ?, 0, ?, ?, ?, ?)",
                         util::new_uuid(), (*owner)->id, alias_text, alias_norm, rev.hlc, rev.actor_id, at, at);
    if (!n) return std::unexpected(n.error());
    // An empty refusal stands for success.
    return Refusal();
  });
  // Two layers to unwrap: the outer one is a failure of the database, the inner one a refusal that
  // is answered as an invalid parameter.
  if (!r) return std::unexpected(db_failure(r.error()));
  if (*r) return std::unexpected(invalid(**r));
  return {};
}

// Tombstones the alias on every tag that has it and answers how many rows that was: with "pet" on
// both Dog and Cat it is 2. An unknown alias gives 0, not an error. Being a single UPDATE, it
// needs no explicit transaction.
ApiResult<int64_t> remove_tag_alias(Database& db, std::string_view alias) {
  const std::string normalized = normalize_tag_name(alias);
  if (normalized.empty()) return std::unexpected(invalid("alias is required"));
  const Revision rev = next_revision();
  const int64_t at = now();
  return from_db(db.with_connection([&](sqlite::Connection& conn) {
    return sql::change(conn,
                       "UPDATE tag_names SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = "
                       "? WHERE name_normalized = ? AND is_canonical = 0 AND deleted_hlc IS NULL",
                       rev.hlc, rev.hlc, rev.actor_id, at, normalized);
  }));
}

// The tag is found by its canonical name only, so an unknown name, or one that is merely an alias,
// gives an empty list and no error.
ApiResult<std::vector<std::string>> list_tag_aliases(Database& db, std::string_view tag) {
  const std::string normalized = normalize_tag_name(tag);
  return from_db(db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto owner = find_tag_by_name(conn, normalized);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return out;
    auto rows = list_tag_alias_rows(conn, (*owner)->id);
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) out.push_back(std::move(row.alias));
    return out;
  }));
}

// Shares rename_or_merge_tag with rename_media_tag, so when no tag has the target name this
// renames the source instead of failing. The repository normalises the names itself, which is why
// the original texts are passed on. No event is logged here.
ApiResult<int64_t> merge_tags(Database& db, std::string_view from_tag, std::string_view to_tag) {
  const std::string from = normalize_tag_name(from_tag);
  const std::string to = normalize_tag_name(to_tag);
  if (from.empty() || to.empty()) return std::unexpected(invalid("tag is required"));
  if (is_system_tag_name(from) || is_system_tag_name(to)) return std::unexpected(invalid("system tags are reserved"));
  return from_db(rename_or_merge_tag(db, from_tag, to_tag));
}

// ---- Renaming and deleting ----------------------------------------------------------------

ApiResult<int64_t> rename_media_tag(Database& db, std::string_view from_tag, std::string_view to_tag) {
  // The shortcut below sees ASCII case only. A change such as "ÇA" to "ça" gets past it but still
  // ends at 0, because rename_or_merge_tag answers 0 for names that normalise alike.
  const std::string_view from = util::trim(from_tag);
  const std::string_view to = util::trim(to_tag);
  if (from.empty() || to.empty()) return std::unexpected(invalid("tag is required"));
  if (is_system_tag_name(from)) return std::unexpected(invalid("system tags cannot be renamed"));
  if (is_system_tag_name(to)) return std::unexpected(invalid("system tags are reserved"));
  const std::string trace_id = util::new_uuid_simple();
  // A change of letter case only is not applied.
  ApiResult<int64_t> r = ascii_iequal(from, to) ? ApiResult<int64_t>(0) : from_db(rename_or_merge_tag(db, from, to));
  // A change skipped by the shortcut is logged as well, as a success with 0 items affected.
  log_tag_outcome(trace_id, "media_tag_renamed", r);
  return r;
}

ApiResult<int64_t> delete_media_tag(Database& db, std::string_view tag) {
  const std::string_view name = util::trim(tag);
  if (name.empty()) return std::unexpected(invalid("tag is required"));
  if (is_system_tag_name(name)) return std::unexpected(invalid("system tags cannot be deleted"));
  const std::string trace_id = util::new_uuid_simple();
  const std::string normalized = normalize_tag_name(name);
  // Count and delete in one transaction, so the answer is the number of links deleted.
  ApiResult<int64_t> r = from_db(db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    auto found = find_tag_by_name(conn, normalized);
    if (!found) return std::unexpected(found.error());
    // An unknown tag is not an error: nothing is deleted and the answer is 0. An alias is not
    // enough to delete its tag, since the look-up takes canonical names only.
    if (!*found) return 0;
    // Must come before the delete, which tombstones the links; counted afterwards the answer would
    // be 0.
    auto count = count_tag_assets(conn, (*found)->id);
    if (!count) return std::unexpected(count.error());
    if (auto d = delete_tag_rows(conn, (*found)->id, next_revision(), now()); !d) return std::unexpected(d.error());
    return *count;
  }));
  log_tag_outcome(trace_id, "media_tag_deleted", r);
  return r;
}

// ---- Details and facets -------------------------------------------------------------------

ApiResult<std::vector<TagDetail>> list_tag_details(Database& db, bool show_protected_items, const VaultFilter& vault) {
  return from_db(db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<TagDetail>> {
    auto tags = list_tags_with_counts(conn, show_protected_items, vault);
    if (!tags) return std::unexpected(tags.error());
    // Reads the aliases of all tags in one statement instead of one per tag. Rows arrive sorted by
    // normalised name and are appended in that order, so each tag's aliases come out sorted.
    auto stmt = conn.prepare(
        "SELECT tag_id, name FROM tag_names WHERE is_canonical = 0 AND deleted_hlc IS NULL ORDER BY name_normalized, "
        "id");
    if (!stmt) return std::unexpected(stmt.error());
    std::map<int64_t, std::vector<std::string>> aliases;
    for (;;) {
      auto more = stmt->step();
      // A step has three outcomes: an error, a row, or the end of the rows. An error must not pass
      // for the end, or the lists would be cut short silently.
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      aliases[stmt->column_int(0)].push_back(stmt->column_string(1));
    }
    std::vector<TagDetail> out;
    out.reserve(tags->size());
    for (auto& t : *tags) {
      TagDetail d{t.id, std::move(t.name), t.count, {}};
      // Tags without aliases keep an empty list, and aliases of tags that the count query left out
      // are dropped.
      if (auto it = aliases.find(t.id); it != aliases.end()) d.aliases = std::move(it->second);
      out.push_back(std::move(d));
    }
    return out;
  }));
}

ApiResult<std::vector<TagWithCount>> list_tag_facets(Database& db, app_support::Runtime& runtime,
                                                     const SemanticSearch* search, const MediaQueryInputs& inputs) {
  // Comes first because resolving the filter needs the ranking. Its error type converts itself to
  // an API error, while the filter fails with a database error, hence the two conversions.
  auto ranking = query_media_page(db, runtime, search, inputs);
  if (!ranking) return std::unexpected(ranking.error().to_api());
  auto filter = resolve_media_list_filter(db, inputs, *ranking);
  if (!filter) return std::unexpected(db_failure(filter.error()));
  const bool collection =
      filter->scope.kind == BrowseScope::Kind::Collection && filter->scope.collection_id.has_value();
  // Inside a collection the entries count, so an item held twice counts twice.
  QueryBuilder q(collection ? "SELECT at.tag_id, ci.id" : "SELECT at.tag_id, a.id");
  // These are inner joins, so an item without a live master resource gives its tags no count here.
  // The aliases must keep their names, since the filter text appended later refers to them.
  q.push(
      " FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS "
      "NULL JOIN asset_tags at ON at.asset_id = a.id AND at.deleted_hlc IS NULL");
  // The visible copy only where the filter reads it: joined on its id, it changes no count.
  if (filter_reads_visible_copy(*filter)) q.push(" LEFT JOIN locations l ON l.id = ").push(visible_location_sql());
  // A left join, so an item whose resource has no content row stays in the count.
  q.push(" LEFT JOIN contents c ON c.id = r.content_id");
  // The collection join, trash, protected items, vault, library, browse scope and criteria.
  push_media_list_filters(*filter, q);
  // The final false drops tags without a matching row, so no facet shows 0. Distinct ids are
  // counted, so a doubled link of one item still counts once.
  return from_db(db.with_connection([&](sqlite::Connection& conn) { return count_tags_of_rows(conn, q, false); }));
}

Json tag_with_count_json(const std::vector<TagWithCount>& list) {
  // Starts as an array, so an empty list is written as [] and not as null. The ordered JSON type
  // keeps the keys in the order they are set below.
  Json arr = Json::array();
  for (const auto& t : list) {
    Json j = Json::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["count"] = t.count;
    arr.push_back(std::move(j));
  }
  return arr;
}

Json tag_detail_json(const std::vector<TagDetail>& list) {
  Json arr = Json::array();
  for (const auto& t : list) {
    Json j = Json::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["count"] = t.count;
    // The vector becomes a JSON array, which is [] for a tag without aliases, so the key is always
    // present.
    j["aliases"] = t.aliases;
    arr.push_back(std::move(j));
  }
  return arr;
}

}  // namespace kz::media_lib
