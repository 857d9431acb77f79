// Notices that the user's session is going away from the user: the machine is about to
// sleep, the session stopped being the active one, or the screen locked. On Linux they come
// from logind (PrepareForSleep, the session's Lock signal and its Active property) on the
// system bus and from the screen saver's ActiveChanged signal on the session bus.
//
//   auto events = make_session_events();
//   events->start([](SessionNotice n) { ... });   // called on the watcher's own thread
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kz::platform {

enum class SessionNotice {
  Sleep,            // the machine is about to sleep
  SessionInactive,  // the user session stopped being the active one
  ScreenLocked,     // the session was locked or the screen saver came on
};

std::string_view to_string(SessionNotice notice);

using SessionNoticeHandler = std::function<void(SessionNotice)>;

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // Starts delivering notices to `handler` until stop() or destruction. A bus that cannot be
  // reached is skipped (and logged); the error says that no source could be watched at all.
  virtual std::expected<void, std::string> start(SessionNoticeHandler handler) = 0;
  virtual void stop() = 0;
};

struct SessionBusOptions {
  // Bus addresses to use instead of the system and the session bus (tests run a private bus
  // and pass its address for both). Empty: the real buses.
  std::optional<std::string> system_bus_address;
  std::optional<std::string> session_bus_address;
  // The logind session whose Lock signal and Active property count; empty: $XDG_SESSION_ID,
  // and without it the Lock signal of any session.
  std::optional<std::string> logind_session_path;
};

// The D-Bus watcher (a thread with its own main context).
std::unique_ptr<SessionEvents> make_session_events(SessionBusOptions options = {});

// For tests: notices are delivered when `fire` is called.
class FakeSessionEvents : public SessionEvents {
 public:
  std::expected<void, std::string> start(SessionNoticeHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return {};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }
  bool started() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }
  void fire(SessionNotice notice) {
    SessionNoticeHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(notice);
  }

 private:
  mutable std::mutex mutex_;
  SessionNoticeHandler handler_;
};

}  // namespace kz::platform
