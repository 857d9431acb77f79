/*
 * Runs other programs through fork and execv, optionally capturing their output, and waits for
 * them with or without a deadline. A ChildProcess owns the pid and the read ends of the capture
 * pipes; a value of -1 marks each as given up. spawn prepares everything that allocates before the
 * fork and learns of a failed exec through an extra pipe. wait_with_output drains the pipes before
 * it collects the status, and destruction kills and reaps a child that is still held.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "util-common/start_limits.hpp"

namespace kz::platform {
namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)); }

// Resetting to -1 makes a second close of the same variable harmless, which close_all and
// close_pipes rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Between fork and exec only async-signal-safe calls are made. `out_pipe`/`err_pipe` are the
// write ends of the capture pipes (or -1); all descriptors handed in are 3 or above. `kept` lists
// the descriptors that stay open, in ascending order: the asked-for ones and `error_pipe`.
[[noreturn]] void exec_child(char* const* argv, const ChildOptions& options, int out_pipe, int err_pipe,
                             int error_pipe, const std::vector<int>& kept) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    // dup2 leaves close-on-exec off on the copy, so the stream survives the exec while null_fd
    // itself does not.
    if (options.null_stdin) ::dup2(null_fd, 0);
    if (options.null_stdout && out_pipe < 0) ::dup2(null_fd, 1);
    if (options.null_stderr && err_pipe < 0) ::dup2(null_fd, 2);
  }
  if (out_pipe >= 0) ::dup2(out_pipe, 1);
  if (err_pipe >= 0) ::dup2(err_pipe, 2);
  // Everything above the standard streams closes, except the pipe that reports a failed exec
  // (close-on-exec, so a successful exec closes it) and the descriptors asked for, which stay
  // open across the exec.
  unsigned next = 3;
  // Closes the gaps between kept descriptors. With kept = {5, 8} it closes 3 to 4, then 6 to 7,
  // then everything from 9 up; out of order, a kept one could fall inside a closed range.
  for (const int fd : kept) {
    if (static_cast<unsigned>(fd) > next) ::syscall(SYS_close_range, next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
    // The flag belongs to the child's own descriptor table after the fork, so the parent's
    // descriptor stays close-on-exec.
    if (fd != error_pipe) ::fcntl(fd, F_SETFD, 0);
  }
  ::syscall(SYS_close_range, next, ~0U, 0);
  // The signal mask survives exec, so signals blocked in the forking thread would stay blocked in
  // the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Dispositions set to "ignore" survive exec; a child expects the defaults.
  ::signal(SIGPIPE, SIG_DFL);
  // The descriptor limit this program raised for itself is not the program's to inherit.
  (void)util::restore_start_limits();
  ::execv(argv[0], argv);
  // Reached only when execv failed. The parent reads this number and turns it into the error text.
  int err = errno;
  (void)!::write(error_pipe, &err, sizeof err);
  ::_exit(127);
}

// A close-on-exec pipe whose two ends are 3 or above (never one of the standard streams,
// which the child's dup2 calls would otherwise overwrite).
bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 3) {
      // Happens when this process runs with a standard stream closed, since the kernel hands out
      // the lowest free number.
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      // Saved because the close that follows may overwrite errno, which the caller reports.
      int err = errno;
      ::close(fds[i]);
      fds[i] = moved;
      if (moved < 0) {
        close_fd(fds[1 - i]);
        errno = err;
        return false;
      }
    }
  }
  return true;
}

// A status that is neither an exit nor a signal leaves both fields empty, and describe() then says
// "unknown status".
ExitStatus status_of(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) {
    s.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    s.signal = WTERMSIG(wait_status);
  }
  return s;
}

int remaining_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 60'000));
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown status";
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                             const ChildOptions& options) {
  if (argv.empty()) return std::unexpected(std::string("no program to run"));
  for (const int fd : options.kept_fds) {
    if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) {
      return std::unexpected("descriptor " + std::to_string(fd) + " cannot be handed to the program");
    }
  }
  // Built before the fork, as the child may not allocate. The pointers borrow from argv, which
  // outlives the call to exec_child.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int error_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, error_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((options.capture_stdout && !make_pipe(out_pipe)) || (options.capture_stderr && !make_pipe(err_pipe)) ||
      !make_pipe(error_pipe)) {
    int err = errno;
    close_all();
    return std::unexpected(errno_text(err));
  }
  std::vector<int> kept = options.kept_fds;
  kept.push_back(error_pipe[1]);
  // exec_child walks this list in ascending order.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    close_all();
    return std::unexpected(errno_text(err));
  }
  if (pid == 0) {
    exec_child(args.data(), options, out_pipe[1], err_pipe[1], error_pipe[1], kept);
  }
  // The parent has to drop its write ends: while it held one, the reads here and in
  // wait_with_output would never see the end of the stream.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(error_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // Blocks until the child has either exec'd, which closes the pipe and gives 0 bytes, or sent
    // its errno. So spawn returns success only once the program has replaced the child.
    n = ::read(error_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(error_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    close_all();
    int status = 0;
    // The child is already exiting with 127; collecting it leaves no zombie behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(child_errno));
  }
  return ChildProcess(pid, out_pipe[0], err_pipe[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_) {
  // Without this the moved-from object's destructor would kill the child that now belongs to this
  // one.
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended, not let go, before the other one is taken over.
    kill_and_reap();
    close_pipes();
    pid_ = other.pid_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.err_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
  close_pipes();
}

void ChildProcess::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// An error means there is nothing to wait for or waitpid failed; an empty optional means the child
// is still running.
std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait_status() {
  if (pid_ < 0) return std::unexpected(std::string("child already reaped"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  // Once reaped, the number may be given to another process, so it must not be signalled or waited
  // for again.
  pid_ = -1;
  return std::optional<ExitStatus>(status_of(status));
}

std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  auto s = try_wait_status();
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::optional<int>();
  const ExitStatus& e = **s;
  // Follows the shell's convention for signals: SIGKILL (9) becomes 137.
  return std::optional<int>(e.code ? *e.code : 128 + e.signal.value_or(0));
}

std::expected<ChildOutput, WaitError> ChildProcess::wait_with_output(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (pid_ < 0) return std::unexpected(WaitError{false, "child already reaped"});
  ChildOutput output;
  auto timed_out = [&]() -> std::unexpected<WaitError> {
    kill_and_reap();
    close_pipes();
    return std::unexpected(WaitError{true, "timed out"});
  };

  // Both pipes are read together, so a child that fills one while the other is read never stalls.
  char buffer[16384];
  // Pipes that were not captured are -1 from the start, so with none at all this goes straight to
  // waiting for the exit.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    std::string* sinks[2];
    int* owners[2];
    for (auto [fd, sink] : {std::pair{&out_fd_, &output.out}, std::pair{&err_fd_, &output.err}}) {
      if (*fd < 0) continue;
      fds[count] = {*fd, POLLIN, 0};
      sinks[count] = sink;
      owners[count] = fd;
      ++count;
    }
    int wait_ms = remaining_ms(deadline);
    // Tested on every pass, so a child that writes without pause can't outrun the deadline.
    if (deadline && wait_ms == 0) return timed_out();
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // The child is left as it is here; pid_ stays set, so the destructor still kills and reaps
      // it.
      return std::unexpected(WaitError{false, errno_text(err)});
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Closes through the owner pointer, so the member becomes -1 and the next pass leaves it
        // out.
        close_fd(*owners[i]);
      }
    }
  }

  // Both streams ended; the child may still run (it closed them itself).
  if (!deadline) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(WaitError{false, errno_text(errno)});
    pid_ = -1;
    output.status = status_of(status);
    return output;
  }
  // waitpid takes no timeout, so the status is polled, with pauses of 1, 2, 4 and so on up to 50
  // ms.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto done = try_wait_status();
    if (!done) return std::unexpected(WaitError{false, done.error()});
    if (*done) {
      output.status = **done;
      return output;
    }
    // Comes after the status check, so a child found finished counts as finished even when the
    // deadline has just passed.
    if (std::chrono::steady_clock::now() >= *deadline) return timed_out();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// SIGKILL can't be caught or ignored, so the blocking wait needs no deadline of its own. The pid
// is still unreaped at this point and can't have been reused.
void ChildProcess::kill_and_reap() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Start, wait and timeout failures get separate kinds. On each early return after a successful
// start, the local child's destructor ends whatever is still running.
std::expected<ChildOutput, RunFailure> run_captured(const std::vector<std::string>& argv,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                                    const std::vector<int>& kept_fds) {
  ChildOptions options = ChildOptions::captured();
  options.kept_fds = kept_fds;
  auto child = ChildProcess::spawn(argv, options);
  if (!child) return std::unexpected(RunFailure{RunFailure::Kind::CannotStart, child.error()});
  auto output = child->wait_with_output(deadline);
  if (!output) {
    return std::unexpected(RunFailure{
        output.error().timed_out ? RunFailure::Kind::TimedOut : RunFailure::Kind::WaitFailed, output.error().message});
  }
  return std::move(*output);
}

}  // namespace kz::platform
