// Child processes started from an argument vector (no shell). Standard input and output go to
// /dev/null (or are inherited, as asked); the child inherits no other descriptor of ours, so the
// keyring's lock, database files and sockets never outlive the application inside a child.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kz::platform {

struct ChildOptions {
  bool null_stdin = true;
  bool null_stdout = true;
  bool null_stderr = true;
};

class ChildProcess {
 public:
  // Starts `argv[0]` (looked up as given: an absolute or relative path, never through PATH).
  static std::expected<ChildProcess, std::string> spawn(const std::vector<std::string>& argv,
                                                        const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped, so no zombie is left behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended (reaped then), none while it runs; an error when
  // the question itself fails.
  std::expected<std::optional<int>, std::string> try_wait();
  // SIGKILL, then waits for the end. Does nothing once the child was reaped.
  void kill_and_reap();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;  // -1 once reaped
};

}  // namespace kz::platform
