/*
 * Exposes the library's format services as eight named commands that take their arguments from a
 * Call and answer JSON. A body fetches the shared state it needs from the call, runs one service
 * and turns its result or error into an Outcome. The bodies that change an item share
 * service_item, while the two that only read build their own JSON and use another error
 * conversion. None of the names is bound to its body until register_resource_commands has run.
 */
#include "media_lib/media/resource_commands.hpp"

#include "app-support/runtime.hpp"
#include "app_state/app_paths.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_detail_service.hpp"
#include "media_lib/media/media_resource_service.hpp"
#include "media_lib/media/media_thumbnail_service.hpp"
#include "media_lib/media/resource_removal_service.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// Gives the changing commands one answer shape: the item as JSON, or the service's error as an API
// error.
Outcome service_item(const SvcResult<MediaItem>& item) {
  if (!item) return std::unexpected(CommandError::api(app_file::service_error_to_api(item.error())));
  return media_item_to_json(*item);
}

Outcome get_media_detail_body(Call& call) {
  // The vault filter and the active library are read anew on each call, so the answer follows a
  // change of either.
  const VaultFilter vault = vault_filter(call.registry());
  const std::string library = call.state<ActiveLibrary>().get();
  auto detail = get_media_detail(call.state<Database>(), call.integer("id"), vault, library);
  if (!detail) return std::unexpected(CommandError::api(app_file::file_error_to_api(detail.error())));
  return media_detail_to_json(*detail);
}

Outcome list_media_resources_body(Call& call) {
  auto list = list_media_resources(call.state<Database>(), call.integer("mediaId"));
  if (!list) return std::unexpected(CommandError::api(app_file::file_error_to_api(list.error())));
  // Starts as an array so that an empty list answers `[]`; a default-built Json would answer
  // `null`.
  Json out = Json::array();
  for (const auto& s : *list) out.push_back(media_resource_summary_to_json(s));
  return out;
}

Outcome update_media_resource_role_body(Call& call) {
  // A new poster renders the item's cover, on the application's runtime (Call::runtime).
  ThumbnailRefresh refresh;
  auto paths = call.registry().get<app::AppPaths>();
  app_support::Runtime& runtime = call.runtime();
  Database& db = call.state<Database>();
  // Without registered paths `refresh` stays an empty function, and the service still gets the
  // role change to carry out.
  if (paths) {
    // The database and runtime are captured by reference, so this callback must not be kept longer
    // than they live.
    refresh = [paths, &runtime, &db](const MediaItem& item, ResourceRole role) {
      return refresh_media_thumbnail(*paths, db, runtime, item, role);
    };
  }
  return service_item(update_media_resource_role(db, call.integer("resourceId"), call.text("role"), refresh));
}

Outcome set_primary_media_resource_body(Call& call) {
  return service_item(set_primary_media_resource(call.state<Database>(), call.integer("resourceId")));
}

Outcome merge_media_items_body(Call& call) {
  const auto ids = call.integers("mediaIds");
  return service_item(merge_media_items(call.state<Database>(), ids));
}

Outcome split_media_resource_body(Call& call) {
  return service_item(split_media_resource(call.state<Database>(), call.integer("resourceId")));
}

// Answers the item the format was taken from. The service passes false for user files, so those
// stay on disk.
Outcome detach_media_resource_body(Call& call) {
  return service_item(remove_resource_from_item(call.state<Database>(), call.integer("resourceId")));
}

// Answers the new item that was split off for the trash, not the one that lost the format.
Outcome trash_media_resource_body(Call& call) {
  // Start-up manages the application's app trash; a host that did not set one up refuses.
  auto trash = call.registry().get<AppTrash>();
  // Refused before the service is called, so no row has changed yet.
  if (!trash) return service_item(std::unexpected(app_file::FileUtilError::other("the app trash is not set up")));
  return service_item(trash_resource(call.state<Database>(), *trash, call.integer("resourceId")));
}

}  // namespace

void register_resource_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("get_media_detail", get_media_detail_body);
  (void)dispatcher.register_body("list_media_resources", list_media_resources_body);
  (void)dispatcher.register_body("update_media_resource_role", update_media_resource_role_body);
  (void)dispatcher.register_body("set_primary_media_resource", set_primary_media_resource_body);
  (void)dispatcher.register_body("merge_media_items", merge_media_items_body);
  (void)dispatcher.register_body("split_media_resource", split_media_resource_body);
  (void)dispatcher.register_body("detach_media_resource", detach_media_resource_body);
  (void)dispatcher.register_body("trash_media_resource", trash_media_resource_body);
}

}  // namespace kz::media_lib
