/*
 * Binds system-wide key combinations for the caller and emits an event when one is pressed. The
 * register, unregister and query commands parse JSON arguments into a list of accelerators, and
 * all commands work under one lock on a shared State. That state records which accelerators were
 * registered here, and unregistering and querying go by that record. A press takes another path:
 * the platform runs the callback given at registration, which emits the event without taking the
 * lock.
 */
#include "desktop-shell/plugin_global_shortcut.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcut.hpp"

namespace kz::shell {
namespace {

using json = nlohmann::json;
using Result = std::expected<std::string, std::string>;

std::expected<std::vector<std::string>, std::string> accelerators_of(std::string_view args_text) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object, so it ends in the missing-argument error below.
  json args = json::parse(args_text, nullptr, false);
  std::vector<std::string> out;
  if (args.is_object()) {
    // Both keys may be given and add up: shortcut A with shortcuts [B, C] yields A, B, C. A
    // shortcut that is not a string is skipped, while a bad entry in shortcuts refuses the call.
    if (auto one = args.find("shortcut"); one != args.end() && one->is_string()) out.push_back(one->get<std::string>());
    if (auto many = args.find("shortcuts"); many != args.end() && many->is_array())
      for (const auto& s : *many) {
        if (!s.is_string()) return std::unexpected(std::string("shortcuts must be strings"));
        out.push_back(s.get<std::string>());
      }
  }
  if (out.empty()) return std::unexpected(std::string("missing argument shortcut"));
  return out;
}

struct State {
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
  std::function<void(std::string_view, std::string_view)> emit;
  std::mutex mu;
  std::set<std::string> mine;
};

}  // namespace

Plugin global_shortcut_plugin(std::shared_ptr<platform::GlobalShortcuts> shortcuts,
                              std::function<void(std::string_view, std::string_view)> emit) {
  auto state = std::make_shared<State>();
  state->shortcuts = std::move(shortcuts);
  state->emit = std::move(emit);
  std::weak_ptr<State> weak = state;

  auto do_register = [state, weak](std::string_view args) -> Result {
    auto accels = accelerators_of(args);
    if (!accels) return std::unexpected(accels.error());
    std::lock_guard lock(state->mu);
    // Registration is all or nothing: if the third of three accelerators fails, the two in this
    // list are released again.
    std::vector<std::string> done;
    for (const auto& accel : *accels) {
      // The callback holds the state weakly, since the state owns the shortcuts object and a
      // strong capture stored there would close an ownership cycle.
      auto r = state->shortcuts->register_shortcut(accel, [weak, accel] {
        if (auto s = weak.lock(); s && s->emit) s->emit("global-shortcut://pressed", json{{"shortcut", accel}, {"state", "Pressed"}}.dump());
      });
      if (!r) {
        for (const auto& d : done) {
          (void)state->shortcuts->unregister_shortcut(d);
          state->mine.erase(d);
        }
        return std::unexpected(r.error());
      }
      done.push_back(accel);
      state->mine.insert(accel);
    }
    return std::string("null");
  };
  auto do_unregister = [state](std::string_view args) -> Result {
    auto accels = accelerators_of(args);
    if (!accels) return std::unexpected(accels.error());
    std::lock_guard lock(state->mu);
    // All names are checked before the first is removed, so an unknown one leaves the others
    // registered.
    for (const auto& accel : *accels)
      if (!state->mine.contains(accel)) return std::unexpected("shortcut " + accel + " is not registered");
    for (const auto& accel : *accels) {
      state->mine.erase(accel);
      if (auto r = state->shortcuts->unregister_shortcut(accel); !r) return std::unexpected(r.error());
    }
    return std::string("null");
  };
  auto do_unregister_all = [state](std::string_view) -> Result {
    std::lock_guard lock(state->mu);
    std::string failure;
    // A failure does not stop the loop; the first error is reported once the rest have been tried.
    for (const auto& accel : state->mine)
      if (auto r = state->shortcuts->unregister_shortcut(accel); !r && failure.empty()) failure = r.error();
    state->mine.clear();
    if (!failure.empty()) return std::unexpected(failure);
    return std::string("null");
  };
  auto is_registered = [state](std::string_view args) -> Result {
    auto accels = accelerators_of(args);
    if (!accels) return std::unexpected(accels.error());
    std::lock_guard lock(state->mu);
    // Looks at the first accelerator alone and answers from this plugin's own set, not from the
    // platform.
    return std::string(state->mine.contains(accels->front()) ? "true" : "false");
  };
  return Plugin{"global-shortcut",
                {{"register", do_register},
                 {"unregister", do_unregister},
                 {"unregister_all", do_unregister_all},
                 {"is_registered", is_registered}}};
}

}  // namespace kz::shell
