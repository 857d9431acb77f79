#include "platform/lan_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::optional<std::string> SystemLanAddressProbe::detect() const {
  return local_address_towards(kRouteProbeDestination, kRouteProbePort);
}

std::shared_ptr<LanAddressProbe> system_lan_address_probe() { return std::make_shared<SystemLanAddressProbe>(); }

}  // namespace kz::platform
