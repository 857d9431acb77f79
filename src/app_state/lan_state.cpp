/*
 * Derives the LAN server's names from the machine's node name and loads the device registry. The
 * raw name is cleaned once; the result serves as the displayed server name, or the product name if
 * nothing is left, and as the source of the slug in the mDNS host name.
 */
#include "app_state/lan_state.hpp"

#include <sys/utsname.h>

#include "app_state/app_config.hpp"
#include "util-common/text.hpp"

namespace kz::app {

std::optional<std::string> system_host_name() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.nodename);
}

std::optional<std::string> clean_host_name(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  // Trimmed first because the suffix would not match ahead of trailing spaces: "  box.local.local
  // " ends as "box".
  std::string_view name = util::trim(*raw);
  while (auto stripped = util::strip_str_suffix(name, ".local")) name = *stripped;
  // Removing the suffix can expose a space, as in "a .local".
  name = util::trim(name);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::string host_slug(const std::optional<std::string>& cleaned) {
  if (!cleaned) return "desktop";
  std::string slug;
  const std::string_view text = *cleaned;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t n = util::decode_utf8(text, i, c);
    if (n == 0) n = 1;  // a malformed byte counts as one character
    if (n == 1 && c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    // Only single-byte characters are kept; the two-byte "ü" becomes one "-", so "Büro-1" gives
    // "b-ro-1".
    const bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    slug += keep ? static_cast<char>(c) : '-';
    i += n;
  }
  const size_t first = slug.find_first_not_of('-');
  // Covers names made only of replaced characters: "___" turns into "---" and then "desktop".
  if (first == std::string::npos) return "desktop";
  const size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

lan_access::LanServerConfig build_lan_server_config(const AppPaths& paths, std::optional<std::string> raw_host) {
  const std::optional<std::string> cleaned = clean_host_name(raw_host);
  lan_access::LanServerConfig config;
  config.server_name = cleaned.value_or(std::string(kProductName));
  config.mdns_service_type = "_kelmozib._tcp.local.";
  config.mdns_host_name = "kelmozib-" + host_slug(cleaned) + ".local.";
  config.certificate_name = "kelmozib.lan";
  config.pairing_scheme = "kelmozib-pair";
  config.data_dir = paths.data_dir;
  return config;
}

LanStartupState load_lan_startup_state(const AppPaths& paths, std::optional<std::string> raw_host) {
  LanStartupState state;
  state.config = build_lan_server_config(paths, std::move(raw_host));
  state.registry_path = lan_access::device_registry_path(paths.data_dir);
  state.devices = lan_access::load_device_registry(state.registry_path);
  return state;
}

}  // namespace kz::app
