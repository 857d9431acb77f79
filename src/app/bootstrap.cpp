#include "app/bootstrap.hpp"

#include "accept-loop/descriptor_budget.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ai/semantic_bootstrap.hpp"
#include "ai/semantic_ranker.hpp"
#include "ai/semantic_search.hpp"
#include "ai/semantic_worker.hpp"
#include "ai/speech_models.hpp"
#include "subtitle_tools/generation_queue.hpp"
#include "video_frame/frame_strip_worker.hpp"
#include "app_state/active_session.hpp"
#include "app_state/client_identity.hpp"
#include "app_state/identity_config.hpp"
#include "app_state/lan_state.hpp"
#include "app_state/managed_state.hpp"
#include "app_state/vault_settings.hpp"
#include "e2e-core/app_values.hpp"
#include "e2e/attach_vault.hpp"
#include "e2e/cover_backfill.hpp"
#include "e2e/media_toggle.hpp"
#include "e2e/toggle_work.hpp"
#include "e2e/encrypted_names.hpp"
#include "e2e/op_reporter.hpp"
#include "e2e/vault_mode.hpp"
#include "e2e/plaintext_temp.hpp"
#include "media_lib/browse_scope.hpp"
#include "app-support/app_version.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/first_view.hpp"
#include "app-support/maintenance.hpp"
#include "app-support/run_events.hpp"
#include "app-support/runtime.hpp"
#include "lan-webdav/dav_server.hpp"
#include "lib_server/lan_server.hpp"
#include "webdav/library_dav_backend.hpp"
#include "platform/lan_address.hpp"
#include "platform/mdns.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/keyring.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "e2e/auto_lock.hpp"
#include "e2e/cleanup_worker.hpp"
#include "e2e/recovery_session.hpp"
#include "e2e/vault_ledger.hpp"
#include "e2e_player/player_manager.hpp"
#include "fs-support/log_observer.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "libraries/last_opened.hpp"
#include "library_transfer/library_file.hpp"
#include "libraries/library_dao.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/trash_intents.hpp"
#include "media_lib/folder/folder_actions.hpp"
#include "media_lib/media/media_move_service.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/import_followup_service.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "media_lib/content/content_store_move.hpp"
#include "media_lib/volume/volume_places.hpp"
#include "media_lib/volume/volume_watch.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "monitoring/analytics.hpp"
#include "monitoring/consent.hpp"
#include "monitoring/setup.hpp"
#include "net-support/api_client.hpp"
#include "net-support/http_client.hpp"
#include "observability/log.hpp"
#include "observability/log_files.hpp"
#include "observability/span.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/keychain.hpp"
#include "platform/session_events.hpp"
#include "platform/system_trash.hpp"
#include "util-common/text.hpp"
#include "video_frame/frame_strip_store.hpp"
#include "video_frame/import_thumbnails.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;
using app_support::TaskManager;

constexpr const char* kTarget = "kelmo_zib_lib::app::bootstrap";

// A keychain that holds nothing and keeps nothing: the identity read from its file alone.
class NoKeychain : public platform::Keychain {
 public:
  platform::KeychainResult<void> store(const platform::KeychainEntry&, std::span<const uint8_t>) override { return {}; }
  platform::KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const platform::KeychainEntry&) override {
    return std::optional<std::vector<uint8_t>>();
  }
  std::string_view backend() const override { return "none"; }
};

// The keyring's file magic and the layout version that carries escrow cells.
constexpr std::array<char, 4> kKeyringMagic = {'K', 'Z', 'K', 'R'};
constexpr uint32_t kEscrowKeyringVersion = 5;

std::string path_text(const fs::path& path) { return util::to_utf8_lossy(path.native()); }

// UI events go nowhere without a window.
class DiscardingEmitter final : public app_support::WebviewEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

// Runs `f` to completion on the runtime's blocking pool while the calling thread waits.
template <class F>
auto block_on(app_support::Runtime& runtime, F f) {
  return runtime.spawn_blocking(std::move(f)).join();
}

// A keyring of versions 1 to 4 is rewritten once in the escrow layout; the keyring layer keeps
// a copy of the old bytes until the new file reads back.
void upgrade_keyring(BootstrapHost& host, const AppPaths& paths) {
  auto version = probe_keyring_version(paths.keyring_file);
  if (!version) {
    KZ_WARN(kTarget, "[e2e] keyring version probe failed, escrow migration skipped: {}", version.error());
    return;
  }
  if (!*version || **version >= kEscrowKeyringVersion) return;
  if (host.seams.strip_legacy_ledger_keys) host.seams.strip_legacy_ledger_keys(*host.states, paths);
  if (auto upgraded = e2e_vault::upgrade_keyring_file(paths.keyring_file); upgraded) {
    KZ_DEBUG(kTarget, "[e2e] keyring upgraded to the escrow layout");
  } else {
    KZ_WARN(kTarget, "[e2e] keyring upgrade to the escrow layout failed: {}", upgraded.error());
  }
}

// The library, its backups and the logs are the user's alone: the data folder and the folders in
// it 0700, the database files, backups and logs 0600 (earlier versions left them open to
// others). Temporary files that a killed writer left behind go.
void secure_data_folder(const AppPaths& paths) {
  using fs_support::PrivateKind;
  auto make_private = [](const fs::path& path, PrivateKind kind) {
    if (auto changed = fs_support::make_private(path, kind); !changed) {
      KZ_WARN(kTarget, "[bootstrap] could not restrict {}: {}", path_text(path), changed.error().message());
    }
  };
  make_private(paths.data_dir, PrivateKind::Folder);
  std::error_code ec;
  for (fs::directory_iterator it(paths.data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) make_private(it->path(), PrivateKind::Folder);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    make_private(fs::path(paths.database_file.native() + suffix), PrivateKind::File);
  }
  for (const fs::path& dir : {paths.db_backups_dir, paths.data_dir / "logs"}) {
    ec.clear();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) make_private(it->path(), PrivateKind::File);
    }
  }
  const auto removed = fs_support::sweep_interrupted_writes(
      paths.data_dir, fs_support::process_start_time(),
      {paths.content_store_dir, paths.vault_media_dir, paths.trash_dir, paths.db_backups_dir});
  for (const auto& path : removed) {
    KZ_INFO(kTarget, "[bootstrap] removed the temporary file of an interrupted write: {}", path_text(path));
  }
  // What a replace import cut short left behind (a toggle's leftovers wait for the library: only
  // what no row names may go).
  (void)library_transfer::remove_interrupted_replace(paths.database_file, paths.db_backups_dir);
  for (const auto& path : e2e::remove_empty_vault_item_folders(paths.vault_media_dir, fs_support::process_start_time())) {
    KZ_INFO(kTarget, "[bootstrap] removed the empty vault folder of an item decrypted before: {}", path_text(path));
  }
}

// Thumbnails, frames and covers show what a user keeps: the cache folder is the user's alone,
// like the data folder (earlier versions, and folders made below it before start-up, left it
// open to others). A cache folder that cannot be made is no start-up failure: the caches it
// holds are made again on use.
void secure_cache_folder(const AppPaths& paths) {
  if (auto created = fs_support::create_private_dir_all(paths.cache_dir); !created) {
    KZ_WARN(kTarget, "[bootstrap] could not create {}: {}", path_text(paths.cache_dir), created.error().message());
    return;
  }
  if (auto changed = fs_support::make_private(paths.cache_dir, fs_support::PrivateKind::Folder); !changed) {
    KZ_WARN(kTarget, "[bootstrap] could not restrict {}: {}", path_text(paths.cache_dir), changed.error().message());
  }
}

// Step 10: the data and cache folders made and private, under the start-up lock. One start-up
// at a time per data folder (the window and `invoke`s, or several `invoke`s): from here
// through the migrations to the version record, the others wait.
std::expected<fs_support::StartupLock, std::string> prepare_data_folder(const AppPaths& paths) {
  if (auto created = fs_support::create_private_dir_all(paths.data_dir); !created) {
    return std::unexpected(created.error().message());
  }
  secure_cache_folder(paths);
  auto startup_lock = fs_support::StartupLock::acquire(paths.data_dir / "startup.lock", [] {
    KZ_INFO(kTarget, "[bootstrap] another start-up is using this data folder; waiting for it");
  });
  if (!startup_lock) {
    KZ_WARN(kTarget, "[bootstrap] start-up lock unavailable: {}", startup_lock.error().message());
  }
  secure_data_folder(paths);
  return startup_lock ? std::move(*startup_lock) : fs_support::StartupLock();
}

// Why the library was not opened: the failed step's text, and whether the database key
// opens no database in the file.
struct OpenFailure {
  OpenFailure(std::string text, bool refused = false) : error(std::move(text)), key_refused(refused) {}
  std::string error;
  bool key_refused;
};

// Steps 10 to 13: the data folder, the upgrade backup, the database, the version record.
std::expected<std::shared_ptr<media_lib::Database>, OpenFailure> open_library_database(BootstrapHost& host,
                                                                                       const AppPaths& paths) {
  auto startup_lock = prepare_data_folder(paths);
  if (!startup_lock) return std::unexpected(startup_lock.error());
  std::error_code ec;
  const bool database_existed = fs::exists(paths.database_file, ec);
  const app_support::UpgradePaths upgrade{paths.app_version_file, paths.db_backups_dir, paths.database_file};
  const auto loaded = app_support::load_app_version(paths.app_version_file);
  auto plan = app_support::prepare_app_upgrade(upgrade, loaded, host.version);
  if (!plan) return std::unexpected("Failed to prepare app upgrade: " + plan.error());
  if (loaded.kind != app_support::AppVersionLoad::Kind::Loaded) {
    KZ_INFO(kTarget, "[upgrade] first launch on {} (no prior version recorded)", host.version);
  } else if (loaded.record->last_version != host.version) {
    KZ_INFO(kTarget, "[upgrade] running migrations for {} -> {}", loaded.record->last_version, host.version);
  }

  if (!util::is_valid_utf8(paths.database_file.native())) {
    return std::unexpected(std::string("Failed to convert database path to string"));
  }
  auto key = database_key();
  if (!key) return std::unexpected(key.error());
  media_lib::DatabaseSetup setup{paths.database_file, paths.installation_file, !database_existed, std::move(*key)};
  auto opened = block_on(*host.runtime, [setup = std::move(setup)] { return media_lib::setup_database_explained(setup); });
  if (!opened) return std::unexpected(opened.error());  // the task itself failed
  if (!*opened) return std::unexpected(OpenFailure(opened->error().text, opened->error().key_refused));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    (void)fs_support::make_private(fs::path(paths.database_file.native() + suffix), fs_support::PrivateKind::File);
  }
  // What a toggle into or out of the vault, or the sealing of a cover, cut short left behind (and
  // the old file of a toggle whose rows were committed, and a plain cover a vault item's row
  // still names); still under the start-up lock.
  for (const auto& path :
       e2e::remove_interrupted_toggle_outputs({paths.e2e_dir, paths.vault_media_dir, paths.thumbnails_dir}, ***opened)) {
    KZ_INFO(kTarget, "[bootstrap] removed a file an interrupted toggle left behind: {}", path_text(path));
  }

  if (auto recorded = app_support::record_app_version(paths.app_version_file, host.version); !recorded) {
    return std::unexpected("Failed to record app version: " + recorded.error());
  }
  return std::move(**opened);
}

// The encrypted-names task: a stored rename plan resumes; an unreadable one is discarded and
// the pattern marked incomplete, so the task runs again over everything.
void start_encrypted_names(BootstrapHost& host, const AppPaths& paths, TaskManager& tasks) {
  StateRegistry& states = *host.states;
  auto store = states.get<FileNameConfigStore>();
  auto gate = states.get<app_support::WorldGate>();
  const fs::path folder = app_support::long_task_folder(paths.maintenance_dir, kEncryptedNamesKind);

  std::optional<EncryptedNamesResume> resume;
  auto discard = [&](const std::string& error) {
    KZ_WARN(kTarget, "[e2e] discarding an unreadable rename plan: {}", error);
    if (auto removed = fs_support::gate_remove_dir_all_if_exists(folder); !removed) {
      KZ_WARN(kTarget, "[e2e] could not remove the rename plan folder: {}", removed.error().message());
    }
    if (store) (void)persist_file_name_config(*store, paths.file_name_config_file, true);
  };
  auto loaded = app_support::load_long_task(folder);
  if (!loaded) {
    discard(loaded.error());
  } else if (*loaded) {
    auto plan = decode_encrypted_names_plan((*loaded)->plan.steps.is_array()
                                                ? nlohmann::ordered_json{{"kind", (*loaded)->plan.kind},
                                                                         {"steps", (*loaded)->plan.steps}}
                                                      .dump()
                                                : std::string("null"));
    if (!plan || (*loaded)->plan.kind != kEncryptedNamesKind) {
      discard(plan ? "unexpected task kind " + (*loaded)->plan.kind : plan.error());
    } else {
      resume = EncryptedNamesResume{std::move(**loaded), std::move(*plan), nullptr};
    }
  }
  const bool incomplete = store && read_file_name_config_store(*store).incomplete;
  if (!resume && !incomplete) return;
  // The renaming itself belongs to the vault layer; without it nothing is resumed and the
  // gate stays open.
  if (!host.seams.encrypted_names_worker) return;
  if (resume && gate) {
    resume->guard = std::make_shared<app_support::WorldGateGuard>(
        gate->begin(std::string(kEncryptedNamesKind), resume->state.next, resume->plan.steps.size()));
  }
  tasks.spawn(std::string(kEncryptedNamesKind),
              [worker = host.seams.encrypted_names_worker, resume](const app_support::CancellationToken& token) {
                worker(token, resume);
              });
}

void spawn_from_hook(BootstrapHost& host, const AppPaths& paths, TaskManager& tasks, std::string_view name,
                     const BootstrapSeams::WorkerHook& hook) {
  if (!hook) return;
  if (auto worker = hook(*host.states, paths)) tasks.spawn(std::string(name), std::move(worker));
}

// A worker the person does not wait for: registered now, its body held until the window's first
// view (or the host's deadline). Answers whether it was registered.
bool spawn_after_first_view(BootstrapHost& host, const AppPaths& paths, TaskManager& tasks, std::string_view name,
                            const BootstrapSeams::WorkerHook& hook, std::chrono::steady_clock::time_point deadline) {
  if (!hook) return false;
  if (auto worker = hook(*host.states, paths)) {
    tasks.spawn(std::string(name), app_support::after_first_view(host.first_view, deadline, std::move(worker)));
    return true;
  }
  return false;
}

// Covers are found again from the rows at every start that serves a session, once the first view
// is shown: what an import, a merge or a thumbnail run queued and did not finish before its
// process ended is queued again. No worker is registered for it; the queue's own worker makes
// the covers.
void queue_covers_at_start(BootstrapHost& host, const AppPaths& paths, TaskManager& tasks,
                           std::chrono::steady_clock::time_point deadline) {
  auto states = host.states;
  auto body = app_support::after_first_view(host.first_view, deadline,
                                            [states, paths](const app_support::CancellationToken& token) {
                                              if (token.is_cancelled()) return;
                                              (void)queue_covers_left_to_make(*states, paths);
                                            });
  (void)host.runtime->spawn_blocking([body = std::move(body), token = tasks.root_token()] { body(token); });
}

// The mount watcher over the managed states, on the application's runtime.
// A content store still under its former folder name moves into place before any worker runs.
void move_content_store_into_place(StateRegistry& states, const AppPaths& paths) {
  auto db = states.get<media_lib::Database>();
  auto cleanup = states.get<e2e_core::CleanupStore>();
  if (!db || !cleanup) return;
  media_lib::move_content_store(*db, *cleanup,
                                media_lib::content_store_move_paths(paths.data_dir, paths.content_store_dir, paths.e2e_dir));
}

// Trash, restore, delete and unlink calls a crash cut short are finished or undone, item by
// item, before any worker runs.
void recover_trash_work(StateRegistry& states, const AppPaths& paths) {
  auto db = states.get<media_lib::Database>();
  if (!db) return;
  auto desktop = platform::desktop_trash();
  if (const size_t n = media_lib::recover_trash_intents(*db, paths.trash_dir, desktop.get()); n > 0) {
    KZ_INFO(kTarget, "[bootstrap] recovered {} trash operation(s) cut short", n);
  }
}

// The volume bindings say what is mounted now, before anything lists or reads a file: a volume
// whose disk has gone since the last run is offline, one plugged in meanwhile online at its place.
void settle_volumes(StateRegistry& states) {
  auto db = states.get<media_lib::Database>();
  if (!db) return;
  auto settled = media_lib::settle_volume_bindings(*db);
  if (!settled) {
    KZ_WARN(kTarget, "[bootstrap] could not bring the volumes up to date: {}", settled.error().message);
  } else if (*settled > 0) {
    KZ_INFO(kTarget, "[bootstrap] {} volume(s) found mounted or gone since the last run", *settled);
  }
}

// Media moves and folder renames a crash cut short are settled by their move records, and a
// folder delete that never finished puts its batch back, before any worker runs.
void recover_folder_work(StateRegistry& states, const AppPaths& paths) {
  auto db = states.get<media_lib::Database>();
  if (!db) return;
  if (const size_t n = media_lib::recover_move_records(*db, media_lib::move_record_dir_for(paths.trash_dir)); n > 0) {
    KZ_INFO(kTarget, "[bootstrap] settled {} move(s) cut short", n);
  }
  if (const size_t n = media_lib::recover_folder_deletes(*db, paths.trash_dir, paths.maintenance_dir); n > 0) {
    KZ_INFO(kTarget, "[bootstrap] rolled back {} interrupted folder delete(s)", n);
  }
}

// The media job states of this build: the thumbnail queue and semantic search over its model
// pack.
void manage_media_job_states(StateRegistry& states, const AppPaths& paths) {
  states.manage(std::make_shared<video_frame::ThumbnailQueue>());
  ai::manage_semantic_search(states, paths);
  states.manage(ai::new_speech_models(paths.models_dir, app::load_app_config().models));
  states.manage(std::make_shared<subtitle_tools::GenerationQueue>());
}

// The frame-strip coordination state shared by the frame worker, the commands and the indexer.
void manage_frame_strip_waker(StateRegistry& states, const AppPaths&) {
  states.manage(std::make_shared<video_frame::FrameStripWaker>());
}

BootstrapSeams::WorkerHook volume_watch_hook(std::shared_ptr<app_support::Runtime> runtime) {
  return [runtime](StateRegistry& states, const AppPaths&) { return media_lib::volume_watch_worker(states, runtime); };
}

BootstrapSeams::WorkerHook media_sync_hook(std::shared_ptr<app_support::Runtime> runtime) {
  return [runtime](StateRegistry& states, const AppPaths&) { return media_lib::media_sync_worker(states, runtime); };
}

std::string_view lock_reason(platform::SessionNotice notice) {
  return notice == platform::SessionNotice::Sleep ? "sleep" : "screenLocked";
}

void install_session_observers(BootstrapHost& host) {
  std::shared_ptr<platform::SessionEvents> events = host.session_events;
  if (!events) events = platform::make_session_events();
  // The registry keeps the observers; they must not keep the registry.
  std::weak_ptr<StateRegistry> registry = host.states;
  auto seams = std::make_shared<BootstrapSeams>(host.seams);
  auto started = events->start([registry, seams](platform::SessionNotice notice) {
    if (auto states = registry.lock()) sleep_lock_callback(*states, *seams, lock_reason(notice));
  });
  if (!started) {
    KZ_WARN(kTarget, "[bootstrap] sleep and screen-lock notices are not available: {}", started.error());
    return;
  }
  host.states->manage(std::move(events));
}

void register_panic_shortcut(BootstrapHost& host, const AppPaths& paths) {
  // The shortcut's state exists from the start, so that choosing a shortcut later (the auto-lock
  // settings) registers it with the desktop, also when none was chosen at start.
  (void)e2e::ensure_panic_shortcut(host.states);
  auto store = host.states->get<AutoLockStore>();
  if (!store) return;
  AutoLockConfig config = store->get();
  if (!config.panic_shortcut || !host.seams.register_panic_shortcut) return;
  auto registered = host.seams.register_panic_shortcut(*config.panic_shortcut);
  if (registered) return;
  // A display without global shortcuts (Wayland, none at all): the setting stays for the next
  // session that has them.
  if (registered.error() == platform::kNoGlobalShortcuts) {
    KZ_WARN(kTarget, "[auto-lock] panic shortcut {} not registered, kept: {}", *config.panic_shortcut,
            registered.error());
    return;
  }
  KZ_WARN(kTarget, "[auto-lock] panic shortcut {} not registered, cleared: {}", *config.panic_shortcut,
          registered.error());
  AutoLockConfig cleared = config;
  cleared.panic_shortcut.reset();
  if (auto saved = save_auto_lock_config(*store, paths.auto_lock_file, cleared); !saved) {
    KZ_WARN(kTarget, "[auto-lock] could not persist the cleared shortcut: {}", saved.error());
  }
}

// The last stretch: the dispatcher, the workers in their order, the observers, the ready line.
void start_workers(BootstrapHost& host, const AppPaths& paths, std::chrono::steady_clock::time_point began) {
  StateRegistry& states = *host.states;
  auto tasks = states.get<TaskManager>();
  auto gate = states.get<app_support::WorldGate>();
  auto bus = states.get<app_support::BusState>();

  // The session workers serve the library: a start without it starts none.
  const bool session = host.session_workers && host.open_library;
  const auto first_view_deadline = std::chrono::steady_clock::now() + host.first_view_wait;
  if (session) {
    std::shared_ptr<app_support::WebviewEmitter> emitter = host.emitter;
    if (!emitter) emitter = std::make_shared<DiscardingEmitter>();
    app_support::start_event_bus_dispatcher(bus, *tasks, emitter);
    app_support::start_maintenance_events(*gate, bus, *tasks);
  }
  // Resuming a rename plan takes the library: a start without it leaves the plan for the next.
  if (host.open_library) start_encrypted_names(host, paths, *tasks);
  if (auto analytics = states.get<app_support::AnalyticsService>()) {
    app_support::start_analytics_flush_worker(std::move(analytics), *tasks);
  }
  if (session) {
    spawn_after_first_view(host, paths, *tasks, "media-sync",
                           host.seams.media_sync ? host.seams.media_sync : media_sync_hook(host.runtime),
                           first_view_deadline);
    spawn_from_hook(host, paths, *tasks, "volume-watch",
                    host.seams.volume_watch ? host.seams.volume_watch : volume_watch_hook(host.runtime));
    spawn_from_hook(host, paths, *tasks, "e2e-cleanup", host.seams.e2e_cleanup);
    spawn_after_first_view(host, paths, *tasks, "e2e-thumbs", host.seams.e2e_thumbs, first_view_deadline);
    install_session_observers(host);
    spawn_from_hook(host, paths, *tasks, "vault-idle-lock", host.seams.vault_idle_lock);
    register_panic_shortcut(host, paths);
  }
  (host.seams.frame_strip_waker ? host.seams.frame_strip_waker : manage_frame_strip_waker)(states, paths);
  const bool frame_worker =
      session && spawn_after_first_view(host, paths, *tasks, "video-frames", host.seams.video_frames, first_view_deadline);
  if (auto waker = states.get<video_frame::FrameStripWaker>(); waker && !frame_worker) waker->set_without_worker();
  if (session) queue_covers_at_start(host, paths, *tasks, first_view_deadline);
  if (host.open_library && host.seams.attach_semantic_database) host.seams.attach_semantic_database(states, paths);
  if (session) {
    spawn_after_first_view(host, paths, *tasks, "semantic-index", host.seams.semantic_index, first_view_deadline);
  }

  // Exit and the update install stop the workers through these.
  app_support::RunServices services;
  services.runtime = host.runtime.get();
  services.task_manager = tasks.get();
  services.analytics = states.get<app_support::AnalyticsService>();
  services.analytics_consent = monitoring::analytics_consent;
  services.consent_decided = monitoring::consent_decided;
  services.analytics_event_log = load_monitoring_config().event_log_enabled;
  services.record_journal_event = monitoring::record_run_event;
  if (auto players = states.get<e2e_player::PlayerManager>()) {
    // The loopback stream server's threads end with the players: nothing of them is left to
    // run under the process's exit. A later stream starts it again.
    services.close_all_players = [players] {
      e2e_player::close_all_players(*players);
      players->stop_stream_server();
    };
  }
  states.manage(std::move(services));

  KZ_INFO(kTarget, "[bootstrap] ready in {}; background workers registered: {}",
          runtime_duration_text(std::chrono::steady_clock::now() - began), worker_list_text(tasks->names()));
}

}  // namespace

std::expected<size_t, std::string> queue_covers_left_to_make(const StateRegistry& states, const AppPaths& paths) {
  auto db = states.get<media_lib::Database>();
  auto queue = states.get<media_lib::ThumbnailQueue>();
  if (!db || !queue) return size_t{0};
  // Covers made unasked follow the person's choice for imports.
  if (!media_lib::read_followup_settings(paths.settings_file).thumbnails) return size_t{0};
  // A replaced library recorded the covers of another installation's cache: those without a
  // file here are forgotten first, and the note that asked for it goes once they are.
  if (media_lib::covers_pending(paths.data_dir)) {
    if (auto forgotten = media_lib::clear_missing_thumbnail_refs(*db, paths.thumbnails_dir); !forgotten) {
      KZ_WARN(kTarget, "[bootstrap] covers whose file is gone are not looked for: {}", forgotten.error());
    } else {
      if (*forgotten > 0) {
        KZ_INFO(kTarget, "[bootstrap] {} recorded cover(s) have no file here and will be made again", *forgotten);
      }
      if (auto cleared = media_lib::clear_covers_pending(paths.data_dir); !cleared) {
        KZ_WARN(kTarget, "[bootstrap] could not remove the covers note: {}", cleared.error());
      }
    }
  }
  auto queued = media_lib::queue_missing_covers_everywhere(*queue, *db, paths.thumbnails_dir);
  if (!queued) {
    KZ_WARN(kTarget, "[bootstrap] the covers left to make are not queued: {}", queued.error());
    return std::unexpected(queued.error());
  }
  if (*queued > 0) KZ_INFO(kTarget, "[bootstrap] {} item(s) without a cover handed to the thumbnail queue", *queued);
  return *queued;
}

std::expected<std::optional<uint32_t>, std::string> probe_keyring_version(const fs::path& keyring) {
  const int fd = ::open(keyring.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<uint32_t>();
    return std::unexpected("open keyring: " + std::error_code(errno, std::generic_category()).message());
  }
  std::array<unsigned char, 8> header{};
  size_t got = 0;
  std::string error;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::error_code(errno, std::generic_category()).message();
      break;
    }
    if (n == 0) {
      error = "failed to fill whole buffer";
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected("read keyring header: " + error);
  if (std::memcmp(header.data(), kKeyringMagic.data(), kKeyringMagic.size()) != 0) {
    return std::unexpected(std::string("keyring magic mismatch"));
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                                 static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24);
}

std::string runtime_duration_text(std::chrono::nanoseconds duration) {
  const uint64_t ns = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  auto with_fraction = [](uint64_t whole, uint64_t rest, int digits, std::string_view unit) {
    std::string text = std::to_string(whole);
    if (rest != 0) {
      std::string frac = fmt::format("{:0{}}", rest, digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + std::string(unit);
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::string worker_list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(names[i]).dump();
  }
  return out + "]";
}

void sleep_lock_callback(StateRegistry& states, const BootstrapSeams& seams, std::string_view reason) {
  AutoLockConfig config;
  if (auto store = states.get<AutoLockStore>()) config = store->get();
  if (!config.on_sleep_or_screen_lock) return;
  if (seams.lock_all_vaults) seams.lock_all_vaults(states, reason);
}

void bootstrap_app_state(BootstrapHost& host, const AppPaths& paths) {
  StateRegistry& states = *host.states;
  const BootstrapSeams& seams = host.seams;

  // The runtime the commands render and scan on (their blocking pool). The registry only points
  // at it: the host keeps it alive for as long as anything may run, as it does for the task
  // manager, and a registry released on one of its threads must not be the one to end it.
  if (host.runtime) states.manage(std::shared_ptr<app_support::Runtime>(std::shared_ptr<void>(), host.runtime.get()));
  // The servers' one descriptor budget (the WebDAV server, the LAN server and the player's stream
  // server): their part of the descriptor limit the program raised at start; the rest stays the
  // program's own work's, whatever a flood does at the servers.
  if (!states.contains<accept_loop::DescriptorBudget>()) {
    states.manage(accept_loop::DescriptorBudget::share_of_limit(3));
  }

  auto sessions = std::make_shared<e2e_core::SessionStore>();
  auto active = std::make_shared<ActiveSessionSlot>();
  states.manage(sessions);
  states.manage(active);
  // What the media lists see of the vaults: the open vault's rows besides the public ones.
  states.manage(std::make_shared<media_lib::VaultSessionView>(media_lib::VaultSessionView{
      [active] { return active->active_session_id(); },
      [sessions](std::string_view id) -> std::optional<std::vector<uint8_t>> {
        auto session = sessions->get_session(std::string(id));
        if (!session) return std::nullopt;
        auto key = session->vault_key.span();
        return std::vector<uint8_t>(key.begin(), key.end());
      },
      [](std::span<const uint8_t> key) -> std::optional<media_lib::ScopeTag> {
        auto tag = e2e_core::scope_tag_for_key(key);
        media_lib::ScopeTag out{};
        if (tag.size() < out.size()) return std::nullopt;
        std::copy_n(tag.begin(), out.size(), out.begin());
        return out;
      }}));
  if (seams.session_states) {
    seams.session_states(states, paths);
  } else {
    states.manage(std::make_shared<e2e_player::PlayerManager>(states.get<app_support::BusState>()));
  }
  if (auto players = states.get<e2e_player::PlayerManager>()) {
    players->port_slot().budget = states.get<accept_loop::DescriptorBudget>();
  }
  (seams.media_job_states ? seams.media_job_states : manage_media_job_states)(states, paths);
  // The media list ranks through semantic search when it is managed; without it semantic
  // queries answer "not ready".
  if (auto search = states.get<ai::SemanticSearch>()) {
    states.manage(ai::semantic_ranker(std::move(search)));
  } else {
    states.manage(std::make_shared<media_lib::SemanticSearch>());
  }
  // The app trash the format workflows put detached formats into.
  states.manage(std::shared_ptr<media_lib::AppTrash>(std::make_shared<media_lib::MediaAppTrash>(paths.trash_dir)));

  states.manage(std::make_shared<FileNameConfigStore>(load_file_name_config(paths)));
  states.manage(std::make_shared<AutoLockStore>(load_auto_lock_config(paths.auto_lock_file)));
  states.manage(std::make_shared<e2e_vault::EphemeralStore>());  // no in-memory vaults
  if (seams.vault_memory_states) {
    seams.vault_memory_states(states, paths);
  } else {
    states.manage(std::make_shared<e2e::RecoverySessionSlot>());  // empty until recovery files are opened
  }

  std::shared_ptr<platform::Keychain> keychain = host.keychain;
  if (!keychain) keychain = platform::open_platform_keychain(paths.data_dir);
  states.manage(keychain);
  const bool keychain_asks = seams.keychain_needs_unlock ? seams.keychain_needs_unlock()
                                                         : !host.keychain && platform::secret_service_needs_unlock();
  if (!keychain_asks) {
    states.manage(ClientIdentity{resolve_client_identity(*keychain, paths)});
  } else {
    // Start-up never waits for the keyring's prompt (the window would not show until it is
    // answered): the identity comes from its file now, and the keyring is brought up to date
    // off this thread once the user answers. A refused prompt leaves the file as it is.
    KZ_INFO(kTarget, "[bootstrap] the keyring must be unlocked first; the client identity is taken from its file");
    NoKeychain none;
    states.manage(ClientIdentity{resolve_client_identity(none, paths)});
    host.runtime->spawn_blocking([keychain, paths] { (void)resolve_client_identity(*keychain, paths); });
  }

  states.manage(std::make_shared<e2e_core::CleanupStore>(e2e_core::load_cleanup_queue_at_startup(paths.e2e_dir)));
  if (seams.vault_mode_state) seams.vault_mode_state(states, paths);

  states.manage(std::make_shared<IdentityStore>(load_identity_strategy(paths.identity_config_file)));

  states.manage(host.host_name ? load_lan_startup_state(paths, *host.host_name) : load_lan_startup_state(paths));
  if (seams.lan_servers) seams.lan_servers(states, paths);

  states.manage(std::make_shared<TaskManager>(*host.runtime));
  // The WebDAV server stops with the workers at exit.
  if (auto webdav = states.get<lan_webdav::WebdavServer>()) webdav->stop_when_cancelled(states.get<TaskManager>()->root_token());
  // So does the LAN server, writing the paired devices' last-seen times it still holds.
  if (auto lan = states.get<lib_server::LanAccessServer>()) lan->stop_when_cancelled(states.get<TaskManager>()->root_token());
  states.manage(std::make_shared<app_support::WorldGate>());
  // What the import follow-up queues covers on: the application's thumbnail queue.
  if (!states.contains<media_lib::ThumbnailQueue>()) {
    states.manage(std::shared_ptr<media_lib::ThumbnailQueue>(std::make_shared<video_frame::ImportThumbnailQueue>(states)));
  }
  KZ_DEBUG(kTarget, "[bootstrap] app-state stores managed");
}

std::expected<void, std::string> bootstrap_app(BootstrapHost& host) {
  auto span = KZ_SPAN(obs::Level::Info, "app_bootstrap");
  const auto began = std::chrono::steady_clock::now();
  StateRegistry& states = *host.states;

  // 1-2. Folders and the home folder.
  auto data_dir = host.resolve_data_dir();
  if (!data_dir) return std::unexpected("failed to resolve app data dir: " + data_dir.error());
  auto cache_dir = host.resolve_cache_dir();
  if (!cache_dir) return std::unexpected("failed to resolve app cache dir: " + cache_dir.error());
  const AppPaths paths = AppPaths::build(*data_dir, *cache_dir);
  states.manage(paths);
  std::optional<std::string> home;
  if (auto dir = host.resolve_home_dir()) home = path_text(*dir);
  KZ_INFO(kTarget, "[bootstrap] start; app_data_dir={}", path_text(paths.data_dir));

  // 3. Write observer.
  fs_support::install_write_observer(std::make_shared<fs_support::LogObserver>("fs_write", home));
  KZ_DEBUG(kTarget, "[bootstrap] filesystem write observer installed");

  // 4. Plaintext temporaries.
  if (host.seams.sweep_plaintext_temp) host.seams.sweep_plaintext_temp(paths, "startup");

  // 5. Journal sinks.
  if (host.seams.install_journal_sinks && host.seams.install_journal_sinks(paths, home)) {
    KZ_DEBUG(kTarget, "[bootstrap] journal sinks installed");
  }

  // 6. API client.
  const auto base_url = api_base_url();
  net::HttpClientConfig api_settings;
  api_settings.timeout = std::chrono::seconds(20);
  api_settings.no_proxy = net::is_local_api_host(base_url ? std::optional<std::string_view>(*base_url) : std::nullopt);
  if (!net::install_api_client(net::build_http_client(api_settings))) {
    KZ_WARN(kTarget, "[bootstrap] api client already initialized; keeping the existing one");
  }

  // 7. Encryption core.
  e2e_core::install_config(e2e_core::application_core_config());
  e2e_vault::install_multi_vault_config(e2e_vault::default_multi_vault_config());
  KZ_DEBUG(kTarget, "[bootstrap] e2e core config installed");
  if (host.seams.install_op_reporter) {
    host.seams.install_op_reporter();
    KZ_DEBUG(kTarget, "[bootstrap] e2e providers installed");
  }

  // 8. Keyring escrow layout.
  upgrade_keyring(host, paths);

  // 9. Second stage.
  bootstrap_app_state(host, paths);

  if (!host.open_library) {
    // The folders are kept private all the same; a folder that cannot be made is left to the
    // call's own writes to report.
    if (auto prepared = prepare_data_folder(paths); !prepared) {
      KZ_WARN(kTarget, "[bootstrap] could not create {}: {}", path_text(paths.data_dir), prepared.error());
    }
    KZ_DEBUG(kTarget, "[bootstrap] the call reads nothing of the library; the database stays closed");
    start_workers(host, paths, began);
    return {};
  }

  // 10-13. Data folder, upgrade backup, database, version record.
  auto db = open_library_database(host, paths);
  if (!db) {
    // 15. Start-up failure: shown by the window instead of the library; no worker starts.
    KZ_ERROR(kTarget, "[bootstrap] the library database could not be upgraded: {}", db.error().error);
    if (db.error().key_refused) KZ_ERROR(kTarget, "[bootstrap] {}", kLibraryKeyRefused);
    states.manage(StartupFailureState{
        StartupFailure{db.error().error, path_text(paths.db_backups_dir), db.error().key_refused}});
    return {};
  }

  // 14. The library to open.
  auto library = block_on(*host.runtime, [file = paths.libraries_file, database = *db] {
    return libraries::resolve_startup_library(file, *database);
  });
  const std::string library_id = library ? std::move(*library) : std::string(libraries::kDefaultLibraryId);
  KZ_INFO(kTarget, "[bootstrap] opening library {}", library_id);
  states.manage(std::make_shared<media_lib::ActiveLibrary>(library_id));
  states.manage(*db);

  // 16-18.
  states.manage(StartupFailureState{});
  block_on(*host.runtime, [&] {
    if (host.seams.move_content_store) {
      host.seams.move_content_store(states, paths);
    } else {
      move_content_store_into_place(states, paths);
    }
    settle_volumes(states);
    recover_trash_work(states, paths);
    recover_folder_work(states, paths);
  });
  start_workers(host, paths, began);
  return {};
}

std::shared_ptr<app_support::Runtime> make_process_runtime() {
  static std::mutex mutex;
  static auto* kept = new std::vector<app_support::Runtime*>();
  auto* runtime = new app_support::Runtime();
  {
    std::lock_guard lock(mutex);
    kept->push_back(runtime);
  }
  return std::shared_ptr<app_support::Runtime>(runtime, [](app_support::Runtime*) {});
}

std::expected<fs::path, std::string> resolve_log_dir(const BootstrapHost& host) {
  auto data_dir = host.resolve_data_dir();
  if (!data_dir) return std::unexpected("failed to resolve app log dir: " + data_dir.error());
  fs::path dir = *data_dir / "logs";
  if (auto created = fs_support::create_private_dir_all(dir); !created) {
    return std::unexpected("failed to create app log dir: " + created.error().message());
  }
  return dir;
}

std::expected<void, std::string> setup_app(BootstrapHost& host) {
  if (auto dir = resolve_log_dir(host)) {
    obs::install_log_dir(std::move(*dir));
  } else {
    KZ_WARN(kTarget, "[bootstrap] {}", dir.error());
  }
  if (!host.states->contains<app_support::BusState>()) host.states->manage(app_support::make_bus_state());
  const MonitoringConfig& monitoring_config = load_monitoring_config();
  if (!host.states->contains<app_support::AnalyticsService>()) {
    monitoring::configure_monitoring(*host.states, monitoring_config, host.version);
  }
  if (!host.seams.attach_semantic_database) host.seams.attach_semantic_database = ai::attach_semantic_database;
  if (!host.seams.sweep_plaintext_temp) host.seams.sweep_plaintext_temp = e2e::sweep_plaintext_temp;
  if (!host.seams.install_op_reporter) host.seams.install_op_reporter = e2e::install_journal_op_reporter;
  if (!host.seams.strip_legacy_ledger_keys) {
    // Runs before the second stage manages the keychain: the host's, or the platform's.
    host.seams.strip_legacy_ledger_keys = [keychain = host.keychain](StateRegistry&, const AppPaths& paths) {
      auto store = keychain ? keychain : platform::open_platform_keychain(paths.data_dir);
      e2e::strip_legacy_ledger_keys(*store, paths.keyring_file);
    };
  }
  if (!host.seams.e2e_cleanup) {
    host.seams.e2e_cleanup = [states = std::weak_ptr<StateRegistry>(host.states)](StateRegistry&, const AppPaths& paths)
        -> app_support::TaskManager::Worker {
      auto held = states.lock();
      if (!held) return {};
      return e2e::e2e_cleanup_worker(std::move(held), paths.e2e_dir);
    };
  }
  if (!host.seams.vault_mode_state) {
    host.seams.vault_mode_state = [](StateRegistry& states, const AppPaths&) {
      states.manage(std::make_shared<e2e::VaultModeStore>());
      // What attaching files to vault items asks of the vault layer.
      states.manage(std::shared_ptr<media_lib::AttachVault>(e2e::make_attach_vault()));
    };
  }
  if (!host.seams.e2e_thumbs) host.seams.e2e_thumbs = e2e::e2e_thumbs_worker;
  if (!host.seams.lock_all_vaults) {
    host.seams.lock_all_vaults = [](StateRegistry& states, std::string_view reason) {
      if (auto r = e2e::parse_auto_lock_reason(reason)) e2e::lock_all_vaults(states, *r);
    };
  }
  if (!host.seams.vault_idle_lock) {
    host.seams.vault_idle_lock = [states = std::weak_ptr<StateRegistry>(host.states)](StateRegistry& registry,
                                                                                      const AppPaths&) {
      e2e::IdleLockSources sources;
      if (auto window = registry.get<e2e::AppWindowActivity>()) sources.app_active = window->active;
      return e2e::vault_idle_lock_worker(states, std::move(sources));
    };
  }
  if (!host.seams.register_panic_shortcut) {
    host.seams.register_panic_shortcut =
        [states = std::weak_ptr<StateRegistry>(host.states)](std::string_view accelerator) -> std::expected<void, std::string> {
      auto held = states.lock();
      if (!held) return std::unexpected(std::string(platform::kNoGlobalShortcuts));
      return e2e::register_panic_shortcut(*e2e::ensure_panic_shortcut(held), accelerator);
    };
  }
  if (!host.seams.lan_servers) {
    host.seams.lan_servers = [states = std::weak_ptr<StateRegistry>(host.states), runtime = host.runtime](
                                 StateRegistry& registry, const AppPaths&) {
      // The WebDAV server, off until the UI starts it; it shows the library's public files. Both
      // servers share the process's descriptor budget with the player's stream server.
      const auto budget = registry.get<accept_loop::DescriptorBudget>();
      registry.manage(std::make_shared<lan_webdav::WebdavServer>(
          std::string(lan_webdav::kWebdavDisplayName), webdav::make_library_dav_backend(states), runtime,
          platform::system_lan_address_probe(), lan_webdav::WebdavOptions{.budget = budget}));
      auto startup = registry.get<LanStartupState>();
      if (!startup) return;
      auto backend = lib_server::make_app_lan_backend(states, runtime);
      if (!backend) {
        KZ_WARN(kTarget, "[bootstrap] LAN library backend: {}", backend.error());
        return;
      }
      lib_server::LanServerOptions options;
      options.mdns = platform::avahi_mdns_responder();
      options.budget = budget;
      registry.manage(std::make_shared<lib_server::LanAccessServer>(startup->config, startup->devices, *backend, runtime,
                                                                   platform::system_lan_address_probe(), options));
    };
  }
  if (!host.seams.encrypted_names_worker) {
    host.seams.encrypted_names_worker = [states = host.states](const app_support::CancellationToken& token,
                                                              std::optional<EncryptedNamesResume> resume) {
      auto paths = states->get<AppPaths>();
      if (paths) e2e::run_encrypted_names_worker(*states, *paths, token, std::move(resume));
    };
  }
  if (!host.seams.semantic_index) host.seams.semantic_index = ai::semantic_index_worker;
  if (!host.seams.video_frames) {
    // The frame worker wakes the semantic index after a round that published a strip.
    host.seams.video_frames = [](StateRegistry& states, const AppPaths& paths) {
      return video_frame::video_frames_hook(states, paths, [search = states.get<ai::SemanticSearch>()] {
        if (search) search->wake();
      });
    };
  }
  if (!host.seams.install_journal_sinks) {
    host.seams.install_journal_sinks = [states = std::weak_ptr<StateRegistry>(host.states),
                                        event_log = monitoring_config.event_log_enabled](const AppPaths& paths,
                                                                                  const std::optional<std::string>& home) {
      return monitoring::install_application_journal_sinks(states, paths, home, event_log);
    };
  }
  return bootstrap_app(host);
}

}  // namespace kz::app
