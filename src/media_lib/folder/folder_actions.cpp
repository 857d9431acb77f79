/*
 * Trashes a library folder with its media, drops a folder from the library, renames one on disk,
 * or points the library at the place a moved one now has. plan_folder_delete splits a subtree into
 * folders this library can give up and folders another library still uses;
 * remove_folder_from_library calls it, while run_folder_delete gets such lists in its task. The
 * trash run keeps a record on disk, from which recover_folder_deletes rolls an interrupted run
 * back. Rename changes the disk first and the library second, undoing the disk step if the library
 * refuses. Relocation and suggestion recognise a moved folder by a few sampled files.
 */
#include "media_lib/folder/folder_actions.hpp"

#include "media_lib/content/endpoint_resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app-support/event_bus.hpp"
#include "app-support/long_task.hpp"
#include "app-support/runtime.hpp"
#include "e2e-core/file_format.hpp"
#include "fs-support/beneath.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/timed_look.hpp"
#include "fs-support/volume.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/chosen_places.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/dao/trash_dao.hpp"
#include "media_lib/media/media_move_service.hpp"
#include "media_lib/media/other_paths.hpp"
#include "media_lib/folder/folder_restore.hpp"
#include "media_lib/media/trash_restore_service.hpp"
#include "media_lib/sync/revision.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;
using app_file::ApiError;
using app_file::ErrorCode;
using app_file::FileUtilError;

namespace {

constexpr std::string_view kFolderActionsLog = "media_lib::folder_actions";
// Names the record of a running delete, and recover_folder_deletes finds records again by this
// same prefix. With a changed prefix, records left by an interrupted run would no longer be
// recognised at the next start.
constexpr std::string_view kDeleteTaskKind = "folder-delete-";

// Follows links, so a link to a folder counts as a folder. A path that cannot be examined answers
// false, the same as a missing one.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
// Looks at the entry itself and follows no link, so a dangling link still counts as taking up the
// name. Any error other than a missing entry answers false too.
bool folder_exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

FileUtilError refused(std::string text) { return FileUtilError::other(std::move(text)); }

constexpr std::string_view kFolderDiskAway = "The disk this folder is on is not connected.";
constexpr std::string_view kFolderOnAnotherComputer =
    "This folder is on another computer's disk. Import the folder on this computer to use it here.";

// The library's folder opened through the one gate (see item_file_open.hpp).
ItemFolderOpen open_library_folder(Database& db, int64_t folder_id) {
  auto opened = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<ItemFolderOpen> {
    return open_item_folder(conn, folder_id, false);
  });
  // A failed database read is turned into a refusal as well, so callers handle one error type and
  // can put its reason into their own message.
  if (!opened) return std::unexpected(ItemFileRefusal{false, "the library could not be read: " + opened.error().message});
  return std::move(*opened);
}

// The folder that holds the folder `opened` (at `path`), opened following no link, with the
// folder's entry in it checked to be the very folder the gate opened: the rename acts on the
// names in it, never on the path again.
std::expected<fs_support::File, FileUtilError> open_parent_of(const OpenedItemFolder& opened, const fs::path& path) {
  auto parent = fs_support::open_folder_without_links(path.parent_path());
  if (!parent) {
    return std::unexpected(refused("The folder that holds “" + util::to_utf8_lossy(path.string()) +
                                   "” cannot be opened: " +
                                   std::string(fs_support::beneath_refusal_text(parent.error().refusal)) + "."));
  }
  // The entry is examined without following a link and must be a directory with the device and
  // inode the gate saw. If another folder or a link has been put under the same name since then,
  // the numbers or the type differ and the rename stops before touching the disk.
  struct stat st {};
  if (::fstatat(parent->fd(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_dev != opened.device || st.st_ino != opened.inode) {
    return std::unexpected(refused("This folder changed while it was being renamed; nothing was renamed."));
  }
  return std::move(*parent);
}

// The places chosen here at or below the folder follow its new name.
sqlite::Result<void> rename_chosen_places(sqlite::Connection& conn, int64_t folder_id, const fs::path& old_path,
                                          const fs::path& new_path) {
  // Needs the folder's rel_path as it was before the move, because the old places are looked up by
  // it. This is why rename_folder calls this ahead of apply_folder_relocation, inside the same
  // transaction.
  auto row = conn.prepare("SELECT endpoint_id, COALESCE(rel_path, '') FROM folders WHERE id = ?");
  if (!row) return std::unexpected(row.error());
  if (auto b = row->bind(1, folder_id); !b) return b;
  auto has = row->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return {};
  const int64_t endpoint = row->column_int(0);
  const std::string rel = row->column_string(1);
  // Assigning an empty statement lets go of the read on folders before the next statements run;
  // endpoint and rel were copied out first.
  row = sqlite::Statement();
  if (rel.empty()) return {};
  // Only the last part of the relative path changes. With rel “Photos/2020” and a new path ending
  // in “Trips”, new_rel is “Photos/Trips”.
  const std::string new_rel = (fs::path(rel).parent_path() / new_path.filename()).string();
  // The prefix is compared with substr and not LIKE, so “%” and “_” in a folder name match only
  // themselves. The added slash keeps neighbours out: for “Photos/2020” the row “Photos/2020/May”
  // matches and “Photos/2020b” does not.
  auto places = conn.prepare("SELECT rel_path FROM chosen_places WHERE endpoint_id = ? AND (rel_path = ? OR "
                             "substr(rel_path, 1, length(?) + 1) = ? || '/')");
  if (!places) return std::unexpected(places.error());
  if (auto b = places->bind_all(endpoint, rel, rel, rel); !b) return b;
  std::vector<std::string> found;
  for (;;) {
    auto more = places->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    found.push_back(places->column_string(0));
  }
  // All matches are collected and the query is closed before the loop below changes chosen_places,
  // so no row is read from the table while it is being rewritten.
  places = sqlite::Statement();
  for (const std::string& at : found) {
    // What follows the old prefix is kept as it is, leading slash included. “Photos/2020/May”
    // gives “/May”, which is put after both the new relative path and the new full path; for the
    // folder's own row it is empty.
    const std::string below = at.substr(rel.size());
    if (auto r = choose_place(conn, endpoint, new_rel + below, new_path.string() + below); !r)
      return std::unexpected(r.error());
    if (auto r = forget_chosen_place(conn, endpoint, at); !r) return r;
  }
  (void)old_path;
  return {};
}

// The refusal of a rename that would take a file from another item reaching it by another path:
// a folder of the library spelt through a link to this one, or through another mount that shows
// it. A hard link elsewhere keeps its file, and a mount that shows this folder keeps showing it
// whatever its name: only a path that leads through the folder's own entry loses its file.
std::optional<FileUtilError> rename_takes_files_away(Database& db, std::span<const FolderTreeRow> subtree,
                                                     const fs::path& old_path) {
  std::vector<int64_t> ids;
  for (const auto& row : subtree) ids.push_back(row.id);
  auto holders = find_other_path_holders_of_folders(db, ids);
  if (!holders) return FileUtilError::db(holders.error());
  if (holders->empty()) return std::nullopt;
  // The folder's entry as its file system knows it: the folder it is in resolved, its own name
  // not (renaming a link renames the link).
  const std::string parent = old_path.parent_path().string();
  // One path goes in, so the front entry is the answer for it. If the parent is a link from
  // “/home/u/pics” to “/mnt/d/pics”, the entry for “2020” becomes “/mnt/d/pics/2020”; when the
  // parent cannot be resolved, the recorded path is used unchanged.
  const auto looked = fs_support::look_at_files(std::span(&parent, 1));
  const std::string entry = looked.front().real_path
                                ? (fs::path(*looked.front().real_path) / old_path.filename()).string()
                                : old_path.string();
  // The mount table is read once and used for both sides of the comparison, so the renamed folder
  // and the other paths are judged against the same set of mounts.
  const auto table = fs_support::read_mount_table();
  const auto renamed = fs_support::disk_place_of(table, entry);
  for (const auto& h : *holders) {
    const std::string where = fs::path(h.path).parent_path().string();
    // A path that gave no answer might still lead through this folder, so it blocks the rename
    // instead of being taken as harmless.
    if (!h.answered) {
      return refused("Another copy of this folder's files, in “" + where +
                     "”, cannot be reached now; the folder keeps its name until it can be checked.");
    }
    // A holder that answered but has no real path, or whose place is not found in the mount table,
    // cannot be shown to lie within the renamed entry and does not block the rename.
    const auto place = h.real_path ? fs_support::disk_place_of(table, *h.real_path) : std::nullopt;
    if (renamed && place && fs_support::place_within(*renamed, *place)) {
      return refused("The library also holds this folder's files through “" + where +
                     "”; renaming the folder would take them from there.");
    }
  }
  return std::nullopt;
}

// Binds ids[0] at parameter `first`, ids[1] at the next, and so on. SQL parameters count from 1,
// so a statement with four values ahead of its id list passes 5 and three ids land at 5, 6 and 7.
sqlite::Result<void> bind_ids_from(sqlite::Statement& stmt, int first, std::span<const int64_t> ids) {
  for (size_t i = 0; i < ids.size(); ++i)
    if (auto b = stmt.bind(first + static_cast<int>(i), ids[i]); !b) return b;
  return {};
}

// Adds to `out` each folder of `ids` that holds a live file of another library's item, and every
// ancestor of such a folder. Trashed items of the other libraries count only when asked.
sqlite::Result<void> collect_folders_used_elsewhere(sqlite::Connection& conn, std::string_view library_id,
                                                    std::span<const int64_t> ids, bool include_trashed,
                                                    std::set<int64_t>& out) {
  return for_each_id_chunk(ids, [&](std::span<const int64_t> chunk) -> sqlite::Result<void> {
    // The inner SELECT finds folders of the chunk with a live location, resource and asset
    // belonging to another library; the recursive part then climbs parent_id to the top. UNION
    // drops repeats, so shared ancestors are walked once. The climb is not limited to the chunk,
    // so an ancestor that sits in another chunk, or outside `ids` altogether, still reaches `out`.
    // The parentheses balance only if bound_id_list closes the IN list itself.
    auto stmt = conn.prepare(
        std::string("WITH RECURSIVE used(id, parent_id) AS ( SELECT id, parent_id FROM ( SELECT DISTINCT f.id AS id, "
                    "f.parent_id AS parent_id FROM folders f JOIN locations l ON l.folder_id = f.id AND l.deleted_hlc "
                    "IS NULL JOIN asset_resources r ON r.id = l.resource_id AND r.deleted_hlc IS NULL JOIN assets a ON "
                    "a.id = r.asset_id AND a.deleted_hlc IS NULL WHERE a.library_id <> ?") +
        (include_trashed ? "" : " AND a.trashed_at_ms IS NULL") + " AND f.id IN (" + bound_id_list(chunk.size()) +
        " ) UNION SELECT p.id, p.parent_id FROM folders p JOIN used u ON u.parent_id = p.id ) SELECT id FROM used");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, library_id); !b) return b;
    if (auto b = bind_ids_from(*stmt, 2, chunk); !b) return b;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      out.insert(stmt->column_int(0));
    }
  });
}

// Runs `f` on the blocking pool when there is one; a task that cannot be joined is a failure
// with the task's text.
template <class F>
auto on_blocking(app_support::Runtime* runtime, F f) -> std::expected<std::invoke_result_t<F>, std::string> {
  // Without a runtime the work runs on the calling thread. With one, the caller waits for the
  // result in join(), which is what lets the lambdas passed here capture the caller's locals by
  // reference.
  if (!runtime) return f();
  return runtime->spawn_blocking(std::move(f)).join();
}

}  // namespace

// ---- Plan ---------------------------------------------------------------------------------

sqlite::Result<std::optional<FolderDeletePlan>> plan_folder_delete(Database& db, int64_t folder_id,
                                                                   std::string_view library_id,
                                                                   bool include_trashed_usage) {
  // An empty optional means the folder is absent, deleted or already trashed, which is different
  // from a failed read. The plan only reads the library; acting on it is left to the caller.
  FolderDeletePlan plan;
  std::vector<int64_t> ordered;
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto name = conn.prepare("SELECT name FROM folders WHERE deleted_hlc IS NULL AND id = ? AND trashed_at_ms IS NULL");
    if (!name) return std::unexpected(name.error());
    if (auto b = name->bind(1, folder_id); !b) return std::unexpected(b.error());
    auto row = name->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    plan.folder_name = name->column_string(0);
    // The name query is finished with after one row, and the reset ends its read before the tree
    // query runs on the same connection.
    name->reset();
    // The walk stops at deleted and trashed folders, so whatever lies beneath a trashed sub-folder
    // is not in the plan either. Depth starts at 0 for the folder itself and grows by one per
    // level; it is needed for the sort below.
    auto tree = conn.prepare(
        "WITH RECURSIVE folder_tree(id, depth) AS (\n"
        "SELECT id, 0 FROM folders WHERE id = ? AND deleted_hlc IS NULL AND trashed_at_ms IS NULL\n"
        "UNION ALL\n"
        "SELECT f.id, folder_tree.depth + 1\n"
        "FROM folders f\n"
        "JOIN folder_tree ON f.parent_id = folder_tree.id\n"
        "WHERE f.deleted_hlc IS NULL AND f.trashed_at_ms IS NULL\n"
        ")\n"
        "SELECT id, depth FROM folder_tree");
    if (!tree) return std::unexpected(tree.error());
    if (auto b = tree->bind(1, folder_id); !b) return std::unexpected(b.error());
    std::vector<std::pair<int64_t, int64_t>> rows;
    for (;;) {
      auto more = tree->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      rows.emplace_back(tree->column_int(0), tree->column_int(1));
    }
    // Deepest folders come first, so children precede their parents when the list is worked
    // through in chunks. For A/B/C the depths 0, 1, 2 give the order C, B, A.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& r : rows) ordered.push_back(r.first);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<FolderDeletePlan>();

  // Media are listed for the whole subtree, before the split into kept and given-up folders. This
  // library's items inside a kept folder are therefore still part of the plan.
  auto media = list_media_in_folders(db, ordered, std::string(library_id));
  if (!media) return std::unexpected(media.error());
  plan.media = std::move(*media);

  std::set<int64_t> used;
  auto usage = db.with_connection([&](sqlite::Connection& conn) {
    return collect_folders_used_elsewhere(conn, library_id, ordered, include_trashed_usage, used);
  });
  if (!usage) return std::unexpected(usage.error());
  // Because the usage query adds ancestors, a kept folder keeps its parents too. In A/B/C with
  // another library's file in B, A and B go to kept_folder_ids and C goes to folder_ids. Ancestors
  // above the planned folder may also be in `used`, but looping over `ordered` leaves them out.
  for (const int64_t id : ordered) (used.contains(id) ? plan.kept_folder_ids : plan.folder_ids).push_back(id);
  for (const MediaItem& m : plan.media) plan.media_ids.push_back(m.id);
  return std::optional<FolderDeletePlan>(std::move(plan));
}

// Counts come from the plan alone, with no further read. folder_count leaves out the kept folders,
// while media_count, the encrypted count and the bytes cover the media lying in them as well.
FolderActionPreview preview_folder_plan(const FolderDeletePlan& plan) {
  FolderActionPreview p;
  p.folder_name = plan.folder_name;
  p.folder_count = static_cast<int64_t>(plan.folder_ids.size());
  p.media_count = static_cast<int64_t>(plan.media.size());
  for (const MediaItem& m : plan.media) {
    p.encrypted_media_count += m.is_encrypted ? 1 : 0;
    p.total_bytes += m.size;
  }
  return p;
}

// ---- Delete -------------------------------------------------------------------------------

namespace {

std::string delete_summary(const std::string& task_id, size_t folders, size_t media) {
  return fmt::format("task_id={} folders={} media={}", task_id, folders, media);
}

void journal_delete(std::string_view kind, monitoring::JournalStatus status, const std::string& task_id,
                    std::string detail) {
  monitoring::record_journal_event(monitoring::journal_event_new(kind, status, task_id).with_message(std::move(detail)));
}

void post_progress(const app_support::BusState* bus, const std::string& task_id, uint64_t processed, uint64_t total,
                   bool done) {
  if (!bus) return;
  app_support::publish_event(*bus, app_support::WebviewEvent{app_support::WebviewEvent::FolderDeleteProgress{
                                       app_support::DeleteProgress{task_id, processed, total, done}}});
}

fs::path delete_record_folder(const fs::path& maintenance_dir, const std::string& task_id) {
  return app_support::long_task_folder(maintenance_dir, std::string(kDeleteTaskKind) + task_id);
}

}  // namespace

// Trashes the media chunk by chunk, then the folders, and rolls back what is done if a chunk
// fails. One batch time stamps everything, which ties the trashed items to this run for both the
// rollback here and recover_folder_deletes. The lists are taken from the task as given and not
// planned again, and env.db must be set, since it is dereferenced at once.
SvcResult<void> run_folder_delete(const FolderDeleteEnv& env, const FolderDeleteTask& task) {
  Database& db = *env.db;
  const auto clock = env.clock ? env.clock : ProgressClock([] { return std::chrono::steady_clock::now(); });
  auto last = clock();
  // Answers true at most once per interval and restarts the interval when it does. `last` begins
  // at the start of the run, so a delete shorter than kDeleteProgressInterval sends just the final
  // event.
  auto throttle_ready = [&] {
    const auto now = clock();
    if (now - last < kDeleteProgressInterval) return false;
    last = now;
    return true;
  };
  const uint64_t total = task.media.size() + task.folder_ids.size();
  uint64_t processed = 0;
  const std::string summary = delete_summary(task.task_id, task.folder_ids.size(), task.media.size());
  journal_delete("folder_delete_started", monitoring::JournalStatus::started(), task.task_id, summary);
  // Taken once, before the record is written, since the same value must go into the record, the
  // trash stamps and the restore requests. A second reading of the clock would leave stamps that
  // recovery could not match.
  const int64_t batch = env.batch_clock ? env.batch_clock() : static_cast<int64_t>(util::now_ms());

  // The running delete is recorded, so a start-up after a crash puts the batch back.
  fs::path record;
  if (!env.maintenance_dir.empty()) {
    record = delete_record_folder(env.maintenance_dir, task.task_id);
    app_support::LongTaskPlan plan{std::string(kDeleteTaskKind) + task.task_id, nlohmann::ordered_json::array()};
    std::vector<int64_t> media_ids;
    for (const MediaItem& m : task.media) media_ids.push_back(m.id);
    plan.steps.push_back({{"task_id", task.task_id},
                          {"batch_ms", batch},
                          {"folder_ids", task.folder_ids},
                          {"media_ids", media_ids}});
    // The record has to be on disk before the first item is trashed; a crash in between would
    // otherwise leave trashed items that nothing lists. If it cannot be written the delete ends
    // here, with the library still untouched.
    if (auto started = app_support::start_long_task(record, plan); !started) {
      const FileUtilError e = FileUtilError::other("could not record the delete: " + started.error());
      journal_delete("folder_delete_failed", monitoring::JournalStatus::failure(), task.task_id,
                     summary + " error=" + e.message);
      return std::unexpected(e);
    }
  }
  auto drop_record = [&] {
    if (record.empty()) return;
    if (auto r = fs_support::gate_remove_dir_all_if_exists(record); !r) {
      KZ_WARN(kFolderActionsLog, "[folder-delete] could not remove the record of task {}: {}", task.task_id, r.error().message());
    }
  };

  // These two lists grow as chunks succeed and are what `fail` undoes. They hold what was really
  // trashed, not what was asked for.
  std::vector<RestoreRequest> restores;
  std::vector<int64_t> trashed_folders;
  auto fail = [&](const FileUtilError& error) -> SvcResult<void> {
    // Folders are restored ahead of the media that lie in them. A failure of either step is logged
    // and does not stop the rest, and the caller gets the error that began the rollback, not the
    // one from the restore.
    if (!trashed_folders.empty()) {
      if (auto r = restore_trashed_folders(db, trashed_folders); !r) {
        KZ_ERROR(kFolderActionsLog,
                 "[folder-delete] CRITICAL: rollback folder restore failed, data may be inconsistent, task_id={}, "
                 "error={}",
                 task.task_id, r.error().message);
      }
    }
    if (!restores.empty()) {
      if (auto r = restore_media(env.trash_dir, db, restores); !r) {
        KZ_ERROR(kFolderActionsLog,
                 "[folder-delete] CRITICAL: rollback media restore failed, folders restored but media still trashed, "
                 "task_id={}, error={}",
                 task.task_id, r.error().message);
      }
    }
    journal_delete("folder_delete_failed", monitoring::JournalStatus::failure(), task.task_id,
                   summary + " error=" + error.message);
    KZ_EVENT(obs::Level::Error, kFolderActionsLog, {"task", "folder_delete_background"}, {"status", "failure"},
             {"error", error.message});
    drop_record();
    return std::unexpected(error);
  };

  for (size_t at = 0; at < task.media.size(); at += kIdChunkSize) {
    // The last chunk is cut to what is left, so with a chunk size of 100 and 250 items the chunks
    // would be 100, 100 and 50.
    const auto chunk = std::span<const MediaItem>(task.media).subspan(at, std::min(kIdChunkSize, task.media.size() - at));
    auto trashed = trash_media(env.trash_dir, db, chunk, batch);
    if (!trashed) return fail(trashed.error());
    std::map<int64_t, std::string> placed;
    for (const DeletedMediaResult& r : *trashed) placed.emplace(r.id, r.local_path);
    for (const MediaItem& m : chunk) {
      // An item that was already marked deleted before this run is left out of the rollback list,
      // so a failed delete does not bring back something that was put in the trash earlier.
      if (m.is_deleted) continue;
      // An item for which trash_media gave no result has nothing to restore. For the others the
      // trashed path and the batch time are kept, as the restore request needs both.
      if (auto p = placed.find(m.id); p != placed.end()) restores.push_back({m.id, p->second, batch});
    }
    processed += placed.size();
    if (throttle_ready()) post_progress(env.bus.get(), task.task_id, processed, total, false);
  }
  for (size_t at = 0; at < task.folder_ids.size(); at += kIdChunkSize) {
    const auto chunk =
        std::span<const int64_t>(task.folder_ids).subspan(at, std::min(kIdChunkSize, task.folder_ids.size() - at));
    auto trashed = db.with_connection([&](sqlite::Connection& conn) { return trash_folders(conn, chunk, batch); });
    if (!trashed) return fail(FileUtilError::db(trashed.error()));
    // Collects the ids that trash_folders answered with rather than the chunk it was given, so a
    // rollback touches the folders this run reported as trashed.
    trashed_folders.insert(trashed_folders.end(), trashed->begin(), trashed->end());
    processed += chunk.size();
    if (throttle_ready()) post_progress(env.bus.get(), task.task_id, processed, total, false);
  }
  // The claims of other libraries' folders go once the delete stands.
  if (auto r = db.with_connection(
          [&](sqlite::Connection& conn) { return release_folders_from_library(conn, task.library_id, task.kept_folder_ids); });
      !r) {
    // By now media and folders are in the trash, so a failed release is logged and the delete
    // still counts as done.
    KZ_WARN(kFolderActionsLog, "[folder-delete] could not release the library's claim on kept folders, task_id={}: {}", task.task_id,
            r.error().message);
  }
  journal_delete("folder_delete_finished", monitoring::JournalStatus::success(), task.task_id, summary);
  // Sent whatever the throttle says, since the listener needs the event with done set. `processed`
  // counts the media that gave a result, so it can end below `total`.
  post_progress(env.bus.get(), task.task_id, processed, total, true);
  drop_record();
  return {};
}

// Goes through the records left in the maintenance folder and restores the batch of each one it
// can read. A record is removed once its batch is back, and it stays for another try when the
// library cannot be read or the restore fails. The answer counts the deletes rolled back, not the
// records dropped; a maintenance folder that cannot be opened gives 0.
size_t recover_folder_deletes(Database& db, const fs::path& trash_dir, const fs::path& maintenance_dir) {
  size_t recovered = 0;
  std::error_code ec;
  for (fs::directory_iterator it(maintenance_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kDeleteTaskKind) || !is_dir(it->path())) continue;
    auto loaded = app_support::load_long_task(it->path());
    // Without a readable step there are no ids and no batch time to act on, so the record is
    // removed instead of being met again at each start. The items it covered are left as they are.
    if (!loaded || !*loaded || (*loaded)->plan.steps.empty()) {
      KZ_WARN(kFolderActionsLog, "[folder-delete] unreadable record {} dropped", it->path().string());
      (void)fs_support::gate_remove_dir_all_if_exists(it->path());
      continue;
    }
    const auto& step = (*loaded)->plan.steps.front();
    std::string task_id;
    int64_t batch = 0;
    std::vector<int64_t> folder_ids, media_ids;
    try {
      task_id = step.at("task_id").get<std::string>();
      batch = step.at("batch_ms").get<int64_t>();
      folder_ids = step.at("folder_ids").get<std::vector<int64_t>>();
      media_ids = step.at("media_ids").get<std::vector<int64_t>>();
    } catch (const nlohmann::json::exception&) {
      (void)fs_support::gate_remove_dir_all_if_exists(it->path());
      continue;
    }
    // Only what this delete trashed comes back: the items stamped with its batch time.
    std::vector<int64_t> batch_media;
    auto picked = for_each_id_chunk(media_ids, [&](std::span<const int64_t> chunk) -> sqlite::Result<void> {
      return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
        // The batch time is parameter 1 and the ids follow from 2. An item listed in the record
        // but trashed at another time, or restored since, has a different trashed_at_ms and is not
        // selected.
        auto stmt = conn.prepare("SELECT id FROM assets WHERE deleted_hlc IS NULL AND trashed_at_ms = ? AND id IN (" +
                                 bound_id_list(chunk.size()));
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, batch); !b) return b;
        if (auto b = bind_ids_from(*stmt, 2, chunk); !b) return b;
        for (;;) {
          auto more = stmt->step();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          batch_media.push_back(stmt->column_int(0));
        }
      });
    });
    if (!picked) {
      KZ_ERROR(kFolderActionsLog, "[folder-delete] could not read the batch of interrupted task {}: {}", task_id, picked.error().message);
      continue;  // the record stays for the next start
    }
    // The folder ids go in as recorded, whereas the media were narrowed to the batch above. On
    // failure the loop moves on without removing the record.
    if (auto r = restore_trash_batch(trash_dir, db, batch_media, folder_ids); !r) {
      KZ_ERROR(kFolderActionsLog, "[folder-delete] could not roll back interrupted task {}: {}", task_id, r.error().message);
      continue;
    }
    journal_delete("folder_delete_failed", monitoring::JournalStatus::failure(), task_id,
                   delete_summary(task_id, folder_ids.size(), media_ids.size()) + " error=interrupted");
    (void)fs_support::gate_remove_dir_all_if_exists(it->path());
    ++recovered;
  }
  return recovered;
}

// ---- Removal from the library -------------------------------------------------------------

namespace {

// Decides whether a path may be deleted as ciphertext from the vault area: it must lie strictly
// below the area, be a regular file and start with a header that sniff_file_header recognises. An
// empty area, a path that cannot be resolved or an unreadable header all answer false, so in doubt
// the file is kept.
bool is_our_vault_file(const fs::path& path, const fs::path& area) {
  if (area.empty()) return false;
  std::error_code ec;
  const fs::path file = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(area, ec);
  if (ec) return false;
  const auto rel = file.lexically_relative(root);
  // Both paths have links and “..” resolved first, so the comparison is between real places. With
  // the area “/data/vault”, the path “/data/vault/../x” resolves to “/data/x”, gives the relative
  // path “../x” and is refused; “.” would be the area itself.
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return false;
  if (!fs::is_regular_file(file, ec)) return false;
  auto header = e2e_core::sniff_file_header(file);
  return header && *header;
}

}  // namespace

// Tombstones the library's items and folders in one transaction, then releases its claim on
// folders other libraries use, and last removes ciphertext files of the vault area. Files outside
// that area are left on disk. The result lists the folders that were really tombstoned, which can
// be fewer than planned.
std::expected<FolderLibraryRemovalResult, ApiError> remove_folder_from_library(Database& db, int64_t folder_id,
                                                                               std::string_view library_id,
                                                                               bool confirm_encrypted,
                                                                               const fs::path& vault_area) {
  // Trashed items of other libraries count as use here. A tombstoned folder does not come back
  // through a restore from the trash, so a folder that still holds another library's trashed copy
  // has to stay live.
  auto planned = plan_folder_delete(db, folder_id, library_id, true);
  if (!planned) return std::unexpected(app_file::database_error_to_api(planned.error()));
  if (!*planned) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "folder_not_found_error"));
  const FolderDeletePlan& plan = **planned;
  int64_t encrypted = 0;
  for (const MediaItem& m : plan.media) encrypted += m.is_encrypted ? 1 : 0;
  // The check comes before any write, so a refused request changes nothing. The reason code lets
  // the caller ask for consent and send the request again with the flag set.
  if (encrypted > 0 && !confirm_encrypted) {
    return std::unexpected(app_file::api_error_with_reason(
        ErrorCode::InvalidParam, "REQUIRES_ENCRYPTED_CONFIRM",
        fmt::format("folder \"{}\" contains {} encrypted media; removing from library abandons their only ciphertext "
                    "copy. Resubmit with confirmEncrypted=true.",
                    plan.folder_name, encrypted)));
  }
  FolderLibraryRemovalResult result{plan.folder_name, plan.folder_ids, plan.media_ids};
  if (plan.folder_ids.empty() && plan.media_ids.empty()) return result;

  // Begins with the folders the plan already kept; the transaction below adds those it finds on
  // its wider look. Both kinds lose this library's claim but stay live.
  std::vector<int64_t> released = plan.kept_folder_ids;
  auto summary = [&](size_t folders) {
    return fmt::format("Removed folder \"{}\" from library: {} folder(s), {} media (encrypted={})", plan.folder_name,
                       folders, plan.media_ids.size(), encrypted);
  };
  auto journal = [&](monitoring::JournalStatus status, size_t folders) {
    monitoring::record_journal_event(
        monitoring::journal_event_new("folder_removed_from_library", status, std::to_string(folder_id))
            .with_message(summary(folders)));
  };
  auto written = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    if (auto r = tombstone_assets(conn, plan.media_ids); !r) return r;
    std::set<int64_t> doomed;
    auto collected = for_each_id_chunk(plan.folder_ids, [&](std::span<const int64_t> chunk) -> sqlite::Result<void> {
      // Unlike the plan, this walk has no filter on trashed or deleted folders, so trashed
      // sub-folders are reached and tombstoned with their parents. Planned ids may be nested in
      // each other, so the same folder can be found along several routes; DISTINCT and the set
      // reduce it to one.
      auto stmt = conn.prepare("WITH RECURSIVE subtree(id) AS (SELECT id FROM folders WHERE id IN (" +
                               bound_id_list(chunk.size()) +
                               " UNION ALL SELECT f.id FROM folders f JOIN subtree ON f.parent_id = subtree.id) SELECT "
                               "DISTINCT id FROM subtree");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = bind_ids_from(*stmt, 1, chunk); !b) return b;
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        doomed.insert(stmt->column_int(0));
      }
    });
    if (!collected) return collected;
    // Only a folder no other library holds a copy in (at or below it, trashed items included) is
    // tombstoned; the others stay live.
    std::set<int64_t> kept(plan.kept_folder_ids.begin(), plan.kept_folder_ids.end());
    // Loops over a copy, because erasing from the set while iterating over it would invalidate the
    // iterator in use.
    for (const int64_t id : std::vector<int64_t>(doomed.begin(), doomed.end())) {
      if (kept.contains(id)) doomed.erase(id);
    }
    if (!doomed.empty()) {
      const std::vector<int64_t> ids(doomed.begin(), doomed.end());
      // The usage query runs again on the wider set, since the plan never looked inside trashed
      // sub-folders. It adds to `kept`, ancestors included, and each id that leaves `doomed`
      // through this goes to `released`. Ids the plan had kept were taken out of `doomed` above,
      // so they are not released twice.
      auto used = collect_folders_used_elsewhere(conn, library_id, ids, true, kept);
      if (!used) return used;
      for (const int64_t id : kept) {
        if (doomed.erase(id) > 0) released.push_back(id);
      }
    }
    const std::vector<int64_t> ids(doomed.begin(), doomed.end());
    // One revision and one time are taken for all chunks, so the tombstones of a single removal
    // carry the same stamp.
    const Revision rev = next_revision();
    const int64_t now = static_cast<int64_t>(util::now_ms());
    return for_each_id_chunk(ids, [&](std::span<const int64_t> chunk) -> sqlite::Result<void> {
      auto stmt = conn.prepare("UPDATE folders SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, "
                               "updated_at_ms = ? WHERE deleted_hlc IS NULL AND id IN (" +
                               bound_id_list(chunk.size()));
      if (!stmt) return std::unexpected(stmt.error());
      // Fills parameters 1 to 4, which is why the ids begin at 5. Another column in the UPDATE has
      // to move that number along.
      if (auto b = stmt->bind_all(rev.hlc, rev.hlc, rev.actor_id, now); !b) return b;
      if (auto b = bind_ids_from(*stmt, 5, chunk); !b) return b;
      return stmt->run();
    });
  });
  if (written) {
    written = db.with_connection(
        [&](sqlite::Connection& conn) { return release_folders_from_library(conn, library_id, released); });
  }
  if (!written) {
    journal(monitoring::JournalStatus::failure(), plan.folder_ids.size());
    return std::unexpected(app_file::database_error_to_api(written.error()));
  }
  // A folder of the plan that turned out to hold another library's copy below a trashed
  // sub-folder stays live (released, not removed).
  {
    // For example, live folder A has a trashed child T holding another library's file. The plan
    // lists A as removable, the second look finds T and climbs to A, and both end up in
    // `released`, so A must not be reported as removed.
    const std::set<int64_t> kept(released.begin(), released.end());
    std::erase_if(result.removed_folder_ids, [&](int64_t id) { return kept.contains(id); });
  }
  // Files go last because a file removal cannot be rolled back with the transaction. From here on
  // a failure is logged but the removal still counts as a success, as the library no longer refers
  // to the item.
  for (const MediaItem& m : plan.media) {
    if (!m.is_encrypted || m.encryption_location != "app_data") continue;
    const fs::path file = m.path;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    if (!is_our_vault_file(file, vault_area)) {
      KZ_WARN(kFolderActionsLog, "[folder-remove] kept {} of media {}: not an encrypted file of the vault area", m.path, m.id);
      continue;
    }
    if (auto r = fs_support::gate_remove_file(file); !r) {
      KZ_ERROR(kFolderActionsLog, "[folder-remove] failed to clean up app-data ciphertext for media {}: {}", m.id, r.error().message());
    }
  }
  journal(monitoring::JournalStatus::success(), result.removed_folder_ids.size());
  return result;
}

// ---- Rename, relocate, suggest --------------------------------------------------------------

SvcResult<RelocationFolder> load_relocation_folder(Database& db, int64_t folder_id) {
  std::vector<FolderTreeRow> rows;
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // The transaction makes the reads of the subtree see one state of the library. It is never
    // committed, since nothing is written.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto r = list_folder_subtree_with_paths(conn, folder_id);
    if (!r) return std::unexpected(r.error());
    rows = std::move(*r);
    return {};  // rolled back as the transaction goes
  });
  if (!read) return std::unexpected(FileUtilError::db(read.error()));
  auto self = std::find_if(rows.begin(), rows.end(), [&](const FolderTreeRow& r) { return r.id == folder_id; });
  if (self == rows.end()) return std::unexpected(refused("That folder is no longer in the library."));
  if (self->trashed) return std::unexpected(refused("Restore this folder from the trash first."));
  // Braced initialisers are evaluated left to right, so the folder's own row is copied before the
  // vector it points into is moved away. Swapping the two would read from a moved-from vector.
  RelocationFolder out{*self, std::move(rows)};
  return out;
}

void record_folder_journal_event(std::string_view kind, const std::string& operation_id, std::string_view old_path,
                                 std::string_view new_path, const SvcResult<FolderRelocateResult>& outcome) {
  auto ev = outcome ? monitoring::journal_event_success(kind, operation_id)
                    : monitoring::journal_event_failure(kind, operation_id).with_message(outcome.error().message);
  monitoring::record_journal_event(std::move(ev)
                                       .with_source_path(util::to_utf8_lossy(old_path))
                                       .with_target_path(util::to_utf8_lossy(new_path)));
}

// The fixed text is replaced only when the error is an I/O failure, still maps to the plain
// IoError code and has a message of its own; other errors keep the mapped text.
ApiError media_fs_error_to_api(const FileUtilError& error) {
  ApiError api = app_file::service_error_to_api(error);
  // A failure of the disk says what it was, not a bare "IO error".
  if (error.kind == FileUtilError::Kind::Io && api.code == app_file::ErrorCode::IoError && !error.message.empty())
    api.message = error.message;
  return api;
}

// Picks up to eight files recorded in the subtree, with paths relative to the folder, so that the
// same files can be looked for under any other directory. Rows whose path is not below folder_path
// are skipped, and an empty result means there is nothing to compare.
SvcResult<std::vector<RelocationSample>> list_relocation_samples(Database& db, std::span<const FolderTreeRow> subtree,
                                                                 std::string_view folder_path) {
  std::map<int64_t, std::string> rel;
  nlohmann::json ids = nlohmann::json::array();
  for (const FolderTreeRow& row : subtree) {
    auto below = path_below(row.path, folder_path);
    if (!below) continue;
    rel[row.id] = *below;
    ids.push_back(row.id);
  }
  std::vector<RelocationSample> out;
  if (rel.empty()) return out;
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // For an encrypted location the hash is that of the ciphertext, because that is what the file
    // on disk holds; otherwise it is the content's hash. “IS NULL” sorts 0 before 1, so files with
    // a known hash come first and the limit cuts those without. The folder ids travel as one JSON
    // array and need a single parameter, however many there are.
    auto stmt = conn.prepare(
        "SELECT l.folder_id AS folder_id, l.file_name AS file_name, COALESCE(l.byte_size, 0) AS byte_size, CASE WHEN "
        "l.crypto_scheme IS NULL THEN c.hash ELSE l.ciphertext_hash END AS hash FROM locations l JOIN asset_resources r "
        "ON r.id = l.resource_id AND r.deleted_hlc IS NULL LEFT JOIN contents c ON c.id = r.content_id WHERE "
        "l.deleted_hlc IS NULL AND l.blob_key IS NULL AND l.folder_id IN (SELECT value FROM json_each(?)) ORDER BY "
        "(CASE WHEN l.crypto_scheme IS NULL THEN c.hash ELSE l.ciphertext_hash END IS NULL), l.id LIMIT ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(ids.dump(), int64_t{8}); !b) return b;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      const std::string& dir = rel[stmt->column_int(0)];
      const std::string name = stmt->column_string(1);
      out.push_back({dir.empty() ? name : (fs::path(dir) / name).string(), stmt->column_optional_text(3),
                     stmt->column_int(2)});
    }
  });
  if (!read) return std::unexpected(FileUtilError::db(read.error()));
  return out;
}

// Compares existence and size without reading the content. A recorded size of 0 also stands for an
// unknown one, as the query turns NULL into 0, so in that case a regular file of that name is
// enough.
bool sample_present_in(const RelocationSample& sample, const fs::path& dir) {
  std::error_code ec;
  const fs::path file = dir / sample.rel_path;
  if (!fs::is_regular_file(file, ec)) return false;
  if (sample.byte_size <= 0) return true;
  const auto size = fs::file_size(file, ec);
  return !ec && static_cast<int64_t>(size) == sample.byte_size;
}

// An empty answer means the directory is accepted; a text is the reason to refuse it. More than
// half the samples must be there, and one of them must match by hash when a hash is known. With no
// samples there is nothing to hold against the directory, so it passes.
std::optional<std::string> verify_relocation_target(std::span<const RelocationSample> samples, const fs::path& dir) {
  if (samples.empty()) return std::nullopt;
  size_t present = 0;
  const RelocationSample* smallest = nullptr;
  for (const RelocationSample& s : samples) {
    if (!sample_present_in(s, dir)) continue;
    ++present;
    // Just one file is hashed, so the one with the smallest recorded size is chosen to keep the
    // reading short. A sample without a hash counts towards `present` but cannot be chosen.
    if (s.hash && (!smallest || s.byte_size < smallest->byte_size)) smallest = &s;
  }
  // Exactly half is not enough. Of 8 samples, 4 present gives 8 >= 8 and is refused, while 5 gives
  // 8 >= 10 and passes.
  if (samples.size() >= 2 * present) {
    return fmt::format("This does not look like the same folder — only {} of {} sampled files are there.", present,
                       samples.size());
  }
  if (!smallest) return std::nullopt;
  auto digest = fs_support::sha256_file(dir / smallest->rel_path);
  if (!digest) return smallest->rel_path + " could not be read.";
  if (*digest != *smallest->hash) {
    return "This does not look like the same folder — " + smallest->rel_path + " holds different content.";
  }
  return std::nullopt;
}

// Looks for a folder that was moved or renamed near its recorded place and suggests it only if a
// single candidate fits best. Presence and size decide here; the hash check happens in
// verify_relocation_target when the person picks a place.
std::optional<std::string> scan_for_moved_folder(const fs::path& recorded, std::span<const RelocationSample> samples) {
  fs::path at = recorded.parent_path();
  // Climbs to the nearest ancestor that still exists, giving up at the root. For “/data/2019/Trip”
  // with “/data/2019” gone, the direct children of “/data” are searched, and nothing deeper.
  while (!is_dir(at)) {
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  std::optional<fs::path> best;
  size_t best_count = 0;
  bool tie = false;
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.filename().string().starts_with(".")) continue;
    if (!is_dir(p) || p == recorded) continue;
    candidates.push_back(p);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const fs::path& p : candidates) {
    size_t present = 0;
    for (const RelocationSample& s : samples) present += sample_present_in(s, p) ? 1 : 0;
    // Uses the same limit as verify_relocation_target, more than half, so a suggestion is not one
    // the later check would turn down on its count.
    if (present * 2 <= samples.size()) continue;
    if (!best || present > best_count) {
      best = p;
      best_count = present;
      tie = false;
    } else if (present == best_count) {
      // A draw at the best count gives no suggestion, as either folder could be a copy. Counts of
      // 5, 5 and 7 out of 8 still yield the third, because a better count clears the tie; 7 and 7
      // yield nothing.
      tie = true;
    }
  }
  if (tie || !best) return std::nullopt;
  return util::to_utf8_lossy(best->string());
}

namespace {

// Decodes one UTF-8 character at `at` (forwards); answers its code point and length.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return {c, 1};
  // The lead byte tells the length. A stray continuation byte or a sequence cut off by the end of
  // the text yields U+FFFD with length 1, which is not a space, so trimming stops there and keeps
  // the bytes.
  const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || at + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. C2 A0 gives 0x02, shifted to 0x80, then joined with 0x20 to 0xA0, the no-break space.
  char32_t cp = c & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {cp, len};
}

bool is_unicode_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Trims whole characters at both ends and leaves spaces inside the text alone. A text made only of
// spaces comes back empty, which rename_folder then refuses.
std::string trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes, which have the form 10xxxxxx, to reach the first byte of
    // the last character, and never goes before `begin`.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(text, start);
    // The decoded character has to end exactly at `end`; if it does not, the tail is malformed and
    // is kept.
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

namespace {

// Folds the letters A to Z and nothing else, so names that differ in the case of an accented
// letter are not taken as equal here.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `name` is the folder's own name spelled otherwise on a volume that ignores case, where inode
// numbers cannot tell (some FUSE file systems number each spelling apart): the two names differ
// only in case, and no entry of the parent has exactly `name`, so looking it up found the folder.
bool spelled_otherwise(const fs::path& folder, const std::string& name) {
  if (!ascii_equal_ignoring_case(folder.filename().string(), name)) return false;
  std::error_code ec;
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == name) return false;
  }
  // If the parent could not be listed to its end, an entry with exactly that name may have been
  // overlooked, so the answer is false and the caller treats the name as taken.
  return !ec;
}

}  // namespace

// Renames on disk and then in the library, under folder_move_lock from the first read to the last
// write. The checks that need no disk or library come first. The move record is begun before the
// disk changes, so an interrupted rename can be settled by recover_move_records.
SvcResult<FolderRelocateResult> rename_folder(Database& db, int64_t folder_id, std::string_view raw_name,
                                              const fs::path& record_dir) {
  // A name that cannot be a folder's is the request's fault: said as a validation error.
  const auto invalid = [](std::string text) { return std::unexpected(FileUtilError::invalid_input(std::move(text))); };
  const std::string name = trim_unicode_space(raw_name);
  if (name.empty()) return invalid("A folder name cannot be empty.");
  if (name == "." || name == "..") return invalid("That name is reserved.");
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return invalid("A folder name cannot contain “/”.");
  }
  // The limit is in bytes of UTF-8 and not in characters: a name of 128 two-byte letters is 256
  // bytes long and is refused.
  if (name.size() > 255) return invalid("That name is too long.");
  std::lock_guard moving(folder_move_lock());
  // Runs under the lock and before the folder is loaded, so that leftovers of an interrupted move
  // are dealt with first and the path read below is up to date.
  if (!record_dir.empty()) recover_move_records(db, record_dir);
  auto loaded = load_relocation_folder(db, folder_id);
  if (!loaded) return std::unexpected(loaded.error());
  const fs::path old_path = loaded->folder.path;
  // The folder as the gate opens it: on a disk that is not mounted here now (or with another
  // disk at its place) nothing is renamed anywhere.
  auto opened = open_library_folder(db, folder_id);
  if (!opened) {
    if (opened.error().disk_away) return std::unexpected(refused(std::string(kFolderDiskAway)));
    if (opened.error().another_computer) return std::unexpected(refused(std::string(kFolderOnAnotherComputer)));
    if (opened.error().missing) {
      return std::unexpected(refused("This folder is no longer where the library expects it. Locate it first."));
    }
    return std::unexpected(refused("This folder cannot be renamed: " + opened.error().reason + "."));
  }
  if (!old_path.has_relative_path() || old_path.parent_path() == old_path) {
    return std::unexpected(refused("This folder cannot be renamed."));
  }
  const fs::path new_path = old_path.parent_path() / name;
  // The name is unchanged once trimmed, so the call succeeds with zero counts and touches neither
  // the disk nor the library.
  if (new_path.string() == old_path.string()) {
    return FolderRelocateResult{folder_id, old_path.string(), old_path.string(), {}, 0, 0};
  }
  bool same_inode = false;
  if (folder_exists_at(new_path)) {
    const auto a = fs_support::file_device_inode(old_path);
    const auto b = fs_support::file_device_inode(new_path);
    // On a volume that ignores case, renaming “photos” to “Photos” finds the new name already
    // there, yet it is the folder itself. Equal device and inode show that; if any of the numbers
    // is missing, the spelling check decides.
    same_inode = a.device && a.inode && b.device && b.inode && *a.device == *b.device && *a.inode == *b.inode;
    if (!same_inode) same_inode = spelled_otherwise(old_path, name);
    if (!same_inode) return std::unexpected(refused("A folder named “" + name + "” already exists here."));
  }
  {
    std::set<int64_t> subtree;
    for (const auto& r : loaded->subtree) subtree.insert(r.id);
    std::vector<FolderTreeRow> known;
    auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(tx.error());
      auto r = find_folder_by_path(conn, new_path.string());
      if (!r) return std::unexpected(r.error());
      known = std::move(*r);
      return {};
    });
    if (!read) return std::unexpected(FileUtilError::db(read.error()));
    for (const auto& r : known) {
      // A row from the folder's own subtree is no conflict. Any other row with the new path would
      // leave two library folders claiming one place.
      if (!subtree.contains(r.id)) {
        return std::unexpected(
            refused("Another folder in the library already uses that name. Remove it from the library first."));
      }
    }
  }
  if (auto kept = rename_takes_files_away(db, loaded->subtree, old_path)) return std::unexpected(std::move(*kept));
  std::optional<MoveRecordFile> record;
  if (!record_dir.empty()) {
    auto begun = MoveRecordFile::begin(record_dir, MoveRecord{"rename", {{folder_id, old_path.string(), new_path.string()}}});
    if (!begun) return std::unexpected(begun.error());
    record.emplace(std::move(*begun));
  }
  // The rename acts on the names in the folder that holds it, held open.
  auto parent = open_parent_of(*opened, old_path);
  if (!parent) {
    // Nothing has been renamed yet, so the record is closed here; left open, it would have
    // recovery look into a move that never happened. The same holds when the disk rename fails
    // below.
    if (record) record->finish();
    return std::unexpected(parent.error());
  }
  // The descriptor belongs to `parent`, which must outlive the lambdas below, as they name entries
  // relative to it even if the path above is changed meanwhile.
  const int parent_fd = parent->fd();
  const auto at = [&](const fs::path& p) { return fs_support::AtName{parent_fd, p.filename(), p}; };
  // A case-only rename on a case-insensitive volume (the new name is the same directory) takes
  // two steps through a sibling named after the old name, which recovery knows.
  const fs::path via = case_rename_sibling(old_path);
  auto disk_rename = [&](const fs::path& from, const fs::path& to) -> fs_support::IoResult<void> {
    // An ordinary rename is one step. When both names mean the same folder the target looks taken,
    // so it goes by way of `via`; if the second step fails, the folder is put back under its first
    // name and the error of that second step is returned.
    if (!same_inode) return fs_support::gate_rename_noreplace_at(at(from), at(to));
    if (auto r = fs_support::gate_rename_noreplace_at(at(from), at(via)); !r) return r;
    auto r = fs_support::gate_rename_noreplace_at(at(via), at(to));
    if (!r) (void)fs_support::gate_rename_noreplace_at(at(via), at(from));
    return r;
  };
  const auto sync_parent = [&] {
    // Opens a readable descriptor of the same directory through the held one, so the sync reaches
    // the directory where the names changed. A failure is ignored, as the rename itself has
    // already happened.
    const int fd = ::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) (void)fs_support::File(fd).sync();
  };
  if (auto r = disk_rename(old_path, new_path); !r) {
    if (record) record->finish();
    return std::unexpected(FileUtilError::io(r.error(), old_path.string() + ": " + r.error().message()));
  }
  sync_parent();
  const std::string operation = util::new_uuid_simple();
  // The starting value is replaced on both paths: by the result inside the transaction, or by the
  // transaction's error afterwards. A commit that fails thus also overrides a result set earlier.
  SvcResult<FolderRelocateResult> outcome = std::unexpected(FileUtilError::other("not run"));
  auto written = service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
    if (auto chosen = rename_chosen_places(conn, folder_id, old_path, new_path); !chosen)
      return std::unexpected(FileUtilError::db(chosen.error()));
    auto r = apply_folder_relocation(conn, folder_id, old_path.string(), new_path.string());
    if (!r) return std::unexpected(r.error());
    outcome = std::move(*r);
    return {};
  });
  if (!written) {
    outcome = std::unexpected(written.error());
    // The library still holds the old path, so the disk is returned to it with the same one-step
    // or two-step method. Only if this fails too do the disk and the library disagree.
    if (auto back = disk_rename(new_path, old_path); !back) {
      KZ_ERROR(kFolderActionsLog,
               "[folder-rename] CRITICAL: library update failed and renaming back failed too, folder is now at {} while "
               "the library expects {}: {}",
               new_path.string(), old_path.string(), back.error().message());
    } else {
      sync_parent();
    }
  }
  // When the library write failed and something still stands at the new path, the record is kept
  // for recover_move_records to settle on a later run.
  if (record && (outcome || !folder_exists_at(new_path))) record->finish();
  record_folder_journal_event("folder_renamed", operation, old_path.string(), new_path.string(), outcome);
  return outcome;
}

// Changes where the library expects the folder and moves nothing on disk. It goes ahead only if
// the recorded place no longer has the folder and the chosen one passes the sample check. The
// journal entry is written for a failed library write too, but not for refusals before it.
SvcResult<FolderRelocateResult> relocate_folder(Database& db, int64_t folder_id, std::string_view dir,
                                                app_support::Runtime* runtime) {
  // A place the library can never hold is refused before anything else is looked at.
  if (auto closed = fs_support::system_folder_holding(fs::path(dir))) {
    const bool other_home = fs_support::is_other_users_home(*closed, fs_support::volume_roots());
    return std::unexpected(refusal(
        std::string(dir) + (other_home ? " is in another user's home folder " : " is in the system's own folder ") +
        *closed + (other_home ? "; a library's folder cannot be moved into other people's homes."
                              : "; a library's folder cannot be moved into the system's own folders.")));
  }
  auto loaded = load_relocation_folder(db, folder_id);
  if (!loaded) return std::unexpected(loaded.error());
  const std::string recorded = loaded->folder.path;
  // A folder of a disk that is not mounted here now is not missing: it is on that disk.
  if (auto opened = open_library_folder(db, folder_id); opened) {
    return std::unexpected(refused("This folder is still at its original location."));
  } else if (opened.error().disk_away) {
    return std::unexpected(refused(std::string(kFolderDiskAway)));
  } else if (opened.error().another_computer && is_dir(recorded)) {
    // Its place here is the person's own folder: importing it adopts the copies there.
    return std::unexpected(refused(std::string(kFolderOnAnotherComputer)));
  }
  // The gate may refuse for other reasons while a directory still stands at the recorded path, so
  // the path itself is checked as well before the folder is treated as moved.
  if (is_dir(recorded)) return std::unexpected(refused("This folder is still at its original location."));
  if (!is_dir(fs::path(dir))) return std::unexpected(refused("That is not a folder."));
  std::error_code ec;
  // Links and “..” are resolved, so the stored path is the real one and can be compared with the
  // recorded path. If resolving fails, the path is used as it was given.
  fs::path resolved = fs::canonical(fs::path(dir), ec);
  if (ec) resolved = fs::path(dir);
  const std::string new_path = resolved.string();
  if (new_path == recorded) return std::unexpected(refused("That is the folder's original location."));
  auto samples = list_relocation_samples(db, loaded->subtree, recorded);
  if (!samples) return std::unexpected(samples.error());
  auto verdict = on_blocking(runtime, [&] { return verify_relocation_target(*samples, resolved); });
  // Two layers of failure are unpacked here: first the background task itself failing, then the
  // reason verify_relocation_target gives for refusing the directory.
  if (!verdict) return std::unexpected(refused(verdict.error()));
  if (*verdict) return std::unexpected(refused(**verdict));
  const std::string operation = util::new_uuid_simple();
  SvcResult<FolderRelocateResult> outcome = std::unexpected(FileUtilError::other("not run"));
  {
    // The lock is taken only for the library write; the sampling and hashing above can be slow and
    // run without it, so other moves are not held up.
    std::lock_guard moving(folder_move_lock());
    auto written = service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
      auto r = apply_folder_relocation(conn, folder_id, recorded, new_path);
      if (!r) return std::unexpected(r.error());
      // The person picked the folder's new place on this computer.
      if (auto chosen = choose_folder_here(conn, new_path); !chosen) return std::unexpected(FileUtilError::db(chosen.error()));
      outcome = std::move(*r);
      return {};
    });
    if (!written) outcome = std::unexpected(written.error());
  }
  record_folder_journal_event("folder_relocated", operation, recorded, new_path, outcome);
  return outcome;
}

// Answers an empty optional when the folder is still in its place, when no files are recorded to
// compare, or when no single best match turns up. It writes nothing; the path it finds is a
// proposal that relocate_folder checks in its own right.
SvcResult<std::optional<std::string>> suggest_folder_location(Database& db, int64_t folder_id,
                                                              app_support::Runtime* runtime) {
  auto loaded = load_relocation_folder(db, folder_id);
  if (!loaded) return std::unexpected(loaded.error());
  const fs::path recorded = loaded->folder.path;
  if (is_dir(recorded)) return std::optional<std::string>();
  auto samples = list_relocation_samples(db, loaded->subtree, recorded.string());
  if (!samples) return std::unexpected(samples.error());
  if (samples->empty()) return std::optional<std::string>();
  auto found = on_blocking(runtime, [&] { return scan_for_moved_folder(recorded, *samples); });
  if (!found) return std::unexpected(refused(found.error()));
  return *found;
}

}  // namespace kz::media_lib
