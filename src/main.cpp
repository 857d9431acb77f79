// The `kelmozib` executable.
//   kelmozib                              opens the application window
//   kelmozib --version                    prints the name and version
//   kelmozib --help                       prints the usage
//   kelmozib invoke <command> ['<json>']  answers one IPC call without a window
//   kelmozib --crash-reporter-server <fd> the crash-dump reporter (started by the application)
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_paths.hpp"
#include "commands/headless.hpp"
#include "lib/run_app.hpp"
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
  return kz::app::run_app(std::vector<std::string>(argv, argv + argc));
}
