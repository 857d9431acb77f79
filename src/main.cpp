// The two programs `kelmozib` (launcher.cpp) starts in its place, built from this text:
//   kelmozib-headless                     `invoke` and the crash-dump reporter, without the
//                                         window's libraries (GTK, WebKitGTK)
//   kelmozib-window                       the application window, linked with everything
// Both also answer the launcher's own switches when run directly:
//   <program> --version                   prints the name and version
//   <program> --help                      prints the usage
//   <program> invoke <command> ['<json>'] answers one IPC call without a window
//   <program> --crash-reporter-server <fd> the crash-dump reporter (started by the application)
//   <program>                             opens the application window (kelmozib-headless
//                                         starts kelmozib-window beside it in its place)
// The launcher puts its launch argument first; a program of another version refuses it.
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "accept-loop/descriptor_budget.hpp"
#include "app_state/app_paths.hpp"
#include "commands/headless.hpp"
#ifdef KZ_WINDOW_PROGRAM
#include "lib/run_app.hpp"
#endif
#include "monitoring/crash.hpp"
#include "observability/log.hpp"
#include "program_text.hpp"
#include "util-common/start_limits.hpp"

namespace {

// Grows the heap once by `bytes` and maps it in one call. A process that lives for one call
// otherwise takes one page fault per fresh heap page as the library's schema is read, and a
// fault costs far more than the page itself on a virtual machine. Frees go back to the heap
// without returning the space. Best effort: a kernel without MADV_POPULATE_WRITE still faults
// the pages in as they are used.
void reserve_heap(size_t bytes) {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * bytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * bytes));
  auto* const before = static_cast<char*>(::sbrk(0));
  void* block = std::malloc(bytes);
  auto* const after = static_cast<char*>(::sbrk(0));
  const long page = ::sysconf(_SC_PAGESIZE);
  if (block && page > 0 && after > before) {
    const auto start = (reinterpret_cast<uintptr_t>(before) + static_cast<uintptr_t>(page) - 1) & ~(static_cast<uintptr_t>(page) - 1);
    const auto end = reinterpret_cast<uintptr_t>(after);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
  }
  std::free(block);
}

int run_invoke(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: kelmozib invoke <command> ['<json arguments>']\n";
    return 2;
  }
  // One malloc arena for the whole call: a thread of its own arena grows that arena a page at
  // a time (a change of protection and a fault for each page), which made opening the library
  // on a worker thread, and parsing its schema there, cost a few hundred system calls. The
  // call runs few threads, so they share the main heap without contention worth the cost.
  ::mallopt(M_ARENA_MAX, 1);
  // A call that leaves the library closed needs a small part of it.
  if (kz::commands::reads_the_library(argv[2])) reserve_heap(size_t{1} << 20);
  // A closed or full standard output is an error of the write, not a signal that ends the
  // process before the workers are stopped. Only this thread writes the answer.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  kz::commands::TerminationSignals signals;
  auto app = kz::commands::start_headless_app(argv[2]);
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
  return kz::commands::stop_headless_app(*app, status);
}

// The running program's file ("this program" when unknown).
std::string own_path() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("this program");
}

#ifdef KZ_WINDOW_PROGRAM
int open_window(int argc, char** argv) { return kz::app::run_app(std::vector<std::string>(argv, argv + argc)); }
#else
// Replaces this process with the window program beside the executable; the arguments, the
// process id and the environment stay the same.
int open_window(int, char** argv) {
  std::string dir = ".";
  const std::string path = own_path();
  if (const auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash);
  const std::string window = dir + "/kelmozib-window";
  // The window program raises the limit again itself, and gives its own children the one this
  // process started with.
  (void)kz::util::restore_start_limits();
  ::execv(window.c_str(), argv);
  std::fprintf(stderr, "kelmozib: cannot start the window program %s: %s\n", window.c_str(), std::strerror(errno));
  return 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // The descriptor limit as far up as the system lets the program raise it: the servers take a
  // set share of it, the program's own work keeps the rest.
  (void)kz::accept_loop::raise_descriptor_limit();
  if (argc >= 2 && kz::program::is_launch_argument(argv[1])) {
    if (std::strcmp(argv[1], kz::program::kLaunchArgument) != 0) {
      std::fprintf(stderr,
                   "kelmozib: %s belongs to another version of this program (it is KelmoZib %s; the launcher passed "
                   "%s)\n",
                   own_path().c_str(), KZ_APP_VERSION, argv[1]);
      return 1;
    }
    // The caller's arguments, as the launcher received them.
    for (int i = 1; i < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "invoke") return run_invoke(argc, argv);
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kz::program::kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--crash-reporter-server") {
    auto cache = kz::app::resolve_app_cache_dir();
    if (!cache) return 1;
    return kz::monitoring::run_crash_reporter_child(std::atoi(argv[2]), *cache / "Crashes");
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs(kz::program::kVersionLine, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return open_window(argc, argv);
}
