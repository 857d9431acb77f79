// The fixed configuration of the LAN library server, computed once at start-up.
#pragma once

#include <filesystem>
#include <string>

namespace kz::lan_access {

struct LanServerConfig {
  std::string server_name;        // shown to paired devices
  std::string mdns_service_type;  // "_kelmozib._tcp.local."
  std::string mdns_host_name;     // "kelmozib-<slug>.local."
  std::string certificate_name;   // "kelmozib.lan"
  std::string pairing_scheme;     // "kelmozib-pair"
  std::filesystem::path data_dir; // where the server keeps its files

  bool operator==(const LanServerConfig&) const = default;
};

}  // namespace kz::lan_access
