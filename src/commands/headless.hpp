// `kelmozib invoke <command> '<json>'`: one IPC call without a window, after the same start-up
// the window runs (bootstrap, workers), which is stopped again before the process ends.
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "app_state/state_registry.hpp"
#include "commands/bodies.hpp"
#include "ipc/invoke.hpp"

namespace kz::app_support {
class Runtime;
}

namespace kz::commands {

struct HeadlessApp {
  std::shared_ptr<app_support::Runtime> runtime;
  std::shared_ptr<app::StateRegistry> states;
};

// Whether the call's work goes on after its answer (a folder import or delete): the process
// waits for it, and that work relies on the session workers (the frame worker answers an
// import's waiters).
bool work_goes_on_after_answer(std::string_view command);

// Whether the call asks for covers (an import, a merge, a thumbnail run): before the process
// ends, the covers an earlier call left unmade are queued too, and every cover queued is made
// unless a termination signal ends the wait.
bool asks_for_covers(std::string_view command);

// Whether the call's answer may read the library (its database, the library opened, the
// start-up failure, or anything the library's part of start-up settles first). False only for
// the calls checked to read none of it (capabilities, folders, identity, fonts, ...): they
// answer without the database being opened.
bool reads_the_library(std::string_view command);

// Logs to the log files only (standard output carries the answer, standard error the error),
// then runs the setup step as the window would for `command`: the session workers start only
// for a call whose work goes on after its answer, and the library's part of start-up only for
// a call that reads the library. The error is bootstrap's.
std::expected<HeadlessApp, std::string> start_headless_app(std::string_view command);

// Stops the session observers and the background workers (at most the drain limit), then
// answers `status` for main to return once no task of the runtime runs any more. When one still
// works after the drain limit, the process ends here with `status`, its answer and logs flushed,
// without running its exit under that work (app_support::settle_exit).
int stop_headless_app(HeadlessApp& app, int status);

// SIGTERM and SIGINT, caught while the object lives (one at a time per process): they end a
// headless run through its normal exit (workers drained, exit lines logged) instead of killing
// the process on the spot. The previous handlers come back with the destructor.
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Readable once a signal has arrived; -1 when the handlers could not be installed.
  int fd() const;
  // The first signal's number, 0 while none has arrived.
  int received() const;
};

// Runs one call and waits for its answer: the JSON answer on `out` and 0, or the JSON error on
// `err` and 1. `args_json` must be a JSON value (normally an object). A command name that is
// not valid UTF-8 is named with its bad bytes replaced by U+FFFD. An answer that cannot be
// written (the stream fails) is reported on `err` and gives 1. When `interrupt_fd` becomes
// readable first, the call is given up (its task keeps running) and the answer is 128 plus
// the signal's number, without output.
int run_headless_invoke(std::string_view command, std::string_view args_json, std::ostream& out, std::ostream& err,
                        std::shared_ptr<app::StateRegistry> states,
                        std::shared_ptr<app_support::Runtime> runtime = nullptr,
                        const TerminationSignals* signals = nullptr);

}  // namespace kz::commands
