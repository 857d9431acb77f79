/*
 * Keeps at most one stored position per item through three operations of one statement each, run
 * on the caller's connection. None of them opens a transaction, so a caller that needs a check and
 * a write to hold together must wrap both itself. A failed prepare, bind or step comes back as the
 * error.
 */
#include "media_lib/playback/playback_dao.hpp"

namespace kz::media_lib {

sqlite::Result<void> upsert_playback_position(sqlite::Connection& conn, int64_t asset_id, int64_t position_ms,
                                              std::optional<int64_t> duration_ms, int64_t now_ms) {
  // ON CONFLICT(asset_id) needs a unique constraint on that column. A repeated save overwrites all
  // three values, so an absent duration replaces a known one with NULL.
  auto stmt = conn.prepare(
      "INSERT INTO playback_positions (asset_id, position_ms, duration_ms, updated_at_ms) VALUES (?, ?, ?, ?) ON "
      "CONFLICT(asset_id) DO UPDATE SET position_ms = excluded.position_ms, duration_ms = excluded.duration_ms, "
      "updated_at_ms = excluded.updated_at_ms");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(asset_id, position_ms, duration_ms, now_ms); !b) return b;
  return stmt->run();
}

sqlite::Result<std::optional<PlaybackPosition>> read_playback_position(sqlite::Connection& conn, int64_t asset_id) {
  auto stmt = conn.prepare("SELECT position_ms, duration_ms FROM playback_positions WHERE asset_id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(asset_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row is a success that holds an empty optional, which callers can tell from an error.
  if (!*row) return std::optional<PlaybackPosition>();
  return PlaybackPosition{stmt->column_int(0), stmt->column_optional_int(1)};
}

sqlite::Result<void> forget_playback_position(sqlite::Connection& conn, int64_t asset_id) {
  auto stmt = conn.prepare("DELETE FROM playback_positions WHERE asset_id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(asset_id); !b) return b;
  return stmt->run();
}

}  // namespace kz::media_lib
