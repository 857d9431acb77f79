// Start-up: everything the commands and the background workers rely on, built once on the main
// thread before the window's first IPC call is answered.
//
//   BootstrapHost host{states, runtime};
//   host.emitter = ...;                        // where UI events go
//   if (auto done = bootstrap_app(host); !done) fail("Failed to setup app: " + done.error());
//
// A failure to resolve the application folders is returned. A failure while preparing, opening
// or upgrading the library database is not: it is kept as the managed StartupFailureState that
// `app_startup_failure` answers, and no worker starts.
//
// Subsystems that are not part of this build are reached through `BootstrapSeams`: each hook is
// empty until its owner fills it, and an empty hook does nothing (no state, no worker, no line).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_config.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/encrypted_names_plan.hpp"
#include "app_state/state_registry.hpp"
#include "app-support/cancellation.hpp"
#include "app-support/long_task.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"

namespace kz::app_support {
class FirstView;
class Runtime;
class WebviewEmitter;
}  // namespace kz::app_support
namespace kz::platform {
class Keychain;
class SessionEvents;
}  // namespace kz::platform

namespace kz::app {

// Hooks for the parts of start-up whose subsystems land later. Each is called at its place in
// the order of start-up; empty ones are skipped.
struct BootstrapSeams {
  using StateHook = std::function<void(StateRegistry&, const AppPaths&)>;
  using WorkerHook = std::function<app_support::TaskManager::Worker(StateRegistry&, const AppPaths&)>;

  // Empties the three plaintext temporary folders (reason "startup").
  std::function<void(const AppPaths&, std::string_view reason)> sweep_plaintext_temp;
  // Installs the journal sinks (log, audit log, telemetry); answers whether it did.
  std::function<bool(const AppPaths&, const std::optional<std::string>& home)> install_journal_sinks;
  // Installs the vault layer's operation reporter into the encryption core.
  std::function<void()> install_op_reporter;
  // Removes the key material older keyring versions kept in the vault ledger; runs before an
  // old keyring is rewritten in the escrow layout. Its outcome does not stop the rewrite.
  std::function<void(StateRegistry&, const AppPaths&)> strip_legacy_ledger_keys;
  // Whether the keychain would ask the user now (a locked or not yet made keyring). Empty: the
  // platform keychain is asked, a keychain the host brings never asks.
  std::function<bool()> keychain_needs_unlock;

  // Second stage, in its order.
  StateHook session_states;      // ActiveSessionSlot, PlayerManager
  StateHook media_job_states;    // ThumbnailQueue, SpeechModels, GenerationQueue, SemanticSearch/Ranker
  StateHook vault_memory_states; // RecoverySessionSlot (after the managed EphemeralStore)
  StateHook vault_mode_state;    // VaultModeStore
  StateHook lan_servers;         // LanAccessServer, WebdavServer (from the managed LanStartupState)

  // Moves a content store under the old folder name into place (empty: the media library's own
  // move).
  StateHook move_content_store;

  // Workers, in their registration order. Each answers the worker body to register.
  std::function<void(const app_support::CancellationToken&, std::optional<EncryptedNamesResume>)>
      encrypted_names_worker;
  WorkerHook media_sync;
  WorkerHook volume_watch;       // empty: the mount watcher of this build
  WorkerHook e2e_cleanup;
  WorkerHook e2e_thumbs;
  WorkerHook vault_idle_lock;
  StateHook frame_strip_waker;   // manages FrameStripWaker before "video-frames"
  WorkerHook video_frames;
  StateHook attach_semantic_database;
  WorkerHook semantic_index;

  // Closes every vault session, the recovery session and the players (reason "sleep",
  // "screenLocked", "idle" or "shortcut").
  std::function<void(StateRegistry&, std::string_view reason)> lock_all_vaults;
  // Registers the vault panic shortcut with the global-shortcut service.
  std::function<std::expected<void, std::string>(std::string_view shortcut)> register_panic_shortcut;
};

// The shell as start-up sees it.
struct BootstrapHost {
  std::shared_ptr<StateRegistry> states;
  // The async runtime; bootstrap blocks on it, so it must not run on one of its threads. The
  // caller keeps it alive for as long as workers may run.
  std::shared_ptr<app_support::Runtime> runtime;

  std::function<std::expected<std::filesystem::path, std::string>()> resolve_data_dir = resolve_app_data_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> resolve_cache_dir = resolve_app_cache_dir;
  std::function<std::optional<std::filesystem::path>()> resolve_home_dir = app::resolve_home_dir;
  std::string version = std::string(app_version());

  // Null: the platform's own (the keychain of the data folder, the D-Bus session notices).
  std::shared_ptr<platform::Keychain> keychain;
  std::shared_ptr<platform::SessionEvents> session_events;
  // Where the "event-bus" worker delivers UI events; null: they are dropped (no window).
  std::shared_ptr<app_support::WebviewEmitter> emitter;
  // The node name the LAN server is named after; none: the machine's.
  std::optional<std::optional<std::string>> host_name;
  // False for a process that answers one call and ends (`kelmozib invoke`): the workers that
  // watch, index and tidy over a session, the sleep and screen-lock observers and the panic
  // shortcut are left out (they would be cancelled as soon as the answer is out). Work a crash
  // cut short (a rename plan of the encrypted names) still resumes, and every state object the
  // commands use is managed as in the window.
  bool session_workers = true;
  // False for a one-shot call whose answer reads nothing of the library (see the headless
  // program's list): the second stage is managed as usual, but the library's part of start-up
  // (the data folder's upkeep, the upgrade backup, the database, the library to open, the work
  // a crash cut short and the workers that need the database) is left to the next start that
  // needs it. No Database, ActiveLibrary or StartupFailureState is managed.
  bool open_library = true;
  // The window's first view: the workers the person does not wait for (the library pass, the
  // cover and frame backfills, indexing) start once it is shown, or `first_view_wait` after they
  // were registered when no listing comes. Null: they start at once.
  std::shared_ptr<app_support::FirstView> first_view;
  std::chrono::steady_clock::duration first_view_wait = std::chrono::seconds(10);

  BootstrapSeams seams;
};

// The shell's setup step: gives the log writers their folder (<data folder>/logs, created
// through the write gate; left empty when it cannot be made, so the writers keep buffering),
// makes the event bus when the shell has not, logs the monitoring settings and runs bootstrap.
std::expected<void, std::string> setup_app(BootstrapHost& host);

// The log folder: "logs" in the application-data folder.
std::expected<std::filesystem::path, std::string> resolve_log_dir(const BootstrapHost& host);

// A runtime for the life of the process: never destroyed, so a worker that ignores
// cancellation cannot hold up the exit. Each one stays reachable from a process-wide list
// (it is kept on purpose, not leaked); the handle's deleter does nothing.
std::shared_ptr<app_support::Runtime> make_process_runtime();

// The second stage: every managed state object with its start-up value. Never fails.
void bootstrap_app_state(BootstrapHost& host, const AppPaths& paths);

// The whole start-up. See the file comment.
std::expected<void, std::string> bootstrap_app(BootstrapHost& host);

// Covers are work found again from the rows: queues the covers still missing of every item (the
// items whose content failed before are passed by), after forgetting, when a replace asked for
// it, the recorded covers that have no file here. Answers how many items were handed to the
// thumbnail queue; nothing happens without an open library, or when the person turned the
// covers of imports off ("app.importThumbnails" false). Run by every start that serves a
// session once its first view is shown, and by a one-shot call that asks for covers.
std::expected<size_t, std::string> queue_covers_left_to_make(const StateRegistry& states, const AppPaths& paths);

// The lock reasons of the session observers' notices: "sleep" or "screenLocked". Runs the
// vault lock when the auto-lock settings ask for it (on by default).
void sleep_lock_callback(StateRegistry& states, const BootstrapSeams& seams, std::string_view reason);

// The runtime's duration notation: "1.204511s", "873.2ms", "15µs", "900ns".
std::string runtime_duration_text(std::chrono::nanoseconds duration);
// ["a", "b"]
std::string worker_list_text(const std::vector<std::string>& names);

// Keyring layout probe at start-up: the keyring file's version, none when the file is missing,
// or an error ("open keyring: ", "read keyring header: ", "keyring magic mismatch").
std::expected<std::optional<uint32_t>, std::string> probe_keyring_version(const std::filesystem::path& keyring);

}  // namespace kz::app
