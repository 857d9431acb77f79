/*
 * Builds the SQL fragments that limit a query to one library, to public rows plus the open vault,
 * and to the folder or collection being browsed. The session state is first reduced to a
 * VaultFilter and the requested ids to a BrowseScope; the push functions then turn these into
 * conditions. Whatever cannot be resolved narrows the result: a missing session leaves the public
 * rows, a missing folder or collection leaves none. Fragments rely on table aliases of the query
 * around them, such as `a` and `l`, and on being appended in the order of their bound values.
 */
#include "media_lib/browse_scope.hpp"

#include <string.h>

#include <fmt/core.h>

#include "app_state/state_registry.hpp"
#include "util-common/text.hpp"

namespace kz::media_lib {

std::string public_visible_predicate(std::string_view alias) {
  return fmt::format("{0}.visibility = 'visible' AND {0}.scope_tag = {1}", alias, kPublicScopeLiteral);
}

// The prefix carries its own dot, as in "m.", and goes into the SQL as it stands, so it must come
// from code and not from input.
void push_library_filter(std::string_view library_id, QueryBuilder& builder, std::string_view prefix) {
  builder.push(" AND ").push(prefix).push("library_id = ?").bind_text(library_id);
}

// Binds one value for PublicAndVault and none for the other kinds, so the number of "?" in the
// finished query depends on the filter.
void push_vault_scope_filter(const VaultFilter& filter, QueryBuilder& builder, std::string_view prefix) {
  switch (filter.kind) {
    case VaultFilter::Kind::Unrestricted:
      return;
    case VaultFilter::Kind::PublicOnly:
      builder.push(" AND ").push(prefix).push("scope_tag = ").push(kPublicScopeLiteral);
      return;
    case VaultFilter::Kind::PublicAndVault:
      builder.push(" AND ").push(prefix).push("scope_tag IN (").push(kPublicScopeLiteral).push(", ?)");
      builder.bind_blob(std::vector<uint8_t>(filter.tag.begin(), filter.tag.end()));
      return;
  }
}

VaultFilter vault_filter_for_session(const VaultSessionView& sessions) {
  // Calling an empty std::function throws, so a view that is only partly filled in counts as no
  // vault.
  if (!sessions.active_session_id || !sessions.session_key || !sessions.scope_tag_for_key) {
    return VaultFilter::public_only();
  }
  auto id = sessions.active_session_id();
  if (!id) return VaultFilter::public_only();
  // A view into `id`, which therefore has to stay alive until the key has been fetched.
  std::string_view trimmed = util::trim(*id);
  if (trimmed.empty()) return VaultFilter::public_only();
  auto key = sessions.session_key(trimmed);
  if (!key) return VaultFilter::public_only();
  std::optional<ScopeTag> tag;
  // A key under 32 bytes leaves the tag empty instead of returning at once, so that the wipe below
  // still runs.
  if (key->size() >= 32) tag = sessions.scope_tag_for_key(*key);
  // Done before the tag is tested, so both outcomes pass through it. Unlike a plain memset,
  // explicit_bzero is not dropped by the optimiser.
  explicit_bzero(key->data(), key->size());  // the vault key copy is not needed past here
  if (!tag) return VaultFilter::public_only();
  return VaultFilter::public_and_vault(*tag);
}

VaultFilter vault_filter(const app::StateRegistry& states) {
  if (auto view = states.get<VaultSessionView>()) return vault_filter_for_session(*view);
  return VaultFilter::public_only();
}

sqlite::Result<BrowseScope> resolve_browse_scope(sqlite::Connection& conn, std::optional<int64_t> container_id,
                                                 std::optional<int64_t> collection_id, std::string_view library_id) {
  if (collection_id) {
    auto stmt = conn.prepare("SELECT id FROM collections WHERE id = ? AND library_id = ? AND deleted_hlc IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(*collection_id, library_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // No row means the collection is deleted, unknown or of another library. The scope stays a
    // Collection without an id, which push_id_list turns into a condition that matches nothing,
    // rather than falling back to everything.
    return BrowseScope::collection(*row ? std::optional<int64_t>(stmt->column_int(0)) : std::nullopt);
  }
  if (container_id) {
    // Walks down from the folder through live children. A deleted folder cuts off all below it:
    // with 5 > 6 > 7 and 6 deleted, only 5 is found. UNION ALL drops no repeats, so the walk
    // relies on parent links that form no cycle.
    auto stmt = conn.prepare(
        "WITH RECURSIVE tree(id) AS ( SELECT id FROM folders WHERE id = ? AND deleted_hlc IS NULL UNION ALL SELECT "
        "c.id FROM folders c JOIN tree ON c.parent_id = tree.id WHERE c.deleted_hlc IS NULL ) SELECT id FROM tree");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, *container_id); !b) return std::unexpected(b.error());
    std::vector<int64_t> ids;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ids.push_back(stmt->column_int(0));
    }
    // The list is empty when the starting folder is missing or deleted, and the scope then matches
    // nothing.
    return BrowseScope::folder_subtree(std::move(ids));
  }
  return BrowseScope::everything();
}

sqlite::Result<BrowseScope> resolve_browse_scope(Database& db, std::optional<int64_t> container_id,
                                                 std::optional<int64_t> collection_id, std::string_view library_id) {
  return db.with_connection([&](sqlite::Connection& conn) {
    return resolve_browse_scope(conn, container_id, collection_id, library_id);
  });
}

// Expects the assets table under the alias `a`. A collection scope without an id gets no join
// here; push_id_list has to be used with it to keep the result empty.
std::string browse_scope_join(const BrowseScope& scope) {
  if (scope.kind != BrowseScope::Kind::Collection || !scope.collection_id) return {};
  return fmt::format(
      " JOIN collection_items ci ON ci.asset_id = a.id AND ci.collection_id = {} AND ci.deleted_hlc IS NULL",
      *scope.collection_id);
}

void push_id_list(const BrowseScope& scope, QueryBuilder& builder) {
  switch (scope.kind) {
    case BrowseScope::Kind::Everything:
      return;
    case BrowseScope::Kind::Collection:
      // With an id, the join has already limited the rows and no condition is needed.
      if (!scope.collection_id) builder.push(" AND 0");
      return;
    case BrowseScope::Kind::FolderSubtree: {
      if (scope.folder_ids.empty()) {
        builder.push(" AND 0");
        return;
      }
      std::string list;
      // Ids 4, 8 and 15 become "4,8,15". They are integers, so they need no quoting.
      for (int64_t id : scope.folder_ids) {
        if (!list.empty()) list += ',';
        list += std::to_string(id);
      }
      builder.push(" AND l.folder_id IN (").push(list).push(")");
      return;
    }
  }
}

// Starts from folders that hold a matching item or were imported into the library, then adds their
// ancestors. The bound values come in the order vault tag (if there is one), library id of the
// items, library id of the imported folders; this holds for both sources.
void push_library_folders_cte(QueryBuilder& builder, std::string_view library_id, bool hide_protected,
                              const VaultFilter& vault, bool from_folder_sums) {
  // Shared by both sources. An imported folder belongs to the tree even when it holds no items;
  // with `hide_protected` it must also carry the public tag.
  const auto push_imported = [&] {
    builder.push("f.import_library_id = ?").bind_text(library_id);
    if (hide_protected) builder.push(" AND f.scope_tag = ").push(kPublicScopeLiteral);
  };
  if (from_folder_sums) {
    // The sums keep the item's library, scope tag and visibility under the names the item
    // predicates read; a group whose copies are all gone stays with n = 0. Both kinds of
    // folders are picked in one pass over the folders.
    builder.push(
        "WITH RECURSIVE library_folders(id, parent_id) AS ( SELECT f.id, f.parent_id FROM folders f WHERE "
        "f.deleted_hlc IS NULL AND f.trashed_at_ms IS NULL AND (f.id IN (SELECT m.folder_id FROM "
        "listing_library_folders m WHERE m.n > 0");
  } else {
    // Counts only copies of an item's master resource, and only where folder, copy, resource and
    // item are all live and neither folder nor item is in the trash.
    builder.push(
        "WITH RECURSIVE library_folders(id, parent_id) AS ( SELECT id, parent_id FROM ( SELECT f.id AS id, f.parent_id "
        "AS parent_id FROM folders f INNER JOIN locations l ON l.folder_id = f.id AND l.deleted_hlc IS NULL INNER JOIN "
        "asset_resources r ON r.id = l.resource_id AND r.deleted_hlc IS NULL INNER JOIN assets m ON m.id = r.asset_id "
        "AND m.master_resource_id = r.id WHERE f.deleted_hlc IS NULL AND f.trashed_at_ms IS NULL AND m.deleted_hlc IS "
        "NULL AND m.trashed_at_ms IS NULL");
  }
  // Both sources use the alias `m` for the table with the item's columns, so these three
  // conditions fit either one.
  if (hide_protected) builder.push(" AND ").push(public_visible_predicate("m"));
  push_vault_scope_filter(vault, builder, "m.");
  push_library_filter(library_id, builder, "m.");
  if (from_folder_sums) {
    // Closes the subquery of IN and opens the second alternative; the "))" after it ends that
    // alternative and the group around both.
    builder.push(") OR (");
    push_imported();
    builder.push("))");
  } else {
    builder.push(" UNION SELECT f.id, f.parent_id FROM folders f WHERE f.deleted_hlc IS NULL AND f.trashed_at_ms IS NULL AND ");
    push_imported();
    builder.push(" )");
  }
  // Climbs one parent at a time: for 1 > 4 > 9 with items only in 9, it adds 4 and then 1. UNION
  // drops repeats, so a parent shared by several folders appears once. A deleted or trashed parent
  // ends the climb on that path. The closing space lets the main SELECT follow directly.
  builder.push(
      " UNION SELECT parent.id, parent.parent_id FROM folders parent INNER JOIN library_folders child ON "
      "child.parent_id = parent.id WHERE parent.deleted_hlc IS NULL AND parent.trashed_at_ms IS NULL ) ");
}

}  // namespace kz::media_lib
