// `kelmozib invoke <command> '<json>'`: one IPC call without a window, after the same start-up
// the window runs (bootstrap, workers), which is stopped again before the process ends.
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "app/state_registry.hpp"
#include "commands/bodies.hpp"
#include "commands/invoke.hpp"

namespace kz::app_support {
class Runtime;
}

namespace kz::commands {

struct HeadlessApp {
  std::shared_ptr<app_support::Runtime> runtime;
  std::shared_ptr<app::StateRegistry> states;
};

// Logs to the log files only (standard output carries the answer, standard error the error),
// then runs the setup step as the window would. The error is bootstrap's.
std::expected<HeadlessApp, std::string> start_headless_app();

// Stops the session observers and the background workers (at most the drain limit).
void stop_headless_app(HeadlessApp& app);

// Runs one call and waits for its answer: the JSON answer on `out` and 0, or the JSON error on
// `err` and 1. `args_json` must be a JSON value (normally an object).
int run_headless_invoke(std::string_view command, std::string_view args_json, std::ostream& out, std::ostream& err,
                        std::shared_ptr<app::StateRegistry> states,
                        std::shared_ptr<app_support::Runtime> runtime = nullptr);

}  // namespace kz::commands
