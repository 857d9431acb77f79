#include "platform/lan_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace kz::platform {
namespace {

// Any routable public address serves; nothing is ever sent to it.
constexpr const char* kRouteProbeDestination = "1.1.1.1";
constexpr unsigned short kRouteProbePort = 80;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> local_address_towards(const std::string& destination, unsigned short port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, destination.c_str(), &to.sin_addr) != 1) return std::nullopt;
  Socket s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

namespace {

// The LAN address among the machine's interfaces, as SystemLanAddressProbe chooses it when no
// route answers.
std::optional<std::string> interface_lan_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> held(list, &::freeifaddrs);
  std::optional<std::string> self_assigned;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    // A link that is down, or up with its cable out, reaches nobody; loopback reaches only here.
    const unsigned flags = a->ifa_flags;
    if ((flags & IFF_LOOPBACK) || !(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) continue;
    // 169.254/16: what a link gives itself when nothing on it hands out addresses.
    if ((ntohl(address.s_addr) & 0xFFFF0000u) != 0xA9FE0000u) return std::string(text);
    if (!self_assigned) self_assigned = text;
  }
  return self_assigned;
}

}  // namespace

std::optional<std::string> SystemLanAddressProbe::detect() const {
  if (auto routed = local_address_towards(kRouteProbeDestination, kRouteProbePort)) return routed;
  return interface_lan_address();
}

std::shared_ptr<LanAddressProbe> system_lan_address_probe() { return std::make_shared<SystemLanAddressProbe>(); }

}  // namespace kz::platform
