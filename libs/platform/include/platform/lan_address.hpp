// The address this machine is reached at on the local network: the local address the kernel picks
// for a route towards a public IPv4 destination; on a network with no way out (no default route),
// an address of the machine's own links. Finding it sends no packet.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kz::platform {

class LanAddressProbe {
 public:
  virtual ~LanAddressProbe() = default;
  // IPv4 dotted quad (or IPv6 text form); none without a route or a network.
  virtual std::optional<std::string> detect() const = 0;
};

// Connects an unbound UDP socket to a public address and reads the local end the kernel chose
// (a connect of a datagram socket only selects a route); when no route answers, the first IPv4
// address of an interface that is up with its link running, loopback left out, an address the
// link gave itself (169.254/16) only when there is no other.
class SystemLanAddressProbe final : public LanAddressProbe {
 public:
  std::optional<std::string> detect() const override;
};

// Answers the address it was given (tests: a fixed address or none).
class FixedLanAddressProbe final : public LanAddressProbe {
 public:
  explicit FixedLanAddressProbe(std::optional<std::string> address) : address_(std::move(address)) {}
  std::optional<std::string> detect() const override { return address_; }

 private:
  std::optional<std::string> address_;
};

// The machine's probe.
std::shared_ptr<LanAddressProbe> system_lan_address_probe();

// The local address of a UDP socket connected to `destination`:`port` (an IPv4 text); none when
// the kernel has no route or the text is not an address.
std::optional<std::string> local_address_towards(const std::string& destination, unsigned short port);

}  // namespace kz::platform
