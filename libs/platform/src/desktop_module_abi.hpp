// The boundary between the platform layer and its desktop module: the shared library
// "libkelmozib-desktop.so" in the private library folder that holds what speaks to the desktop
// session's services through their client libraries: the X screen saver's idle time (Xlib),
// mDNS announcements through avahi-daemon (the Avahi client, D-Bus) and the installed fonts
// (fontconfig), the Secret Service (libsecret) and the session notices of logind and the screen
// savers (GDBus). Commands that need none of them start without mapping them; the first
// idle-time source on an X display, announcement, font list, keychain call on a session bus or
// session watch on a bus loads the module once for the process.
//
// Both sides come from this tree and this build, so the table speaks C++ types; the module
// answers nothing to another ABI number. Its log lines go through the host's logger.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fonts.hpp"
#include "platform/idle_time.hpp"
#include "platform/keychain.hpp"
#include "platform/mdns.hpp"
#include "platform/session_events.hpp"

namespace kz::platform::desktop_module {

// Raised whenever a member of the tables below changes.
inline constexpr uint32_t kAbiVersion = 4;

inline constexpr const char* kFileName = "libkelmozib-desktop.so";
inline constexpr const char* kEntrySymbol = "kz_desktop_module_open";

enum class LogLevel : uint8_t { Debug, Info, Warn };

// What the host lends the module.
struct DesktopHost {
  // One log line of the platform layer's target.
  void (*log)(LogLevel level, std::string_view text);
};

// What the module offers; each member has the meaning of the public function of the same name.
struct DesktopApi {
  uint32_t abi_version;
  // The X screen saver on the display named by DISPLAY (the host has checked that the window
  // goes to an X display).
  std::unique_ptr<IdleTime> (*make_x_idle_time)();
  std::shared_ptr<MdnsResponder> (*avahi_mdns_responder)();
  std::vector<FontFace> (*list_font_faces)();
  // Whether a Secret Service provider owns (or can be started for) its name on the session bus
  // (the host has checked that one is configured), and the store that speaks to it.
  bool (*secret_service_on_bus)();
  // Whether using the keyring would ask the user first (locked, or no keyring made yet).
  bool (*secret_service_needs_unlock)();
  std::unique_ptr<Keychain> (*make_secret_service_keychain)();
  // Session notices from the buses at the addresses given (the host has found at least one).
  std::unique_ptr<SessionEvents> (*make_dbus_session_events)(SessionBusOptions resolved);
};

using EntryFunction = const DesktopApi* (*)(uint32_t abi_version, const DesktopHost* host);

// Host side. The module of this process, loaded from lib/kelmozib/ on the first call; the
// answer (table or error) is kept for the life of the process.
std::expected<const DesktopApi*, std::string> api();
std::filesystem::path module_path();

// Loads a module file from an explicit path and checks it; never installs it as the process's
// module. The library stays loaded when it answered a table.
std::expected<const DesktopApi*, std::string> load_from(const std::filesystem::path& file);

// Module side: the host the module was opened with, and the bodies behind the table.
const DesktopHost& host();
std::unique_ptr<IdleTime> make_x_idle_time();
std::shared_ptr<MdnsResponder> avahi_mdns_responder();
std::vector<FontFace> list_font_faces();
bool secret_service_on_bus();
bool secret_service_needs_unlock();
std::unique_ptr<Keychain> make_secret_service_keychain();
std::unique_ptr<SessionEvents> make_dbus_session_events(SessionBusOptions resolved);

}  // namespace kz::platform::desktop_module
