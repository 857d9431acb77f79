// Test code in a network namespace of its own, holding only a loopback device: servers it starts
// and clients it opens, threads and child processes included, reach none of the machine's
// network, and nothing else on the machine reaches them.
//
//   kz::testing::in_own_network([&] { start the server, open clients from 127.0.0.x ... });
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace kz::testing {

// Runs `body` on a thread of its own that has moved to a new network namespace and raised its
// loopback device (which then answers for all of 127/8). A namespace belongs to a thread: the
// sockets, threads and processes the body makes live in the new one, while the rest of the test
// process stays where it was. Where no namespace can be made (a user without the right), the body
// runs on the machine's loopback instead; answers whether it ran in a namespace of its own.
// `loopback_mtu` above 0 gives the namespace's loopback device that MTU (1500: the segments of a
// wired or wireless LAN rather than loopback's 64 KiB ones); without a namespace of its own the
// body does not run then, since the machine's loopback is left as it is.
inline bool in_own_network(const std::function<void()>& body, int loopback_mtu = 0) {
  bool own = false;
  std::thread runner([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      own = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (own && loopback_mtu > 0) {
      request.ifr_mtu = loopback_mtu;
      own = ::ioctl(fd, SIOCSIFMTU, &request) == 0;
    }
    ::close(fd);
    if (own) body();
  });
  runner.join();
  if (!own && loopback_mtu <= 0) body();
  return own;
}

}  // namespace kz::testing
