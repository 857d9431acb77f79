/*
 * Reads and changes asset_resources rows, along with the locations, observations and contents rows
 * that hang on them. Functions taking a connection open no transaction of their own, so a caller
 * that needs several steps to hold together must provide one. The two thumbnail functions take the
 * database instead and make their own revision and time. Changes made under a revision write its
 * clock value and actor next to the new data, while the content detach updates only the time.
 * Deletion is a stamp in deleted_hlc: the row stays, and queries that want live rows must test for
 * NULL.
 */
#include "media_lib/media/dao/resource_dao.hpp"

#include <array>

#include "media_lib/media/dao/dao_support.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {
namespace {

// The roles that may represent an item; read by both the test and the fallback query.
constexpr std::array<int64_t, 2> kPresentableRoles = {ResourceRole::kAlternate, ResourceRole::kDerived};

// Shared tail of the single-column updates. `set_sql` must be an UPDATE up to and including one
// "column = ?", with no WHERE, because the stamp columns and the id condition are appended to it.
// It is spliced in as SQL, so it has to be fixed text, with the data passed in `value`.
template <class V>
sqlite::Result<int64_t> resource_set_column(sqlite::Connection& conn, std::string_view set_sql, const V& value, int64_t key,
                                   const Revision& rev, int64_t now_ms) {
  std::string sql(set_sql);
  sql += ", revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // The order follows the placeholders: the new value stands first, in the caller's part, and the
  // row id last.
  if (auto b = stmt->bind_all(value, rev.hlc, rev.actor_id, now_ms, key); !b) return std::unexpected(b.error());
  return dao::run_changes(conn, *stmt);
}

}  // namespace

// Both arguments are SQL expressions, not JSON values, and may hold placeholders of their own. The
// COALESCE is needed because json_patch answers NULL when either side is NULL, which would lose
// the other side. On a shared key `b` wins, and a null member in `b` removes the key:
// {"w":2,"h":4} patched with {"w":1} gives {"w":1,"h":4}.
std::string json_patch_sql(std::string_view a, std::string_view b) {
  return "json_patch(COALESCE(" + std::string(a) + ", '{}'), COALESCE(" + std::string(b) + ", '{}'))";
}

sqlite::Result<int64_t> insert_resource(sqlite::Connection& conn, int64_t asset_id, const ScopeTag& scope_tag,
                                        int64_t file_type, const Revision& rev, int64_t now_ms) {
  // The role is the literal 1 and takes no parameter, so from there on the parameter numbers run
  // one behind the columns: file_type is the fifth column but parameter 4.
  auto stmt = conn.prepare(
      "INSERT INTO asset_resources (uuid, scope_tag, asset_id, role, file_type, revision_hlc, revision_actor_id, "
      "created_at_ms, updated_at_ms) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?) RETURNING id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, util::new_uuid_simple()); !b) return std::unexpected(b.error());
  // The scope tag is bound as a blob, unlike the other values, so the parameters are bound one by
  // one here.
  if (auto b = stmt->bind_blob(2, scope_tag); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(3, asset_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(4, file_type); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(5, rev.hlc); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(6, rev.actor_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(7, now_ms); !b) return std::unexpected(b.error());
  // Creation and update time start out equal.
  if (auto b = stmt->bind(8, now_ms); !b) return std::unexpected(b.error());
  return dao::single_int(*stmt);
}

sqlite::Result<int64_t> move_resource_to_asset(sqlite::Connection& conn, int64_t resource_id, int64_t asset_id,
                                               const Revision& rev, int64_t now_ms) {
  return resource_set_column(conn, "UPDATE asset_resources SET asset_id = ?", asset_id, resource_id, rev, now_ms);
}

// Matches by item alone, so tombstoned resources move along with the live ones, whatever their
// role. The master_resource_id of both items is left as it was, so keeping it valid is up to the
// caller.
sqlite::Result<int64_t> move_all_resources_to_asset(sqlite::Connection& conn, int64_t from_asset_id,
                                                    int64_t to_asset_id, const Revision& rev, int64_t now_ms) {
  auto stmt = conn.prepare(
      "UPDATE asset_resources SET asset_id = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
      "asset_id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(to_asset_id, rev.hlc, rev.actor_id, now_ms, from_asset_id); !b) {
    return std::unexpected(b.error());
  }
  return dao::run_changes(conn, *stmt);
}

sqlite::Result<int64_t> set_resource_original_format(sqlite::Connection& conn, int64_t resource_id,
                                                     std::optional<int64_t> code, const Revision& rev, int64_t now_ms) {
  return resource_set_column(conn, "UPDATE asset_resources SET original_format_code = ?", code, resource_id, rev, now_ms);
}

sqlite::Result<int64_t> rename_resource_file_name(sqlite::Connection& conn, int64_t resource_id,
                                                  const std::optional<std::string>& file_name, const Revision& rev,
                                                  int64_t now_ms) {
  return resource_set_column(conn, "UPDATE asset_resources SET file_name = ?", file_name, resource_id, rev, now_ms);
}

// Turns role 4 into role 3 on the item's live resources. A repeated call finds no role 4 left and
// changes nothing, so it does not stamp the rows again.
sqlite::Result<int64_t> demote_asset_role(sqlite::Connection& conn, int64_t asset_id, const Revision& rev,
                                          int64_t now_ms) {
  auto stmt = conn.prepare(
      "UPDATE asset_resources SET role = 3, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE asset_id "
      "= ? AND role = 4 AND deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(rev.hlc, rev.actor_id, now_ms, asset_id); !b) return std::unexpected(b.error());
  return dao::run_changes(conn, *stmt);
}

sqlite::Result<void> tombstone_resource(sqlite::Connection& conn, int64_t resource_id, const Revision& rev,
                                        int64_t now_ms) {
  // The guard on deleted_hlc keeps the first deletion stamp: a second call with a later revision
  // matches no row. Title, file name and thumbnail path are cleared, so the kept row no longer
  // carries them.
  auto stmt = conn.prepare(
      "UPDATE asset_resources SET title = NULL, file_name = NULL, thumb_rel = NULL, deleted_hlc = ?, revision_hlc = ?, "
      "revision_actor_id = ?, updated_at_ms = ? WHERE id = ? AND deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(rev.hlc, rev.hlc, rev.actor_id, now_ms, resource_id); !b) {
    return std::unexpected(b.error());
  }
  if (auto r = stmt->run(); !r) return r;
  // Runs even when the update above matched nothing, so live copies left under an already deleted
  // resource are still tombstoned.
  return tombstone_resource_locations(conn, resource_id, rev, now_ms);
}

sqlite::Result<void> tombstone_resource_locations(sqlite::Connection& conn, int64_t resource_id, const Revision& rev,
                                                  int64_t now_ms) {
  // Observations are removed outright, while the copies stay as tombstones. The subquery does not
  // test deleted_hlc, so observations of copies deleted earlier go too.
  auto del = conn.prepare(
      "DELETE FROM location_observations WHERE location_id IN (SELECT id FROM locations WHERE resource_id = ?)");
  if (!del) return std::unexpected(del.error());
  if (auto b = del->bind(1, resource_id); !b) return b;
  if (auto r = del->run(); !r) return r;
  // The file name becomes an empty string while the two paths become NULL, so code looking for
  // deleted copies should test deleted_hlc and not the name. Copies already deleted keep their
  // earlier stamp.
  auto upd = conn.prepare(
      "UPDATE locations SET file_name = '', plaintext_source_path = NULL, crypto_location = NULL, deleted_hlc = ?, "
      "revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE resource_id = ? AND deleted_hlc IS NULL");
  if (!upd) return std::unexpected(upd.error());
  if (auto b = upd->bind_all(rev.hlc, rev.hlc, rev.actor_id, now_ms, resource_id); !b) return b;
  return upd->run();
}

sqlite::Result<MediaItem> set_media_thumbnail(Database& db, int64_t asset_id, std::string_view thumb_rel) {
  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  auto written = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // The thumbnail belongs to the item's master resource. With an unknown item or no master the
    // subquery yields NULL, no id equals it, and the update succeeds without changing a row.
    auto stmt = conn.prepare(
        "UPDATE asset_resources SET thumb_rel = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id "
        "= (SELECT master_resource_id FROM assets WHERE id = ?)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(thumb_rel, rev.hlc, rev.actor_id, now, asset_id); !b) return b;
    return stmt->run();
  });
  if (!written) return std::unexpected(written.error());
  // Read after the write has succeeded, so the returned item reflects the new thumbnail path.
  return get_media_item(db, asset_id);
}

sqlite::Result<void> clear_master_thumbnails(Database& db, std::span<const int64_t> asset_ids) {
  // Leaves before a revision is made, and keeps an empty id list out of the SQL.
  if (asset_ids.empty()) return {};
  // One revision and one time serve all chunks, so the whole call carries a single stamp however
  // many statements it takes.
  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  // Splits the ids so that one statement holds at most kIdChunk of them; the min shortens the last
  // chunk. If the limit were 500, 1200 ids would go as 500, 500 and 200.
  for (size_t at = 0; at < asset_ids.size(); at += kIdChunk) {
    auto chunk = asset_ids.subspan(at, std::min(kIdChunk, asset_ids.size() - at));
    QueryBuilder q(
        "UPDATE asset_resources SET thumb_rel = NULL, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
        "id IN (SELECT master_resource_id FROM assets WHERE id IN (");
    // These three must be bound before the ids are pushed, because their placeholders come first
    // in the text.
    q.bind_text(rev.hlc).bind_text(rev.actor_id).bind_int(now);
    q.push_ids(chunk);
    q.push("))");
    auto done = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto stmt = q.prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      return stmt->run();
    });
    // Stops at the first failing chunk. Each chunk has its own with_connection call, and nothing
    // here takes back the chunks already written.
    if (!done) return done;
  }
  return {};
}

sqlite::Result<std::optional<ResourceHost>> get_resource_host(sqlite::Connection& conn, int64_t resource_id) {
  // Answers nothing for a tombstoned resource or one whose item row does not exist. The item's own
  // tombstone is not tested.
  auto stmt = conn.prepare(
      "SELECT r.asset_id, (a.master_resource_id = r.id) AS is_primary FROM asset_resources r JOIN assets a ON a.id = "
      "r.asset_id WHERE r.id = ? AND r.deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, resource_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ResourceHost>();
  // The comparison is NULL when the item has no master resource, so the column is read as optional
  // and counts as not primary.
  return std::optional<ResourceHost>(ResourceHost{stmt->column_int(0), stmt->column_optional_int(1).value_or(0) != 0});
}

sqlite::Result<std::optional<ResourceRole>> get_resource_role(sqlite::Connection& conn, int64_t resource_id) {
  // Tombstoned rows are not filtered out here, unlike in get_resource_host, so a deleted resource
  // still answers its role.
  auto stmt = conn.prepare("SELECT role FROM asset_resources WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, resource_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ResourceRole>();
  // A stored role that fails to decode is reported as an error, which keeps it apart from the
  // empty answer for an unknown id.
  auto role = ResourceRole::decode(*stmt);
  if (!role) return std::unexpected(role.error());
  return std::optional<ResourceRole>(*role);
}

// Finds another resource to represent the item in place of the excluded one. It must be live, have
// a presentable role and own at least one live copy; among several the lowest id wins, so the
// choice is repeatable.
sqlite::Result<std::optional<int64_t>> find_fallback_presentable_resource(sqlite::Connection& conn, int64_t asset_id,
                                                                          int64_t excluded_resource_id) {
  std::string roles;
  // Joins the role constants into the IN list as numbers, so a change to the array reaches the
  // query without touching the SQL.
  for (size_t i = 0; i < kPresentableRoles.size(); ++i) roles += (i ? ", " : "") + std::to_string(kPresentableRoles[i]);
  auto stmt = conn.prepare(
      "SELECT r.id FROM asset_resources r WHERE r.asset_id = ? AND r.id <> ? AND r.deleted_hlc IS NULL AND r.role IN (" +
      roles +
      ") AND EXISTS (SELECT 1 FROM locations l WHERE l.resource_id = r.id AND l.deleted_hlc IS NULL) ORDER BY r.id "
      "LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(asset_id, excluded_resource_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->column_int(0));
}

sqlite::Result<void> detach_content_on_encrypt(sqlite::Connection& conn, int64_t resource_id, int64_t now_ms) {
  auto sel = conn.prepare("SELECT content_id FROM asset_resources WHERE id = ?");
  if (!sel) return std::unexpected(sel.error());
  if (auto b = sel->bind(1, resource_id); !b) return b;
  auto row = sel->step();
  if (!row) return std::unexpected(row.error());
  // An unknown resource or one without content has nothing to detach, which counts as success and
  // makes a repeated call harmless.
  if (!*row || sel->is_null(0)) return {};
  const int64_t content = sel->column_int(0);
  // Copies the facts and cuts the link in one statement, while the content row still exists for
  // the subqueries. For the three plain columns the resource's own value wins and the content only
  // fills gaps. In data it is the other way round: the content is the patch, so its keys replace
  // the resource's.
  auto upd = conn.prepare(
      "UPDATE asset_resources SET mime_type      = COALESCE(mime_type, (SELECT mime_type FROM contents WHERE id = ?)), "
      "file_type      = COALESCE(file_type, (SELECT file_type FROM contents WHERE id = ?)), captured_at_ms = "
      "COALESCE(captured_at_ms, (SELECT captured_at_ms FROM contents WHERE id = ?)), data           = " +
      json_patch_sql("data", "(SELECT data FROM contents WHERE id = ?)") +
      ", content_id     = NULL, updated_at_ms  = ? WHERE id = ?");
  if (!upd) return std::unexpected(upd.error());
  // The content id is bound four times: for the three COALESCE subqueries and for the one inside
  // json_patch.
  if (auto b = upd->bind_all(content, content, content, content, now_ms, resource_id); !b) return b;
  if (auto r = upd->run(); !r) return r;
  // Has to follow the update: while this resource still pointed at the content, NOT EXISTS would
  // be false and the row would stay. A content shared with another resource, even a tombstoned
  // one, is kept.
  auto del = conn.prepare("DELETE FROM contents WHERE id = ? AND NOT EXISTS (SELECT 1 FROM asset_resources WHERE "
                          "content_id = ?)");
  if (!del) return std::unexpected(del.error());
  if (auto b = del->bind_all(content, content); !b) return b;
  return del->run();
}

}  // namespace kz::media_lib
