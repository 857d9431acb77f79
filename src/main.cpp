// The `kelmozib` executable, and `kelmozib-window` built from the same text.
//   kelmozib                              opens the application window
//                                         (by starting kelmozib-window beside it in its place)
//   kelmozib --version                    prints the name and version
//   kelmozib --help                       prints the usage
//   kelmozib invoke <command> ['<json>']  answers one IPC call without a window
//   kelmozib --crash-reporter-server <fd> the crash-dump reporter (started by the application)
//
// Only the window needs GTK and WebKitGTK, which are most of what the dynamic loader maps at
// start. `kelmozib` is linked without them, so the headless uses (scripts calling `invoke`,
// `--version`) start quickly; when a window is asked for, it replaces itself with
// `kelmozib-window` (same process, same arguments), which is linked with everything.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_paths.hpp"
#include "commands/headless.hpp"
#ifdef KZ_WINDOW_PROGRAM
#include "lib/run_app.hpp"
#endif
#include "monitoring/crash.hpp"
#include "observability/log.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kelmozib [--help | --version | invoke <command> ['<json arguments>']]\n"
    "\n"
    "  (no arguments)                      open the KelmoZib window\n"
    "  --version                           print the name and version\n"
    "  --help, -h                          print this text\n"
    "  invoke <command> ['<json>']         start up without a window, answer one IPC call\n"
    "                                      (the answer on standard output, an error on\n"
    "                                      standard error with exit status 1)\n";

int run_invoke(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: kelmozib invoke <command> ['<json arguments>']\n";
    return 2;
  }
  // A closed or full standard output is an error of the write, not a signal that ends the
  // process before the workers are stopped. Only this thread writes the answer.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  kz::commands::TerminationSignals signals;
  auto app = kz::commands::start_headless_app();
  if (!app) {
    std::cerr << "Failed to setup app: " << app.error() << '\n';
    return 1;
  }
  int status = kz::commands::run_headless_invoke(argv[2], argc == 4 ? argv[3] : "{}", std::cout, std::cerr,
                                                 app->states, app->runtime, &signals);
  if (const int signo = signals.received(); signo != 0) {
    KZ_INFO("kelmo_zib_lib::app", "[app] {} received; stopping", signo == SIGINT ? "SIGINT" : "SIGTERM");
    status = 128 + signo;
  }
  kz::commands::stop_headless_app(*app);
  return status;
}

#ifdef KZ_WINDOW_PROGRAM
int open_window(int argc, char** argv) { return kz::app::run_app(std::vector<std::string>(argv, argv + argc)); }
#else
// Replaces this process with the window program beside the executable; the arguments, the
// process id and the environment stay the same.
int open_window(int, char** argv) {
  std::string dir = ".";
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    const std::string_view path(exe, static_cast<size_t>(n));
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos) dir = std::string(path.substr(0, slash));
  }
  const std::string window = dir + "/kelmozib-window";
  ::execv(window.c_str(), argv);
  std::fprintf(stderr, "kelmozib: cannot start the window program %s: %s\n", window.c_str(), std::strerror(errno));
  return 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "invoke") return run_invoke(argc, argv);
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--crash-reporter-server") {
    auto cache = kz::app::resolve_app_cache_dir();
    if (!cache) return 1;
    return kz::monitoring::run_crash_reporter_child(std::atoi(argv[2]), *cache / "Crashes");
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("KelmoZib %s\n", KZ_APP_VERSION);
    return 0;
  }
  return open_window(argc, argv);
}
