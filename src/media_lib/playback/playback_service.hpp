// Resuming a video where the user left it: one position per item, kept only for items that
// are neither hidden nor encrypted (the row's time alone tells when the item was watched).
#pragma once

#include <cstdint>
#include <optional>

#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/playback/playback_dao.hpp"

namespace kz::media_lib {

// Positions before this are not worth resuming and are not saved.
inline constexpr int64_t kMinResumePositionMs = 10'000;

// A live item may be recorded when it is neither hidden nor encrypted.
bool may_record_playback(const MediaItem& item);

// Saves the position of a recordable item (from kMinResumePositionMs on); for an item that may
// not be recorded it drops an older row instead. An id without a live item answers the
// row-not-found failure.
sqlite::Result<void> save_playback_position(Database& db, int64_t asset_id, int64_t position_ms,
                                            std::optional<int64_t> duration_ms);
// The stored position of a recordable item; none (and the row dropped) for one that may not
// be recorded.
sqlite::Result<std::optional<PlaybackPosition>> get_playback_position(Database& db, int64_t asset_id);
// Drops the row without looking at the item; an id without a row is no error.
sqlite::Result<void> clear_playback_position(Database& db, int64_t asset_id);

}  // namespace kz::media_lib
