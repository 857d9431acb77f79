#include "http-mini/write_pacer.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

namespace kz::http_mini {

namespace {

// How often a waiting write looks whether the peer took queued bytes.
constexpr std::chrono::milliseconds kLook{200};

// Bytes queued on the socket that the peer has not acknowledged yet; none when the socket cannot
// tell.
std::optional<int> unacknowledged(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return std::nullopt;
  return n;
}

// Bytes the peer has acknowledged on the connection so far; none when the socket cannot tell.
std::optional<uint64_t> acknowledged(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

}  // namespace

void WritePacer::tell_taken() const {
  if (!watch_.on_taken) return;
  if (const auto bytes = acknowledged(fd_)) watch_.on_taken(*bytes);
}

std::expected<void, std::string> WritePacer::wait(short events) {
  using Clock = std::chrono::steady_clock;
  if (stalled_) return std::unexpected(std::string(std::strerror(ETIMEDOUT)));
  auto since = Clock::now();
  if (watch_.on_wait) watch_.on_wait(since);
  tell_taken();
  struct Moving {
    const WriteWatch& watch;
    ~Moving() {
      if (watch.on_move) watch.on_move();
    }
  } moving{watch_};
  std::optional<int> queued = unacknowledged(fd_);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(since + watch_.stall - Clock::now());
    if (left.count() <= 0) {
      // The peer is dropped with what it left unread: closing the socket resets the connection
      // instead of keeping the queued bytes for a reader that never comes.
      stalled_ = true;
      const linger abort{.l_onoff = 1, .l_linger = 0};
      (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return std::unexpected(std::string(std::strerror(ETIMEDOUT)));
    }
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kLook).count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // Ready after waiting: the peer made room (or the connection failed, which the write tells).
    if (ready > 0) return {};
    // Not yet: bytes the peer acknowledged meanwhile are progress as well, so a reader too slow to
    // free room in a large send buffer within the stall is still served.
    const std::optional<int> now_queued = unacknowledged(fd_);
    if (now_queued && queued && *now_queued < *queued) {
      since = Clock::now();
      if (watch_.on_wait) watch_.on_wait(since);
    }
    if (now_queued) queued = now_queued;
    tell_taken();
  }
}

}  // namespace kz::http_mini
