// Helpers the plugins' bodies share: argument parsing, answers, and the hop to the main thread
// for bodies that touch the window.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop-shell/plugins.hpp"

namespace kz::shell::plugin_support {

using json = nlohmann::json;
using Result = std::expected<std::string, std::string>;

inline std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The command's arguments as an object (anything else counts as no arguments).
inline json parse_args(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

inline std::optional<std::string> string_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline Result missing(const char* key) { return std::unexpected(std::string("missing string argument ") + key); }

// A command answered at once: fn(args JSON object) -> Result.
template <class F>
std::pair<std::string, PluginCommandHandler> cmd(std::string name, F fn) {
  return {std::move(name), [fn = std::move(fn)](std::string_view args) -> Result { return fn(parse_args(args)); }};
}

// A command answered later: fn(args JSON object, PluginDone).
template <class F>
std::pair<std::string, AsyncPluginCommandHandler> async_cmd(std::string name, F fn) {
  return {std::move(name), [fn = std::move(fn)](std::string args, PluginDone done) { fn(parse_args(args), std::move(done)); }};
}

// Runs `fn` on the main thread with the main window and waits for it. An error when there is
// no window (not yet, or no more) or the event loop has ended before `fn` ran.
inline std::expected<void, std::string> on_window(const PluginContext& ctx,
                                                  const std::function<void(Shell&, const NativeWindow&)>& fn) {
  Shell* shell = ctx.shell ? ctx.shell->load() : nullptr;
  if (!shell || !shell->has_main_window()) return std::unexpected(std::string("the main window is not available"));
  bool ran = false;
  shell->run_on_main_sync([&] {
    fn(*shell, shell->native());
    ran = true;
  });
  if (!ran) return std::unexpected(std::string("the main window is closing"));
  return {};
}

}  // namespace kz::shell::plugin_support
