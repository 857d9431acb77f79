/*
 * Checks that session notices reach a handler only between start() and stop(), and that start()
 * reports an error when there is no bus. The fake and the missing-bus cases run anywhere, while
 * the signal test needs a private bus and skips itself without one. Notices from real signals
 * arrive on another thread, so they go through Received, whose lock and condition variable let a
 * test wait for a given number before it sends the next signal.
 */
#include "platform/session_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <filesystem>
#include <vector>

#include "desktop_module_abi.hpp"
#include "test-support/env.hpp"
#include "test-support/private_modules.hpp"
#include "test-support/eventually.hpp"

namespace kz::platform {
namespace {

// Collects notices delivered on the watcher's thread.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SessionNotice> notices;

  // The handler keeps a pointer to this object, which must stay alive until the watcher has
  // stopped.
  SessionNoticeHandler handler() {
    return [this](SessionNotice n) {
      {
        std::lock_guard lock(mutex);
        notices.push_back(n);
      }
      cv.notify_all();
    };
  }
  bool wait_for_count(size_t count) {
    std::unique_lock lock(mutex);
    // True once at least `count` notices have come in all, false when the time limit passes first.
    return cv.wait_for(lock, kz::testing::kEventuallyLimit, [&] { return notices.size() >= count; });
  }
};

TEST(SessionEvents, FakeDeliversOnlyWhileStarted) {
  FakeSessionEvents events;
  Received got;
  events.fire(SessionNotice::Sleep);  // nobody listens yet
  ASSERT_TRUE(events.start(got.handler()));
  events.fire(SessionNotice::ScreenLocked);
  events.stop();
  events.fire(SessionNotice::Sleep);
  EXPECT_EQ(got.notices, std::vector<SessionNotice>{SessionNotice::ScreenLocked});
}

TEST(SessionEvents, NoBusAtAllIsAnError) {
  SessionBusOptions options;
  // Given addresses are taken without looking for the socket, so this gets as far as the desktop
  // module and fails on connecting. The error text is the same as when no address is found.
  options.system_bus_address = "unix:path=/nonexistent/kz-no-bus";
  options.session_bus_address = "unix:path=/nonexistent/kz-no-bus";
  auto events = make_session_events(options);
  Received got;
  auto started = events->start(got.handler());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no session bus or system bus to watch");
}

// With no bus in the environment nothing is watched, and the desktop module (GIO with it) is
// never loaded.
TEST(SessionEvents, NoBusInTheEnvironmentLoadsNothing) {
  // The system socket has a fixed path that no variable can hide, so a machine that has one cannot
  // show this case.
  if (std::filesystem::exists("/run/dbus/system_bus_socket")) GTEST_SKIP() << "this machine has a system bus";
  kz::testing::TempDir tmp;
  kz::testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  kz::testing::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", std::nullopt);
  kz::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());  // no bus socket there
  const std::string module_name = desktop_module::module_path().string();
  // An earlier test in the same process may have loaded the module already; the last check would
  // then prove nothing and is left out.
  const bool loaded_before = kz::testing::mapped_files().find(module_name) != std::string::npos;
  auto events = make_session_events();
  Received got;
  auto started = events->start(got.handler());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no session bus or system bus to watch");
  events->stop();
  if (!loaded_before) {
    EXPECT_EQ(kz::testing::mapped_files().find(module_name), std::string::npos);
  }
}

// Signals sent with `gdbus emit` on a private session bus; the watcher is pointed at that bus
// for both the system and the session side. CTest runs this under dbus-run-session.
class SessionEventsBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* flag = std::getenv("KZ_PRIVATE_SESSION_BUS");
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The flag is required besides the address, so that made-up sleep and lock signals are not
    // sent on a user's real session bus.
    if (!flag || std::string(flag) != "1" || !address) {
      GTEST_SKIP() << "needs a private session bus (run under dbus-run-session with KZ_PRIVATE_SESSION_BUS=1)";
    }
    address_ = address;
  }
  static int emit(const std::string& args) {
    // The arguments pass through a shell, so values with quotes or spaces need a second layer of
    // quoting. The result is 0 when gdbus succeeded.
    return std::system(("gdbus emit --session " + args + " >/dev/null 2>&1").c_str());
  }
  std::string address_;
};

TEST_F(SessionEventsBus, SleepLockAndScreenSaverSignalsArrive) {
  SessionBusOptions options;
  options.system_bus_address = address_;
  options.session_bus_address = address_;
  // The path of session id "2": a leading digit is escaped, and '2' is byte 0x32.
  options.logind_session_path = "/org/freedesktop/login1/session/_32";
  auto events = make_session_events(options);
  Received got;
  // Signals can be sent straight away, because start() returns only after the buses have answered.
  ASSERT_TRUE(events->start(got.handler()));

  // Waking up and the screen saver going off are no notices.
  ASSERT_EQ(emit("--object-path /org/freedesktop/login1 --signal org.freedesktop.login1.Manager.PrepareForSleep false"), 0);
  ASSERT_EQ(emit("--object-path /org/freedesktop/ScreenSaver --signal org.freedesktop.ScreenSaver.ActiveChanged false"), 0);
  ASSERT_EQ(emit("--object-path /org/freedesktop/login1 --signal org.freedesktop.login1.Manager.PrepareForSleep true"), 0);
  // The system and session sides are separate connections, so waiting after each signal fixes the
  // order compared at the end.
  ASSERT_TRUE(got.wait_for_count(1));
  ASSERT_EQ(emit("--object-path /org/freedesktop/ScreenSaver --signal org.freedesktop.ScreenSaver.ActiveChanged true"), 0);
  ASSERT_TRUE(got.wait_for_count(2));
  // Another session's lock is not ours; our session's is.
  ASSERT_EQ(emit("--object-path /org/freedesktop/login1/session/_33 --signal org.freedesktop.login1.Session.Lock"), 0);
  // Session _33 is filtered out by object path, so the two Lock signals raise the count from 2 to
  // 3, not to 4.
  ASSERT_EQ(emit("--object-path /org/freedesktop/login1/session/_32 --signal org.freedesktop.login1.Session.Lock"), 0);
  ASSERT_TRUE(got.wait_for_count(3));
  ASSERT_EQ(emit("--object-path /org/freedesktop/login1/session/_32 --signal "
                 "org.freedesktop.DBus.Properties.PropertiesChanged \"'org.freedesktop.login1.Session'\" "
                 "\"{'Active': <false>}\" \"@as []\""),
            0);
  ASSERT_TRUE(got.wait_for_count(4));
  events->stop();
  // stop() has joined the watcher's thread, so this signal can add nothing and the list stays at
  // four.
  ASSERT_EQ(emit("--object-path /org/freedesktop/login1 --signal org.freedesktop.login1.Manager.PrepareForSleep true"), 0);

  std::lock_guard lock(got.mutex);
  // The first ScreenLocked comes from the screen saver and the second from logind's Lock; equal
  // notices are not merged.
  EXPECT_EQ(got.notices, (std::vector<SessionNotice>{SessionNotice::Sleep, SessionNotice::ScreenLocked,
                                                     SessionNotice::ScreenLocked, SessionNotice::SessionInactive}));
}

}  // namespace
}  // namespace kz::platform
