#include "unsent.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace kz::accept_loop {

namespace {
// The kernel's state of a connection that is over (reset, or ended both ways and acknowledged).
constexpr uint8_t kTcpClose = 7;
}  // namespace

std::optional<Unsent> unsent(int fd) {
  int bytes = 0;
  if (::ioctl(fd, SIOCOUTQ, &bytes) != 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  Unsent u{.bytes = static_cast<uint64_t>(std::max(bytes, 0)), .over = info.tcpi_state == kTcpClose};
  if (size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) u.acknowledged = info.tcpi_bytes_acked;
  return u;
}

}  // namespace kz::accept_loop
