/*
 * Ties the stored positions to the item's current state. Save and get load the item and touch its
 * row in one transaction, and both drop the row when the item may not be recorded. Clear skips the
 * item check, so it also works for an id without a live item.
 */
#include "media_lib/playback/playback_service.hpp"

#include "util-common/time.hpp"

namespace kz::media_lib {

bool may_record_playback(const MediaItem& item) { return !item.is_hidden && !item.is_encrypted; }

// The check and the write share one transaction, so an item hidden meanwhile cannot get a row.
sqlite::Result<void> save_playback_position(Database& db, int64_t asset_id, int64_t position_ms,
                                            std::optional<int64_t> duration_ms) {
  const auto now = static_cast<int64_t>(util::now_ms());
  return db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto item = get_media_item(conn, asset_id);
    if (!item) return std::unexpected(item.error());
    if (!may_record_playback(*item)) return forget_playback_position(conn, asset_id);
    // Comes after the check above, so even a position of 9,999 ms drops a hidden item's row. For a
    // recordable item it succeeds and leaves an older row as it is.
    if (position_ms < kMinResumePositionMs) return {};
    return upsert_playback_position(conn, asset_id, position_ms, duration_ms, now);
  });
}

sqlite::Result<std::optional<PlaybackPosition>> get_playback_position(Database& db, int64_t asset_id) {
  return db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<PlaybackPosition>> {
    auto item = get_media_item(conn, asset_id);
    if (!item) return std::unexpected(item.error());
    if (!may_record_playback(*item)) {
      // A failed delete fails the whole get, so an answer of none means the row is gone.
      if (auto f = forget_playback_position(conn, asset_id); !f) return std::unexpected(f.error());
      return std::optional<PlaybackPosition>();
    }
    return read_playback_position(conn, asset_id);
  });
}

sqlite::Result<void> clear_playback_position(Database& db, int64_t asset_id) {
  return db.with_connection([&](sqlite::Connection& conn) { return forget_playback_position(conn, asset_id); });
}

}  // namespace kz::media_lib
