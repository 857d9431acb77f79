#include <cstdlib>
#include <filesystem>
#include <optional>

#include "desktop_module_abi.hpp"
#include "observability/log.hpp"
#include "platform/session_events.hpp"

namespace kz::platform {

std::string_view to_string(SessionNotice notice) {
  switch (notice) {
    case SessionNotice::Sleep: return "sleep";
    case SessionNotice::SessionInactive: return "session-inactive";
    case SessionNotice::ScreenLocked: return "screen-locked";
  }
  return "?";
}

namespace {

constexpr const char* kTarget = "platform::session_events";

// logind's object path of a session id: every byte that is not an ASCII letter or digit, and
// a leading digit, is written "_" and two hex digits.
std::string logind_session_path(std::string_view id) {
  static const char* hex = "0123456789abcdef";
  std::string out = "/org/freedesktop/login1/session/";
  for (size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha || (digit && i > 0)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

// The bus's address: the given one, else the environment's, else the standard socket when it
// exists. No bus is ever started here.
std::optional<std::string> bus_address(bool system, const std::optional<std::string>& given) {
  if (given) return given;
  if (const char* env = std::getenv(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS"); env && *env) {
    return std::string(env);
  }
  std::string socket;
  if (system) {
    socket = "/run/dbus/system_bus_socket";
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    socket = std::string(runtime) + "/bus";
  }
  std::error_code ec;
  if (socket.empty() || !std::filesystem::exists(socket, ec)) return std::nullopt;
  return "unix:path=" + socket;
}

// Watches nothing: no bus to watch, or no desktop module to watch it with.
class NoSessionEvents final : public SessionEvents {
 public:
  explicit NoSessionEvents(std::string why) : why_(std::move(why)) {}
  std::expected<void, std::string> start(SessionNoticeHandler) override { return std::unexpected(why_); }
  void stop() override {}

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<SessionEvents> make_session_events(SessionBusOptions options) {
  if (!options.logind_session_path) {
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) options.logind_session_path = logind_session_path(id);
  }
  options.system_bus_address = bus_address(true, options.system_bus_address);
  options.session_bus_address = bus_address(false, options.session_bus_address);
  // Without a bus, GIO and the desktop module are never loaded.
  if (!options.system_bus_address && !options.session_bus_address) {
    KZ_DEBUG(kTarget, "[session] no system bus and no session bus");
    return std::make_unique<NoSessionEvents>("no session bus or system bus to watch");
  }
  auto api = desktop_module::api();
  if (!api) return std::make_unique<NoSessionEvents>(api.error());
  return (*api)->make_dbus_session_events(std::move(options));
}

}  // namespace kz::platform
