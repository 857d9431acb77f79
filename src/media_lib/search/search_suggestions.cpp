#include "media_lib/search/search_suggestions.hpp"

#include <nlohmann/json.hpp>

#include "media_lib/listing_indexes.hpp"
#include "media_lib/query_builder.hpp"
#include "util-common/text.hpp"

namespace kz::media_lib {

namespace {

// Past this many matching tags their items are counted in one pass over all item tags rather
// than tag by tag through the index: a short query (one or two letters) matches most tags.
constexpr size_t kScanAllLinksAbove = 200;

// The tags with a live name that matches, as one CTE ("matched") and the tags that match.
constexpr std::string_view kMatchedTagsSql =
    "SELECT DISTINCT hit.tag_id FROM tag_names hit WHERE hit.deleted_hlc IS NULL AND hit.name LIKE ? COLLATE NOCASE";

// Tags matched through any live name, counted over the open library's live, untrashed items
// the vault filter admits (and, unless protected items are shown, only visible public ones).
// Tags used only by items the filter does not admit (a locked vault's) are not offered; a tag on
// no item is offered with 0. By count, then by name.
// How the items of each matched tag are counted: from the tag sums listing table, or from the
// links themselves (one index range per tag, or one pass over every link).
enum class TagCounting : uint8_t { FromSums, ByTag, AllLinks };

QueryBuilder tag_query(const SuggestionRequest& request, const std::string& pattern, TagCounting counting) {
  QueryBuilder q("WITH matched(id) AS (");
  q.push(kMatchedTagsSql).bind_text(pattern);
  if (counting == TagCounting::FromSums) {
    // The sums hold each item once per tag in the group of its library, scope and visibility,
    // under the names the item predicates read: a few rows of the table's key per tag.
    q.push(") SELECT canon.name AS name, COALESCE((SELECT SUM(a.n) FROM listing_tag_items a WHERE a.tag_id = t.id");
    if (!request.show_protected_items) q.push(" AND ").push(public_visible_predicate("a"));
    push_vault_scope_filter(request.vault, q, "a.");
    push_library_filter(request.library_id, q, "a.");
    q.push(
        "), 0) AS count FROM matched m JOIN tags t ON t.id = m.id JOIN tag_names canon ON canon.tag_id = t.id AND "
        "canon.is_canonical = 1 AND canon.deleted_hlc IS NULL WHERE t.deleted_hlc IS NULL");
  } else {
    q.push(
        "), counts(tag_id, n) AS (SELECT at.tag_id, COUNT(DISTINCT a.id) FROM asset_tags at JOIN assets a ON a.id = "
        "at.asset_id AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL");
    if (!request.show_protected_items) q.push(" AND ").push(public_visible_predicate("a"));
    push_vault_scope_filter(request.vault, q, "a.");
    push_library_filter(request.library_id, q, "a.");
    // "+" keeps the planner off the tag index: one sequential pass instead of a lookup per link.
    q.push(counting == TagCounting::AllLinks ? " WHERE at.deleted_hlc IS NULL AND +at.tag_id IN (SELECT id FROM matched)"
                                             : " WHERE at.deleted_hlc IS NULL AND at.tag_id IN (SELECT id FROM matched)");
    q.push(
        " GROUP BY at.tag_id) SELECT canon.name AS name, COALESCE(c.n, 0) AS count FROM matched m JOIN tags t ON t.id "
        "= m.id JOIN tag_names canon ON canon.tag_id = t.id AND canon.is_canonical = 1 AND canon.deleted_hlc IS NULL "
        "LEFT JOIN counts c ON c.tag_id = t.id WHERE t.deleted_hlc IS NULL");
  }
  if (request.vault.kind != VaultFilter::Kind::Unrestricted) {
    q.push(" AND (");
    if (counting == TagCounting::FromSums) {
      // A tag on a live, untrashed item of an admitted scope is offered: the sums tell that
      // at once, and only the other tags have their links looked at.
      q.push("EXISTS (SELECT 1 FROM listing_tag_items s WHERE s.tag_id = t.id AND s.n > 0");
      push_vault_scope_filter(request.vault, q, "s.");
      q.push(") OR ");
    }
    q.push(
        "NOT EXISTS (SELECT 1 FROM asset_tags g WHERE g.tag_id = t.id AND g.deleted_hlc IS NULL) OR EXISTS "
        "(SELECT 1 FROM asset_tags g JOIN assets ga ON ga.id = g.asset_id AND ga.deleted_hlc IS NULL WHERE g.tag_id = "
        "t.id AND g.deleted_hlc IS NULL");
    push_vault_scope_filter(request.vault, q, "ga.");
    q.push("))");
  }
  q.push(" ORDER BY count DESC, canon.name ASC LIMIT ?").bind_int(kSuggestionsPerKind);
  return q;
}

// Folders of the library's folder tree (protected items included, the vault filter applied).
QueryBuilder folder_query(const SuggestionRequest& request, const std::string& pattern, bool from_folder_sums) {
  QueryBuilder q;
  push_library_folders_cte(q, request.library_id, false, request.vault, from_folder_sums);
  // Each folder is one row of the tree (its parent comes from its own row), so the join keeps
  // each once, and the tree is walked as it is made rather than gathered into a list first.
  q.push(
      "SELECT c.id AS id, c.name AS name FROM library_folders lf CROSS JOIN folders c ON c.id = lf.id WHERE "
      "c.deleted_hlc IS NULL AND c.trashed_at_ms IS NULL");
  push_vault_scope_filter(request.vault, q, "c.");
  q.push(" AND c.name LIKE ?").bind_text(pattern);
  q.push(" COLLATE NOCASE ORDER BY c.name ASC LIMIT ?").bind_int(kSuggestionsPerKind);
  return q;
}

}  // namespace

sqlite::Result<std::vector<SearchSuggestion>> search_suggestions(Database& db, const SuggestionRequest& request) {
  std::vector<SearchSuggestion> out;
  const std::string_view trimmed = util::trim(request.query);
  if (trimmed.empty()) return out;
  const std::string pattern = "%" + std::string(trimmed) + "%";
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    out.clear();
    auto sums = has_listing_table(conn, kTagItemsTable);
    if (!sums) return std::unexpected(sums.error());
    TagCounting counting = TagCounting::FromSums;
    if (!*sums) {
      QueryBuilder count_matched("SELECT COUNT(*) FROM (");
      count_matched.push(kMatchedTagsSql).push(")").bind_text(pattern);
      auto matched = count_matched.prepare(conn);
      if (!matched) return std::unexpected(matched.error());
      if (auto row = matched->step(); !row) return std::unexpected(row.error());
      counting = static_cast<size_t>(matched->column_int(0)) > kScanAllLinksAbove ? TagCounting::AllLinks
                                                                                  : TagCounting::ByTag;
    }
    auto stmt = tag_query(request, pattern, counting).prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string name = stmt->column_string(0);
      out.push_back({SearchSuggestion::Kind::Tag, name, name, std::nullopt, stmt->column_int(1)});
    }
    auto folder_sums = has_listing_table(conn, kLibraryFoldersTable);
    if (!folder_sums) return std::unexpected(folder_sums.error());
    auto fstmt = folder_query(request, pattern, *folder_sums).prepare(conn);
    if (!fstmt) return std::unexpected(fstmt.error());
    for (;;) {
      auto row = fstmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back({SearchSuggestion::Kind::Folder, fstmt->column_string(1), std::nullopt, fstmt->column_int(0),
                     std::nullopt});
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

nlohmann::ordered_json search_suggestion_to_json(const SearchSuggestion& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = s.kind == SearchSuggestion::Kind::Tag ? "tag" : "folder";
  j["label"] = s.label;
  if (s.tag_name) j["tagName"] = *s.tag_name;
  if (s.container_id) j["containerId"] = *s.container_id;
  if (s.count) j["count"] = *s.count;
  return j;
}

}  // namespace kz::media_lib
