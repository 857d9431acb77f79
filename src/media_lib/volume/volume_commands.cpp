/*
 * Answers the volume and storage endpoint commands with JSON arrays read from the database of the
 * call. A rescan first sweeps the mounts and then reads the same list that list_volumes gives, so
 * both answer in one shape. A failed sweep or query ends the body with an API error in place of
 * the array. register_folder_volume_commands ties the bodies, and that of find_all, to their
 * command names.
 */
#include "media_lib/volume/volume_commands.hpp"

#include "media_lib/content/endpoint_listing.hpp"
#include "media_lib/folder/folder_listing.hpp"
#include "media_lib/volume/volume_watch.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// Starts as an array so that no volumes gives [] and not null, which a default Json would be.
Json volumes_json(const std::vector<Volume>& volumes) {
  Json list = Json::array();
  for (const auto& v : volumes) {
    Json j;
    app_support::to_json(j, v);
    list.push_back(std::move(j));
  }
  return list;
}

CommandError database_error(const sqlite::Error& e) { return CommandError::api(app_file::database_error_to_api(e)); }

}  // namespace

Outcome list_volumes_body(Call& call) {
  auto volumes = list_all(call.state<Database>());
  if (!volumes) return std::unexpected(database_error(volumes.error()));
  return volumes_json(*volumes);
}

Outcome rescan_volumes_body(Call& call) {
  // Looked up before the sweep, so a missing database ends the command with a message built from
  // its name and nothing is swept.
  auto db = call.registry().get<Database>();
  if (!db) {
    return std::unexpected(CommandError::message(
        commands::missing_state_message(call.registry(), call.command(), app::StateKind::Database, "database")));
  }
  // The outcome is the watcher's to announce; the answer is the list after the sweep.
  auto swept = sweep_mounted_volumes(*db, call.runtime(), volume_watch_options());
  if (!swept) return std::unexpected(database_error(swept.error()));
  auto volumes = list_all(*db);
  if (!volumes) return std::unexpected(database_error(volumes.error()));
  return volumes_json(*volumes);
}

Outcome list_storage_endpoints_body(Call& call) {
  auto rows = call.state<Database>().with_connection(
      [](sqlite::Connection& conn) { return list_endpoints_with_copy_counts(conn); });
  if (!rows) return std::unexpected(database_error(rows.error()));
  Json list = Json::array();
  for (const auto& v : *rows) list.push_back(storage_endpoint_view_json(v));
  return list;
}

void register_folder_volume_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("find_all", find_all_body);
  (void)dispatcher.register_body("list_volumes", list_volumes_body);
  (void)dispatcher.register_body("rescan_volumes", rescan_volumes_body);
  (void)dispatcher.register_body("list_storage_endpoints", list_storage_endpoints_body);
}

}  // namespace kz::media_lib
