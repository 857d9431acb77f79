// `kelmozib invoke <command> '<json>'`: one IPC call without a window.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "app/state_registry.hpp"
#include "commands/bodies.hpp"
#include "commands/invoke.hpp"

namespace kz::commands {

// The managed state a headless call runs with until the full start-up runs headless: the
// application paths (when they resolve).
std::shared_ptr<app::StateRegistry> headless_states();

// Runs one call and waits for its answer: the JSON answer on `out` and 0, or the JSON error on
// `err` and 1. `args_json` must be a JSON value (normally an object).
int run_headless_invoke(std::string_view command, std::string_view args_json, std::ostream& out, std::ostream& err,
                        std::shared_ptr<app::StateRegistry> states);

}  // namespace kz::commands
