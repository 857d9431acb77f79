// Test code in a network namespace of its own, holding only a loopback device: servers it starts
// and clients it opens, threads and child processes included, reach none of the machine's
// network, and nothing else on the machine reaches them.
//
//   kz::testing::in_own_network([&] { start the server, open clients from 127.0.0.x ... });
//
// A network of the test's own with links of a LAN as well (veth devices with addresses, and a
// default route or none), made with iproute2's `ip` inside that namespace only:
//
//   kz::testing::in_network_of_links({{"kz0", "192.168.77.5/24"}}, std::nullopt, [&] { ... });
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test-support/eventually.hpp"

namespace kz::testing {

// Runs `body` on a thread of its own that has moved to a new network namespace and raised its
// loopback device (which then answers for all of 127/8). A namespace belongs to a thread: the
// sockets, threads and processes the body makes live in the new one, while the rest of the test
// process stays where it was. Where no namespace can be made (a user without the right), the body
// runs on the machine's loopback instead; answers whether it ran in a namespace of its own.
// `loopback_mtu` above 0 gives the namespace's loopback device that MTU (1500: the segments of a
// wired or wireless LAN rather than loopback's 64 KiB ones); without a namespace of its own the
// body does not run then, since the machine's loopback is left as it is.
namespace own_network_detail {

// The flags of the device `name` in the calling thread's network namespace (0 when none).
inline short device_flags(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const short flags = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 ? request.ifr_flags : 0;
  ::close(fd);
  return flags;
}

// Moves the calling thread to a new network namespace and raises its loopback device (of
// `loopback_mtu` when above 0); false when any step fails.
inline bool enter_own_network(int loopback_mtu) {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool own = false;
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
  return own;
}

}  // namespace own_network_detail

inline bool in_own_network(const std::function<void()>& body, int loopback_mtu = 0) {
  bool own = false;
  std::thread runner([&] {
    own = own_network_detail::enter_own_network(loopback_mtu);
    if (own) body();
  });
  runner.join();
  if (!own && loopback_mtu <= 0) body();
  return own;
}

// A link of a LAN in a network of the test's own: the veth device `name` with the IPv4 address
// `address` ("a.b.c.d/prefix"), its far end ("<name>-far") in the same namespace with none. A
// link without carrier keeps its far end down, as a cable pulled out: the device is up, and not
// running.
struct OwnLink {
  std::string name;
  std::string address;
  bool carrier = true;
};

// Runs `body` as in_own_network does, in a namespace that also holds `links` (in that order) and
// a default route through `gateway` when one is given; never on the machine's own network.
// Answers "" once `body` has run, else why the network could not be made (no namespace can be
// made here, or `ip` failed) and `body` did not run.
inline std::string in_network_of_links(const std::vector<OwnLink>& links, const std::optional<std::string>& gateway,
                                       const std::function<void()>& body) {
  std::string why;
  std::thread runner([&] {
    if (!own_network_detail::enter_own_network(0)) {
      why = std::string("no network namespace can be made here: ") + std::strerror(errno);
      return;
    }
    // `ip` runs as a child of this thread: in its namespace.
    const auto ip = [&](const std::string& args) {
      if (std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0) return true;
      why = "ip " + args + " failed (is iproute2 installed?)";
      return false;
    };
    for (const auto& link : links) {
      const std::string far = link.name + "-far";
      if (!ip("link add " + link.name + " type veth peer name " + far) ||
          !ip("addr add " + link.address + " dev " + link.name) || !ip("link set " + link.name + " up") ||
          (link.carrier && !ip("link set " + far + " up"))) {
        return;
      }
    }
    if (gateway && !ip("route add default via " + *gateway)) return;
    // The kernel tells a link's carrier after a moment of its own: the body starts once every
    // link with carrier runs.
    for (const auto& link : links) {
      if (link.carrier && !eventually_holds([&] { return (own_network_detail::device_flags(link.name) & IFF_RUNNING) != 0; })) {
        why = link.name + " did not come up";
        return;
      }
    }
    body();
  });
  runner.join();
  return why;
}

}  // namespace kz::testing
