// The `kelmozib` executable.
//   kelmozib                              opens the application window
//   kelmozib --version                    prints the name and version
//   kelmozib invoke <command> ['<json>']  answers one IPC call without a window
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/headless.hpp"
#include "lib/run_app.hpp"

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
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("KelmoZib %s\n", KZ_APP_VERSION);
    return 0;
  }
  return kz::app::run_app(std::vector<std::string>(argv, argv + argc));
}
