/*
 * Exposes saving, reading and clearing an asset's playback position as dispatcher commands. Each
 * body first obtains the open library database, then passes the call's arguments to the playback
 * service and turns the result into JSON. A failure at either step returns early as a
 * CommandError.
 */
#include "media_lib/playback/playback_commands.hpp"

#include "app_state/shared_codes.hpp"
#include "media_lib/playback/playback_service.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// The library database; the rows name no state, so a build without it answers "not open".
std::expected<std::shared_ptr<Database>, CommandError> database(const Call& call) {
  auto db = commands::require_open_library_pool(call.registry());
  if (!db) return std::unexpected(CommandError::api(db.error()));
  return *db;
}

CommandError db_error(const sqlite::Error& error) { return CommandError::api(app_file::database_error_to_api(error)); }

}  // namespace

Outcome save_playback_position_body(Call& call) {
  auto db = database(call);
  if (!db) return std::unexpected(db.error());
  auto saved =
      save_playback_position(**db, call.integer("assetId"), call.integer("positionMs"), call.opt_integer("durationMs"));
  if (!saved) return std::unexpected(db_error(saved.error()));
  return Json(nullptr);
}

Outcome get_playback_position_body(Call& call) {
  auto db = database(call);
  if (!db) return std::unexpected(db.error());
  auto position = get_playback_position(**db, call.integer("assetId"));
  if (!position) return std::unexpected(db_error(position.error()));
  // The result has two layers: the outer one reports a database failure, the inner one whether a
  // position is stored. An asset without one is answered with null, not an error.
  if (!*position) return Json(nullptr);
  Json j = Json::object();
  j["positionMs"] = (*position)->position_ms;
  // The key is present even when no duration was stored; its value is then null, so callers need
  // not test for a missing field.
  j["durationMs"] = (*position)->duration_ms ? Json(*(*position)->duration_ms) : Json(nullptr);
  return j;
}

Outcome clear_playback_position_body(Call& call) {
  auto db = database(call);
  if (!db) return std::unexpected(db.error());
  if (auto cleared = clear_playback_position(**db, call.integer("assetId")); !cleared) {
    return std::unexpected(db_error(cleared.error()));
  }
  return Json(nullptr);
}

void register_playback_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("save_playback_position", save_playback_position_body);
  (void)dispatcher.register_body("get_playback_position", get_playback_position_body);
  (void)dispatcher.register_body("clear_playback_position", clear_playback_position_body);
}

}  // namespace kz::media_lib
