// The LAN access server: an HTTPS server on every interface, on a port the system picks, with a
// self-signed certificate phones pin by its fingerprint. One request per connection, served on
// the runtime's blocking pool; every request but pairing and token streams is signed by a
// paired device's key.
//
//   auto server = std::make_shared<LanAccessServer>(config, devices, backend, runtime);
//   auto status = start_lan_server(*server);   // ServerStatus or error text
//   auto qr = begin_enrollment(*server);       // the pairing QR for a phone
//   stop_lan_server(*server);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app-support/cancellation.hpp"
#include "lan-access/device_store.hpp"
#include "lan-access/pairing.hpp"
#include "lan-access/server_config.hpp"
#include "lan-access/signed_request.hpp"
#include "lan-access/unlock_limiter.hpp"
#include "lib_server/lan_backend.hpp"

namespace kz::accept_loop {
class Connection;
class DescriptorBudget;
}
namespace kz::app_support {
class Runtime;
}
namespace kz::platform {
class LanAddressProbe;
class MdnsResponder;
}

namespace kz::lib_server {

struct ServerStatus {
  bool running = false;
  std::optional<uint16_t> port;
  std::optional<std::string> fingerprint_sha256;
  std::optional<std::string> lan_ip;
};
// {"running", "port", "fingerprintSha256", "lanIp"}, absent members left out.
nlohmann::ordered_json server_status_to_json(const ServerStatus& status);

struct LanServerOptions {
  size_t max_connections = 64;
  // One address may hold this many; connections still waiting for their request are pushed out
  // (the oldest first) when a limit is reached, so idle peers cannot lock a phone out.
  size_t max_per_peer = 16;
  // The phone's hello must arrive within the shorter of these from the accept (it waits for it at
  // no slot's cost); the handshake and the request's head, and the whole request, within each from
  // the moment the connection takes a slot.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // An answer whose phone takes nothing for this long ends its connection; a slow reader that
  // keeps taking bytes is served to the end, and a phone whose Wi-Fi drops for a while goes on
  // where it stopped.
  std::chrono::milliseconds write_stall{120'000};
  // An answer whose phone has taken nothing for this long gives its slot to a newcomer when a
  // limit is reached, as a connection still waiting for its request does.
  std::chrono::milliseconds stalled_yields_after{1'000};
  // So does an answer whose reader took fewer bytes a second than `slow_below` over the last
  // `slow_window`, the slowest of the address holding the most connections first.
  uint64_t slow_below = 64 * 1024;
  std::chrono::milliseconds slow_window{5'000};
  // A new connection's handshake and request have this long to arrive before another address's
  // newcomer may take its slot at the cap: a reader that reopens every connection it loses cannot
  // push out a phone's next request while it is on its way.
  std::chrono::milliseconds request_grace{3'000};
  std::chrono::milliseconds accept_retry_pause{100};
  // Where the listener binds ("0.0.0.0"; tests use loopback).
  std::string bind_address = "0.0.0.0";
  // The responder that announces a started server on the network; none: not announced.
  std::shared_ptr<platform::MdnsResponder> mdns;
  // The process's descriptor budget, shared with its other servers (none: one of the server's own).
  std::shared_ptr<accept_loop::DescriptorBudget> budget;
};

class RunningLanServer;

class LanAccessServer : public std::enable_shared_from_this<LanAccessServer> {
 public:
  using Clock = std::function<uint64_t()>;

  LanAccessServer(lan_access::LanServerConfig config, std::vector<lan_access::TrustedDevice> devices,
                  std::shared_ptr<LanLibraryBackend> backend, std::shared_ptr<app_support::Runtime> runtime,
                  std::shared_ptr<platform::LanAddressProbe> address_probe, LanServerOptions options = {},
                  Clock clock = {});
  ~LanAccessServer();
  LanAccessServer(const LanAccessServer&) = delete;
  LanAccessServer& operator=(const LanAccessServer&) = delete;

  const lan_access::LanServerConfig& config() const { return config_; }
  lan_access::DeviceStore& devices() { return devices_; }
  lan_access::PendingEnrollments& enrollments() { return enrollments_; }
  lan_access::NonceStore& nonces() { return nonces_; }
  lan_access::UnlockLimiter& limiter() { return limiter_; }
  LanLibraryBackend& backend() { return *backend_; }
  const LanServerOptions& options() const { return options_; }
  uint64_t now_ms() const;
  std::optional<std::string> detect_lan_ip() const;

  // Sessions opened by a device's remote unlock.
  void note_session_opened(const std::string& device_id, const std::string& session_id);
  bool device_opened_session(const std::string& device_id, const std::string& session_id);
  void forget_session(const std::string& session_id);
  // Closes the sessions the device opened and ends its stream grants.
  void close_device_access(const std::string& device_id);

  // Connections being served now, finished answers the system still sends included (tests and
  // status).
  size_t open_connections() const;
  // Of them, those whose answer has waited on its phone for `stalled_yields_after` or longer.
  size_t stalled_answers() const;
  // Of them, those whose reader takes its answer slower than `slow_below` (over `slow_window`).
  size_t slow_answers() const;
  // Connections pushed out to make room since the server started.
  size_t pushed_out_connections() const;

  // Stops the server (and writes what the device registry holds in memory only) once `token` is
  // cancelled: the application's exit.
  void stop_when_cancelled(const app_support::CancellationToken& token);

 private:
  friend std::expected<ServerStatus, std::string> start_lan_server(LanAccessServer&);
  friend std::expected<bool, std::string> stop_lan_server(LanAccessServer&);
  friend ServerStatus lan_server_status(LanAccessServer&);
  friend void serve_lan_connection(LanAccessServer&, accept_loop::Connection&);

  lan_access::LanServerConfig config_;
  lan_access::DeviceStore devices_;
  lan_access::PendingEnrollments enrollments_;
  lan_access::NonceStore nonces_;
  lan_access::UnlockLimiter limiter_;
  std::shared_ptr<LanLibraryBackend> backend_;
  std::shared_ptr<app_support::Runtime> runtime_;
  std::shared_ptr<platform::LanAddressProbe> address_probe_;
  LanServerOptions options_;
  Clock clock_;

  std::mutex slot_mutex_;
  std::shared_ptr<RunningLanServer> running_;  // guarded by slot_mutex_

  std::mutex sessions_mutex_;
  std::map<std::string, std::set<std::string>> device_sessions_;  // guarded by sessions_mutex_

  std::unique_ptr<app_support::CancelRegistration> exit_registration_;  // guarded by slot_mutex_
};

// Idempotent: a running server answers its status unchanged.
std::expected<ServerStatus, std::string> start_lan_server(LanAccessServer& server);
// true when a running server was stopped.
std::expected<bool, std::string> stop_lan_server(LanAccessServer& server);
ServerStatus lan_server_status(LanAccessServer& server);

// A pairing QR of a running server that found a LAN address.
std::expected<lan_access::EnrollmentQr, std::string> begin_enrollment(LanAccessServer& server);
// Redeems the enroll key and code, then records the device.
std::expected<lan_access::TrustedDevice, std::string> complete_enrollment(LanAccessServer& server,
                                                                          std::string_view enroll_key,
                                                                          std::string_view pairing_code,
                                                                          std::string_view device_name,
                                                                          std::string_view public_key_b64);

// Serves one accepted connection (TLS, one request, the router, close). Blocking.
void serve_lan_connection(LanAccessServer& server, accept_loop::Connection& connection);

}  // namespace kz::lib_server
