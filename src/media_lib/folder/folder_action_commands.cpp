/*
 * Each command body reads its arguments and services from the Call, hands the work to the folder
 * or media functions, and turns the result into Json or a CommandError. Rename and relocation end
 * in one shared finisher, which also keeps the cleanup queue in step with the new paths.
 * Relocating a folder and moving media first run the recovery of move records when a record folder
 * exists. Deleting answers from its plan and does the work in the background, counted by an atomic
 * that wait_for_folder_deletes polls.
 */
#include "media_lib/folder/folder_action_commands.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "app_state/app_paths.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/folder/folder_actions.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/media/media_move_service.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {

using app_file::ErrorCode;
using app_file::FileUtilError;
using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// Folder deletes running in the background, so a one-call process can wait for them.
std::atomic<int> running_deletes{0};

constexpr std::string_view kFolderCommandsLog = "media_lib::folder_actions";
constexpr std::string_view kMutationTarget = "media_lib::media_mutation_service";

CommandError api(const app_file::ApiError& e) { return CommandError::api(e); }
CommandError folder_not_found() { return api(app_file::file_error(ErrorCode::InvalidParam, "folder_not_found_error")); }

// Null when the host registered no AppPaths. Callers differ in how they take that: a delete that
// has something to remove is refused, while the others go on with an empty path or skip the step.
std::shared_ptr<app::AppPaths> app_paths(const Call& call) { return call.registry().get<app::AppPaths>(); }

// The folder of the move records; empty when the host set up no application folders.
std::filesystem::path record_dir(const Call& call) {
  auto paths = app_paths(call);
  return paths ? move_record_dir_for(paths->trash_dir) : std::filesystem::path();
}

// The pointer is borrowed from the registered TaskManager, so callers must not free it. It is null
// without one, and callers have to allow for that.
app_support::Runtime* blocking_pool(const Call& call) {
  auto tasks = call.registry().get<app_support::TaskManager>();
  return tasks ? &tasks->runtime() : nullptr;
}

Json relocate_result_json(const FolderRelocateResult& r) {
  return Json{{"folderId", r.folder_id},
              {"oldPath", r.old_path},
              {"path", r.path},
              {"mergedFolderIds", r.merged_folder_ids},
              {"mergedMediaCount", r.merged_media_count},
              {"keptDuplicateCount", r.kept_duplicate_count}};
}

// Queued plaintext deletions follow what moved.
void rebase_cleanup(const Call& call, const std::string& from, const std::string& to) {
  // Both the store and the application folders are needed; without either one the rebase is
  // skipped silently.
  auto store = call.registry().get<e2e_core::CleanupStore>();
  auto paths = app_paths(call);
  if (!store || !paths) return;
  auto rebased = e2e_core::rebase_cleanup_paths(*store, paths->e2e_dir, from, to);
  if (!rebased) {
    // By now the files have already moved, so a failed rebase is only logged and the command still
    // reports success.
    KZ_WARN(kFolderCommandsLog, "[folder-relocate] could not rebase cleanup tasks: {}", rebased.error());
  } else if (*rebased > 0) {
    KZ_INFO(kFolderCommandsLog, "[folder-relocate] rebased {} pending cleanup task(s)", *rebased);
  }
}

// The finishing of the folder relocation commands: the error mapping, the cleanup-queue rebase
// and the answer.
Outcome finish_relocation(const Call& call, const SvcResult<FolderRelocateResult>& outcome) {
  if (!outcome) return std::unexpected(api(media_fs_error_to_api(outcome.error())));
  // A relocation that ends at the path it started from leaves the cleanup queue untouched.
  if (outcome->old_path != outcome->path) rebase_cleanup(call, outcome->old_path, outcome->path);
  return relocate_result_json(*outcome);
}

// Plans the delete in the call and runs it later, so the answer describes what was planned, not
// what was achieved. A failure inside the background run doesn't reach the caller through this
// answer.
Outcome delete_folder_v2_body(Call& call) {
  auto db = call.registry().get<Database>();
  const std::string library = call.state<ActiveLibrary>().get();
  const int64_t id = call.integer("id");
  auto plan = plan_folder_delete(*db, id, library, false);
  if (!plan) return std::unexpected(api(app_file::database_error_to_api(plan.error())));
  // The plan has two layers: the outer one fails on a database error, the inner one is empty when
  // there is no folder to plan for.
  if (!*plan) return std::unexpected(folder_not_found());
  FolderDeletePlan& p = **plan;
  const std::string task_id = util::new_uuid();
  // Must be built before the task below, which moves folder_ids out of the plan; built later,
  // deleted_folder_ids and total_dirs would read from a moved-from list.
  Json answer{{"task_id", task_id},
              {"total_files", p.media_ids.size()},
              {"total_dirs", p.folder_ids.size()},
              {"nothing_to_delete", p.folder_ids.empty() && p.media_ids.empty()},
              {"folder_name", p.folder_name},
              {"deleted_folder_ids", p.folder_ids},
              {"deleted_media_ids", p.media_ids}};
  // An empty plan is answered before the application folders are looked up, so it succeeds even
  // where no trash is set up, and no background task starts.
  if (p.folder_ids.empty() && p.media_ids.empty()) return answer;

  FolderDeleteEnv env;
  env.db = db;
  if (auto paths = app_paths(call)) {
    env.trash_dir = paths->trash_dir;
    env.maintenance_dir = paths->maintenance_dir;
  } else {
    return std::unexpected(api(app_file::file_error_to_api(FileUtilError::other("the app trash is not set up"))));
  }
  env.bus = call.registry().get<app_support::BusState>();
  FolderDeleteTask task{task_id, library, std::move(p.folder_ids), std::move(p.kept_folder_ids), std::move(p.media)};
  // Counted before the work is handed over. If the worker did the counting, a waiter could see
  // zero between the spawn and the start and return too early.
  running_deletes.fetch_add(1);
  // env and task are captured by value because the work outlives this call and its locals.
  auto work = [env, task, id](const app_support::CancellationToken&) {
    {
      // The inner block closes the span before the counter drops, so a process released by
      // wait_for_folder_deletes doesn't exit with the span still open.
      auto span = KZ_SPAN(obs::Level::Info, "folder_delete", {{"folder_id", id}, {"task_id", task.task_id}});
      (void)run_folder_delete(env, task);
    }
    running_deletes.fetch_sub(1);
  };
  if (auto tasks = call.registry().get<app_support::TaskManager>()) {
    tasks->spawn("folder-delete", std::move(work), app_support::WorkerLife::OnDemand);
  } else {
    // Without a task manager a detached thread does the work with a default token. Nothing joins
    // it, so the counter is the way to wait for it.
    std::thread([work = std::move(work)] { work(app_support::CancellationToken()); }).detach();
  }
  return answer;
}

// Uses the same planning call and arguments as delete_folder_v2, so the numbers shown come from
// the same rules as the delete itself.
Outcome preview_folder_action_body(Call& call) {
  auto plan = plan_folder_delete(call.state<Database>(), call.integer("id"), call.state<ActiveLibrary>().get(), false);
  if (!plan) return std::unexpected(api(app_file::database_error_to_api(plan.error())));
  if (!*plan) return std::unexpected(folder_not_found());
  const FolderActionPreview p = preview_folder_plan(**plan);
  return Json{{"folder_name", p.folder_name},
              {"folder_count", p.folder_count},
              {"media_count", p.media_count},
              {"encrypted_media_count", p.encrypted_media_count},
              {"total_bytes", p.total_bytes}};
}

Outcome remove_folder_from_library_body(Call& call) {
  std::filesystem::path vault_area;
  if (auto paths = app_paths(call)) vault_area = paths->vault_media_dir;
  // A missing confirmEncrypted counts as false, so the caller has to send the consent explicitly.
  // vault_area stays empty when there are no application folders.
  auto removed = remove_folder_from_library(call.state<Database>(), call.integer("id"), call.state<ActiveLibrary>().get(),
                                            call.opt_boolean("confirmEncrypted").value_or(false), vault_area);
  if (!removed) return std::unexpected(api(removed.error()));
  return Json{{"folder_name", removed->folder_name},
              {"removed_folder_ids", removed->removed_folder_ids},
              {"removed_media_ids", removed->removed_media_ids}};
}

Outcome rename_folder_body(Call& call) {
  auto outcome = rename_folder(call.state<Database>(), call.integer("id"), call.text("name"), record_dir(call));
  return finish_relocation(call, outcome);
}

Outcome relocate_folder_body(Call& call) {
  Database& db = call.state<Database>();
  // Recovery runs before the new relocation, so records left by an earlier move are dealt with
  // before paths change again.
  if (auto dir = record_dir(call); !dir.empty()) recover_move_records(db, dir);
  auto* pool = blocking_pool(call);
  auto outcome = relocate_folder(db, call.integer("id"), call.text("dir"), pool);
  if (outcome && pool) {
    // Refreshes file presence only after a successful relocation and only with a pool to run on. A
    // failure here is a warning, since the relocation itself is already done.
    if (auto synced = sync_file_presence(db, *pool); !synced) {
      KZ_WARN(kFolderCommandsLog, "[folder-relocate] existence refresh failed: {}", synced.error().message);
    }
  }
  return finish_relocation(call, outcome);
}

Outcome suggest_folder_location_body(Call& call) {
  auto found = suggest_folder_location(call.state<Database>(), call.integer("id"), blocking_pool(call));
  if (!found) return std::unexpected(api(media_fs_error_to_api(found.error())));
  // Finding no suggestion is a normal answer, sent as null, and is kept apart from the error
  // above.
  return *found ? Json(**found) : Json(nullptr);
}

// A move the workflow refuses (a copy on a disk that is not connected, a folder in no place
// chosen here, a deleted item) keeps its words as a refusal; every other failure is a file error
// that keeps its words too.
app_file::ApiError move_error_to_api(const FileUtilError& error) {
  if (error.kind == FileUtilError::Kind::Other || error.kind == FileUtilError::Kind::InvalidInput) {
    return app_file::file_error(app_file::ErrorCode::InvalidParam, error.message);
  }
  // Here `api` is the local error value and hides the helper of the same name.
  app_file::ApiError api = app_file::file_error_to_api(error);
  // Only an Io error gets its own text put back over the mapped message, and only if it has one;
  // the remaining kinds keep the message the mapping chose.
  if (error.kind == FileUtilError::Kind::Io && !error.message.empty()) api.message = error.message;
  return api;
}

Outcome move_medias_to_folder_body(Call& call) {
  Database& db = call.state<Database>();
  const auto ids = call.integers("ids");
  const int64_t folder = call.integer("folderId");
  // One id ties the started event to the success or failure event of the same request.
  const std::string trace_id = util::new_uuid_simple();
  KZ_EVENT(obs::Level::Info, kMutationTarget, {"trace_id", trace_id}, {"event", "media_move_requested"},
           {"count", static_cast<int64_t>(ids.size())}, {"destination_folder_id", folder}, {"status", "started"});
  MoveMediaOptions options;
  options.record_dir = record_dir(call);
  // Starts from the public-only filter and widens or changes it only if a vault session view is
  // registered, so a missing view never gives access to vault items.
  options.vault = VaultFilter::public_only();
  if (auto view = call.registry().get<VaultSessionView>()) options.vault = vault_filter_for_session(*view);
  if (!options.record_dir.empty()) recover_move_records(db, options.record_dir);
  auto moved = move_media(db, ids, folder, options);
  if (!moved) {
    KZ_EVENT(obs::Level::Error, kMutationTarget, {"trace_id", trace_id}, {"event", "media_move_requested"},
             {"count", static_cast<int64_t>(ids.size())}, {"destination_folder_id", folder}, {"status", "failure"},
             {"error", moved.error().message});
    return std::unexpected(api(move_error_to_api(moved.error())));
  }
  // Runs once for each file that changed place, and only after the whole move has succeeded.
  for (const MovedFile& m : moved->moved) rebase_cleanup(call, m.from, m.to);
  // moved_count is the number of returned items, whereas the count in the started event is the
  // number of ids asked for; the two can differ.
  KZ_EVENT(obs::Level::Info, kMutationTarget, {"trace_id", trace_id}, {"event", "media_move_requested"},
           {"moved_count", static_cast<int64_t>(moved->items.size())}, {"destination_folder_id", folder},
           {"status", "success"});
  Json out = Json::array();
  for (const MediaItem& item : moved->items) out.push_back(media_item_to_json(item));
  return out;
}

}  // namespace

// The counter is tested before give_up, so with no delete running this returns at once without
// asking. An empty give_up means waiting with no limit.
void wait_for_folder_deletes(const std::function<bool()>& give_up) {
  while (running_deletes.load() > 0) {
    if (give_up && give_up()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The strings are the names callers invoke, so changing one breaks its callers. The registration
// results are deliberately dropped.
void register_folder_action_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("delete_folder_v2", delete_folder_v2_body);
  (void)dispatcher.register_body("preview_folder_action", preview_folder_action_body);
  (void)dispatcher.register_body("remove_folder_from_library", remove_folder_from_library_body);
  (void)dispatcher.register_body("rename_folder", rename_folder_body);
  (void)dispatcher.register_body("relocate_folder", relocate_folder_body);
  (void)dispatcher.register_body("suggest_folder_location", suggest_folder_location_body);
  (void)dispatcher.register_body("move_medias_to_folder", move_medias_to_folder_body);
}

}  // namespace kz::media_lib
