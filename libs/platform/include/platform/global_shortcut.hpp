// Keyboard shortcuts that reach the application whatever window has the focus. Accelerators
// use GTK's syntax ("<Control><Shift>l"). On Linux they are grabbed on the X display through
// keybinder, on the GTK main thread; the handler runs there too, on key press. A Wayland
// session or a machine without a display has no such facility.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kz::platform {

inline constexpr std::string_view kNoGlobalShortcuts = "global shortcuts are not available on this display";

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Errors: "invalid shortcut: <text>" (does not parse), "shortcut <text> is already taken",
  // the text above where the display has no global shortcuts.
  virtual std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                             std::function<void()> on_press) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) = 0;
};

// Runs a function on the GTK main thread and waits for it (the shell's hop).
using MainThreadRunner = std::function<void(const std::function<void()>&)>;

// keybinder where the window goes to an X display; elsewhere every registration fails with
// `kNoGlobalShortcuts`. Only the window program links it (library kz_platform_shortcuts).
std::shared_ptr<GlobalShortcuts> make_global_shortcuts(MainThreadRunner run_on_main);

// What a process without a window has: every registration fails with `kNoGlobalShortcuts`.
class UnavailableGlobalShortcuts final : public GlobalShortcuts {
 public:
  std::expected<void, std::string> register_shortcut(std::string_view, std::function<void()>) override {
    return std::unexpected(std::string(kNoGlobalShortcuts));
  }
  std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) override {
    return std::unexpected("shortcut " + std::string(accelerator) + " is not registered");
  }
};

// For tests: a table of accelerators; `press` runs the handler of a registered one.
class FakeGlobalShortcuts : public GlobalShortcuts {
 public:
  explicit FakeGlobalShortcuts(bool available = true) : available_(available) {}
  std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                     std::function<void()> on_press) override {
    std::lock_guard lock(mutex_);
    ++registrations_;
    if (!available_) return std::unexpected(std::string(kNoGlobalShortcuts));
    if (accelerator.empty() || (accelerator.find('<') == std::string_view::npos && accelerator.size() != 1)) {
      return std::unexpected("invalid shortcut: " + std::string(accelerator));
    }
    if (handlers_.contains(std::string(accelerator)) || taken_.contains(std::string(accelerator))) {
      return std::unexpected("shortcut " + std::string(accelerator) + " is already taken");
    }
    handlers_[std::string(accelerator)] = std::move(on_press);
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) override {
    std::lock_guard lock(mutex_);
    if (!handlers_.erase(std::string(accelerator))) {
      return std::unexpected("shortcut " + std::string(accelerator) + " is not registered");
    }
    return {};
  }
  // Marks an accelerator as held by another application.
  void take(std::string accelerator) {
    std::lock_guard lock(mutex_);
    taken_[std::move(accelerator)] = true;
  }
  bool press(const std::string& accelerator) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(accelerator);
      if (it == handlers_.end()) return false;
      handler = it->second;
    }
    handler();
    return true;
  }
  bool registered(const std::string& accelerator) const {
    std::lock_guard lock(mutex_);
    return handlers_.contains(accelerator);
  }
  int registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
  }

 private:
  bool available_;
  mutable std::mutex mutex_;
  std::map<std::string, std::function<void()>> handlers_;
  std::map<std::string, bool> taken_;
  int registrations_ = 0;
};

}  // namespace kz::platform
