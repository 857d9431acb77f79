#include "desktop-shell/testing/xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "fs-support-testing/files.hpp"

namespace kz::shell::testing {

XvfbServer::XvfbServer(std::string screen) {
  static std::atomic<int> servers{0};
  first_ = servers++ == 0;
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    error_ = "fork failed";
    return;
  }
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  char c;
  while (::poll(&pfd, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    error_ = "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  pid_ = pid;
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string run_capture(const std::string& command, int* status) {
  std::string out = fs_support::testing::run_command(command, status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool drive(Shell& shell, const std::function<void(Shell&)>& scenario) {
  bool loaded = false;
  std::thread driver([&] {
    // A loaded machine may take long to start the web processes: wait generously.
    for (int i = 0; i < 4800 && !shell.page_loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    loaded = shell.page_loaded();
    if (loaded) scenario(shell);
    shell.quit();
  });
  shell.run();
  driver.join();
  return loaded;
}

}  // namespace kz::shell::testing

// Under the leak checker, the tests that open a window end with allocations that fontconfig
// and JavaScriptCore keep for the life of the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
