/*
 * Builds the X screen-saver idle timer for the desktop module. Its factory checks only DISPLAY,
 * the connection and the extension; the choice between X and Wayland is made by make_idle_time
 * before it calls in here.
 */
#include "desktop_module_abi.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

namespace kz::platform::desktop_module {

namespace {

// Takes over an open connection and closes it when destroyed, so the caller must not close it
// after handing it over.
class XScreenSaverIdleTime final : public IdleTime {
 public:
  XScreenSaverIdleTime(Display* display, std::string name) : display_(display), name_(std::move(name)) {
    info_ = XScreenSaverAllocInfo();
  }
  ~XScreenSaverIdleTime() override {
    if (info_) XFree(info_);
    XCloseDisplay(display_);
  }
  // False when the info block could not be allocated; idle_seconds then answers NaN without
  // querying the server.
  bool available() const override { return info_ != nullptr; }
  double idle_seconds() override {
    // Calls share one info block and one connection, so they take turns.
    std::lock_guard lock(mutex_);
    if (!info_ || !XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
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

std::unique_ptr<IdleTime> make_x_idle_time() {
  const char* display_name = std::getenv("DISPLAY");
  if (!display_name || !*display_name) return std::make_unique<UnavailableIdleTime>("no system idle time without a display");
  const std::string name = display_name;
  // Our own connection: the worker thread reads it, never GTK's.
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return std::make_unique<UnavailableIdleTime>("no system idle time: cannot open X display " + name);
  int event_base = 0, error_base = 0;
  // Checked before the timer is built, so a server lacking the extension yields a stated reason
  // rather than NaN on every read.
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    XCloseDisplay(display);
    return std::make_unique<UnavailableIdleTime>("no system idle time: X display " + name +
                                                 " has no screen-saver extension");
  }
  return std::make_unique<XScreenSaverIdleTime>(display, name);
}

}  // namespace kz::platform::desktop_module
