// `kelmozib`: the command users and scripts run.
//   kelmozib                              opens the application window
//   kelmozib --version                    prints the name and version
//   kelmozib --help                       prints the usage
//   kelmozib invoke <command> ['<json>']  answers one IPC call without a window
//
// It answers `--version` and `--help` itself and, for everything else, replaces itself with
// one of the two programs beside it (same process id, environment and arguments):
//   kelmozib-window     the window, linked with everything (GTK, WebKitGTK, ...)
//   kelmozib-headless   `invoke` and the crash-dump reporter, linked without the window
// It links only the C library, so the dynamic loader has next to nothing to map and
// relocate: a script asking for the version does not pay for the application's libraries.
// It uses nothing of the C++ library on purpose (see target_link_options in CMakeLists.txt).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop-shell/update_recovery.hpp"
#include "program_text.hpp"

namespace {

bool is(const char* arg, const char* text) { return arg != nullptr && std::strcmp(arg, text) == 0; }

int print(const char* text) {
  if (std::fputs(text, stdout) == EOF) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Starts `program` from the executable's own folder in place of this process, with the launch
// argument before the caller's arguments. Returns only when that fails.
int exec_beside(const char* program, int argc, char** argv) {
  char path[PATH_MAX + 64];
  const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) {
    std::fprintf(stderr, "kelmozib: cannot find the folder of this program: %s\n", std::strerror(errno));
    return 1;
  }
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::fprintf(stderr, "kelmozib: cannot find the folder of this program (%s)\n", path);
    return 1;
  }
  // An update install cut short is undone before any program of the installation starts (the
  // installation is the folder above bin/).
  *slash = '\0';
  if (char* root_end = std::strrchr(path, '/'); root_end != nullptr) {
    *root_end = '\0';
    if (kz::shell::update_recovery::recover_interrupted_update(path[0] ? path : "/") != 0) {
      std::fprintf(stderr, "kelmozib: an interrupted update could not be undone: %s\n", std::strerror(errno));
    }
    *root_end = '/';
  }
  *slash = '/';
  std::snprintf(slash + 1, sizeof path - static_cast<size_t>(slash + 1 - path), "%s", program);

  // argv[0] as given, the launch argument, then the caller's arguments.
  char** args = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 3, sizeof(char*)));
  if (args == nullptr) {
    std::fprintf(stderr, "kelmozib: out of memory\n");
    return 1;
  }
  args[0] = argc > 0 ? argv[0] : const_cast<char*>("kelmozib");
  args[1] = const_cast<char*>(kz::program::kLaunchArgument);
  for (int i = 1; i < argc; ++i) args[i + 1] = argv[i];
  ::execv(path, args);
  const int error = errno;
  std::fprintf(stderr, "kelmozib: cannot start %s: %s\n", path,
               error == ENOENT ? "the program is missing (an incomplete installation?)" : std::strerror(error));
  std::free(args);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* first = argc >= 2 ? argv[1] : nullptr;
  if (argc == 2 && is(first, "--version")) return print(kz::program::kVersionLine);
  if (argc == 2 && (is(first, "--help") || is(first, "-h"))) return print(kz::program::kUsage);
  if (is(first, "invoke") || (argc == 3 && is(first, "--crash-reporter-server"))) {
    return exec_beside("kelmozib-headless", argc, argv);
  }
  return exec_beside("kelmozib-window", argc, argv);
}
