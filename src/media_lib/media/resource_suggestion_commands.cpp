#include "media_lib/media/resource_suggestion_commands.hpp"

#include "app-support/runtime.hpp"
#include "app_state/shared_codes.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/media_resource_service.hpp"
#include "media_lib/media/resource_suggestion_service.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// The open library and the open vault at the start of the command.
ItemReach reach_of(const Call& call) {
  ItemReach reach;
  reach.library_id = call.state<ActiveLibrary>().get();
  if (auto view = call.registry().get<VaultSessionView>()) reach.vault = vault_filter_for_session(*view);
  return reach;
}

app_support::Runtime& blocking_runtime(const Call& call) {
  if (auto rt = call.registry().get<app_support::Runtime>()) return *rt;
  static app_support::Runtime* fallback = new app_support::Runtime();  // kept for the process
  return *fallback;
}

Outcome merge_candidates_body(Call& call) {
  const auto query = call.opt_text("query");
  auto found = list_media_merge_candidates(call.state<Database>(), call.integer("assetId"), query,
                                           call.integer("limit"), reach_of(call));
  if (!found) return std::unexpected(CommandError::api(found.error()));
  Json list = Json::array();
  for (const auto& item : *found) list.push_back(media_item_to_json(item));
  return list;
}

Outcome suggest_resources_body(Call& call) {
  auto found = suggest_media_resources(call.state<Database>(), blocking_runtime(call), call.integer("assetId"),
                                       reach_of(call));
  if (!found) return std::unexpected(CommandError::api(found.error()));
  Json list = Json::array();
  for (const auto& s : *found) list.push_back(resource_suggestion_to_json(s));
  return list;
}

// Always the open library: a "library" member of the call is not read, so a library hidden
// behind a locked vault stays out of reach.
Outcome suggestion_queue_body(Call& call) {
  auto db = commands::require_open_library_pool(call.registry());
  if (!db) return std::unexpected(CommandError::api(db.error()));
  auto groups =
      list_resource_suggestion_queue(**db, blocking_runtime(call), call.state<ActiveLibrary>().get());
  if (!groups) return std::unexpected(CommandError::api(groups.error()));
  Json list = Json::array();
  for (const auto& g : *groups) list.push_back(suggestion_group_to_json(g));
  return list;
}

}  // namespace

void register_resource_suggestion_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("list_media_merge_candidates", merge_candidates_body);
  (void)dispatcher.register_body("suggest_media_resources", suggest_resources_body);
  (void)dispatcher.register_body("list_resource_suggestion_queue", suggestion_queue_body);
}

}  // namespace kz::media_lib
