// Helpers the plugins' bodies share: argument parsing, answers, and the hop to the main thread
// for bodies that touch the window.
#pragma once

#include <glib.h>

#include <expected>
#include <filesystem>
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

// Paths travel as JSON strings; a path whose bytes are not valid UTF-8 travels as an array of
// its bytes (numbers 0..255), both in arguments and in answers, so every name round-trips.
inline bool valid_utf8(std::string_view s) { return g_utf8_validate_len(s.data(), static_cast<gsize>(s.size()), nullptr); }

inline json path_json(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  if (valid_utf8(raw)) return raw;
  json bytes = json::array();
  for (unsigned char c : raw) bytes.push_back(c);
  return bytes;
}

inline std::expected<std::filesystem::path, std::string> path_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::unexpected(std::string("missing path argument ") + key);
  if (it->is_string()) return std::filesystem::path(it->get<std::string>());
  if (it->is_array()) {
    std::string raw;
    for (const auto& b : *it) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
        return std::unexpected(std::string("argument ") + key + " must be a string or an array of bytes");
      raw.push_back(static_cast<char>(b.get<uint64_t>()));
    }
    return std::filesystem::path(raw);
  }
  return std::unexpected(std::string("argument ") + key + " must be a string or an array of bytes");
}

// Bytes travel as Base64 text; arguments may also give them as an array of numbers 0..255.
inline std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

inline std::expected<std::string, std::string> bytes_arg(const json& args, const char* key, size_t max_bytes) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(std::string("missing bytes argument ") + key);
  std::string out;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() / 4 * 3 > max_bytes + 3) return std::unexpected(std::string("argument ") + key + " is too large");
    gsize n = 0;
    guchar* raw = g_base64_decode(text.c_str(), &n);
    out.assign(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
  } else if (it->is_array()) {
    if (it->size() > max_bytes) return std::unexpected(std::string("argument ") + key + " is too large");
    out.reserve(it->size());
    for (const auto& b : *it) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
        return std::unexpected(std::string("argument ") + key + " must be Base64 text or an array of bytes");
      out.push_back(static_cast<char>(b.get<uint64_t>()));
    }
  } else {
    return std::unexpected(std::string("argument ") + key + " must be Base64 text or an array of bytes");
  }
  if (out.size() > max_bytes) return std::unexpected(std::string("argument ") + key + " is too large");
  return out;
}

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
