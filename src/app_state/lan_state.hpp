// What the two local-network servers find at start-up: the LAN server's names and its
// device registry, and the WebDAV server's fixed name and port. Neither server runs here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_paths.hpp"
#include "lan-access/device_registry.hpp"
#include "lan-access/server_config.hpp"

namespace kz::app {

inline constexpr std::string_view kWebdavDisplayName = "KelmoZib";
inline constexpr uint16_t kWebdavPreferredPort = 41520;

// The machine's node name (uname), or none.
std::optional<std::string> system_host_name();
// Trims white space, removes every trailing ".local" (repeatedly), trims again; none when
// nothing is left.
std::optional<std::string> clean_host_name(std::optional<std::string_view> raw);
// ASCII letters lower-cased, letters and digits kept, every other character "-", "-" trimmed
// at both ends; "desktop" when there is no name or nothing is left.
std::string host_slug(const std::optional<std::string>& cleaned);

// The configuration for the given node name (by default the machine's).
lan_access::LanServerConfig build_lan_server_config(const AppPaths& paths,
                                                    std::optional<std::string> raw_host = system_host_name());

// The LAN server's start-up state: its configuration and the loaded device registry.
struct LanStartupState {
  lan_access::LanServerConfig config;
  std::filesystem::path registry_path;
  std::vector<lan_access::TrustedDevice> devices;
};

// Builds the configuration, then loads the registry ("lan_devices.json" in the data folder).
LanStartupState load_lan_startup_state(const AppPaths& paths, std::optional<std::string> raw_host = system_host_name());

}  // namespace kz::app
