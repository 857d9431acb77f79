// Peers of a loopback server that open connections and leave their requests half-sent, or send
// whole requests and never read the answers, each from a loopback address of its own choosing
// (Linux routes all of 127/8 to the loopback device, so a client socket bound to 127.0.0.2
// reaches a server on 127.0.0.1 as a second machine would).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kz::testing {

// Connects `fd`, a TCP socket made earlier, from `source` to 127.0.0.1:`port`; false when it
// cannot. Its reads give up after `patience`, so a server that never answers fails the test
// instead of hanging it.
inline bool connect_socket_from(int fd, const char* source, uint16_t port,
                                std::chrono::seconds patience = std::chrono::seconds(60)) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
         ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// A TCP connection from `source` to 127.0.0.1:`port` (as `connect_socket_from`); -1 when it
// cannot be made. A `receive_buffer` above 0 is the socket's receive buffer, set before connecting
// so that the window the peer sees stays that small.
inline int connect_from(const char* source, uint16_t port, std::chrono::seconds patience = std::chrono::seconds(60),
                        int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (!connect_socket_from(fd, source, port, patience)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Where the idle connections of a lock-out test come from: one address, or several.
struct IdleSpread {
  const char* name;
  std::vector<const char*> sources;
};
inline std::vector<IdleSpread> idle_spreads() {
  return {{"one address", {"127.0.0.1"}}, {"four addresses", {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}}};
}

// Connections left with part of a request sent, or with a whole request whose answer they never
// read; closed with the object.
class IdlePeers {
 public:
  IdlePeers() = default;
  IdlePeers(const IdlePeers&) = delete;
  IdlePeers& operator=(const IdlePeers&) = delete;
  ~IdlePeers() {
    for (int fd : fds_) ::close(fd);
  }

  // Opens `count` connections from `source`, each sending `partial` (a request head without its
  // blank line, or a few bytes of a TLS hello; or a whole request, read by nobody) and nothing
  // more, with a receive buffer of `receive_buffer` bytes when above 0. Answers how many connected.
  size_t open(const char* source, uint16_t port, size_t count, std::string_view partial, int receive_buffer = 0) {
    size_t opened = 0;
    for (size_t i = 0; i < count; ++i) {
      const int fd = connect_from(source, port, std::chrono::seconds(60), receive_buffer);
      if (fd < 0) continue;
      (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
      ++opened;
    }
    return opened;
  }

  // Opens `total` connections spread evenly over `sources`; answers how many connected.
  size_t open_spread(const std::vector<const char*>& sources, uint16_t port, size_t total, std::string_view partial,
                     int receive_buffer = 0) {
    size_t opened = 0;
    for (const char* source : sources) opened += open(source, port, total / sources.size(), partial, receive_buffer);
    return opened;
  }

  size_t size() const { return fds_.size(); }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

}  // namespace kz::testing
