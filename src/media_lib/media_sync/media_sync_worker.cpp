/*
 * Drives the library pass: the factory at the end gathers dependencies from the registry, the
 * worker loop waits for the gate and repeats cycles, and a cycle calls the steps in order and logs
 * their outcomes. Steps hand back failures as values, which are logged before the next step runs.
 * One MediaSyncState passes through every cycle of a worker, carrying sightings and cursors from
 * one to the next. Within a cycle, presence must come before the automatic import, which takes the
 * walk it leaves in that state.
 */
#include <random>

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_config.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/identity_config.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "observability/log.hpp"

namespace kz::media_lib {
namespace {

constexpr std::string_view kTarget = "media_lib::media_sync";
constexpr std::string_view kIdentityTarget = "media_lib::media_identity";

// Logs a failure as an error and a non-zero count as info; a count of 0 logs nothing, which keeps
// idle cycles quiet.
template <class T>
void log_count(const std::expected<T, std::string>& outcome, std::string_view success_prefix,
               std::string_view success_suffix, std::string_view failure_prefix) {
  if (!outcome) {
    KZ_ERROR(kTarget, "{}{}", failure_prefix, outcome.error());
  } else if (*outcome != 0) {
    KZ_INFO(kTarget, "{}{}{}", success_prefix, *outcome, success_suffix);
  }
}

}  // namespace

std::set<uint32_t> file_type_set_from_codes(const std::vector<uint32_t>& codes) {
  std::set<uint32_t> out;
  for (uint32_t code : codes) {
    // Codes {1, 4, 9} give {1, 4}; a repeated code is kept once.
    if (code >= 1 && code <= 4) out.insert(code);  // image, video, document, audio
  }
  return out;
}

sqlite::Result<int64_t> presence_step(CycleContext& ctx) {
  auto walk = std::make_shared<PresenceWalk>();
  // The previous walk is dropped before the sync, and the new one is stored only on success. After
  // a failure the import finds null rather than an outdated picture of the folders.
  ctx.state.presence_walk.reset();
  auto changed = sync_file_presence(ctx.db, ctx.runtime, walk.get());
  if (changed) ctx.state.presence_walk = std::move(walk);
  return changed;
}

void run_media_sync_cycle(const MediaSyncDeps& deps, MediaSyncState& state, Database& db,
                          const app_support::CancellationToken& token) {
  // The runtime is dereferenced unchecked: the worker tests it beforehand, and a direct caller
  // must set it.
  CycleContext ctx{deps, state, db, *deps.runtime, token};

  // 1. Presence.
  if (auto presence = presence_step(ctx); !presence) {
    KZ_ERROR(kTarget, "[media-sync] sync error: {}", presence.error().message);
  } else if (*presence != 0) {
    KZ_INFO(kTarget, "[media-sync] updated file_exists for {} records", *presence);
  }

  // 2. Automatic import.
  std::optional<AutoImportSkipped> skipped;
  auto imported = auto_import_step(ctx, skipped);
  // Tested before the result, because a skipped step also returns an empty list, which would
  // otherwise pass for a run that found nothing new.
  if (skipped) {
    KZ_WARN(kTarget, "[media-sync] auto-import skipped: {}", skipped->reason);
  } else if (!imported) {
    KZ_ERROR(kTarget, "[media-sync] auto-import error: {}", imported.error());
  } else if (!imported->empty()) {
    KZ_INFO(kTarget, "[media-sync] auto-imported {} new file(s) from library folders", imported->size());
    announce_auto_import(ctx, *imported);
  }

  // 3. Backfills.
  log_count(backfill_content_hashes(ctx), "[media-sync] backfilled content_hash for ", " records",
            "[media-sync] content_hash backfill error: ");
  log_count(backfill_content_formats(ctx), "[media-sync] recognised the format of ", " content(s)",
            "[media-sync] format backfill error: ");
  log_count(backfill_capture_facts(ctx), "[media-sync] backfilled capture facts for ", " contents",
            "[media-sync] capture facts backfill error: ");

  // 4. Stale thumbnails.
  log_count(clear_stale_thumbnails(ctx), "[media-sync] cleared ", " stale thumbnail reference(s)",
            "[media-sync] stale thumbnail reconcile error: ");

  // 5. App trash.
  const TrashReconcileCounts trash = reconcile_app_trash(ctx);
  // Orphans left in place don't count as work done: 0 reclaimed, 0 dropped and 3 stranded gives
  // only a debug line.
  if (trash.reclaimed != 0 || trash.dropped != 0) {
    KZ_INFO(kTarget, "[media-sync] trash reconcile: {} reclaimed, {} stranded, {} stale sidecar(s) dropped",
            trash.reclaimed, trash.stranded, trash.dropped);
  } else if (trash.stranded != 0) {
    KZ_DEBUG(kTarget, "[media-sync] trash reconcile: {} orphan(s) left in place", trash.stranded);
  }

  // 6. Content store.
  const ContentStoreCounts store = collect_content_store(ctx);
  // A blob seen unreferenced for the first time is only awaiting, so it shows at debug level; the
  // info line comes in the cycle that reclaims it.
  if (store.reclaimed != 0 || store.corrupted != 0) {
    KZ_INFO(kTarget, "[media-sync] content store: {} blob(s) reclaimed, {} corrupted, {} scanned", store.reclaimed,
            store.corrupted, store.scanned);
  } else if (store.awaiting != 0) {
    KZ_DEBUG(kTarget, "[media-sync] content store: {} orphan blob(s) awaiting a second round", store.awaiting);
  }

  // 7. Integrity audit (logs its own lines).
  audit_singletons(db);

  // 8. Moved files, only under the path-plus-inode identity.
  if (deps.identity && deps.identity->get() == app::IdentityStrategy::PathPlusInode) {
    auto recovered = recover_moved_files(ctx);
    if (!recovered) {
      KZ_ERROR(kIdentityTarget, "[media-identity] recovery error: {}", recovered.error());
    } else if (recovered->restored != 0 || recovered->ambiguous != 0) {
      KZ_INFO(kIdentityTarget, "[media-identity] recovery pass scanned={} recovered={} ambiguous={} no_match={}",
              recovered->scanned, recovered->restored, recovered->ambiguous, recovered->no_match);
    }
  }
}

void run_media_sync_worker(const MediaSyncDeps& deps, const app_support::CancellationToken& token) {
  // Lives as long as this call, so a restarted worker begins with no sightings and must see an
  // orphan twice again.
  MediaSyncState state;
  // The two branches differ in type, so the choice yields a temporary std::function; binding it to
  // this reference keeps it alive for the whole loop.
  const auto& cycle = deps.run_cycle ? deps.run_cycle : run_media_sync_cycle;
  for (;;) {
    if (token.is_cancelled()) return;
    if (deps.gate && !deps.gate->wait_open(token)) return;
    // Cancellation can arrive while the gate is opening, so it is checked again before the
    // database is touched.
    if (token.is_cancelled()) return;
    auto db = deps.database ? deps.database() : nullptr;
    if (!db || !deps.runtime) {
      KZ_WARN(kTarget, "Database state missing; stop media existence sync worker");
      return;
    }
    cycle(deps, state, *db, token);
    db.reset();  // the cycle's handle goes before the sleep
    // A true result means cancelled during the pause; an interval of 0 goes straight on to the
    // next cycle.
    if (token.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps.interval))) return;
  }
}

app_support::TaskManager::Worker media_sync_worker(app::StateRegistry& states,
                                                   std::shared_ptr<app_support::Runtime> runtime) {
  MediaSyncDeps deps;
  // The worker never keeps the library open on its own.
  std::weak_ptr<Database> database = states.get<Database>();
  deps.database = [database] { return database.lock(); };
  deps.runtime = runtime.get();
  // The states are looked up once, here, and held by shared pointers; one registered later is not
  // noticed by this worker.
  deps.gate = states.get<app_support::WorldGate>();
  deps.bus = states.get<app_support::BusState>();
  deps.tasks = states.get<app_support::TaskManager>();
  deps.cleanup = states.get<e2e_core::CleanupStore>();
  deps.identity = states.get<app::IdentityStore>();
  deps.queue = states.get<ThumbnailQueue>();
  // Without the paths state the folders stay empty and the settings file unset.
  if (auto paths = states.get<app::AppPaths>()) {
    deps.thumbnails_dir = paths->thumbnails_dir;
    deps.trash_dir = paths->trash_dir;
    deps.content_store_dir = paths->content_store_dir;
    deps.settings_file = paths->settings_file;
  }
  deps.allowed_file_types = file_type_set_from_codes(app::default_allowed_file_types());
  // The deps hold only a raw runtime pointer, so the closure also captures the shared one to keep
  // the runtime alive as long as the worker.
  return [deps, runtime](const app_support::CancellationToken& token) { run_media_sync_worker(deps, token); };
}

}  // namespace kz::media_lib
