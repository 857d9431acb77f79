// Step 2: files that appeared directly inside imported folders (on this machine's own disk, on
// plugged-in removable disks and on connected network shares) are imported once two scans have
// seen them unchanged.
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/auto_import_service.hpp"
#include "media_lib/content/file_mapping.hpp"
#include "media_lib/content/preparation_pipeline.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/import_followup_service.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "observability/log.hpp"

namespace kz::media_lib {
namespace {

constexpr std::string_view kAutoImportTarget = "media_lib::auto_import";
constexpr size_t kMaxCandidates = 200;
constexpr size_t kBatchFiles = 500;
constexpr size_t kAutoImportPreparations = 4;
constexpr auto kBatchTime = std::chrono::seconds(2);

}  // namespace

AutoImportOutcome auto_import_step(CycleContext& ctx, std::optional<AutoImportSkipped>& skipped) {
  AutoImportTracker& tracker = ctx.state.auto_import;
  // This cycle's presence step read the visible copies of the live items and listed their
  // folders: taken here (never by a later cycle) so the scan reads those listings and passes
  // over those paths without asking the database again.
  const std::shared_ptr<const PresenceWalk> walk = std::move(ctx.state.presence_walk);
  ctx.state.presence_walk.reset();
  // 1. Sources waiting to be removed after encryption are never imported.
  if (!ctx.deps.cleanup) {
    skipped = AutoImportSkipped{"CleanupStore state missing"};
    return std::vector<int64_t>{};
  }
  std::unordered_set<std::string> excluded;
  for (const auto& task : e2e_core::snapshot_cleanup_tasks(*ctx.deps.cleanup)) excluded.insert(task.source_path);

  // 2. Every sixth cycle rescans every present endpoint.
  ++tracker.cycle;
  const bool full = tracker.cycle % 6 == 0;

  // 3-5. The folders of the own disk, and of removable and network endpoints that are mounted
  // where their binding says.
  auto folders = ctx.db.with_connection([](sqlite::Connection& c) { return list_import_folders(c); });
  if (!folders) return std::unexpected(folders.error().message);
  std::set<int64_t> present_now;
  std::set<int64_t> scan;
  std::set<int64_t> pending_endpoints;
  for (const auto& [path, seen] : tracker.observations) {
    if (!seen.handled) pending_endpoints.insert(seen.endpoint_id);
  }
  for (const auto& folder : *folders) {
    // Folders on this machine's own disk are looked at in every pass.
    if (folder.endpoint_id == LOCAL_ENDPOINT_ID) {
      scan.insert(folder.endpoint_id);
      continue;
    }
    if (folder.endpoint_kind != "removable" && folder.endpoint_kind != "network") continue;
    if (present_now.contains(folder.endpoint_id)) continue;
    if (!folder.mount_path) continue;
    auto probe = fs_support::probe_volume(*folder.mount_path);
    if (!probe || probe->key != folder.stable_key || probe->mount_point != *folder.mount_path) continue;
    present_now.insert(folder.endpoint_id);
    if (full || !tracker.present_endpoints.contains(folder.endpoint_id) ||
        pending_endpoints.contains(folder.endpoint_id)) {
      scan.insert(folder.endpoint_id);
    }
  }
  tracker.present_endpoints = present_now;
  std::vector<ImportFolderRow> kept;
  for (auto& folder : *folders) {
    if (scan.contains(folder.endpoint_id)) kept.push_back(std::move(folder));
  }
  if (kept.empty()) return std::vector<int64_t>{};
  // Each folder through the one gate: only a folder in a place the person chose here, on the
  // disk it lay on when chosen (a disk or a mount put over it since yields nothing), read
  // through the descriptor the gate judged.
  auto gated = ctx.db.with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::vector<fs_support::File>> {
    std::vector<fs_support::File> out;
    for (const auto& folder : kept) {
      auto opened = open_item_folder(c, folder.id);
      out.push_back(opened ? std::move(opened->folder) : fs_support::File());
    }
    return out;
  });
  if (!gated) return std::unexpected(gated.error().message);
  auto opened_folders = std::make_shared<std::vector<fs_support::File>>(std::move(*gated));
  std::unordered_map<int64_t, int> opened;
  for (size_t i = 0; i < kept.size(); ++i) {
    if ((*opened_folders)[i].is_open()) opened.emplace(kept[i].id, (*opened_folders)[i].fd());
  }

  // 6-7. The scan. Files already catalogued are not looked at: the files left over once the
  // pending sources and the paths the presence step read are passed over are checked against
  // every catalogued path.
  auto scanned = ctx.runtime
                     .spawn_blocking([kept = std::move(kept), excluded = std::move(excluded), walk,
                                      opened = std::move(opened), opened_folders] {
                       return scan_auto_import_folders(
                           kept,
                           [&](const std::string& path) {
                             return excluded.contains(path) || (walk && walk->paths.contains(path));
                           },
                           walk ? &walk->listings : nullptr, opened);
                     })
                     .join();
  if (!scanned) return std::unexpected("auto-import scan failed: " + scanned.error());
  if (!scanned->empty()) {
    auto live = list_live_file_paths(ctx.db);
    if (!live) return std::unexpected(live.error().message);
    const std::unordered_set<std::string> catalogued(std::make_move_iterator(live->begin()),
                                                     std::make_move_iterator(live->end()));
    std::erase_if(*scanned, [&](const AutoImportCandidate& file) { return catalogued.contains(file.path); });
  }

  // 8-9. Two sightings with the same size and time make a file a candidate.
  std::unordered_set<std::string> seen;
  std::vector<AutoImportCandidate> candidates;
  for (auto& file : *scanned) {
    seen.insert(file.path);
    auto it = tracker.observations.find(file.path);
    if (it != tracker.observations.end() && it->second.size == file.size &&
        it->second.modified_ms == file.modified_ms) {
      if (!it->second.handled && candidates.size() < kMaxCandidates) candidates.push_back(std::move(file));
      continue;
    }
    tracker.observations[file.path] = AutoImportObservation{file.endpoint_id, file.size, file.modified_ms, false};
  }
  std::erase_if(tracker.observations,
                [&](const auto& entry) { return scan.contains(entry.second.endpoint_id) && !seen.contains(entry.first); });
  if (candidates.empty()) return std::vector<int64_t>{};

  // 11-12. Only media of the allowed types; a rejected file is not looked at again while unchanged.
  auto classified = ctx.runtime
                        .spawn_blocking([candidates = std::move(candidates), allowed = ctx.deps.allowed_file_types] {
                          return classify_auto_import_candidates(candidates, allowed);
                        })
                        .join();
  if (!classified) return std::unexpected("auto-import classify failed: " + classified.error());
  for (const auto& path : classified->rejected) {
    if (auto it = tracker.observations.find(path); it != tracker.observations.end()) it->second.handled = true;
  }
  for (const auto& c : classified->accepted) tracker.observations.erase(c.path);
  if (classified->accepted.empty()) return std::vector<int64_t>{};

  // 13. One import at a time.
  auto guard = import_lock().acquire(ctx.token);
  if (!guard) return std::vector<int64_t>{};

  // 14-16. Prepared where they lie (never copied into the store), committed in batches.
  auto live_now = list_live_file_paths(ctx.db);
  if (!live_now) return std::unexpected(live_now.error().message);
  const std::unordered_set<std::string> live_set(live_now->begin(), live_now->end());
  std::vector<int64_t> created;
  std::vector<PreparedAutoImport> batch;
  bool committed_any = false;
  auto batch_start = ctx.deps.clock();
  auto commit = [&]() -> std::expected<void, std::string> {
    if (batch.empty()) return {};
    auto ids = flush_auto_import_batch(ctx.db, batch);
    batch.clear();
    if (!ids) return std::unexpected(ids.error().message);
    committed_any = true;
    created.insert(created.end(), ids->begin(), ids->end());
    return {};
  };
  std::expected<void, std::string> failure;
  std::vector<const AutoImportCandidate*> wanted;
  std::vector<std::string> paths;
  for (const auto& candidate : classified->accepted) {
    if (live_set.contains(candidate.path)) continue;
    wanted.push_back(&candidate);
    paths.push_back(candidate.path);
  }
  // Prepared a few at once while the batch fills, in the candidates' order.
  PreparationPipeline preparing(ctx.runtime, std::move(paths), ctx.token,
                                PreparationOptions{false, {}, kAutoImportPreparations, kMaxCandidates});
  for (size_t k = 0; k < wanted.size(); ++k) {
    const AutoImportCandidate& candidate = *wanted[k];
    if (ctx.token.is_cancelled()) break;
    auto status = app_support::WaitStatus::TimedOut;
    while (status == app_support::WaitStatus::TimedOut) {
      status = preparing.wait(k, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    if (status != app_support::WaitStatus::Ready) break;
    auto outcome = preparing.take(k);
    if (!outcome) {
      KZ_WARN(kAutoImportTarget, "[auto-import] file skipped: import prepare task failed: {}", outcome.error());
      continue;
    }
    auto& prepared = *outcome;
    if (!prepared) {
      if (prepared.error().cancelled() || ctx.token.is_cancelled()) break;
      KZ_WARN(kAutoImportTarget, "[auto-import] file skipped: {}", prepared.error().message);
      continue;
    }
    batch.push_back(PreparedAutoImport{std::move(*prepared), candidate});
    if (batch.size() >= kBatchFiles || ctx.deps.clock() - batch_start >= kBatchTime) {
      failure = commit();
      if (!failure) break;
      batch_start = ctx.deps.clock();
    }
  }
  if (failure) failure = commit();
  // Folder views built before this import are stale from here on; raised while the lock is held.
  if (committed_any) folder_generation().fetch_add(1);
  guard->release();
  if (!failure) return std::unexpected(failure.error());
  return created;
}

void announce_auto_import(const CycleContext& ctx, const std::vector<int64_t>& created) {
  if (created.empty()) return;
  if (ctx.deps.bus) {
    app_support::publish_event(*ctx.deps.bus,
                               app_support::WebviewEvent{app_support::WebviewEvent::AutoImported{created.size()}});
  }
  if (!ctx.deps.tasks) return;
  std::weak_ptr<Database> db_ref;
  if (ctx.deps.database) db_ref = ctx.deps.database();
  ctx.deps.tasks->spawn(
      "import-followup", [db_ref, queue = ctx.deps.queue, bus = ctx.deps.bus, settings = ctx.deps.settings_file,
                          ids = created](const app_support::CancellationToken& token) {
        auto db = db_ref.lock();
        if (!db) return;
        FollowupContext followup{db.get(), queue.get(), bus.get(), settings, token};
        (void)run_import_followup(followup, std::nullopt, token, ids);
      },
      app_support::WorkerLife::OnDemand);
}

}  // namespace kz::media_lib
