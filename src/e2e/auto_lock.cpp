/*
 * Locks open vaults and decides when idleness calls for it. Locking closes the vault sessions and
 * their players, clears the active session, sweeps temporary plaintext and announces the result on
 * the event bus. A background worker samples settings, sessions and input idle time once per
 * period and feeds them to a rule that keeps its timers between ticks; when the rule fires, the
 * worker locks with the idle reason. The panic shortcut reaches the same locking routine through a
 * callback, and its key can be swapped at run time.
 */
#include "e2e/auto_lock.hpp"

#include <algorithm>
#include <cmath>

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/vault_settings.hpp"
#include "app-support/cancellation.hpp"
#include "app-support/event_bus.hpp"
#include "e2e-core/session.hpp"
#include "e2e/plaintext_temp.hpp"
#include "e2e/recovery_session.hpp"
#include "e2e_player/player_manager.hpp"
#include "observability/log.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/idle_time.hpp"

namespace kz::e2e {

namespace {

constexpr const char* kTarget = "kelmo_zib_lib::e2e::auto_lock";

// Drops the fraction, so 59.9 s counts as 59. A time point later than now gives a negative span,
// which becomes 0; cast to unsigned it would turn into a huge idle time and lock at once.
uint64_t whole_seconds(IdleClock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

std::string_view auto_lock_reason_text(AutoLockReason reason) {
  switch (reason) {
    case AutoLockReason::Sleep: return "sleep";
    case AutoLockReason::ScreenLocked: return "screenLocked";
    case AutoLockReason::Idle: return "idle";
    case AutoLockReason::Shortcut: return "shortcut";
  }
  return "idle";
}

std::string_view auto_lock_reason_name(AutoLockReason reason) {
  switch (reason) {
    case AutoLockReason::Sleep: return "Sleep";
    case AutoLockReason::ScreenLocked: return "ScreenLocked";
    case AutoLockReason::Idle: return "Idle";
    case AutoLockReason::Shortcut: return "Shortcut";
  }
  return "Idle";
}

// Accepts exactly the spellings of auto_lock_reason_text, case included: "screenLocked" parses,
// "ScreenLocked" gives nullopt.
std::optional<AutoLockReason> parse_auto_lock_reason(std::string_view text) {
  for (auto r : {AutoLockReason::Sleep, AutoLockReason::ScreenLocked, AutoLockReason::Idle, AutoLockReason::Shortcut}) {
    if (auto_lock_reason_text(r) == text) return r;
  }
  return std::nullopt;
}

LockOutcome lock_all_vaults(const app::StateRegistry& states, AutoLockReason reason) {
  auto sessions = states.get<e2e_core::SessionStore>();
  auto players = states.get<e2e_player::PlayerManager>();
  auto active = states.get<app::ActiveSessionSlot>();
  // With one of these three states absent nothing is closed, and the outcome is empty.
  if (!sessions || !players || !active) return {};

  // Each step takes its own lock briefly; concurrent locks simply find less to close.
  std::vector<std::string> ids;
  // The ids are collected before the sessions close, because the player and active-session steps
  // below still need them.
  for (auto& [id, vault] : sessions->list_sessions()) ids.push_back(std::move(id));
  if (auto recovery = states.get<RecoverySessionSlot>()) recovery->clear();
  LockOutcome out;
  out.sessions = sessions->close_all_sessions();
  if (out.sessions > 0) KZ_DEBUG(kTarget, "[e2e] closed all {} active session(s)", out.sessions);
  // The shortcut closes every player, including those tied to no listed session; the other reasons
  // close only players of the sessions just listed.
  if (reason == AutoLockReason::Shortcut) {
    out.players = e2e_player::close_all_players(*players);
  } else {
    for (const auto& id : ids) out.players += e2e_player::close_players_for_session(*players, id);
  }
  for (const auto& id : ids) clear_active_session_if(*active, id);
  if (out.sessions > 0) {
    if (auto paths = states.get<app::AppPaths>()) sweep_plaintext_temp(*paths, "vault auto-locked");
  }
  // A shortcut press is announced even when nothing was open; the other reasons stay silent then.
  if (out.sessions > 0 || out.players > 0 || reason == AutoLockReason::Shortcut) {
    KZ_INFO(kTarget, "[auto-lock] locked {} session(s), closed {} player(s) ({})", out.sessions, out.players,
            auto_lock_reason_name(reason));
    if (auto bus = states.get<app_support::BusState>()) {
      app_support::publish_event(
          *bus, app_support::WebviewEvent{app_support::WebviewEvent::VaultLockedEvent{app_support::VaultLocked{reason}}});
    }
  }
  return out;
}

bool IdleLockRule::tick(IdleClock::time_point now, const IdleTick& in) {
  // Without a limit or an open session both timers restart, so a vault opened later doesn't
  // inherit idle time from before.
  if (!in.idle_minutes || !in.sessions_open) {
    inactive_since_.reset();
    sessions_seen_since_.reset();
    return false;
  }
  if (!sessions_seen_since_) sessions_seen_since_ = now;
  if (in.app_active) {
    inactive_since_.reset();
  } else if (!inactive_since_) {
    inactive_since_ = now;
  }
  uint64_t idle = 0;
  if (in.idle_source_available) {
    // An unusable reading skips this tick only; the timers above keep running.
    if (!std::isfinite(in.system_idle_seconds)) return false;
    idle = static_cast<uint64_t>(std::max(0.0, in.system_idle_seconds));
  } else {
    // No source sees the user's input: the last sign of life is the later of the last keepalive
    // and the first tick that found the sessions.
    IdleClock::time_point since = *sessions_seen_since_;
    if (in.last_activity && *in.last_activity > since) since = *in.last_activity;
    idle = whole_seconds(now - since);
  }
  // The longer of input idleness and time with the app inactive counts, so work in other programs
  // doesn't hold off the lock. The cap by last activity must come after it: with a 5 minute limit,
  // 10 s of system idle and 6 minutes inactive give 360 s, but activity 2 minutes ago cuts that to
  // 120 s, below the 300 s needed.
  if (inactive_since_) idle = std::max(idle, whole_seconds(now - *inactive_since_));
  if (in.last_activity) idle = std::min(idle, whole_seconds(now - *in.last_activity));
  return idle >= static_cast<uint64_t>(*in.idle_minutes) * 60;
}

app_support::TaskManager::Worker vault_idle_lock_worker(std::weak_ptr<const app::StateRegistry> states,
                                                        IdleLockSources sources) {
  return [states = std::move(states), sources = std::move(sources)](const app_support::CancellationToken& token) {
    std::shared_ptr<platform::IdleTime> idle = sources.idle;
    if (!idle) idle = platform::make_idle_time();
    if (idle->available()) {
      KZ_INFO(kTarget, "[auto-lock] idle time from the {}", idle->describe());
    } else {
      KZ_INFO(kTarget, "[auto-lock] {}; the time since the last activity in the app stands in for it",
              idle->describe());
    }
    IdleLockRule rule;
    // Sleeps before the first check, and cancellation ends the loop.
    while (app_support::sleep_for(sources.period, token)) {
      // The registry is held for one pass only, so the worker doesn't keep it alive; once it is
      // gone the worker ends.
      auto held = states.lock();
      if (!held) return;
      IdleTick in;
      if (auto store = held->get<app::AutoLockStore>()) {
        in.idle_minutes = store->get().idle_minutes;
        in.last_activity = store->last_activity();
      }
      auto sessions = held->get<e2e_core::SessionStore>();
      in.sessions_open = sessions && !sessions->active_vault_ids().empty();
      // The rule returns before reading these fields when either condition fails, so the system
      // isn't queried then.
      if (in.idle_minutes && in.sessions_open) {
        in.app_active = sources.app_active && sources.app_active();
        in.idle_source_available = idle->available();
        if (in.idle_source_available) in.system_idle_seconds = idle->idle_seconds();
      }
      if (rule.tick(sources.now(), in)) lock_all_vaults(*held, AutoLockReason::Idle);
    }
  };
}

std::shared_ptr<PanicShortcut> ensure_panic_shortcut(const std::shared_ptr<app::StateRegistry>& states) {
  if (auto existing = states->get<PanicShortcut>()) return existing;
  auto panic = std::make_shared<PanicShortcut>();
  panic->shortcuts = states->get<platform::GlobalShortcuts>();
  if (!panic->shortcuts) panic->shortcuts = std::make_shared<platform::UnavailableGlobalShortcuts>();
  // A weak reference, since the registry holds this object and a strong one would form a cycle.
  panic->on_press = [weak = std::weak_ptr<const app::StateRegistry>(states)] {
    if (auto held = weak.lock()) lock_all_vaults(*held, AutoLockReason::Shortcut);
  };
  states->manage(panic);
  return states->get<PanicShortcut>();
}

std::expected<void, std::string> register_panic_shortcut(PanicShortcut& panic, std::string_view accelerator) {
  if (!panic.shortcuts) return std::unexpected(std::string(platform::kNoGlobalShortcuts));
  return panic.shortcuts->register_shortcut(accelerator, panic.on_press);
}

std::expected<void, std::string> swap_panic_shortcut(PanicShortcut& panic, const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to) {
  if (from == to) return {};
  // The new key is registered first, so a refusal returns its error with the old key still in
  // place. Failing to release the old key is only logged, and the swap still counts as done.
  if (to) {
    if (auto registered = register_panic_shortcut(panic, *to); !registered) return registered;
  }
  if (from && panic.shortcuts) {
    if (auto gone = panic.shortcuts->unregister_shortcut(*from); !gone) {
      KZ_WARN(kTarget, "[auto-lock] could not unregister {}: {}", *from, gone.error());
    }
  }
  return {};
}

}  // namespace kz::e2e
