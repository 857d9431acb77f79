// The read-only WebDAV server: plain HTTP on the local network, one request per connection,
// each connection on a thread of the runtime's blocking pool. Off until started.
//
//   auto server = std::make_shared<WebdavServer>("KelmoZib", backend, runtime, probe);
//   auto status = start_webdav_server(*server);   // WebdavStatus or error text
//   stop_webdav_server(*server);                  // true: a running server was stopped
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http-mini/byte_stream.hpp"
#include "lan-webdav/dav_backend.hpp"

namespace kz::app_support {
class Runtime;
class CancellationToken;
class CancelRegistration;
}  // namespace kz::app_support
namespace kz::platform {
class LanAddressProbe;
}
namespace kz::http_mini {
struct HttpRequest;
}
namespace kz::accept_loop {
class DescriptorBudget;
}

namespace kz::lan_webdav {

inline constexpr uint16_t kWebdavPort = 41520;
inline constexpr std::string_view kWebdavDisplayName = "KelmoZib";

struct WebdavStatus {
  bool running = false;
  std::optional<uint16_t> port;
  std::optional<std::string> lan_ip;
  std::optional<std::string> url;  // "http://<lanIp>:<port>/", present with lan_ip
  friend bool operator==(const WebdavStatus&, const WebdavStatus&) = default;
};

struct WebdavOptions {
  std::string bind_address = "0.0.0.0";  // tests bind loopback
  uint16_t preferred_port = kWebdavPort;  // tried first; a system-chosen port when taken
  size_t max_connections = 64;            // more requests wait, accepted, until one ends
  // One address may hold this many; connections still waiting for their request are pushed out
  // (the oldest first) when a limit is reached, so idle peers cannot lock others out. 0: only
  // the cap.
  size_t max_per_peer = 16;
  // The request's head must arrive within the shorter of these from the accept (it waits for it
  // at no slot's cost); the whole request within the read time-out from the moment it takes a
  // slot.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  // An answer whose peer takes nothing for this long ends its connection; a slow reader that
  // keeps taking bytes is served to the end, and a paused player that reads again within it goes
  // on where it stopped.
  std::chrono::milliseconds write_stall{120'000};
  // An answer whose peer has taken nothing for this long gives its slot to a newcomer when a limit
  // is reached, as a connection still waiting for its request does.
  std::chrono::milliseconds stalled_yields_after{1'000};
  // So does an answer whose peer took fewer bytes a second than `slow_below` over the last
  // `slow_window`, the slowest of the address holding the most connections first: far below what
  // any player or copy takes, so only readers that trickle give way.
  uint64_t slow_below = 64 * 1024;
  std::chrono::milliseconds slow_window{5'000};
  // A new connection's request has this long to arrive before another address's newcomer may
  // take its slot at the cap: a reader that reopens every connection it loses cannot push out a
  // client's next request while it is on its way.
  std::chrono::milliseconds request_grace{2'000};
  // File bodies go through sendfile(2) in large steps; off: read and write 8192 bytes a step.
  bool zero_copy = true;
  // The process's descriptor budget, shared with its other servers (none: one of the server's own).
  std::shared_ptr<accept_loop::DescriptorBudget> budget;
};

// The stream a response is written to. File bodies go through `send_file`, which a socket
// stream answers without copying through user space.
class DavStream : public http_mini::ByteStream {
 public:
  // Writes `count` bytes of the open file `fd` from `offset`; stops early (no error) at the
  // file's end. The default reads and writes 8192 bytes a step.
  virtual std::expected<void, std::string> send_file(int fd, uint64_t offset, uint64_t count);
};

class RunningWebdav;

class WebdavServer : public std::enable_shared_from_this<WebdavServer> {
 public:
  WebdavServer(std::string display_name, std::shared_ptr<DavBackend> backend,
               std::shared_ptr<app_support::Runtime> runtime, std::shared_ptr<platform::LanAddressProbe> address_probe,
               WebdavOptions options = {});
  ~WebdavServer();
  WebdavServer(const WebdavServer&) = delete;
  WebdavServer& operator=(const WebdavServer&) = delete;

  const std::string& display_name() const { return display_name_; }
  DavBackend& backend() const { return *backend_; }
  const WebdavOptions& options() const { return options_; }

  // Connections being served now, finished answers the system still sends included.
  size_t open_connections();
  // Of them, those whose answer has waited on its peer for `stalled_yields_after` or longer.
  size_t stalled_answers();
  // Of them, those whose peer takes its answer slower than `slow_below` (over `slow_window`).
  size_t slow_answers();
  // Connections pushed out to make room since the server started.
  size_t pushed_out_connections();

  // Stops the server when `token` is cancelled (the application's workers at exit). The server
  // must be owned by a shared pointer.
  void stop_when_cancelled(const app_support::CancellationToken& token);

 private:
  friend std::expected<WebdavStatus, std::string> start_webdav_server(WebdavServer&);
  friend std::expected<bool, std::string> stop_webdav_server(WebdavServer&);
  friend WebdavStatus webdav_status(WebdavServer&);

  std::string display_name_;
  std::shared_ptr<DavBackend> backend_;
  std::shared_ptr<app_support::Runtime> runtime_;
  std::shared_ptr<platform::LanAddressProbe> address_probe_;
  WebdavOptions options_;

  std::mutex slot_mutex_;
  std::shared_ptr<RunningWebdav> running_;  // guarded by slot_mutex_
  std::unique_ptr<app_support::CancelRegistration> exit_registration_;
};

// Binds the preferred port (else a system-chosen one) and starts accepting; a running server
// answers its status unchanged.
std::expected<WebdavStatus, std::string> start_webdav_server(WebdavServer& server);
// true when a running server was stopped, false when none ran. The listener is closed when it
// returns; responses in progress end at their next write.
std::expected<bool, std::string> stop_webdav_server(WebdavServer& server);
// {"running": false} when stopped.
WebdavStatus webdav_status(WebdavServer& server);

// Answers one request: Host rule, path decoding, application routes, OPTIONS, PROPFIND, GET and
// HEAD (files with ranges, thumbnails, collection pages), 405 and 501.
void handle_dav_request(DavStream& stream, const http_mini::HttpRequest& request, const WebdavServer& server);

// Streams a file answer (HEAD, whole, one range or 416) of the open file `fd` of `size` bytes.
void serve_dav_file(DavStream& stream, int fd, std::string_view content_type, uint64_t size,
                    const std::vector<std::pair<std::string, std::string>>& extra_headers, std::string_view method,
                    std::optional<std::string_view> range);

}  // namespace kz::lan_webdav
