// Texts and conventions shared by `kelmozib` (the launcher, launcher.cpp) and the programs it
// starts (main.cpp): the usage text, and the argument the launcher puts first so that a program
// from another version of the build is refused instead of answering in its place.
#pragma once

#include <cstring>

namespace kz::program {

inline constexpr const char kUsage[] =
    "usage: kelmozib [--help | --version | invoke <command> ['<json arguments>']]\n"
    "\n"
    "  (no arguments)                      open the KelmoZib window\n"
    "  --version                           print the name and version\n"
    "  --help, -h                          print this text\n"
    "  invoke <command> ['<json>']         start up without a window, answer one IPC call\n"
    "                                      (the answer on standard output, an error on\n"
    "                                      standard error with exit status 1)\n";

inline constexpr const char kVersionLine[] = "KelmoZib " KZ_APP_VERSION "\n";

// "--launched-by=" followed by the launcher's version and the number of this hand-over's
// convention; raised when what the launcher passes changes.
inline constexpr const char kLaunchPrefix[] = "--launched-by=";
inline constexpr const char kLaunchArgument[] = "--launched-by=" KZ_APP_VERSION "/1";

inline bool is_launch_argument(const char* arg) {
  return arg != nullptr && std::strncmp(arg, kLaunchPrefix, sizeof kLaunchPrefix - 1) == 0;
}

}  // namespace kz::program
