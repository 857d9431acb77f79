// Announcing a service on the local network over multicast DNS, through the responder the system
// runs (on Linux avahi-daemon, reached over the system bus). The responder probes the names,
// answers queries, follows interface changes and says goodbye when the records are withdrawn.
//
//   auto responder = avahi_mdns_responder();
//   auto announced = responder->announce({"_x._tcp.local.", "My Computer", "x-host.local.", "192.168.1.5", 443,
//                                         {{"v", "1"}}});
//   announced.reset();   // the records are withdrawn
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kz::platform {

// Which step of an announcement failed.
enum class MdnsFailure { Daemon, ServiceInfo, Register };
// "mDNS daemon", "mDNS service info", "mDNS register".
std::string_view mdns_failure_name(MdnsFailure failure);

struct MdnsError {
  MdnsFailure failure = MdnsFailure::Daemon;
  std::string message;
};

struct MdnsService {
  std::string service_type;   // "_name._tcp.local."
  std::string instance_name;  // any text of up to 63 bytes; the responder escapes dots and backslashes
  std::string host_name;      // "name.local." (an address record of its own is published)
  std::string address;        // IPv4 dotted quad
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // "key=value" items, in this order
  // A failure after `announce` returned (the daemon went away and could not take the records
  // back, a collision that could not be resolved): called on the responder's thread.
  std::function<void(const MdnsError&)> on_failure;
};

// A live announcement. Destroying it withdraws every record (goodbye packets) and ends the
// responder's thread.
class MdnsAnnouncement {
 public:
  virtual ~MdnsAnnouncement() = default;
  // The instance name in use now: the asked one, or "<name> #2"... after a name collision.
  virtual std::string instance_name() const = 0;
};

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Registers the service and its host's address record. A daemon that comes later (or again
  // after a restart) gets them once it runs; a name another host holds is replaced by an
  // alternative and registered again.
  virtual std::expected<std::unique_ptr<MdnsAnnouncement>, MdnsError> announce(const MdnsService& service) = 0;
};

// avahi-daemon over the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Its client runs on a
// thread of its own named "mDNS_daemon".
std::shared_ptr<MdnsResponder> avahi_mdns_responder();

}  // namespace kz::platform
