// Child processes started from an argument vector (no shell). Each standard stream goes to
// /dev/null, is inherited, or (output and error) is captured through a pipe; the child inherits
// no other descriptor of ours but those it is asked to keep, so the keyring's lock, database
// files and sockets never outlive the application inside a child.
//
//   auto child = ChildProcess::spawn({"/usr/bin/ffprobe", "-version"}, ChildOptions::captured());
//   auto output = child->wait_with_output(std::chrono::steady_clock::now() + 10s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kz::platform {

struct ChildOptions {
  bool null_stdin = true;
  bool null_stdout = true;
  bool null_stderr = true;
  // A pipe the parent reads with wait_with_output (takes precedence over null_stdout/null_stderr).
  bool capture_stdout = false;
  bool capture_stderr = false;
  // Descriptors the child keeps open at their own numbers (each 3 or above): a file opened here
  // that the program reads as "/proc/self/fd/N", whatever becomes of its path meanwhile.
  std::vector<int> kept_fds;

  // Standard input from /dev/null, output and error captured.
  static ChildOptions captured() { return {.capture_stdout = true, .capture_stderr = true}; }
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
  // "exit status: 1" or "signal: 9".
  std::string describe() const;
};

struct ChildOutput {
  ExitStatus status;
  std::string out;  // empty when not captured
  std::string err;
};

struct WaitError {
  bool timed_out = false;  // the deadline passed; the child was killed and reaped
  std::string message;
};

class ChildProcess {
 public:
  // Starts `argv[0]` (looked up as given: an absolute or relative path, never through PATH). The
  // error is the system's text for why the program could not be started.
  static std::expected<ChildProcess, std::string> spawn(const std::vector<std::string>& argv,
                                                        const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped, so no zombie is left behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return pid_ < 0; }
  // The exit status once the child has ended (reaped then), none while it runs; an error when
  // the question itself fails. The code of a child ended by a signal is 128 + the signal.
  std::expected<std::optional<int>, std::string> try_wait();
  // As try_wait, keeping exit codes and signals apart.
  std::expected<std::optional<ExitStatus>, std::string> try_wait_status();
  // Reads the captured streams together until both end, then waits for the exit. With a
  // deadline, a child that has not ended by then is killed and reaped (timed_out).
  std::expected<ChildOutput, WaitError> wait_with_output(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // SIGKILL, then waits for the end. Does nothing once the child was reaped.
  void kill_and_reap();

  // The read ends of the captured pipes (-1 when not captured), for a caller that reads the
  // streams itself instead of wait_with_output. They stay owned by this object; a stream read
  // to its end is then simply empty for wait_with_output.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  void close_pipes();
  pid_t pid_ = -1;  // -1 once reaped
  int out_fd_ = -1;
  int err_fd_ = -1;
};

struct RunFailure {
  enum class Kind { CannotStart, TimedOut, WaitFailed } kind;
  std::string message;
};
// Starts `argv` with standard input from /dev/null and both output streams captured, and waits
// for it (see wait_with_output). A program that cannot be started gives CannotStart with the
// system's text. The child keeps `kept_fds` (see ChildOptions::kept_fds).
std::expected<ChildOutput, RunFailure> run_captured(
    const std::vector<std::string>& argv,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    const std::vector<int>& kept_fds = {});

}  // namespace kz::platform
