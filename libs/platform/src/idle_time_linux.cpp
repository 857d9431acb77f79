/*
 * Reports how long the user has been idle, read from the X screen-saver extension. The factory
 * looks at the environment, opens a display connection and checks for the extension; if a step
 * fails it returns an object that is unavailable and carries the reason as its description.
 * Callers therefore get an object in either case and see a missing value as NaN.
 */
#include "platform/idle_time.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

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
  // GDK_BACKEND may be a list, and only its start counts: "x11,wayland" passes, "wayland,x11" does
  // not.
  return backend && std::string_view(backend).starts_with("x11");
}

class UnavailableIdleTime final : public IdleTime {
 public:
  explicit UnavailableIdleTime(std::string why) : why_(std::move(why)) {}
  bool available() const override { return false; }
  // NaN compares false with any threshold, so an unknown idle time does not pass for a long or a
  // short one.
  double idle_seconds() override { return std::numeric_limits<double>::quiet_NaN(); }
  std::string describe() const override { return why_; }

 private:
  std::string why_;
};

// Owns the display connection and the info block, and releases both when destroyed.
class XScreenSaverIdleTime final : public IdleTime {
 public:
  XScreenSaverIdleTime(Display* display, std::string name) : display_(display), name_(std::move(name)) {
    info_ = XScreenSaverAllocInfo();
  }
  ~XScreenSaverIdleTime() override {
    if (info_) XFree(info_);
    XCloseDisplay(display_);
  }
  bool available() const override { return info_ != nullptr; }
  double idle_seconds() override {
    // The query writes into the shared info_, so the lock covers both the call and the read of its
    // result.
    std::lock_guard lock(mutex_);
    if (!info_ || !XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    // X counts in milliseconds: 1500 becomes 1.5 seconds.
    return static_cast<double>(info_->idle) / 1000.0;
  }
  std::string describe() const override { return "X screen saver on " + name_; }

 private:
  std::mutex mutex_;
  Display* display_;
  std::string name_;
  XScreenSaverInfo* info_ = nullptr;
};

}  // namespace

std::unique_ptr<IdleTime> make_idle_time() {
  if (!window_on_x_display()) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return std::make_unique<UnavailableIdleTime>(wayland && *wayland ? "no system idle time on Wayland"
                                                                      : "no system idle time without a display");
  }
  // DISPLAY is known to be set here, since window_on_x_display returned true; a null pointer must
  // not reach std::string.
  const std::string name = std::getenv("DISPLAY");
  // Our own connection: the worker thread reads it, never GTK's.
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return std::make_unique<UnavailableIdleTime>("no system idle time: cannot open X display " + name);
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    // No object owns the connection yet, so this path closes it itself.
    XCloseDisplay(display);
    return std::make_unique<UnavailableIdleTime>("no system idle time: X display " + name +
                                                 " has no screen-saver extension");
  }
  return std::make_unique<XScreenSaverIdleTime>(display, name);
}

}  // namespace kz::platform
