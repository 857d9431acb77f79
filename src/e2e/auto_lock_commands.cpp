// The auto-lock commands: read and change the setting, and the page's sign of life.
#include "app_state/app_paths.hpp"
#include "app_state/vault_settings.hpp"
#include "e2e/auto_lock.hpp"
#include "e2e/command_support.hpp"
#include "e2e/vault_commands.hpp"

namespace kz::e2e {

namespace {

using namespace detail;

commands::Json config_json(const app::AutoLockConfig& config) {
  commands::Json out = commands::Json::object();
  out["onSleepOrScreenLock"] = config.on_sleep_or_screen_lock;
  out["idleMinutes"] = config.idle_minutes ? commands::Json(*config.idle_minutes) : commands::Json(nullptr);
  out["panicShortcut"] = config.panic_shortcut ? commands::Json(*config.panic_shortcut) : commands::Json(nullptr);
  return out;
}

// An AutoLockConfig value: an object with any subset of the keys (unknown ones ignored) or an
// array of the three values in their order.
std::expected<app::AutoLockConfig, std::string> config_from_json(const commands::Json& j) {
  app::AutoLockConfig out;
  const commands::Json* on = nullptr;
  const commands::Json* idle = nullptr;
  const commands::Json* shortcut = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("onSleepOrScreenLock"); it != j.end()) on = &*it;
    if (auto it = j.find("idleMinutes"); it != j.end()) idle = &*it;
    if (auto it = j.find("panicShortcut"); it != j.end()) shortcut = &*it;
  } else if (j.is_array() && j.size() == 3) {
    on = &j[0];
    idle = &j[1];
    shortcut = &j[2];
  } else {
    return std::unexpected("expected an object or an array of three values");
  }
  if (on) {
    if (!on->is_boolean()) return std::unexpected("field `onSleepOrScreenLock`: expected a boolean");
    out.on_sleep_or_screen_lock = on->get<bool>();
  }
  if (idle && !idle->is_null()) {
    if (!idle->is_number_integer() || idle->get<int64_t>() < 0 || idle->get<uint64_t>() > UINT32_MAX) {
      return std::unexpected("field `idleMinutes`: expected an unsigned 32-bit integer or null");
    }
    out.idle_minutes = idle->get<uint32_t>();
  }
  if (shortcut && !shortcut->is_null()) {
    if (!shortcut->is_string()) return std::unexpected("field `panicShortcut`: expected a string or null");
    out.panic_shortcut = shortcut->get<std::string>();
  }
  return out;
}

Outcome e2e_get_auto_lock(Call& call) { return config_json(call.state<app::AutoLockStore>().get()); }

Outcome e2e_set_auto_lock(Call& call) {
  auto config = config_from_json(call.arg("config"));
  if (!config) return std::unexpected(call.invalid_args("config", config.error()));
  if (config->idle_minutes && *config->idle_minutes == 0) return message("idle minutes must be at least 1");
  auto& store = call.state<app::AutoLockStore>();
  const auto& paths = call.state<app::AppPaths>();
  const app::AutoLockConfig current = store.get();
  auto panic = call.registry().get<PanicShortcut>();
  PanicShortcut none;
  PanicShortcut& shortcuts = panic ? *panic : none;
  if (auto swapped = swap_panic_shortcut(shortcuts, current.panic_shortcut, config->panic_shortcut); !swapped) {
    return message(swapped.error());
  }
  if (auto saved = app::save_auto_lock_config(store, paths.auto_lock_file, *config); !saved) {
    (void)swap_panic_shortcut(shortcuts, config->panic_shortcut, current.panic_shortcut);
    return message(saved.error());
  }
  return commands::Json(nullptr);
}

Outcome e2e_auto_lock_keepalive(Call& call) {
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
