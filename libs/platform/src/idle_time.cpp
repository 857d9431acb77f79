#include "platform/idle_time.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "desktop_module_abi.hpp"

namespace kz::platform {

namespace {

// The window goes to an X display: GTK prefers Wayland whenever a Wayland display is there,
// unless told otherwise.
bool window_on_x_display() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!wayland || !*wayland) return true;
  const char* backend = std::getenv("GDK_BACKEND");
  return backend && std::string_view(backend).starts_with("x11");
}

}  // namespace

std::unique_ptr<IdleTime> make_idle_time() {
  if (!window_on_x_display()) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return std::make_unique<UnavailableIdleTime>(wayland && *wayland ? "no system idle time on Wayland"
                                                                      : "no system idle time without a display");
  }
  // Only a session on an X display loads the module (and Xlib with it).
  auto module = desktop_module::api();
  if (!module) return std::make_unique<UnavailableIdleTime>("no system idle time: " + module.error());
  return (*module)->make_x_idle_time();
}

}  // namespace kz::platform
