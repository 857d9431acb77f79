/*
 * Reads and writes tags, their names and their links to assets in SQLite. A tag row carries no
 * name itself: tag_names holds canonical names and aliases, and asset_tags holds the links.
 * Deleting stamps deleted_hlc and keeps the row, so lookups filter on deleted_hlc IS NULL, and
 * writes stamp rows with a Revision. Functions taking a Connection run inside whatever transaction
 * the caller has open, while those taking a Database obtain a connection or transaction
 * themselves. Lookups by name expect text already passed through normalize_tag_name.
 */
#include "media_lib/tags/tag_repository.hpp"

#include <algorithm>
#include <unordered_set>

#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/media_filter.hpp"
#include "media_lib/support/statements.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

using namespace sql;

// Two spellings name the same tag when this gives the same text: outer spaces go and case is
// folded, so " Jazz " and "jazz" meet.
std::string normalize_tag_name(std::string_view name) { return unicode_lower(util::trim(name)); }

// Both reserved names are plain ASCII, so lowering A to Z is enough: " Hidden " matches, "hidden2"
// does not. ensure_user_tag uses this to keep directories with such names from becoming tags.
bool is_system_tag_name(std::string_view name) {
  std::string n(util::trim(name));
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return n == "hidden" || n == "encrypted";
}

// ---- Lookups ----------------------------------------------------------------------------

sqlite::Result<std::optional<TagRow>> find_tag_by_name(sqlite::Connection& conn, std::string_view normalized) {
  // Finds a live tag by its canonical name alone; an alias gives no result here, unlike in
  // find_tag_id_by_name. If several tags share the name, the lowest id wins.
  auto stmt = prepare_bound(conn,
                            "SELECT t.id AS id, tn.name AS name, tn.name_normalized AS name_normalized, t.created_at_ms "
                            "AS created_at, t.updated_at_ms AS updated_at FROM tags t JOIN tag_names tn ON tn.tag_id = "
                            "t.id AND tn.is_canonical = 1 AND tn.deleted_hlc IS NULL WHERE t.deleted_hlc IS NULL AND "
                            "tn.name_normalized = ? ORDER BY t.id LIMIT 1",
                            normalized);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<TagRow>();
  return std::optional<TagRow>(TagRow{stmt->column_int(0), stmt->column_string(1), stmt->column_string(2),
                                      stmt->column_int(3), stmt->column_int(4)});
}

// Matches aliases as well as canonical names. It reads only tag_names, so it depends on
// delete_tag_rows marking a tag's names deleted along with the tag.
sqlite::Result<std::optional<int64_t>> find_tag_id_by_name(sqlite::Connection& conn, std::string_view normalized) {
  return first_int(conn,
                   "SELECT tag_id FROM tag_names WHERE name_normalized = ? AND deleted_hlc IS NULL ORDER BY tag_id "
                   "LIMIT 1",
                   normalized);
}

// One normalized name can belong to several tags, and all are returned in id order; DISTINCT folds
// repeats when one tag has the name in more than one live row.
sqlite::Result<std::vector<int64_t>> find_tag_ids_by_name(sqlite::Connection& conn, std::string_view normalized) {
  return all_ints(conn,
                  "SELECT DISTINCT tag_id FROM tag_names WHERE name_normalized = ? AND deleted_hlc IS NULL ORDER BY "
                  "tag_id",
                  normalized);
}

sqlite::Result<std::vector<TagWithCount>> count_tags_of_rows(sqlite::Connection& conn, const QueryBuilder& rows,
                                                             bool keep_unused) {
  // Distinct (tag, counted id) pairs, counted per tag. Counting here rather than with GROUP BY
  // and COUNT(DISTINCT) spares the database two temporary B-trees over every link row (about
  // forty times faster on 500,000 links).
  auto stmt = rows.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The caller's query must yield the tag id in column 0 and the counted id in column 1.
    pairs.emplace_back(stmt->column_int(0), stmt->column_int(1));
  }
  // Sorting puts equal pairs side by side, which std::unique needs. Pairs (7,1), (7,1), (7,2)
  // shrink to two, so tag 7 counts 2.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::unordered_map<int64_t, int64_t> counts;
  for (const auto& [tag, id] : pairs) ++counts[tag];

  // Every live tag with its live canonical name, one entry per (tag, name).
  auto names = conn.prepare(
      "SELECT DISTINCT t.id, tn.name, tn.name_normalized FROM tags t JOIN tag_names tn ON tn.tag_id = t.id AND "
      "tn.is_canonical = 1 AND tn.deleted_hlc IS NULL WHERE t.deleted_hlc IS NULL");
  if (!names) return std::unexpected(names.error());
  struct Entry {
    TagWithCount tag;
    std::string normalized;
  };
  std::vector<Entry> entries;
  for (;;) {
    auto more = names->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const int64_t id = names->column_int(0);
    const auto it = counts.find(id);
    // A tag absent from counts had no row in the query and stays, with 0, only under keep_unused.
    // A counted tag without a live canonical name never reaches this loop and is dropped.
    const int64_t count = it == counts.end() ? 0 : it->second;
    if (count == 0 && !keep_unused) continue;
    entries.push_back({{id, names->column_string(1), count}, names->column_string(2)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (x.tag.count != y.tag.count) return x.tag.count > y.tag.count;
    if (x.normalized != y.normalized) return x.normalized < y.normalized;
    return x.tag.id < y.tag.id;
  });
  std::vector<TagWithCount> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.tag));
  return out;
}

sqlite::Result<std::vector<TagWithCount>> list_tags_with_counts(sqlite::Connection& conn, bool show_protected_items,
                                                                const VaultFilter& vault) {
  // The links of live, untrashed items inside the vault filter (and visible public ones when
  // protected items are hidden). Every live tag is listed while protected items are shown, those
  // without such items with 0; otherwise only tags that have one.
  QueryBuilder q(
      "SELECT at.tag_id, a.id FROM assets a CROSS JOIN asset_tags at ON at.asset_id = a.id AND at.deleted_hlc IS NULL "
      "WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL");
  // Both filters are appended to the WHERE clause begun above and refer to assets by its alias a.
  // The CROSS JOIN makes SQLite walk assets in the outer loop.
  push_vault_scope_filter(vault, q, "a.");
  if (!show_protected_items) {
    static const std::string predicate = " AND " + public_visible_predicate("a");
    q.push(predicate);
  }
  return count_tags_of_rows(conn, q, show_protected_items);
}

sqlite::Result<std::vector<TagWithCount>> list_tags_with_counts(Database& db, bool show_protected_items,
                                                                const VaultFilter& vault) {
  return db.with_connection(
      [&](sqlite::Connection& conn) { return list_tags_with_counts(conn, show_protected_items, vault); });
}

// Counts live links whatever the state of their assets, so a live link to a trashed item counts
// here but not in list_tags_with_counts.
sqlite::Result<int64_t> count_tag_assets(sqlite::Connection& conn, int64_t tag_id) {
  auto n = first_int(conn, "SELECT COUNT(*) FROM asset_tags WHERE tag_id = ? AND deleted_hlc IS NULL", tag_id);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

sqlite::Result<std::vector<TagAliasRow>> list_tag_alias_rows(sqlite::Connection& conn, int64_t tag_id) {
  auto stmt = prepare_bound(conn,
                            "SELECT id, tag_id, name AS alias, name_normalized AS alias_normalized, created_at_ms AS "
                            "created_at FROM tag_names WHERE tag_id = ? AND is_canonical = 0 AND deleted_hlc IS NULL "
                            "ORDER BY name_normalized, id",
                            tag_id);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<TagAliasRow> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.push_back({stmt->column_int(0), stmt->column_int(1), stmt->column_string(2), stmt->column_string(3),
                   stmt->column_int(4)});
  }
  return out;
}

// ---- Writes -----------------------------------------------------------------------------

sqlite::Result<int64_t> create_tag(sqlite::Connection& conn, std::string_view name, std::string_view normalized,
                                   const Revision& rev, int64_t now_ms) {
  // Inserts the tag first because the name row needs its id. Run it inside a transaction: if the
  // second insert fails, only a rollback removes the nameless tag. An existing name is not looked
  // for here.
  auto tag = prepare_bound(conn,
                           "INSERT INTO tags (uuid, scope_tag, kind, revision_hlc, revision_actor_id, created_at_ms, "
                           "updated_at_ms) VALUES (?, X'00000000000000000000000000000000', 'user', ?, ?, ?, ?) "
                           "RETURNING id",
                           util::new_uuid(), rev.hlc, rev.actor_id, now_ms, now_ms);
  if (!tag) return std::unexpected(tag.error());
  auto id = dao::single_int(*tag);
  if (!id) return std::unexpected(id.error());
  auto n = change(conn,
                  "INSERT INTO tag_names (uuid, scope_tag, tag_id, name, name_normalized, is_canonical, revision_hlc, "
                  "revision_actor_id, created_at_ms, updated_at_ms) VALUES (?, X'00000000000000000000000000000000', ?, "
                  "?, ?, 1, ?, ?, ?, ?)",
                  util::new_uuid(), *id, name, normalized, rev.hlc, rev.actor_id, now_ms, now_ms);
  if (!n) return std::unexpected(n.error());
  return *id;
}

// Returns the id of the tag that already answers to the name, as canonical name or alias, or
// creates one. Lookup and insert share one transaction, and a revision is drawn only for a
// creation.
sqlite::Result<int64_t> ensure_tag_id(Database& db, std::string_view name, std::string_view normalized) {
  const std::string trimmed(util::trim(name));
  auto id = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    auto found = find_tag_id_by_name(conn, normalized);
    if (!found) return std::unexpected(found.error());
    if (*found) return **found;
    return create_tag(conn, trimmed, normalized, next_revision(), static_cast<int64_t>(util::now_ms()));
  });
  if (id) return id;
  // The creation failed: a name another writer committed meanwhile still answers.
  auto again = db.with_connection([&](sqlite::Connection& conn) { return find_tag_id_by_name(conn, normalized); });
  if (again && *again) return **again;
  return id;
}

// Marks a tag's links, names and the tag itself as deleted. Rows already deleted keep their older
// stamps, and an unknown id changes nothing yet succeeds. The three statements take their
// parameters in the same order, so one argument list serves them all.
sqlite::Result<void> delete_tag_rows(sqlite::Connection& conn, int64_t tag_id, const Revision& rev, int64_t now_ms) {
  for (std::string_view sql : {
           "UPDATE asset_tags SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
           "tag_id = ? AND deleted_hlc IS NULL",
           "UPDATE tag_names SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
           "tag_id = ? AND deleted_hlc IS NULL",
           "UPDATE tags SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ? "
           "AND deleted_hlc IS NULL",
       }) {
    auto n = change(conn, sql, rev.hlc, rev.hlc, rev.actor_id, now_ms, tag_id);
    if (!n) return std::unexpected(n.error());
  }
  return {};
}

sqlite::Result<void> delete_tag_rows(Database& db, int64_t tag_id) {
  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  return db.transaction([&](sqlite::Connection& conn) { return delete_tag_rows(conn, tag_id, rev, now); });
}

// Renames the tag when no live tag has the new canonical name, otherwise merges it into that tag.
// Returns the renamed tag's link count or, for a merge, the links the target gained; 0 also means
// equal names or a missing source. One transaction covers all steps, so a process killed midway
// leaves the old state.
sqlite::Result<int64_t> rename_or_merge_tag(Database& db, std::string_view from_name, std::string_view to_name) {
  const std::string from = normalize_tag_name(from_name);
  const std::string to = normalize_tag_name(to_name);
  if (from == to) return 0;
  return db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    auto source = find_tag_by_name(conn, from);
    if (!source) return std::unexpected(source.error());
    if (!*source) return 0;
    auto target = find_tag_by_name(conn, to);
    if (!target) return std::unexpected(target.error());
    const Revision rev = next_revision();
    const auto now = static_cast<int64_t>(util::now_ms());
    const int64_t source_id = (*source)->id;
    if (!*target) {
      auto affected = count_tag_assets(conn, source_id);
      if (!affected) return std::unexpected(affected.error());
      // The tag keeps its id, so its links and aliases stay as they are and only the canonical
      // name row changes.
      auto n = change(conn,
                      "UPDATE tag_names SET name = ?, name_normalized = ?, revision_hlc = ?, revision_actor_id = ?, "
                      "updated_at_ms = ? WHERE tag_id = ? AND is_canonical = 1 AND deleted_hlc IS NULL",
                      std::string(util::trim(to_name)), to, rev.hlc, rev.actor_id, now, source_id);
      if (!n) return std::unexpected(n.error());
      return *affected;
    }
    const int64_t target_id = (*target)->id;
    // Counted before the insert, with the same condition: afterwards the count would be 0. With
    // the source on items 0 to 2 and the target on 2 and 3, this gives 2, and the target ends with
    // four links.
    auto moved = first_int(conn,
                           "SELECT COUNT(*) FROM asset_tags s WHERE s.tag_id = ? AND s.deleted_hlc IS NULL AND NOT "
                           "EXISTS (SELECT 1 FROM asset_tags d WHERE d.asset_id = s.asset_id AND d.tag_id = ? AND "
                           "d.deleted_hlc IS NULL)",
                           source_id, target_id);
    if (!moved) return std::unexpected(moved.error());
    // Assets already tagged with the target are skipped, so none gets a second live link. The
    // links are copied as new rows rather than moved, and keep the source link's scope_tag.
    auto copied = change(conn,
                         "INSERT INTO asset_tags (uuid, scope_tag, asset_id, tag_id, revision_hlc, revision_actor_id, "
                         "created_at_ms, updated_at_ms) SELECT lower(hex(randomblob(16))), s.scope_tag, s.asset_id, ?, "
                         "?, ?, ?, ? FROM asset_tags s WHERE s.tag_id = ? AND s.deleted_hlc IS NULL AND NOT EXISTS "
                         "(SELECT 1 FROM asset_tags d WHERE d.asset_id = s.asset_id AND d.tag_id = ? AND d.deleted_hlc "
                         "IS NULL)",
                         target_id, rev.hlc, rev.actor_id, now, now, source_id, target_id);
    if (!copied) return std::unexpected(copied.error());
    // Must follow the copy, which reads the source's live links; deleting first would leave
    // nothing to copy. The source's aliases are deleted too and do not pass to the target.
    if (auto d = delete_tag_rows(conn, source_id, rev, now); !d) return std::unexpected(d.error());
    return moved->value_or(0);
  });
}

sqlite::Result<int64_t> copy_asset_tags_to_host(sqlite::Connection& conn, int64_t host_asset_id,
                                                int64_t source_asset_id, const Revision& rev, int64_t now_ms) {
  // The host keeps its tags and gains those it lacks, while the source keeps its links. Running it
  // again adds nothing and returns 0.
  return change(conn,
                "INSERT INTO asset_tags (uuid, scope_tag, asset_id, tag_id, revision_hlc, revision_actor_id, "
                "created_at_ms, updated_at_ms) SELECT lower(hex(randomblob(16))), t.scope_tag, ?, t.tag_id, ?, ?, ?, "
                "? FROM asset_tags t WHERE t.asset_id = ? AND t.deleted_hlc IS NULL AND NOT EXISTS (SELECT 1 FROM "
                "asset_tags h WHERE h.asset_id = ? AND h.tag_id = t.tag_id AND h.deleted_hlc IS NULL)",
                host_asset_id, rev.hlc, rev.actor_id, now_ms, now_ms, source_asset_id, host_asset_id);
}

// Makes the asset's live links equal to wanted. With links to tags 1 and 2 and wanted 2, 3, 3, tag
// 1 is marked deleted, 2 keeps its old revision and 3 is added once. An empty list removes every
// link, so a caller that means to add must include the current tags.
sqlite::Result<void> set_asset_tag_links(sqlite::Connection& conn, int64_t asset_id,
                                         const std::vector<int64_t>& wanted, const Revision& rev, int64_t now_ms) {
  auto current = all_ints(conn, "SELECT tag_id FROM asset_tags WHERE asset_id = ? AND deleted_hlc IS NULL", asset_id);
  if (!current) return std::unexpected(current.error());
  const std::unordered_set<int64_t> have(current->begin(), current->end());
  const std::unordered_set<int64_t> want(wanted.begin(), wanted.end());
  for (int64_t tag : have) {
    if (want.contains(tag)) continue;
    auto n = change(conn,
                    "UPDATE asset_tags SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
                    "WHERE asset_id = ? AND tag_id = ? AND deleted_hlc IS NULL",
                    rev.hlc, rev.hlc, rev.actor_id, now_ms, asset_id, tag);
    if (!n) return std::unexpected(n.error());
  }
  std::unordered_set<int64_t> added;
  for (int64_t tag : wanted) {
    if (have.contains(tag) || !added.insert(tag).second) continue;
    // Brings back the deleted link with the highest revision instead of piling up rows when a tag
    // is removed and added again. The inner SELECT needs no deleted_hlc test, since have showed
    // that no live link exists.
    auto revived = change(conn,
                          "UPDATE asset_tags SET deleted_hlc = NULL, scope_tag = (SELECT scope_tag FROM assets WHERE id "
                          "= ?), revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = (SELECT id FROM "
                          "asset_tags WHERE asset_id = ? AND tag_id = ? ORDER BY revision_hlc DESC, id DESC LIMIT 1)",
                          asset_id, rev.hlc, rev.actor_id, now_ms, asset_id, tag);
    if (!revived) return std::unexpected(revived.error());
    if (*revived > 0) continue;
    auto inserted = change(conn,
                           "INSERT INTO asset_tags (uuid, scope_tag, asset_id, tag_id, revision_hlc, revision_actor_id, "
                           "created_at_ms, updated_at_ms) VALUES (?, (SELECT scope_tag FROM assets WHERE id = ?), ?, ?, "
                           "?, ?, ?, ?)",
                           util::new_uuid(), asset_id, asset_id, tag, rev.hlc, rev.actor_id, now_ms, now_ms);
    if (!inserted) return std::unexpected(inserted.error());
  }
  return {};
}

// ---- Import tag index -------------------------------------------------------------------

namespace {

// Normalizes by text alone, without touching the disk: "/media/./films/" gives "/", "media" and
// "films". The root slash is a component of its own.
std::vector<std::string> path_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.lexically_normal()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;  // the empty name a trailing separator leaves
    out.push_back(s);
  }
  return out;
}

}  // namespace

// Turns an import directory into tag ids, for the root's own name and the levels below it. Root
// /media/Films and directory /media/Films/Action/90s give Films, Action and 90s, creating missing
// tags. The index caches ids by normalized name across calls, which saves repeated queries.
sqlite::Result<std::vector<int64_t>> ensure_user_tag(ImportTagIndex& index, sqlite::Connection& conn,
                                                     const std::filesystem::path& directory) {
  const auto root = path_components(index.root);
  const auto dir = path_components(directory);
  std::vector<int64_t> out;
  // The root's own name is its last component; "/" alone has none.
  if (root.empty() || (root.size() == 1 && root.front() == "/")) return out;
  // The comparison goes by whole components, so /media/Films2 is not inside /media/Films. The size
  // test comes first because std::equal reads root.size() entries from dir.
  if (dir.size() < root.size() || !std::equal(root.begin(), root.end(), dir.begin())) return out;
  std::vector<std::string> candidates{root.back()};
  candidates.insert(candidates.end(), dir.begin() + static_cast<std::ptrdiff_t>(root.size()), dir.end());
  for (const auto& raw : candidates) {
    const std::string name = util::to_utf8_lossy(raw);
    if (util::is_blank(name) || is_system_tag_name(name)) continue;
    const std::string normalized = normalize_tag_name(name);
    if (auto it = index.ids.find(normalized); it != index.ids.end()) {
      out.push_back(it->second);
      continue;
    }
    // An alias counts as a match, so a directory named after one leads to the tag that owns it.
    auto found = find_tag_id_by_name(conn, normalized);
    if (!found) return std::unexpected(found.error());
    int64_t id = 0;
    if (*found) {
      id = **found;
    } else {
      auto created = create_tag(conn, name, normalized, next_revision(), static_cast<int64_t>(util::now_ms()));
      if (!created) return std::unexpected(created.error());
      id = *created;
    }
    // Remembered before the caller commits, so the index must not be reused after a rollback that
    // undoes the creation of its tags.
    index.ids.emplace(normalized, id);
    out.push_back(id);
  }
  return out;
}

}  // namespace kz::media_lib
