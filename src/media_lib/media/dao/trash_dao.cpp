/*
 * Writes the database side of trashing, restoring and permanently deleting items. Moving and
 * restoring share one shape: the Database form takes a revision and a time, opens a transaction
 * and calls the Connection form, which runs one prepared UPDATE per entry and ends by setting or
 * clearing the item's trashed time. The purge instead runs a fixed list of statements over slices
 * of the id list through run_chunk. The first error returns at once and leaves earlier writes in
 * place, so undoing them is up to the surrounding transaction.
 */
#include "media_lib/media/dao/trash_dao.hpp"

#include <algorithm>

#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/media_repository.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace {

int64_t wall_now() { return static_cast<int64_t>(util::now_ms()); }

}  // namespace

// Rows are matched by location id alone; `asset_id` serves only the trashed mark at the end, so
// the caller must list copies that belong to that item. With no entries the item is still marked.
sqlite::Result<void> move_locations_to_app_trash(sqlite::Connection& conn, int64_t asset_id,
                                                 std::span<const LocationPath> entries, int64_t trashed_at_ms,
                                                 const Revision& rev, int64_t now_ms) {
  auto stmt = conn.prepare(
      "UPDATE locations SET endpoint_id = ?, blob_key = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
      "WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  for (const auto& entry : entries) {
    auto key = relative_to_endpoint(conn, LOCAL_ENDPOINT_ID, entry.path);
    if (!key) return std::unexpected(key.error());
    // SQLite refuses new bindings on a statement that was stepped and not reset, so each round
    // resets first; on the first round this does nothing.
    stmt->reset();
    if (auto b = stmt->bind_all(LOCAL_ENDPOINT_ID, *key, rev.hlc, rev.actor_id, now_ms, entry.location_id); !b) {
      return b;
    }
    if (auto r = stmt->run(); !r) return r;
  }
  if (auto t = set_asset_trashed_at(conn, asset_id, trashed_at_ms, rev, now_ms); !t) return std::unexpected(t.error());
  return {};
}

sqlite::Result<void> move_locations_to_app_trash(Database& db, int64_t asset_id, std::span<const LocationPath> entries,
                                                 int64_t trashed_at_ms) {
  // Taken once, outside the lambda, so that the copies and the item carry the same revision and
  // write time.
  const Revision rev = next_revision();
  const int64_t now = wall_now();
  return db.transaction([&](sqlite::Connection& conn) {
    return move_locations_to_app_trash(conn, asset_id, entries, trashed_at_ms, rev, now);
  });
}

std::string restored_file_name(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // After the trailing slashes are gone, "/a/b/" is "/a/b" and yields "b". "/" keeps its only
  // character, leaves an empty last part and comes back whole.
  const size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return std::string(path);
  return std::string(last);
}

sqlite::Result<void> restore_locations_from_app_trash(sqlite::Connection& conn, int64_t asset_id,
                                                      std::span<const LocationPath> entries, const Revision& rev,
                                                      int64_t now_ms) {
  // The subquery gives NULL for a copy without a folder, and COALESCE then keeps the endpoint the
  // row has now, which after a move is the local one. A managed id matches no row, and the run
  // still succeeds.
  auto stmt = conn.prepare(
      "UPDATE locations SET blob_key = NULL, file_name = ?, endpoint_id = COALESCE((SELECT f.endpoint_id FROM folders "
      "f WHERE f.id = locations.folder_id), endpoint_id), revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
      "WHERE id = ? AND storage_kind <> 'managed'");
  if (!stmt) return std::unexpected(stmt.error());
  for (const auto& entry : entries) {
    stmt->reset();
    if (auto b = stmt->bind_all(restored_file_name(entry.path), rev.hlc, rev.actor_id, now_ms, entry.location_id); !b) {
      return b;
    }
    if (auto r = stmt->run(); !r) return r;
  }
  // An empty time takes the item out of the trash, under the same revision as its copies.
  if (auto t = set_asset_trashed_at(conn, asset_id, std::nullopt, rev, now_ms); !t) return std::unexpected(t.error());
  return {};
}

sqlite::Result<void> restore_locations_from_app_trash(Database& db, int64_t asset_id,
                                                      std::span<const LocationPath> entries) {
  const Revision rev = next_revision();
  const int64_t now = wall_now();
  return db.transaction([&](sqlite::Connection& conn) {
    return restore_locations_from_app_trash(conn, asset_id, entries, rev, now);
  });
}

namespace {

// Holds four placeholders, the first two both for the revision's hlc. run_chunk binds them in this
// order and counts on there being four.
constexpr std::string_view kTombstoneStamp =
    "deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ?";

// One statement of the purge for one chunk: `head` + the id placeholders + `tail`, the stamp
// bound first when `stamped`.
sqlite::Result<void> run_chunk(sqlite::Connection& conn, std::string_view head, std::string_view tail,
                               std::span<const int64_t> ids, bool stamped, const Revision& rev, int64_t now_ms) {
  std::string sql(head);
  // Three ids give "?, ?, ?".
  for (size_t i = 0; i < ids.size(); ++i) sql += i ? ", ?" : "?";
  sql += tail;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Parameters count from 1. A stamp fills 1 to 4, so the ids then start at 5; without one they
  // start at 1.
  int at = 1;
  if (stamped) {
    if (auto b = stmt->bind_all(rev.hlc, rev.hlc, rev.actor_id, now_ms); !b) return b;
    at = 5;
  }
  for (const int64_t id : ids) {
    if (auto b = stmt->bind(at++, id); !b) return b;
  }
  return stmt->run();
}

}  // namespace

sqlite::Result<void> tombstone_assets(sqlite::Connection& conn, std::span<const int64_t> asset_ids) {
  if (asset_ids.empty()) return {};
  // One revision for the whole call, taken before the loop, so that every chunk gets the same
  // stamp.
  const Revision rev = next_revision();
  const int64_t now = wall_now();
  const std::string s(kTombstoneStamp);
  // Children before parents: the schema cascades nothing, so every level is tombstoned here.
  const struct {
    std::string head;
    // Closes the parentheses its head leaves open: two where the ids sit in a nested subquery, one
    // otherwise.
    std::string_view tail;
    // Must be true exactly when the head contains the stamp text, or the ids would be bound to the
    // wrong placeholders.
    bool stamped;
  } steps[] = {
      {"DELETE FROM location_observations WHERE location_id IN (SELECT l.id FROM locations l JOIN asset_resources r "
       "ON r.id = l.resource_id WHERE r.asset_id IN (",
       "))", false},
      {"UPDATE locations SET file_name = '', plaintext_source_path = NULL, crypto_location = NULL, " + s +
           " WHERE deleted_hlc IS NULL AND resource_id IN (SELECT id FROM asset_resources WHERE asset_id IN (",
       "))", true},
      {"UPDATE asset_resources SET title = NULL, file_name = NULL, thumb_rel = NULL, " + s +
           " WHERE deleted_hlc IS NULL AND asset_id IN (",
       ")", true},
      {"UPDATE asset_tags SET " + s + " WHERE deleted_hlc IS NULL AND asset_id IN (", ")", true},
      {"UPDATE collection_items SET " + s + " WHERE deleted_hlc IS NULL AND asset_id IN (", ")", true},
      // A purged item keeps no text that describes it: its description goes with its title.
      {"UPDATE assets SET title = NULL, description = NULL, " + s + " WHERE deleted_hlc IS NULL AND id IN (", ")",
       true},
      // Where the item was watched is a fact of this machine about an item that is gone.
      {"DELETE FROM playback_positions WHERE asset_id IN (", ")", false},
  };
  // Slicing bounds the number of placeholders in a statement. With 2 * kIdChunk + 1 ids there are
  // three rounds, the last with a single id.
  for (size_t at = 0; at < asset_ids.size(); at += kIdChunk) {
    const auto chunk = asset_ids.subspan(at, std::min(kIdChunk, asset_ids.size() - at));
    for (const auto& step : steps) {
      if (auto r = run_chunk(conn, step.head, step.tail, chunk, step.stamped, rev, now); !r) return r;
    }
  }
  return {};
}

}  // namespace kz::media_lib
