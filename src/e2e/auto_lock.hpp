// Auto-lock: every open vault closes by itself when the machine sleeps, the session is switched
// away or the screen locks, when the user has been idle for the chosen minutes, and on the
// global panic shortcut. Locking also closes the players of the closed sessions (every player
// for the shortcut), forgets the active session and the recovery session and sweeps the
// plaintext work folders; the UI hears "e2e:vault-locked".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app-support/task_manager.hpp"
#include "app-support/webview_event.hpp"
#include "app_state/state_registry.hpp"

namespace kz::platform {
class GlobalShortcuts;
class IdleTime;
}  // namespace kz::platform

namespace kz::e2e {

using AutoLockReason = app_support::VaultLockReason;

// "sleep", "screenLocked", "idle", "shortcut" (the event's and the seam's form).
std::string_view auto_lock_reason_text(AutoLockReason reason);
// "Sleep", "ScreenLocked", "Idle", "Shortcut" (the log line's form).
std::string_view auto_lock_reason_name(AutoLockReason reason);
std::optional<AutoLockReason> parse_auto_lock_reason(std::string_view text);

struct LockOutcome {
  std::size_t sessions = 0;
  std::size_t players = 0;
};

// Closes every vault session, the recovery session and the players (all of them for the
// shortcut, else those of the closed sessions), clears the active slot, sweeps the plaintext
// folders when a session closed, then logs and posts "e2e:vault-locked" when anything closed
// or the reason is the shortcut. Missing state skips the lock. Never fails.
LockOutcome lock_all_vaults(const app::StateRegistry& states, AutoLockReason reason);

// --- the idle rule ---------------------------------------------------------------------------

using IdleClock = std::chrono::steady_clock;

struct IdleTick {
  std::optional<uint32_t> idle_minutes;
  bool sessions_open = false;
  bool app_active = false;
  // False where no source sees the user's input (Wayland, no display).
  bool idle_source_available = true;
  double system_idle_seconds = 0;  // not finite: the tick is skipped
  std::optional<IdleClock::time_point> last_activity;
};

// One decision per tick, keeping what it needs between ticks: the instant since which the
// application has been inactive and, without an idle source, the instant the sessions were
// first seen (which stands in for the last input).
class IdleLockRule {
 public:
  // True when the vaults are to be locked now.
  bool tick(IdleClock::time_point now, const IdleTick& in);

 private:
  std::optional<IdleClock::time_point> inactive_since_;
  std::optional<IdleClock::time_point> sessions_seen_since_;
};

inline constexpr std::chrono::seconds kIdleLockPeriod{15};

// Whether the application is the active one (its main window has the focus), as the shell
// knows it; managed by the shell, absent without a window (never active then).
struct AppWindowActivity {
  std::function<bool()> active;
};

struct IdleLockSources {
  std::shared_ptr<platform::IdleTime> idle;
  std::function<bool()> app_active;  // empty: no window, never active
  std::function<IdleClock::time_point()> now = [] { return IdleClock::now(); };
  IdleClock::duration period = kIdleLockPeriod;
};

// The "vault-idle-lock" worker: a tick every period (the first one period after start) until
// cancelled; logs once at start where the idle time comes from.
app_support::TaskManager::Worker vault_idle_lock_worker(std::weak_ptr<const app::StateRegistry> states,
                                                        IdleLockSources sources);

// --- the panic shortcut ----------------------------------------------------------------------

// The global-shortcut facility with what a press does (lock with "shortcut"), managed state.
struct PanicShortcut {
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
  std::function<void()> on_press;
};

// The managed PanicShortcut, made (with the managed GlobalShortcuts, or none) when missing; its
// press locks the vaults of `states` without keeping them alive.
std::shared_ptr<PanicShortcut> ensure_panic_shortcut(const std::shared_ptr<app::StateRegistry>& states);

// Parses and registers the accelerator; a press locks with the reason "shortcut".
std::expected<void, std::string> register_panic_shortcut(PanicShortcut& panic, std::string_view accelerator);

// Nothing when equal; else registers the new one first (its error is answered and the old one
// stays), then unregisters the old one (a failure there is only logged).
std::expected<void, std::string> swap_panic_shortcut(PanicShortcut& panic, const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to);

}  // namespace kz::e2e
