#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kz::platform {
namespace {

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void exec_child(char* const* argv, const ChildOptions& options, int error_pipe) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    if (options.null_stdin) ::dup2(null_fd, 0);
    if (options.null_stdout) ::dup2(null_fd, 1);
    if (options.null_stderr) ::dup2(null_fd, 2);
  }
  // Everything above the standard streams closes, except the pipe that reports a failed exec
  // (close-on-exec, so a successful exec closes it).
  for (int fd = 3; fd < error_pipe; ++fd) ::close(fd);
  ::syscall(SYS_close_range, static_cast<unsigned>(error_pipe) + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(argv[0], argv);
  int err = errno;
  (void)!::write(error_pipe, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                             const ChildOptions& options) {
  if (argv.empty()) return std::unexpected(std::string("no program to run"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    exec_child(args.data(), options, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string(std::strerror(child_errno)));
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  if (pid_ < 0) return std::unexpected(std::string("child already reaped"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (r == 0) return std::optional<int>();
  pid_ = -1;
  return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

void ChildProcess::kill_and_reap() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace kz::platform
