// The desktop session's idle time and global shortcuts on a private X server (Xvfb), driven by
// xdotool; and what a Wayland session gets instead.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "desktop-shell/testing/xvfb.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/idle_time.hpp"

namespace kz::platform {
namespace {

using namespace std::chrono_literals;

// The exit status of `command -v` tells whether the shell finds the program on PATH; its output is
// discarded so that it does not mix with the test log.
bool have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0; }

// Polls `condition` until it holds or a generous deadline passes.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = 60s) {
  // The condition is tested before the clock, so one that already holds returns true at once, even
  // with a limit of zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Sets or clears an environment variable for the scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    // The old value is copied, because the pointer from getenv need not stay valid after the
    // setenv that follows. An empty optional means the variable was unset, which differs from set
    // to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class DesktopSession : public ::testing::Test {
 protected:
  // One X server serves the whole suite, so state such as the pointer position carries over from
  // one test to the next.
  static void SetUpTestSuite() { xvfb_ = new shell::testing::XvfbServer(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->error();
    if (!have("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  }
  static std::string xdotool(const std::string& args) {
    return shell::testing::run_capture("DISPLAY=" + xvfb_->display() + " xdotool " + args);
  }
  static shell::testing::XvfbServer* xvfb_;
};

shell::testing::XvfbServer* DesktopSession::xvfb_ = nullptr;

TEST_F(DesktopSession, IdleTimeGrowsAndInputResetsIt) {
  auto idle = make_idle_time();
  ASSERT_TRUE(idle->available()) << idle->describe();
  EXPECT_EQ(idle->describe(), "X screen saver on " + xvfb_->display());
  const double start = idle->idle_seconds();
  ASSERT_TRUE(std::isfinite(start));
  ASSERT_TRUE(eventually([&] { return idle->idle_seconds() >= start + 1.0; })) << "idle time does not grow";
  // A new baseline, at least about a second after the last input, leaves the 20 ms polls below
  // ample time to see a smaller value.
  const double before = idle->idle_seconds();
  // Two different targets make sure that at least one of them really moves the pointer, wherever
  // it was before.
  xdotool("mousemove 10 10");
  xdotool("mousemove 30 40");
  EXPECT_TRUE(eventually([&] { return idle->idle_seconds() < before; })) << "input does not reset the idle time";
}

TEST_F(DesktopSession, WithoutAnXDisplayThereIsNoIdleTime) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* backend;
    bool available;
    const char* describe;  // when not available
  };
  const std::string display = xvfb_->display();
  // The first and third rows differ only in GDK_BACKEND: with "x11" the X display is used although
  // a Wayland display is set.
  const Case cases[] = {
      {display.c_str(), "wayland-9", nullptr, false, "no system idle time on Wayland"},
      {nullptr, nullptr, nullptr, false, "no system idle time without a display"},
      {display.c_str(), "wayland-9", "x11", true, nullptr},
  };
  for (const auto& c : cases) {
    // The overrides end with each round, so the next case starts from the original environment.
    EnvOverride d("DISPLAY", c.display), w("WAYLAND_DISPLAY", c.wayland), b("GDK_BACKEND", c.backend);
    auto idle = make_idle_time();
    EXPECT_EQ(idle->available(), c.available) << idle->describe();
    if (!c.available) {
      EXPECT_EQ(idle->describe(), c.describe);
      EXPECT_TRUE(std::isnan(idle->idle_seconds()));
    }
  }
}

// GTK runs on a thread of its own here, as the window's main thread does in the application.
class GtkThread {
 public:
  GtkThread() {
    std::promise<bool> ready;
    thread_ = std::thread([&] {
      const bool ok = gtk_init_check(nullptr, nullptr);
      ready.set_value(ok);
      if (ok) gtk_main();
    });
    // Waits until GTK has started or failed. This also keeps `ready` alive while the thread uses
    // it, and ok_ is written by the constructing thread alone.
    ok_ = ready.get_future().get();
    // On failure the thread ends by itself, but it must still be joined: destroying a joinable
    // std::thread terminates the process.
    if (!ok_) thread_.join();
  }
  ~GtkThread() {
    if (!ok_) return;
    // gtk_main_quit has to run on the thread that runs the loop, so it is posted there before the
    // join.
    g_main_context_invoke(nullptr, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    thread_.join();
  }
  bool ok() const { return ok_; }
  MainThreadRunner runner() {
    return [](const std::function<void()>& fn) {
      // The job lives on the caller's stack. That works because the caller blocks on `done` until
      // the loop has run it, which makes the runner synchronous.
      struct Job {
        const std::function<void()>* fn;
        std::promise<void> done;
      } job{&fn, {}};
      auto done = job.done.get_future();
      g_main_context_invoke(nullptr, +[](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->fn)();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      }, &job);
      done.wait();
    };
  }

 private:
  std::thread thread_;
  bool ok_ = false;
};

TEST_F(DesktopSession, APanicShortcutFiresOnItsKeys) {
  // Declared before `shortcuts`, so the GTK loop outlives the object that was given its runner.
  GtkThread gtk;
  ASSERT_TRUE(gtk.ok());
  auto shortcuts = make_global_shortcuts(gtk.runner());
  // Atomic, because the callback may count on the GTK thread while the test thread polls.
  std::atomic<int> presses{0};
  ASSERT_TRUE(shortcuts->register_shortcut("<Control><Shift>l", [&] { ++presses; }));
  EXPECT_EQ(shortcuts->register_shortcut("<Control><Shift>l", [] {}).error(), "shortcut <Control><Shift>l is already taken");
  EXPECT_EQ(shortcuts->register_shortcut("Nope+Q", [] {}).error(), "invalid shortcut: Nope+Q");

  xdotool("key ctrl+shift+l");
  EXPECT_TRUE(eventually([&] { return presses.load() >= 1; })) << "the shortcut's keys did not reach it";
  ASSERT_TRUE(shortcuts->unregister_shortcut("<Control><Shift>l"));
  // The first call removed the entry, so a second one has nothing to release and reports failure.
  EXPECT_FALSE(shortcuts->unregister_shortcut("<Control><Shift>l"));
  // Registered again after the release: the grab is free.
  EXPECT_TRUE(shortcuts->register_shortcut("<Control><Shift>l", [&] { ++presses; }));
  EXPECT_TRUE(shortcuts->unregister_shortcut("<Control><Shift>l"));
  // Without the main thread (the window gone) nothing registers.
  auto orphan = make_global_shortcuts({});
  EXPECT_EQ(orphan->register_shortcut("<Control><Shift>k", [] {}).error(), kNoGlobalShortcuts);
}

}  // namespace
}  // namespace kz::platform
