// The whole life of the windowed application: shell, plugins, IPC, setup and the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "desktop-shell/plugins.hpp"
#include "desktop-shell/shell.hpp"

namespace kz::commands {
class Dispatcher;
}
namespace kz::app_support {
class Runtime;
}

namespace kz::app {

// Everything the main window is made of: its options (page, plugins, schemes, IPC, the setup
// step that runs bootstrap, the run events), the deep links, the managed state and the command
// dispatcher behind the IPC bridge. `shell` is filled in once the window exists; callbacks that
// need it do nothing before.
struct MainWindow {
  shell::ShellOptions options;
  std::shared_ptr<shell::DeepLinks> links;
  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<app_support::Runtime> runtime;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::shared_ptr<std::atomic<shell::Shell*>> shell;
  // Set by the process plugin's restart: once the window has closed, run_app starts the
  // installation's program again.
  std::shared_ptr<std::atomic<bool>> restart_requested = std::make_shared<std::atomic<bool>>(false);
};

MainWindow make_main_window(const std::optional<AppPaths>& paths);

// Runs the application with its window; returns the process exit status. `args` is the
// process's own argument list (argv[0] first).
int run_app(const std::vector<std::string>& args);

// Remote control of the window by a WebDriver service, for test runs. The driver starts the
// program with `--automation`; the window accepts it only when the environment allows it too
// (`KELMOZIB_ALLOW_AUTOMATION=1`, `allow_env` here), so no ordinary start, with or without the
// switch, ever hands the window to another process.
enum class AutomationRequest { None, Allowed, Refused };
inline constexpr const char* kAutomationSwitch = "--automation";
inline constexpr const char* kAllowAutomationEnv = "KELMOZIB_ALLOW_AUTOMATION";
AutomationRequest automation_request(const std::vector<std::string>& args, const char* allow_env);

// A slow stream for the window's test runs: under allowed automation only, `KELMOZIB_STREAM_HOLD_MS`
// (whole milliseconds, 1 to 600000) makes the loopback media server hold its first answers that
// long, as a busy machine's stream would. Nothing (no hold) in any other start or for any other value.
inline constexpr const char* kStreamHoldEnv = "KELMOZIB_STREAM_HOLD_MS";
std::optional<std::chrono::milliseconds> stream_hold(AutomationRequest automation, const char* hold_env);

// The content security policy of the main window.
std::string main_window_csp();

// "a new app instance was opened with [\"a\", \"b\"] and the deep link event was already triggered"
std::string second_launch_message(const std::vector<std::string>& args);

}  // namespace kz::app
