#include "media_lib/media/resource_suggestion_commands.hpp"

#include "app-file/api_error.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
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

Outcome merge_candidates_body(Call& call) {
  const auto query = call.opt_text("query");
  auto found = list_media_merge_candidates(call.state<Database>(), call.integer("assetId"), query,
                                           call.integer("limit"));
  if (!found) return std::unexpected(CommandError::api(found.error()));
  Json list = Json::array();
  for (const auto& item : *found) list.push_back(media_item_to_json(item));
  return list;
}

Outcome suggest_resources_body(Call& call) {
  auto found = suggest_media_resources(call.state<Database>(), call.runtime(), call.integer("assetId"));
  if (!found) return std::unexpected(CommandError::api(found.error()));
  Json list = Json::array();
  for (const auto& s : *found) list.push_back(resource_suggestion_to_json(s));
  return list;
}

// Whether a library other than the open one is hidden behind a vault.
sqlite::Result<bool> library_is_hidden(Database& db, const std::string& library) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto stmt = conn.prepare("SELECT 1 FROM libraries WHERE id = ? AND deleted_hlc IS NULL AND hidden_by IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, library); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row;
  });
}

}  // namespace

// The library the "library" argument names (the open library when it is absent). A hidden
// library other than the open one stays out of reach: it answers an empty queue, as a library
// that does not exist does.
Outcome resource_suggestion_queue_body(Call& call) {
  auto db = commands::require_open_library_pool(call.registry());
  if (!db) return std::unexpected(CommandError::api(db.error()));
  const std::string open = call.state<ActiveLibrary>().get();
  const std::string library = call.opt_text("library").value_or(open);
  if (library != open) {
    auto hidden = library_is_hidden(**db, library);
    if (!hidden) return std::unexpected(CommandError::api(app_file::database_error_to_api(hidden.error())));
    if (*hidden) return Json::array();
  }
  // Every folder of a large library is listed: the walk ends with the process, within one folder.
  auto tasks = call.registry().get<app_support::TaskManager>();
  app_support::WalkStop stop(tasks ? tasks->root_token() : app_support::CancellationToken());
  auto groups = list_resource_suggestion_queue(**db, call.runtime(), library, &stop);
  if (!groups) return std::unexpected(CommandError::api(groups.error()));
  Json list = Json::array();
  for (const auto& g : *groups) list.push_back(suggestion_group_to_json(g));
  return list;
}

void register_resource_suggestion_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("list_media_merge_candidates", merge_candidates_body);
  (void)dispatcher.register_body("suggest_media_resources", suggest_resources_body);
  (void)dispatcher.register_body("list_resource_suggestion_queue", resource_suggestion_queue_body);
}

}  // namespace kz::media_lib
