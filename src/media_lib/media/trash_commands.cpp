/*
 * Answers the calls that trash, restore, unlink and permanently delete media, and those that
 * preview or audit such work. A body reads its arguments from the `Call`, hands the work to the
 * trash, restore or delete workflow, and turns the result into JSON or a `CommandError`. Bodies
 * that may move or delete files first resolve the app trash folder and then run `recover_first`;
 * only after that do they read the rows they act on, so those rows already show what the recovery
 * settled. The bodies keep no state of their own: database, folders and desktop trash come from
 * the call's state and registry.
 */
#include "media_lib/media/trash_commands.hpp"

#include <map>
#include <set>

#include <fmt/core.h>

#include "app_state/app_paths.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/folder/folder_restore.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/delete_safety_audit.hpp"
#include "media_lib/media/media_mutation_service.hpp"
#include "media_lib/media/permanent_delete_service.hpp"
#include "media_lib/media/trash_intents.hpp"
#include "media_lib/media/trash_restore_service.hpp"
#include "monitoring/journal.hpp"
#include "observability/span.hpp"
#include "platform/system_trash.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

using app_file::ApiError;
using app_file::ErrorCode;
using app_file::FileUtilError;
using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// Target of the started, failure and success events of the single-item restore below.
constexpr std::string_view kCommandsMutationTarget = "media_lib::media_mutation_service";

// Refusals of a workflow keep their words ("INVALID_PARAM"); every other failure is a file error.
ApiError workflow_error(const FileUtilError& error) {
  if (error.kind == FileUtilError::Kind::InvalidInput) return app_file::service_error_to_api(error);
  return app_file::file_error_to_api(error);
}

// For errors of a workflow, where the kind decides the mapping. Database errors outside a workflow
// mostly go through `database_error_to_api` instead.
CommandError reject(const FileUtilError& error) { return CommandError::api(workflow_error(error)); }
// A refusal with only a code and a message, for requests that no confirmation flag can make
// acceptable.
CommandError refuse(std::string message) {
  return CommandError::api(app_file::file_error(ErrorCode::InvalidParam, std::move(message)));
}
// Adds a fixed reason next to the code, so that a caller can branch on it (ask for confirmation,
// then resubmit) without parsing the message.
CommandError refuse(std::string reason, std::string message) {
  return CommandError::api(app_file::api_error_with_reason(ErrorCode::InvalidParam, std::move(reason),
                                                           std::move(message)));
}

// Can be null when the host registered no folders; each user of it here tests for that.
std::shared_ptr<app::AppPaths> app_paths(const Call& call) { return call.registry().get<app::AppPaths>(); }

// The desktop trash the host manages (tests set up one of their own), else this user's.
std::shared_ptr<platform::SystemTrash> system_trash(const Call& call) {
  if (auto managed = call.registry().get<platform::SystemTrash>()) return managed;
  // Wrapped so that both branches give the same owning type. Callers keep the pointer in a local
  // for as long as a workflow uses the trash behind it.
  return std::shared_ptr<platform::SystemTrash>(platform::desktop_trash());
}

// The app trash of the application; a host that did not set up its folders refuses.
SvcResult<std::filesystem::path> trash_dir_of(const Call& call) {
  auto paths = app_paths(call);
  if (!paths) return std::unexpected(FileUtilError::other("the app trash is not set up"));
  return paths->trash_dir;
}

// Finishes or undoes what calls cut short by a crash left behind, before this call changes anything.
void recover_first(const Call& call, Database& db, const std::filesystem::path& trash_dir) {
  // The local owns the trash while the recovery works with the bare pointer; passing
  // `system_trash(call).get()` to a later statement would leave it dangling.
  auto desktop = system_trash(call);
  recover_trash_intents(db, trash_dir, desktop.get());
}

// Keeps the order of the results; no results give an empty array, not null.
Json deleted_results_json(const std::vector<DeletedMediaResult>& results) {
  Json out = Json::array();
  for (const auto& r : results) out.push_back(Json{{"id", r.id}, {"localPath", r.local_path}});
  return out;
}

// Drops repeated ids, loads the rows, puts them back in request order and trashes them as one
// batch. An id without a row is left out silently, so the answer can be shorter than the request.
Outcome trash_medias_body(Call& call) {
  Database& db = call.state<Database>();
  const std::string trace_id = util::new_uuid_simple();
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  // The set only detects repeats while the vector keeps first appearances: 5, 9, 5 becomes 5, 9.
  // The reordering below depends on this, because it moves each item out of the map and a repeated
  // id would then push an emptied item.
  for (const int64_t id : call.integers("ids"))
    if (seen.insert(id).second) ids.push_back(id);
  // Recorded before anything can fail, so that a failure event below has a started event with the
  // same trace id. The count is that of distinct ids asked for, while the success event counts the
  // items answered.
  auto started = monitoring::journal_event_started("media_trash_requested", trace_id);
  started.count = ids.size();
  monitoring::record_journal_event(started);
  // Error returns after the started event go through here, which keeps the journal's pair
  // complete. A new early return must use it too.
  auto failed = [&](const FileUtilError& error) -> Outcome {
    monitoring::record_journal_event(
        monitoring::journal_event_failure("media_trash_requested", trace_id).with_message(error.message));
    return std::unexpected(reject(error));
  };
  auto trash_dir = trash_dir_of(call);
  if (!trash_dir) return failed(trash_dir.error());
  recover_first(call, db, *trash_dir);
  auto loaded = get_media_items(db, ids);
  // The database text is wrapped as a `FileUtilError` so that it takes the same journalled path as
  // the other failures.
  if (!loaded) return failed(FileUtilError::db(loaded.error()));
  // In request order: the workflow answers in the order it is given.
  std::map<int64_t, MediaItem> by_id;
  for (MediaItem& item : *loaded) by_id.emplace(item.id, std::move(item));
  std::vector<MediaItem> items;
  for (const int64_t id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) items.push_back(std::move(it->second));
  }
  // One clock reading, in milliseconds, serves the whole batch, so its items are not told apart by
  // the time they were processed.
  auto trashed = trash_media(*trash_dir, db, items, static_cast<int64_t>(util::now_ms()));
  if (!trashed) return failed(trashed.error());
  auto done = monitoring::journal_event_success("media_trash_requested", trace_id);
  done.count = trashed->size();
  monitoring::record_journal_event(done);
  return deleted_results_json(*trashed);
}

// Restores one item and logs start and end under one trace id. The answer is null on success.
Outcome restore_media_from_trash_body(Call& call) {
  Database& db = call.state<Database>();
  const int64_t id = call.integer("id");
  const std::string trace_id = util::new_uuid_simple();
  KZ_EVENT(obs::Level::Info, kCommandsMutationTarget, {"trace_id", trace_id}, {"event", "media_restore_requested"},
           {"id", id}, {"status", "started"});
  auto trash_dir = trash_dir_of(call);
  if (trash_dir) recover_first(call, db, *trash_dir);
  // A missing trash folder becomes a failed restore here instead of returning early, so that it is
  // logged by the same failure event as an error of the restore itself.
  auto restored = trash_dir ? restore_one_from_trash(*trash_dir, db, id) : SvcResult<void>(std::unexpected(trash_dir.error()));
  if (!restored) {
    KZ_EVENT(obs::Level::Error, kCommandsMutationTarget, {"trace_id", trace_id}, {"event", "media_restore_requested"},
             {"id", id}, {"status", "failure"}, {"error", restored.error().message});
    return std::unexpected(reject(restored.error()));
  }
  KZ_EVENT(obs::Level::Info, kCommandsMutationTarget, {"trace_id", trace_id}, {"event", "media_restore_requested"},
           {"id", id}, {"status", "success"});
  return Json(nullptr);
}

// Hands media and folders to one batch restore; either list may be empty. Its errors all go
// through `service_error_to_api`, unlike `restore_folder_tree_body`, which calls the same workflow
// but maps by kind.
Outcome restore_from_trash_body(Call& call) {
  Database& db = call.state<Database>();
  const auto media = call.integers("mediaIds");
  const auto folders = call.integers("folderIds");
  auto trash_dir = trash_dir_of(call);
  if (!trash_dir) return std::unexpected(CommandError::api(app_file::service_error_to_api(trash_dir.error())));
  recover_first(call, db, *trash_dir);
  if (auto r = restore_trash_batch(*trash_dir, db, media, folders); !r) {
    return std::unexpected(CommandError::api(app_file::service_error_to_api(r.error())));
  }
  return Json(nullptr);
}

// Gives the workflow nothing but the database and the ids, so it needs no trash folder and runs no
// recovery. Any error is therefore reported as a database error.
Outcome restore_folders_body(Call& call) {
  const auto ids = call.integers("ids");
  if (auto r = restore_trashed_folders(call.state<Database>(), ids); !r) {
    return std::unexpected(CommandError::api(app_file::database_error_to_api(r.error())));
  }
  return Json(nullptr);
}

Outcome restore_folder_tree_body(Call& call) {
  Database& db = call.state<Database>();
  const int64_t id = call.integer("id");
  auto trash_dir = trash_dir_of(call);
  if (!trash_dir) return std::unexpected(reject(trash_dir.error()));
  recover_first(call, db, *trash_dir);
  // The batch restore with no media and a single folder. The span points at the local `id` and
  // owns nothing, which is fine because `id` outlives the call.
  if (auto r = restore_trash_batch(*trash_dir, db, {}, std::span<const int64_t>(&id, 1)); !r) {
    return std::unexpected(reject(r.error()));
  }
  return Json(nullptr);
}

// Deletes one item for good by way of the desktop trash. The item need not be in the app trash
// beforehand. Both refusals that depend on the request's flags come before the delete workflow
// runs, so a refused call deletes nothing.
Outcome delete_media_permanently_body(Call& call) {
  const int64_t id = call.integer("id");
  // A missing `purge` counts as false; only an explicit true is refused, before the database is
  // touched.
  if (call.opt_boolean("purge").value_or(false)) {
    return std::unexpected(refuse(
        fmt::format("media id {}: this build does not support skipping the OS trash; resubmit without purge.", id)));
  }
  Database& db = call.state<Database>();
  auto trash_dir = trash_dir_of(call);
  if (!trash_dir) return std::unexpected(reject(trash_dir.error()));
  recover_first(call, db, *trash_dir);
  auto item = get_media_item(db, id);
  if (!item) return std::unexpected(CommandError::api(app_file::database_error_to_api(item.error())));
  // A missing flag counts as not confirmed. The check needs the row, so it can only come after the
  // item is loaded.
  if (item->is_encrypted && !call.opt_boolean("confirmEncrypted").value_or(false)) {
    return std::unexpected(refuse("REQUIRES_ENCRYPTED_CONFIRM",
                                  fmt::format("media id {} is encrypted; permanent delete is irreversible. Resubmit "
                                              "with confirmEncrypted=true.",
                                              id)));
  }
  auto trash = system_trash(call);
  auto outcome = permanently_delete_media(*trash_dir, db, *item, false, *trash);
  if (!outcome) return std::unexpected(CommandError::api(app_file::file_error_to_api(outcome.error())));
  // The workflow ran without error in all these kinds, yet only `Deleted` removed the item. The
  // other two become refusals with their own reasons, so that a caller does not take null for an
  // answer about an item that is still there.
  switch (outcome->kind) {
    case PermanentDeleteOutcome::Kind::Deleted: return Json(nullptr);
    case PermanentDeleteOutcome::Kind::TrashRefused:
      return std::unexpected(refuse("REQUIRES_HARD_DELETE_FALLBACK",
                                    fmt::format("media id {} could not be moved to OS trash ({}); it stays in the app "
                                                "trash.",
                                                id, outcome->detail)));
    case PermanentDeleteOutcome::Kind::CopiesOffline:
      return std::unexpected(refuse("COPIES_OFFLINE", fmt::format("media id {} has a copy on {}, which is not "
                                                                  "connected; nothing was deleted.",
                                                                  id, outcome->labels_text())));
  }
  // A kind added later needs its own case: falling through to here answers null, the same as
  // `Deleted`.
  return Json(nullptr);
}

// The rows that emptying deletes and the preview counts, limited by the vault filter, the active
// library and `showProtectedItems` (true when missing). Both commands share it so that, given the
// same flag, they select by the same rules.
sqlite::Result<std::vector<MediaItem>> trashed_items(Call& call) {
  return list_trashed_media(call.state<Database>(), vault_filter(call.registry()), call.state<ActiveLibrary>().get(),
                            call.opt_boolean("showProtectedItems").value_or(true));
}

// Empties what `trashed_items` lists, not necessarily the whole trash. Once the deletion starts,
// an item that cannot go does not fail the call: it is listed under `kept` with a reason, and the
// others go on.
Outcome empty_media_trash_body(Call& call) {
  if (call.opt_boolean("purge").value_or(false)) {
    return std::unexpected(refuse("this build does not support skipping the OS trash; resubmit without purge."));
  }
  Database& db = call.state<Database>();
  auto trash_dir = trash_dir_of(call);
  if (!trash_dir) return std::unexpected(reject(trash_dir.error()));
  recover_first(call, db, *trash_dir);
  auto items = trashed_items(call);
  if (!items) return std::unexpected(CommandError::api(app_file::database_error_to_api(items.error())));
  // One encrypted item is enough to refuse the whole call before any deletion. With five items of
  // which two are encrypted, an unconfirmed call deletes none and the message says 2.
  int64_t encrypted = 0;
  for (const MediaItem& item : *items) encrypted += item.is_encrypted ? 1 : 0;
  if (encrypted > 0 && !call.opt_boolean("confirmEncrypted").value_or(false)) {
    return std::unexpected(refuse("REQUIRES_ENCRYPTED_CONFIRM",
                                  fmt::format("{} item(s) in the trash are encrypted; deleting them is irreversible. "
                                              "Resubmit with confirmEncrypted=true.",
                                              encrypted)));
  }
  auto trash = system_trash(call);
  Json deleted = Json::array();
  Json kept = Json::array();
  // The reasons passed here ("error", "trash_refused", "copies_offline") are part of the answer,
  // so callers may depend on their spelling.
  auto keep = [&](const MediaItem& item, std::string_view reason, std::string detail) {
    kept.push_back(Json{{"id", item.id}, {"name", item.name}, {"reason", reason}, {"detail", std::move(detail)}});
  };
  // The loop pairs `outcomes[i]` with item `i`, so the batch must return one outcome per item, in
  // the order given.
  auto outcomes = permanently_delete_media_batch(*trash_dir, db, *items, false, *trash);
  for (size_t i = 0; i < items->size(); ++i) {
    const MediaItem& item = (*items)[i];
    const auto& outcome = outcomes[i];
    // Has to come before the switch, since reading `outcome->kind` of a failed result is
    // undefined.
    if (!outcome) {
      keep(item, "error", outcome.error().message);
      continue;
    }
    switch (outcome->kind) {
      case PermanentDeleteOutcome::Kind::Deleted: deleted.push_back(item.id); break;
      case PermanentDeleteOutcome::Kind::TrashRefused: keep(item, "trash_refused", outcome->detail); break;
      case PermanentDeleteOutcome::Kind::CopiesOffline: keep(item, "copies_offline", outcome->labels_text()); break;
    }
  }
  // Recorded as a success even when items were kept; the message carries both numbers. It must
  // stay ahead of the return, which moves the two arrays away.
  monitoring::record_journal_event(
      monitoring::journal_event_success("media_trash_emptied", util::new_uuid_simple())
          .with_message(fmt::format("{} deleted, {} kept in the app trash", deleted.size(), kept.size())));
  return Json{{"deleted", std::move(deleted)}, {"kept", std::move(kept)}};
}

// Only reads: no trash folder is resolved and no recovery runs, so the figures can differ from
// what emptying finds after its own recovery.
Outcome preview_empty_trash_body(Call& call) {
  auto items = trashed_items(call);
  if (!items) return std::unexpected(CommandError::api(app_file::database_error_to_api(items.error())));
  const EmptyTrashPreview p = preview_trash(*items);
  return Json{{"count", p.count}, {"encryptedCount", p.encrypted_count}, {"totalBytes", p.total_bytes}};
}

// Takes an item out of the library while the user's plaintext file stays where it is. The answer
// is null on success.
Outcome unlink_media_from_library_body(Call& call) {
  const int64_t id = call.integer("id");
  Database& db = call.state<Database>();
  auto trash_dir = trash_dir_of(call);
  if (!trash_dir) return std::unexpected(reject(trash_dir.error()));
  recover_first(call, db, *trash_dir);
  auto item = get_media_item(db, id);
  if (!item) return std::unexpected(CommandError::api(app_file::database_error_to_api(item.error())));
  // Checked before the encryption question, so a trashed encrypted item gets this refusal whether
  // or not the caller confirmed.
  if (item->is_deleted) return std::unexpected(refuse("Deleted media cannot be removed from library directly"));
  if (item->is_encrypted && !call.opt_boolean("confirmEncrypted").value_or(false)) {
    return std::unexpected(refuse("REQUIRES_ENCRYPTED_CONFIRM",
                                  fmt::format("media id {} is encrypted; unlinking abandons the only ciphertext copy. "
                                              "Resubmit with confirmEncrypted=true.",
                                              id)));
  }
  // Stays empty only if no folders are registered, a case `trash_dir_of` has already refused
  // above.
  std::filesystem::path vault_area;
  if (auto paths = app_paths(call)) vault_area = paths->vault_media_dir;
  // Opened after the checks, so refused calls leave no span; the local holds it until the workflow
  // is done.
  auto span = KZ_SPAN(obs::Level::Info, "unlink_media_from_library");
  if (auto r = unlink_media_workflow(*trash_dir, db, *item, vault_area); !r) {
    return std::unexpected(CommandError::api(app_file::file_error_to_api(r.error())));
  }
  return Json(nullptr);
}

// Gathers the figures of the audit without running the recovery first, so work cut short earlier
// is counted as it lies. Failures are answered as a plain message, without the error codes of the
// other bodies.
Outcome delete_safety_audit_body(Call& call) {
  auto paths = app_paths(call);
  if (!paths) return std::unexpected(CommandError::message("the application folders are not set up"));
  // The cleanup tasks live in a store of their own, so they are counted here and the audit
  // receives just the number.
  const auto pending = static_cast<int64_t>(e2e_core::pending_cleanup_tasks(call.state<e2e_core::CleanupStore>()).size());
  auto report = delete_safety_audit(call.state<Database>(), paths->trash_dir, paths->audit_log_file, pending);
  if (!report) return std::unexpected(CommandError::message(report.error()));
  // Starts as an object so that a report without counts gives {} rather than null.
  Json counts = Json::object();
  for (const auto& [kind, n] : report->audit_event_counts) counts[kind] = n;
  return Json{{"trashedRows", report->trashed_rows},
              {"trashFilesOnDisk", report->trash_files_on_disk},
              {"orphanSidecars", report->orphan_sidecars},
              {"orphanTrashFiles", report->orphan_trash_files},
              {"pendingCleanupTasks", report->pending_cleanup_tasks},
              {"auditEventCounts", std::move(counts)}};
}

}  // namespace

// The strings are the names callers invoke, so renaming one breaks them even though everything
// still compiles. The bodies are local to this file and are reached only through this
// registration.
void register_trash_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("trash_medias", trash_medias_body);
  (void)dispatcher.register_body("restore_media_from_trash", restore_media_from_trash_body);
  (void)dispatcher.register_body("restore_from_trash", restore_from_trash_body);
  (void)dispatcher.register_body("restore_folders", restore_folders_body);
  (void)dispatcher.register_body("restore_folder_tree", restore_folder_tree_body);
  (void)dispatcher.register_body("delete_media_permanently", delete_media_permanently_body);
  (void)dispatcher.register_body("empty_media_trash", empty_media_trash_body);
  (void)dispatcher.register_body("preview_empty_trash", preview_empty_trash_body);
  (void)dispatcher.register_body("unlink_media_from_library", unlink_media_from_library_body);
  (void)dispatcher.register_body("delete_safety_audit", delete_safety_audit_body);
}

}  // namespace kz::media_lib
