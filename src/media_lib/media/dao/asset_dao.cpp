/*
 * Builds the SQL that creates, changes and tombstones rows of `assets`. Inserts either let SQLite
 * choose the id or take one obtained earlier from `next_asset_id`, in which case the master
 * resource can be written first. Updates of one column go through `set_column`, which appends the
 * revision stamp, so a changed value and its revision land in one statement. No update compares
 * `rev` with the stored revision: the caller decides beforehand that the new one wins.
 */
#include "media_lib/media/dao/asset_dao.hpp"

#include "media_lib/media/dao/dao_support.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {

sqlite::Result<int64_t> insert_asset(sqlite::Connection& conn, std::string_view library_id, const ScopeTag& scope_tag,
                                     int64_t imported_at_ms, const Revision& rev, int64_t now_ms) {
  auto stmt = conn.prepare(
      "INSERT INTO assets (uuid, library_id, scope_tag, rating, visibility, imported_at_ms, revision_hlc, "
      "revision_actor_id, created_at_ms, updated_at_ms) VALUES (?, ?, ?, 0, 'visible', ?, ?, ?, ?, ?)");
  if (!stmt) return std::unexpected(stmt.error());
  // `bind_all` fills parameters 1 and 2; the scope tag is a blob and needs its own call for
  // parameter 3.
  if (auto b = stmt->bind_all(util::new_uuid_simple(), library_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind_blob(3, scope_tag); !b) return std::unexpected(b.error());
  // All five binds run while the list is built; the loop only looks at their results and returns
  // the first error. `imported_at_ms` is bound twice, as the import time (4) and as
  // `created_at_ms` (7), while `now_ms` goes to `updated_at_ms` alone.
  for (auto [i, r] : {std::pair{4, stmt->bind(4, imported_at_ms)}, std::pair{5, stmt->bind(5, rev.hlc)},
                      std::pair{6, stmt->bind(6, rev.actor_id)}, std::pair{7, stmt->bind(7, imported_at_ms)},
                      std::pair{8, stmt->bind(8, now_ms)}}) {
    if (!r) return std::unexpected(r.error());
  }
  return dao::inserted_id(conn, *stmt);
}

// Reads the id without reserving it: with a largest id of 41 it answers 42 until a row is written,
// so no other insert may come between this call and the one that uses the id. Tombstoned rows
// count as well.
sqlite::Result<int64_t> next_asset_id(sqlite::Connection& conn) { return dao::next_row_id(conn, "assets"); }

sqlite::Result<void> insert_asset_with_master(sqlite::Connection& conn, int64_t asset_id, int64_t master_resource_id,
                                              std::string_view library_id, const ScopeTag& scope_tag,
                                              int64_t imported_at_ms, const Revision& rev, int64_t now_ms) {
  const MasteredItem item{asset_id, master_resource_id, &scope_tag, imported_at_ms, &rev, now_ms};
  return insert_assets_with_master(conn, library_id, std::span(&item, 1));
}

sqlite::Result<void> insert_assets_with_master(sqlite::Connection& conn, std::string_view library_id,
                                               std::span<const MasteredItem> items) {
  // Each row binds ten values, in the order of the placeholders. 75 items become statements of 64,
  // 8, 1, 1 and 1 rows; an empty list runs none and succeeds. When a later statement fails the
  // earlier ones have already run, so a caller that wants all or nothing needs a transaction
  // around the call.
  return dao::write_rows(
      conn, items,
      "INSERT INTO assets (id, master_resource_id, uuid, library_id, scope_tag, rating, visibility, imported_at_ms, "
      "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES ",
      "(?, ?, ?, ?, ?, 0, 'visible', ?, ?, ?, ?, ?)", {}, [&](dao::RowBinder& rows, const MasteredItem& item) {
        rows.add(item.asset_id, item.master_resource_id, util::new_uuid_simple(), library_id)
            .add_blob(*item.scope_tag)
            .add(item.imported_at_ms, item.rev->hlc, item.rev->actor_id, item.imported_at_ms, item.now_ms);
      });
}

namespace {

// Starts with a comma, so it must follow at least one assignment, and ends with the row id, so the
// key is bound last.
constexpr std::string_view kStamp = ", revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?";

// `table_set` becomes part of the SQL text and must be fixed text ending in exactly one `?`, which
// takes `value`; the four parameters of `kStamp` follow it.
template <class V>
sqlite::Result<int64_t> set_column(sqlite::Connection& conn, std::string_view table_set, const V& value,
                                   int64_t key, const Revision& rev, int64_t now_ms) {
  std::string sql(table_set);
  sql += kStamp;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(value, rev.hlc, rev.actor_id, now_ms, key); !b) return std::unexpected(b.error());
  return dao::run_changes(conn, *stmt);
}

}  // namespace

sqlite::Result<int64_t> touch_asset_revision(sqlite::Connection& conn, int64_t asset_id, const Revision& rev,
                                             int64_t now_ms) {
  // Written out in full because `kStamp` can only continue an assignment that is already there.
  auto stmt = conn.prepare("UPDATE assets SET revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(rev.hlc, rev.actor_id, now_ms, asset_id); !b) return std::unexpected(b.error());
  return dao::run_changes(conn, *stmt);
}

sqlite::Result<int64_t> set_asset_master_resource(sqlite::Connection& conn, int64_t asset_id, int64_t resource_id,
                                                  const Revision& rev, int64_t now_ms) {
  return set_column(conn, "UPDATE assets SET master_resource_id = ?", resource_id, asset_id, rev, now_ms);
}

sqlite::Result<int64_t> update_asset_title(sqlite::Connection& conn, int64_t asset_id,
                                           const std::optional<std::string>& title, const Revision& rev,
                                           int64_t now_ms) {
  return set_column(conn, "UPDATE assets SET title = ?", title, asset_id, rev, now_ms);
}

sqlite::Result<int64_t> update_asset_description(sqlite::Connection& conn, int64_t asset_id,
                                                 const std::optional<std::string>& description, const Revision& rev,
                                                 int64_t now_ms) {
  return set_column(conn, "UPDATE assets SET description = ?", description, asset_id, rev, now_ms);
}

// The rating is bound as given, with no range check here.
sqlite::Result<int64_t> update_asset_rating(sqlite::Connection& conn, int64_t asset_id, int64_t rating,
                                            const Revision& rev, int64_t now_ms) {
  return set_column(conn, "UPDATE assets SET rating = ?", rating, asset_id, rev, now_ms);
}

// Changes only the trash time and the stamp; `visibility` and `deleted_hlc` keep their values.
sqlite::Result<int64_t> set_asset_trashed_at(sqlite::Connection& conn, int64_t asset_id,
                                             std::optional<int64_t> trashed_at_ms, const Revision& rev,
                                             int64_t now_ms) {
  return set_column(conn, "UPDATE assets SET trashed_at_ms = ?", trashed_at_ms, asset_id, rev, now_ms);
}

// Keeps the row and marks it deleted. `rev.hlc` is bound twice, so `deleted_hlc` equals
// `revision_hlc` after the call; a second call with a later revision moves both.
sqlite::Result<int64_t> tombstone_asset(sqlite::Connection& conn, int64_t asset_id, const Revision& rev,
                                        int64_t now_ms) {
  return set_column(conn, "UPDATE assets SET deleted_hlc = ?", rev.hlc, asset_id, rev, now_ms);
}

}  // namespace kz::media_lib
