// The `kelmozib` executable.
//   kelmozib                              opens the application window
//   kelmozib --version                    prints the name and version
//   kelmozib invoke <command> ['<json>']  answers one IPC call without a window
//   kelmozib --crash-reporter-server <fd> the crash-dump reporter (started by the application)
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

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "invoke") {
    if (argc < 3 || argc > 4) {
      std::cerr << "usage: kelmozib invoke <command> ['<json arguments>']\n";
      return 2;
    }
    auto app = kz::commands::start_headless_app();
    if (!app) {
      std::cerr << "Failed to setup app: " << app.error() << '\n';
      return 1;
    }
    const int status = kz::commands::run_headless_invoke(argv[2], argc == 4 ? argv[3] : "{}", std::cout, std::cerr,
                                                         app->states, app->runtime);
    kz::commands::stop_headless_app(*app);
    return status;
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
