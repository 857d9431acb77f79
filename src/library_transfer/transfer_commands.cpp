/*
 * Bodies of the library transfer commands, between the command dispatcher and the functions that
 * read, write, merge and replace library files. A body collects what its work needs from the call
 * (arguments, database key, folders, open library pool) and returns at the first piece that is
 * missing. The work is then handed on in one call, and its report comes back as JSON text that is
 * parsed into the answer. Both imports check the file's version before they ask for the open
 * library. Failures travel as ApiError until api_failure turns them into the command's error.
 */
#include "library_transfer/transfer_commands.hpp"

#include "media_lib/import_commands.hpp"

#include "app_state/active_session.hpp"
#include "app_state/app_config.hpp"
#include "app_state/app_paths.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/shared_codes.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/keyring.hpp"
#include "e2e/escrow_reach.hpp"
#include "library_transfer/library_file.hpp"
#include "library_transfer/other_channels.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "observability/log.hpp"
#include "platform/keychain.hpp"
#include "util-common/time.hpp"

namespace kz::library_transfer {

using app_file::ApiError;
using app_file::ErrorCode;
using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

Outcome api_failure(const ApiError& error) { return std::unexpected(CommandError::api(error)); }

// The database key every library file of this installation is written with.
std::expected<std::string, ApiError> key_of() {
  auto key = app::database_key();
  if (!key) {
    // The reason goes to the log alone; the caller is told no more than "Internal error".
    KZ_WARN("library_transfer", "the database key is not usable: {}", key.error());
    return std::unexpected(app_file::file_error(ErrorCode::InternalError, "Internal error"));
  }
  return std::move(*key);
}

// The registry lookup can come back empty, so the pointer is tested here and its absence becomes
// an IoError. Callers may dereference the result once they have checked the expected.
std::expected<std::shared_ptr<app::AppPaths>, ApiError> paths_of(const Call& call) {
  if (auto paths = call.registry().get<app::AppPaths>()) return paths;
  return std::unexpected(app_file::file_error(ErrorCode::IoError, "The application's data folder is not known."));
}

Outcome inspect_body(Call& call) {
  auto key = key_of();
  if (!key) return api_failure(key.error());
  auto info = inspect_library_file(call.text("path"), *key);
  if (!info) return api_failure(info.error());
  return Json::parse(snapshot_info_json(*info));
}

Outcome export_body(Call& call) {
  auto& sessions = call.state<e2e_core::SessionStore>();
  const auto session_id = call.state<app::ActiveSessionSlot>().active_session_id();
  const bool include_vault_rows = call.boolean("includeVaultRows");
  ExportRequest request;
  request.destination = call.text("destination");
  if (include_vault_rows) {
    // A locked vault is refused before the library, the folders or the key are looked up. Without
    // includeVaultRows the check is skipped and kept_vault_tags stays as ExportRequest initialises
    // it.
    if (!commands::has_unlocked_vault(sessions, session_id)) {
      return api_failure(app_file::api_error_with_reason(ErrorCode::PermissionDenied, "VAULT_LOCKED",
                                                         "unlock the vault before exporting encrypted items"));
    }
    request.kept_vault_tags = kept_vault_tags(call.registry().get<platform::Keychain>().get(),
                                              app::keyring_file_path(call.state<app::AppPaths>()), sessions,
                                              call.state<app::ActiveSessionSlot>());
  }
  auto library = commands::require_open_library_pool(call.registry());
  if (!library) return api_failure(library.error());
  auto paths = paths_of(call);
  if (!paths) return api_failure(paths.error());
  // Places the export must not write to: a destination such as data_dir/copy.db is refused with
  // "choose a place outside the app's own folders".
  request.protect = {(*paths)->data_dir, (*paths)->database_file, (*paths)->keyring_file};
  auto key = key_of();
  if (!key) return api_failure(key.error());
  request.key_hex = std::move(*key);
  auto report = export_library(**library, request);
  if (!report) return api_failure(report.error());
  return Json::parse(export_report_json(*report));
}

// Items that arrived by a merge have no covers here yet (their cover columns arrive empty): the
// queue starts on them now. What it has not made when the process ends is found again from the
// rows by the next start.
void queue_covers_of_merged_items(const Call& call, media_lib::Database& library) {
  media_lib::queue_covers_not_made_yet(call, library);
}

// A replaced library names the covers of another installation's cache: the note asks the next
// start to forget the ones that have no file here. Written before the replace, so that no end of
// the process leaves a replaced library without it.
void note_covers_of_replaced_library(const app::AppPaths& paths) {
  // Failing to write the note does not stop the replace: it is logged and the caller learns
  // nothing of it.
  if (auto noted = media_lib::note_covers_pending(paths.data_dir); !noted) {
    KZ_WARN("library_transfer", "the covers of the library brought in are not noted for the next start: {}",
            noted.error());
  }
}

Outcome merge_body(Call& call) {
  auto key = key_of();
  if (!key) return api_failure(key.error());
  const std::string path = call.text("path");
  // Checked before the open library is asked for, so a file refused here has not touched the pool,
  // the gate or the cover queue.
  if (auto checked = check_library_file_version(path, *key); !checked) return api_failure(checked.error());
  auto library = commands::require_open_library_pool(call.registry());
  if (!library) return api_failure(library.error());
  // import_merge receives a bare pointer, so this local keeps the gate alive until the merge has
  // returned.
  auto gate = call.registry().get<app_support::WorldGate>();
  auto report = import_merge(**library, path, *key, gate.get());
  if (!report) return api_failure(report.error());
  // Reached only after a successful merge; a failed one returns above and queues nothing.
  queue_covers_of_merged_items(call, **library);
  return Json::parse(library_sync::merge_report_json(*report));
}

Outcome replace_body(Call& call) {
  auto key = key_of();
  if (!key) return api_failure(key.error());
  ReplaceRequest request;
  request.path = call.text("path");
  if (auto checked = check_library_file_version(request.path, *key); !checked) return api_failure(checked.error());
  auto library = commands::require_open_library_pool(call.registry());
  if (!library) return api_failure(library.error());
  auto paths = paths_of(call);
  if (!paths) return api_failure(paths.error());
  request.database_file = (*paths)->database_file;
  request.backup_dir = (*paths)->db_backups_dir;
  request.data_dir = (*paths)->data_dir;
  // Data folders of the other channels, in the order of their fixed table; the list is empty when
  // no root folder can be found.
  request.other_data_dirs = other_channel_data_dirs(other_channels_root());
  request.key_hex = std::move(*key);
  // The backup's name carries this time: with now_ms = 1 the old library is kept as
  // data-replaced-1.db in backup_dir.
  request.now_ms = util::now_ms();
  // Stands after the checks above, so a request they refuse leaves no note, and before
  // import_replace, which may swap the file at any point from here on.
  note_covers_of_replaced_library(**paths);
  auto gate = call.registry().get<app_support::WorldGate>();
  auto report = import_replace(**library, request, gate.get());
  if (!report) return api_failure(report.error());
  return Json::parse(replace_report_json(*report));
}

// A machine without other channels is no error: the answer is then an empty array.
Outcome detect_body(Call&) { return Json::parse(foreign_libraries_json(list_other_channel_libraries(other_channels_root()))); }

Outcome snapshot_body(Call& call) {
  auto paths = paths_of(call);
  if (!paths) return api_failure(paths.error());
  auto key = key_of();
  if (!key) return api_failure(key.error());
  // The copy is made under this installation's cache folder, not beside the other channel's
  // library. The answer is a bare JSON string with the path, not an object.
  auto path = snapshot_other_channel(other_channels_root(), call.text("identifier"),
                                     (*paths)->cache_dir / "other-channel", *key);
  if (!path) return api_failure(path.error());
  return Json(path->string());
}

// Refuses whatever the arguments are, and reads no state. Being registered, the command answers
// callers with this message.
Outcome export_everything_body(Call&) {
  return api_failure(app_file::file_error(
      ErrorCode::InvalidParam, "exporting everything is not available yet — export the library data instead"));
}

}  // namespace

std::vector<std::vector<uint8_t>> kept_vault_tags(platform::Keychain* keychain,
                                                  const std::filesystem::path& keyring_path,
                                                  e2e_core::SessionStore& sessions,
                                                  const app::ActiveSessionSlot& active) {
  std::vector<std::vector<uint8_t>> tags;
  // Three things must succeed in turn: a keychain, a readable keyring file and the walk over the
  // escrow rows. If one fails, control drops to the open vault's tag below.
  if (keychain) {
    if (auto keyring = e2e_vault::read_keyring_file(keyring_path)) {
      if (auto reach = e2e::collect_escrow_reachable_vaults(*keychain, *keyring, sessions, active)) {
        for (const auto& vault : reach->vaults) tags.push_back(e2e_core::scope_tag_for_key(vault.vault_key.span()));
        // The walk's result is answered as it is, even when it lists no vault; the fallback below
        // is not added to it.
        return tags;
      }
    }
  }
  const auto id = active.active_session_id();
  // Covers two empty cases at once: no active session id, and an id the store no longer has a
  // session for. Both leave `tags` empty.
  if (auto session = id ? sessions.get_session(*id) : std::nullopt) {
    tags.push_back(e2e_core::scope_tag_for_key(session->vault_key.span()));
  }
  return tags;
}

// The bodies are local to this source, so these names are the way to reach them; `invoke
// library_export` on the command line ends up in export_body.
void register_transfer_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("library_inspect_snapshot", inspect_body);
  (void)dispatcher.register_body("library_export", export_body);
  (void)dispatcher.register_body("library_import_replace", replace_body);
  (void)dispatcher.register_body("library_import_merge", merge_body);
  (void)dispatcher.register_body("library_detect_other_channels", detect_body);
  (void)dispatcher.register_body("library_snapshot_other_channel", snapshot_body);
  (void)dispatcher.register_body("library_export_everything", export_everything_body);
}

}  // namespace kz::library_transfer
