/*
 * Binds system-wide hotkeys through libkeybinder on an X11 display and routes each press to a
 * stored callback. Registering and unregistering both run their work through the main-thread
 * runner, where the display is probed once, and hand the result back through a captured local. The
 * handler map, keyed by the accelerator text, is shared with the key callback and guarded by a
 * mutex.
 */
#include "platform/global_shortcut.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace kz::platform {

namespace {

class KeybinderShortcuts final : public GlobalShortcuts,
                                 public std::enable_shared_from_this<KeybinderShortcuts> {
 public:
  explicit KeybinderShortcuts(MainThreadRunner run_on_main) : run_on_main_(std::move(run_on_main)) {}

  std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                     std::function<void()> on_press) override {
    const std::string accel(accelerator);
    // Stays so when the main thread is gone.
    std::expected<void, std::string> out = std::unexpected(std::string(kNoGlobalShortcuts));
    // The lambda captures locals by reference and out is read right after, so the runner must
    // either finish the call before returning or drop it.
    run_on_main_([&] {
      out = {};
      if (!x11_display()) {
        out = std::unexpected(std::string(kNoGlobalShortcuts));
        return;
      }
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accel.c_str(), &key, &mods);
      // A key of 0 is how GTK reports text it could not parse.
      if (key == 0) {
        out = std::unexpected("invalid shortcut: " + accel);
        return;
      }
      std::lock_guard lock(mutex_);
      // The key is the exact text: "<Control>l" and "<Ctrl>l" are two entries here, and
      // unregistering needs the same spelling.
      if (handlers_.contains(accel)) {
        out = std::unexpected("shortcut " + accel + " is already taken");
        return;
      }
      // Stored before binding, so a bound key has its handler in place; a failed bind takes the
      // entry out again.
      handlers_[accel] = std::move(on_press);
      if (!keybinder_bind(accel.c_str(), &KeybinderShortcuts::on_key, this)) {
        handlers_.erase(accel);
        out = std::unexpected("shortcut " + accel + " is already taken");
      }
    });
    return out;
  }

  std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) override {
    const std::string accel(accelerator);
    std::expected<void, std::string> out = std::unexpected("shortcut " + accel + " is not registered");
    run_on_main_([&] {
      out = {};
      std::lock_guard lock(mutex_);
      if (!handlers_.erase(accel)) {
        out = std::unexpected("shortcut " + accel + " is not registered");
        return;
      }
      keybinder_unbind(accel.c_str(), &KeybinderShortcuts::on_key);
    });
    return out;
  }

 private:
  // On the main thread.
  bool x11_display() {
    // The probe runs once, so keybinder_init is not repeated; without X11 support in GDK the
    // answer stays false.
    if (checked_) return usable_;
    checked_ = true;
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    usable_ = display && GDK_IS_X11_DISPLAY(display);
    if (usable_) {
      keybinder_init();
      // Key code and modifiers as written: "<Control><Shift>l" is the L key with both held (the
      // translated form would look for "L" and never match).
      keybinder_set_use_cooked_accelerators(FALSE);
    }
#endif
    return usable_;
  }

  static void on_key(const char* keystring, void* self_ptr) {
    auto* self = static_cast<KeybinderShortcuts*>(self_ptr);
    std::function<void()> handler;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->handlers_.find(keystring);
      if (it == self->handlers_.end()) return;
      // Copied so that it runs with the mutex released: a handler may then register or unregister
      // shortcuts without deadlocking, even removing itself while it runs.
      handler = it->second;
    }
    handler();
  }

  MainThreadRunner run_on_main_;
  std::mutex mutex_;
  std::map<std::string, std::function<void()>> handlers_;
  bool checked_ = false;
  bool usable_ = false;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_global_shortcuts(MainThreadRunner run_on_main) {
  if (!run_on_main) return std::make_shared<UnavailableGlobalShortcuts>();
  return std::make_shared<KeybinderShortcuts>(std::move(run_on_main));
}

}  // namespace kz::platform
