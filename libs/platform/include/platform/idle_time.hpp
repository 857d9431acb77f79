// How long the user has left the machine alone: the seconds since the last input event of the
// user's session. On Linux the X screen-saver extension answers over a connection of its own
// to the X display the window is on; a Wayland session offers no such reading to an ordinary
// application, and neither does a machine without a display.
#pragma once

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kz::platform {

class IdleTime {
 public:
  virtual ~IdleTime() = default;
  // Whether this source sees the user's input at all.
  virtual bool available() const = 0;
  // Seconds since the last input event; NaN when the reading failed (or the source is not
  // available).
  virtual double idle_seconds() = 0;
  // What the source is, for the one start-up log line ("X screen saver on :0", ...).
  virtual std::string describe() const = 0;
};

// A source that sees nothing, and says why.
class UnavailableIdleTime final : public IdleTime {
 public:
  explicit UnavailableIdleTime(std::string why) : why_(std::move(why)) {}
  bool available() const override { return false; }
  double idle_seconds() override { return std::numeric_limits<double>::quiet_NaN(); }
  std::string describe() const override { return why_; }

 private:
  std::string why_;
};

// The X screen saver over its own Xlib connection when the application's window goes to an X
// display (DISPLAY set, and no Wayland display unless GDK_BACKEND is "x11"); otherwise a source
// that is not available.
std::unique_ptr<IdleTime> make_idle_time();

// For tests: answers what it is told.
class FakeIdleTime : public IdleTime {
 public:
  explicit FakeIdleTime(bool available = true) : available_(available) {}
  bool available() const override { return available_; }
  double idle_seconds() override {
    std::lock_guard lock(mutex_);
    return seconds_;
  }
  std::string describe() const override { return available_ ? "fake idle time" : "no idle time"; }
  void set(double seconds) {
    std::lock_guard lock(mutex_);
    seconds_ = seconds;
  }

 private:
  bool available_;
  mutable std::mutex mutex_;
  double seconds_ = 0;
};

}  // namespace kz::platform
