// The rows of playback_positions: where this machine last stopped playing an item. Local to
// this installation; nothing here stamps a revision.
#pragma once

#include <cstdint>
#include <optional>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

struct PlaybackPosition {
  int64_t position_ms = 0;
  std::optional<int64_t> duration_ms;
  bool operator==(const PlaybackPosition&) const = default;
};

sqlite::Result<void> upsert_playback_position(sqlite::Connection& conn, int64_t asset_id, int64_t position_ms,
                                              std::optional<int64_t> duration_ms, int64_t now_ms);
sqlite::Result<std::optional<PlaybackPosition>> read_playback_position(sqlite::Connection& conn, int64_t asset_id);
// Drops the item's row, if any. Every path that makes an item unrecordable (hidden, moved into
// a vault) calls it in its own transaction, so no row outlives the change.
sqlite::Result<void> forget_playback_position(sqlite::Connection& conn, int64_t asset_id);

}  // namespace kz::media_lib
