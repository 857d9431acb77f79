// A LAN server announced over mDNS, for the announcement test that runs it inside network
// namespaces of its own. Arguments: data folder, server name, LAN address. Prints its status as
// one JSON line; "stop" on stdin stops it (the announcement is withdrawn) and prints "stopped";
// the end of stdin ends the program.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "app_state/state_registry.hpp"
#include "lib_server/lan_server.hpp"
#include "platform/lan_address.hpp"
#include "platform/mdns.hpp"

int main(int argc, char** argv) {
  using namespace kz;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR SERVER_NAME LAN_ADDRESS\n", argv[0]);
    return 2;
  }
  auto states = std::make_shared<app::StateRegistry>();
  auto runtime = std::make_shared<app_support::Runtime>();
  auto backend = lib_server::make_app_lan_backend(states, runtime);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  lib_server::LanServerOptions options;
  options.mdns = platform::avahi_mdns_responder();
  lan_access::LanServerConfig config{argv[2], "_kelmozib._tcp.local.", "kelmozib-nstest.local.", "kelmozib.lan",
                                     "kelmozib-pair", argv[1]};
  lib_server::LanAccessServer server(config, {}, *backend, runtime,
                                     std::make_shared<platform::FixedLanAddressProbe>(std::string(argv[3])), options);
  auto started = lib_server::start_lan_server(server);
  if (!started) {
    std::cout << nlohmann::json{{"error", started.error()}}.dump() << std::endl;
    return 1;
  }
  std::cout << nlohmann::json{{"port", *started->port}, {"fingerprint", *started->fingerprint_sha256}}.dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "stop") {
      (void)lib_server::stop_lan_server(server);
      std::cout << "stopped" << std::endl;
    }
  }
  return 0;
}
