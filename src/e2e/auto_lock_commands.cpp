// The auto-lock commands: read and change the setting, and the page's sign of life.
#include "app_state/app_paths.hpp"
#include "app_state/vault_settings.hpp"
#include "e2e/auto_lock.hpp"
#include "e2e/command_support.hpp"
#include "e2e/vault_commands.hpp"

namespace kz::e2e {

namespace {

using namespace detail;

// Absent optional values are written as an explicit null instead of being left out, so the page
// finds all three keys in the answer.
commands::Json config_json(const app::AutoLockConfig& config) {
  commands::Json out = commands::Json::object();
  out["onSleepOrScreenLock"] = config.on_sleep_or_screen_lock;
  out["idleMinutes"] = config.idle_minutes ? commands::Json(*config.idle_minutes) : commands::Json(nullptr);
  out["panicShortcut"] = config.panic_shortcut ? commands::Json(*config.panic_shortcut) : commands::Json(nullptr);
  return out;
}

Outcome e2e_get_auto_lock(Call& call) { return config_json(call.state<app::AutoLockStore>().get()); }

// The order keeps a refused change from leaving traces: parsing, the range check and the shortcut
// swap come before the save, and each of them returns on failure before the file is written.
Outcome e2e_set_auto_lock(Call& call) {
  auto config = app::parse_auto_lock_config(call.arg("config").dump());
  if (!config) return std::unexpected(call.invalid_args("config", config.error()));
  if (config->idle_minutes && *config->idle_minutes == 0) return message("idle minutes must be at least 1");
  auto& store = call.state<app::AutoLockStore>();
  const auto& paths = call.state<app::AppPaths>();
  // The old setting is taken before the save, because undoing the swap needs the old shortcut.
  const app::AutoLockConfig current = store.get();
  auto panic = call.registry().get<PanicShortcut>();
  PanicShortcut none;
  PanicShortcut& shortcuts = panic ? *panic : none;
  if (auto swapped = swap_panic_shortcut(shortcuts, current.panic_shortcut, config->panic_shortcut); !swapped) {
    return message(swapped.error());
  }
  if (auto saved = app::save_auto_lock_config(store, paths.auto_lock_file, *config); !saved) {
    (void)swap_panic_shortcut(shortcuts, config->panic_shortcut, current.panic_shortcut);
    // The caller hears why the save failed; the result of swapping back is dropped.
    return message(saved.error());
  }
  return commands::Json(nullptr);
}

Outcome e2e_auto_lock_keepalive(Call& call) {
  // Stamped with the steady clock, the same clock type the idle rule compares against.
  call.state<app::AutoLockStore>().touch_activity(IdleClock::now());
  return commands::Json(nullptr);
}

}  // namespace

void register_auto_lock_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("e2e_get_auto_lock", e2e_get_auto_lock);
  (void)dispatcher.register_body("e2e_set_auto_lock", e2e_set_auto_lock);
  (void)dispatcher.register_body("e2e_auto_lock_keepalive", e2e_auto_lock_keepalive);
}

}  // namespace kz::e2e
