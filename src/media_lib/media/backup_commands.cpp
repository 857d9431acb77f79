/*
 * Each command body here reads its arguments from the call, hands them to a library service and
 * turns the answer into JSON, or the failure into a CommandError. Claims and exports wait for
 * their file work on the blocking pool; the backup passes the runtime to its service, and the
 * remaining commands call theirs directly. File errors and database errors have separate
 * conversions, and relocation sorts its failures into a refusal or a database error first.
 * Registration at the end ties each body to the name it is called by.
 */
#include "media_lib/media/backup_commands.hpp"

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "app_state/shared_codes.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/content/duplicates.hpp"
#include "media_lib/media/backup_claim.hpp"
#include "media_lib/media/backup_service.hpp"
#include "media_lib/media/destination_folder.hpp"
#include "media_lib/media/endpoint_locate_service.hpp"
#include "media_lib/media/export_service.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// A refusal of the person's choice (the destination, a file no longer on the item) answers the
// code of its kind with its sentence; database and file errors as the conversion answers them.
CommandError to_command_error(const app_file::FileUtilError& error) {
  return CommandError::api(copy_command_error_to_api(error));
}

// For services that fail only with a database error. Relocation calls it too, once a refusal has
// been ruled out.
CommandError database_error(const sqlite::Error& e) { return CommandError::api(app_file::database_error_to_api(e)); }

// Runs blocking file work on the blocking pool and waits for it.
template <class F>
auto on_blocking_pool(const Call& call, F f) -> std::invoke_result_t<F&> {
  // The join holds the caller until f has ended, so f may capture the caller's locals by
  // reference. It yields two layers: the outer one says whether the job ran through, the inner one
  // is f's own result.
  auto joined = call.runtime().spawn_blocking(std::move(f)).join();
  // Without a joined job there is no result of f. The message becomes a FileUtilError, so F has to
  // return an expected that can take one as its error.
  if (!joined) return std::unexpected(app_file::FileUtilError::other(joined.error()));
  return std::move(*joined);
}

// The library's database. The rows of some of these commands name no library, so a start that
// could not open it is said here, in the start's own sentence.
std::expected<std::shared_ptr<Database>, CommandError> library_database(const Call& call) {
  // The caller must hold on to the returned shared_ptr for as long as it uses the Database behind
  // it.
  auto db = commands::require_open_library_pool(call.registry());
  if (!db) return std::unexpected(CommandError::api(db.error()));
  return std::move(*db);
}

}  // namespace

Outcome backup_media_copies_body(Call& call) {
  const auto ids = call.integers("mediaIds");
  const std::string target = call.text("targetDir");
  BackupContext context;
  auto bus = call.registry().get<app_support::BusState>();
  // The context carries only the raw pointer, so the local bus has to stay in scope until the
  // service has returned.
  context.bus = bus.get();
  // The service gets the runtime itself, which is why this call is not wrapped in
  // on_blocking_pool.
  context.blocking = &call.runtime();
  // Without a task manager the context keeps the token it was made with.
  if (auto tasks = call.registry().get<app_support::TaskManager>()) context.stop = tasks->root_token();
  auto report = backup_media_to_folder(call.state<Database>(), ids, target, context);
  if (!report) return std::unexpected(to_command_error(report.error()));
  return media_backup_report_json(*report);
}

Outcome claim_backup_copies_body(Call& call) {
  const std::string target = call.text("targetDir");
  auto& db = call.state<Database>();
  // Progress goes to the UI; the walk of a whole disk stops with the process.
  auto bus = call.registry().get<app_support::BusState>();
  ClaimContext context;
  context.bus = bus.get();
  if (auto tasks = call.registry().get<app_support::TaskManager>()) context.stop = tasks->root_token();
  // The job has its own copies of the target and the context, but the copied context still points
  // at the bus held above, and db is a reference. Both stay valid because this body waits for the
  // job.
  auto report = on_blocking_pool(call, [&db, target, context] { return claim_backup_copies(db, target, context); });
  if (!report) return std::unexpected(to_command_error(report.error()));
  return media_claim_report_json(*report);
}

Outcome plaintext_backup_copies_body(Call& call) {
  auto db = library_database(call);
  if (!db) return std::unexpected(db.error());
  auto copies = plaintext_backup_copies(**db, call.integer("mediaId"));
  if (!copies) return std::unexpected(database_error(copies.error()));
  return plaintext_copies_json(*copies);
}

Outcome export_media_copies_body(Call& call) {
  const auto ids = call.integers("mediaIds");
  const std::string target = call.text("targetDir");
  // The session is looked up before the job starts, so the job works with the result and does not
  // touch the call.
  const auto session = find_export_session(call.state<e2e_core::SessionStore>(), call.opt_text("sessionId"));
  auto& db = call.state<Database>();
  auto report = on_blocking_pool(call, [&] { return export_media_copies(db, ids, target, session); });
  if (!report) return std::unexpected(to_command_error(report.error()));
  return media_export_report_json(*report);
}

Outcome export_media_resource_body(Call& call) {
  const int64_t media_id = call.integer("mediaId");
  const int64_t resource_id = call.integer("resourceId");
  const std::string target = call.text("targetDir");
  auto library = library_database(call);
  if (!library) return std::unexpected(library.error());
  const auto session = find_export_session(call.state<e2e_core::SessionStore>(), call.opt_text("sessionId"));
  // This reference is good only while the library pointer above lives; it does, as the body waits
  // for the export.
  Database& db = **library;
  auto report =
      on_blocking_pool(call, [&] { return export_media_resource(db, media_id, resource_id, target, session); });
  if (!report) return std::unexpected(to_command_error(report.error()));
  return media_export_report_json(*report);
}

Outcome list_duplicate_groups_body(Call& call) {
  auto groups = query_duplicate_groups(call.state<Database>(), call.state<ActiveLibrary>().get());
  if (!groups) return std::unexpected(database_error(groups.error()));
  // Starting from an explicit array makes a library without duplicates answer [] and not null.
  Json list = Json::array();
  for (const auto& g : *groups) list.push_back(duplicate_group_json(g));
  return list;
}

Outcome library_checkup_body(Call& call) {
  auto checkup = query_library_checkup(
      call.state<Database>(), call.state<ActiveLibrary>().get(), vault_filter(call.registry()));
  if (!checkup) return std::unexpected(database_error(checkup.error()));
  return library_checkup_json(*checkup);
}

Outcome relocate_storage_endpoint_body(Call& call) {
  auto db = library_database(call);
  if (!db) return std::unexpected(db.error());
  auto moved = relocate_storage_endpoint(**db, call.integer("endpointId"), call.text("dir"));
  if (!moved) {
    const RelocateError& e = moved.error();
    // A refusal says why the folder the person picked is not that device: their choice, not a fault.
    if (e.is_refusal()) {
      // The refusal's own sentence reaches the person under INVALID_PARAM, as when endpoint 1, the
      // library's own storage, is to be moved.
      return std::unexpected(CommandError::api(app_file::file_error(app_file::ErrorCode::InvalidParam, e.refusal())));
    }
    // std::get throws when the variant holds another type, so this must stay behind the refusal
    // check.
    return std::unexpected(database_error(std::get<sqlite::Error>(e.value)));
  }
  return storage_endpoint_view_json(*moved);
}

void register_backup_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("backup_media_copies", backup_media_copies_body);
  (void)dispatcher.register_body("claim_backup_copies", claim_backup_copies_body);
  (void)dispatcher.register_body("plaintext_backup_copies", plaintext_backup_copies_body);
  (void)dispatcher.register_body("export_media_copies", export_media_copies_body);
  (void)dispatcher.register_body("export_media_resource", export_media_resource_body);
  (void)dispatcher.register_body("list_duplicate_groups", list_duplicate_groups_body);
  (void)dispatcher.register_body("library_checkup", library_checkup_body);
  (void)dispatcher.register_body("relocate_storage_endpoint", relocate_storage_endpoint_body);
}

}  // namespace kz::media_lib
