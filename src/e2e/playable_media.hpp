// The facts playback needs of an encrypted medium, and the checks that it may be played with the
// open vault.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fs-support/file.hpp"

namespace kz::media_lib {
class Database;
}
namespace kz::e2e_core {
struct VaultSession;
}

namespace kz::e2e {

struct PlayableMedia {
  int64_t id = 0;
  std::string name;  // the primary copy's file name
  std::string path;  // the encrypted copy on this machine, trimmed
};

// One query, then in order: "cannot play deleted media", "player_open currently expects an
// encrypted media item", "media file is marked missing", "media local_path is empty",
// "encrypted media file does not exist", "media item does not belong to the active vault".
// A database failure or no row: "failed to load media record: " + the database message.
std::expected<PlayableMedia, std::string> load_playable_media(media_lib::Database& db,
                                                              const e2e_core::VaultSession& session, int64_t media_id);

// A plain (unencrypted) item the window may play from its own copy on this machine.
struct PlainPlayableMedia {
  int64_t id = 0;
  std::string path;          // the item's own copy, trimmed; a regular file
  std::string content_type;  // from the stored MIME code
  uint64_t byte_size = 0;
};

// One query, then in order: "media item is not in the open library" (it belongs to
// another library than `library_id`), "cannot play deleted media", "media item is encrypted: play
// it through its vault", "media file lies in no folder imported here" (a copy in no place chosen
// on this computer), "media file is marked missing" (its disk is not connected, or it was found
// missing), "media local_path is empty", "media file does not exist" (nothing there to open),
// "media file is refused: " + why the one road to an item's file refuses it (a link, a mount).
// A database failure or no row: "failed to load media record: " + the message.
std::expected<PlainPlayableMedia, std::string> load_plain_playable_media(media_lib::Database& db, int64_t media_id,
                                                                         std::string_view library_id);

// The same checks for a stream already handed out: the item's own copy, opened through the one
// road to an item's file, while it passes them all; none once one fails (the item was removed,
// trashed, encrypted, marked missing, lies in another library, or its copy does not open); an
// error only when the database could not be read.
std::expected<std::optional<fs_support::File>, std::string> open_plain_playable_file(media_lib::Database& db,
                                                                                     int64_t media_id,
                                                                                     std::string_view library_id);

}  // namespace kz::e2e
