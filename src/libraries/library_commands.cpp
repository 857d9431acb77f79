/*
 * Turns the library commands into calls on the library service: a body takes a snapshot of the
 * open library and vault, reads its arguments from the call, runs one service function and
 * translates the result into JSON or a CommandError. Rules on names, ids and visibility are
 * decided in the service, not here. Listing and switching also need the application's paths, which
 * they fetch before anything else. The bodies become reachable by name once
 * register_library_commands has run.
 */
#include "libraries/library_commands.hpp"

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/shared_codes.hpp"
#include "e2e-core/session.hpp"
#include "libraries/library_service.hpp"
#include "media_lib/database.hpp"

namespace kz::libraries {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// The open library and the open vault, read once at the start of a command.
LibraryAccess access_of(const Call& call) {
  LibraryAccess access;
  access.active_library = call.state<media_lib::ActiveLibrary>().get();
  auto& sessions = call.state<e2e_core::SessionStore>();
  // The id is read once and used for both the tag and the unlocked flag, so the two can't describe
  // different sessions if the active one changes in between.
  const auto session_id = call.state<app::ActiveSessionSlot>().active_session_id();
  access.hide_tag = hide_tag(sessions, session_id);
  // With no session view registered, the filter keeps its default of public items only.
  if (auto view = call.registry().get<media_lib::VaultSessionView>()) {
    access.vault = media_lib::vault_filter_for_session(*view);
  }
  access.vault_unlocked = commands::has_unlocked_vault(sessions, session_id);
  return access;
}

// itemCount includes the trash while visibleCount comes from the media filter, so the two numbers
// can differ for one library.
Json info_json(const LibraryInfo& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["createdAtMs"] = info.created_at_ms;
  j["isDefault"] = info.is_default;
  j["isOpen"] = info.is_open;
  j["isHidden"] = info.is_hidden;
  j["itemCount"] = info.item_count;
  j["visibleCount"] = info.visible_count;
  return j;
}

// The application's paths: managed from start-up on, before any command runs.
std::expected<std::shared_ptr<app::AppPaths>, CommandError> paths_of(const Call& call) {
  // The caller gets shared ownership, so references into the paths stay valid for the whole
  // command.
  if (auto paths = call.registry().get<app::AppPaths>()) return paths;
  return std::unexpected(CommandError::api(
      app_file::file_error(app_file::ErrorCode::IoError, "The application's data folder is not known.")));
}

Outcome null_or_error(const std::expected<void, app_file::ApiError>& r) {
  if (!r) return std::unexpected(CommandError::api(r.error()));
  return Json(nullptr);
}

Outcome list_body(Call& call) {
  auto paths = paths_of(call);
  if (!paths) return std::unexpected(paths.error());
  auto view = list_library_view(call.state<media_lib::Database>(), access_of(call), (*paths)->data_dir,
                                (*paths)->folder_ui_file);
  if (!view) return std::unexpected(CommandError::api(view.error()));
  // Created as an array up front, so a list without entries is sent as [] and not as null.
  Json arr = Json::array();
  for (const auto& info : view->libraries) arr.push_back(info_json(info));
  Json j = Json::object();
  j["libraries"] = std::move(arr);
  j["folderUiStorePath"] = view->folder_ui_store_path;
  return j;
}

// Answers with the new library's info, not null, because its id is generated during the insert and
// the caller has no other way to learn it here.
Outcome create_body(Call& call) {
  auto info = create_library(call.state<media_lib::Database>(), access_of(call), call.text("name"));
  if (!info) return std::unexpected(CommandError::api(info.error()));
  return info_json(*info);
}

Outcome rename_body(Call& call) {
  return null_or_error(
      rename_library(call.state<media_lib::Database>(), access_of(call), call.text("id"), call.text("name")));
}

Outcome switch_body(Call& call) {
  auto paths = paths_of(call);
  if (!paths) return std::unexpected(paths.error());
  return null_or_error(switch_library(call.state<media_lib::Database>(), call.state<media_lib::ActiveLibrary>(),
                                      access_of(call), (*paths)->libraries_file, call.text("id")));
}

Outcome set_hidden_body(Call& call) {
  return null_or_error(
      set_library_hidden(call.state<media_lib::Database>(), access_of(call), call.text("id"), call.boolean("hidden")));
}

// Without "moveTo" the service only deletes a library that has no live items.
Outcome delete_body(Call& call) {
  return null_or_error(
      delete_library(call.state<media_lib::Database>(), access_of(call), call.text("id"), call.opt_text("moveTo")));
}

}  // namespace

void register_library_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("libraries_list", list_body);
  (void)dispatcher.register_body("libraries_create", create_body);
  (void)dispatcher.register_body("libraries_rename", rename_body);
  (void)dispatcher.register_body("libraries_switch", switch_body);
  (void)dispatcher.register_body("libraries_set_hidden", set_hidden_body);
  (void)dispatcher.register_body("libraries_delete", delete_body);
}

}  // namespace kz::libraries
