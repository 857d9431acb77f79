#include "lan-webdav/dav_server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "accept-loop/accept_loop.hpp"
#include "app-support/cancellation.hpp"
#include "app-support/runtime.hpp"
#include "http-mini/http.hpp"
#include "http-mini/sigpipe_guard.hpp"
#include "observability/log.hpp"
#include "platform/lan_address.hpp"

namespace kz::lan_webdav {

namespace {

constexpr const char* kServerTarget = "lan_webdav";
constexpr std::string_view kStopped = "WebDAV server stopped";
// sendfile(2) step: large enough to keep the socket busy, small enough that a stop is noticed soon.
constexpr size_t kSendfileStep = size_t{1} << 20;

// A WebDAV connection: a socket whose every write first checks the server's running flag, so
// that a response in progress ends at its next write once the server is stopped. The request is
// read in blocking mode; the answer is written in non-blocking mode, paced by its peer
// (http_mini::WritePacer), sendfile(2) included.
class ConnectionStream final : public DavStream {
 public:
  ConnectionStream(int fd, std::shared_ptr<std::atomic<bool>> running, bool zero_copy)
      : socket_(fd, /*owned=*/false), running_(std::move(running)), zero_copy_(zero_copy) {}

  std::expected<size_t, std::string> read_some(char* out, size_t size, http_mini::Deadline deadline) override {
    return socket_.read_some(out, size, deadline);
  }

  std::expected<void, std::string> write_all(std::string_view bytes) override {
    if (!running_->load()) return std::unexpected(std::string(kStopped));
    return socket_.write_all(bytes);
  }

  std::expected<void, std::string> send_file(int fd, uint64_t offset, uint64_t count) override {
    if (!zero_copy_) return DavStream::send_file(fd, offset, count);
    const http_mini::SigpipeGuard no_sigpipe;
    auto position = static_cast<off_t>(offset);
    while (count > 0) {
      if (!running_->load()) return std::unexpected(std::string(kStopped));
      const size_t step = static_cast<size_t>(std::min<uint64_t>(count, kSendfileStep));
      const ssize_t n = ::sendfile(socket_.fd(), fd, &position, step);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && socket_.pacer()) {
          if (auto waited = socket_.pacer()->wait(); !waited) return waited;
          continue;
        }
        // Files sendfile cannot read (some special file systems) take the copying path.
        if ((errno == EINVAL || errno == ENOSYS) && position == static_cast<off_t>(offset)) {
          return DavStream::send_file(fd, offset, count);
        }
        return std::unexpected(std::string(std::strerror(errno)));
      }
      if (n == 0) return {};  // the file shrank
      count -= static_cast<uint64_t>(n);
      offset = static_cast<uint64_t>(position);
    }
    return {};
  }

  http_mini::FdStream& socket() { return socket_; }

 private:
  http_mini::FdStream socket_;
  std::shared_ptr<std::atomic<bool>> running_;
  bool zero_copy_;
};

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

// ---- the running server ----

class RunningWebdav {
 public:
  std::shared_ptr<accept_loop::Listener> listener;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

  static void accept_loop(const std::shared_ptr<RunningWebdav>& self, WebdavServer& owner,
                          app_support::Runtime& runtime) {
    (void)self->listener->run(
        {.spawn = [&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); },
         .serve = [self, &owner](accept_loop::Connection& connection) {
           serve_connection(owner, connection, self->running);
         },
         // Accept errors are dropped; the pause after each keeps a persistent one (no
         // descriptors left) from spinning.
         .on_error = [](const std::error_code&) { return true; },
         // A connection takes a slot once its request's head is there.
         .arrived = [](int fd) { return accept_loop::http_head_arrival(fd, http_mini::kMaxHead); },
         .busy = [](accept_loop::Connection& connection) { answer_busy(connection); }});
  }

  // Answers a request that finds no slot its address may take: busy, ask again in a moment. A few
  // bytes into a new connection's empty send buffer: the write never waits.
  static void answer_busy(accept_loop::Connection& connection) {
    http_mini::FdStream stream(connection.fd(), /*owned=*/false);
    (void)stream.set_blocking(false);
    (void)http_mini::write_busy_response(stream, "text/plain; charset=utf-8", "Service Unavailable");
  }

  static void serve_connection(WebdavServer& owner, accept_loop::Connection& connection,
                               const std::shared_ptr<std::atomic<bool>>& running) {
    const auto& options = owner.options();
    const int fd = connection.fd();
    ConnectionStream stream(fd, running, options.zero_copy);
    (void)stream.socket().set_blocking();
    set_timeout(fd, SO_RCVTIMEO, options.read_timeout);
    // The whole request must arrive within the read time-out, its head within the shorter head
    // time-out: a peer trickling a byte at a time cannot hold the connection longer. A connection
    // handed over because its head did not come in time finds both passed and is answered 400.
    const auto from = connection.deadlines_from();
    auto read = http_mini::read_request(stream, {.deadline = from + options.read_timeout,
                                                 .head_deadline = from + options.head_timeout});
    if (read && !read->has_value()) return;
    // Every write of the answer waits on its peer only while the peer takes bytes, and tells the
    // listener while it waits and how much the peer took, so that a peer that stops reading or
    // trickles neither keeps the connection past the write stall nor its slot from a newcomer.
    (void)stream.socket().set_blocking(false);
    stream.socket().pace_writes({.stall = options.write_stall,
                                 .on_wait = [&connection](std::chrono::steady_clock::time_point since) {
                                   connection.answer_waiting(since);
                                 },
                                 .on_move = [&connection] { connection.answer_moving(); },
                                 .on_taken = [&connection](uint64_t bytes) { connection.answer_taken(bytes); }});
    if (!read) {
      (void)http_mini::write_response(stream, 400, "Bad Request", "text/plain; charset=utf-8", "Bad Request");
      return;
    }
    connection.request_arrived();
    handle_dav_request(stream, **read, owner);
  }

  // Closes the listener and waits for the accept loop to end; live connections are shut down so
  // that a peer that stalls a write or a read is let go at once, and waited for (a backend call
  // in progress finishes first; its answer then fails at its first write).
  void stop() {
    running->store(false);
    listener->stop();
  }
};

// ---- the state ----

WebdavServer::WebdavServer(std::string display_name, std::shared_ptr<DavBackend> backend,
                           std::shared_ptr<app_support::Runtime> runtime,
                           std::shared_ptr<platform::LanAddressProbe> address_probe, WebdavOptions options)
    : display_name_(std::move(display_name)),
      backend_(std::move(backend)),
      runtime_(std::move(runtime)),
      address_probe_(address_probe ? std::move(address_probe) : platform::system_lan_address_probe()),
      options_(std::move(options)) {}

WebdavServer::~WebdavServer() {
  exit_registration_.reset();
  (void)stop_webdav_server(*this);
}

size_t WebdavServer::open_connections() {
  std::shared_ptr<RunningWebdav> running;
  {
    std::lock_guard lock(slot_mutex_);
    running = running_;
  }
  return running ? running->listener->open_connections() : 0;
}

size_t WebdavServer::stalled_answers() {
  std::shared_ptr<RunningWebdav> running;
  {
    std::lock_guard lock(slot_mutex_);
    running = running_;
  }
  return running ? running->listener->stalled_answers() : 0;
}

size_t WebdavServer::slow_answers() {
  std::shared_ptr<RunningWebdav> running;
  {
    std::lock_guard lock(slot_mutex_);
    running = running_;
  }
  return running ? running->listener->slow_answers() : 0;
}

size_t WebdavServer::pushed_out_connections() {
  std::shared_ptr<RunningWebdav> running;
  {
    std::lock_guard lock(slot_mutex_);
    running = running_;
  }
  return running ? running->listener->pushed_out_connections() : 0;
}

void WebdavServer::stop_when_cancelled(const app_support::CancellationToken& token) {
  auto registration = token.on_cancel([weak = weak_from_this()] {
    if (auto server = weak.lock()) (void)stop_webdav_server(*server);
  });
  {
    std::lock_guard lock(slot_mutex_);
    exit_registration_ = std::make_unique<app_support::CancelRegistration>(std::move(registration));
  }
  if (token.is_cancelled()) (void)stop_webdav_server(*this);
}

namespace {

WebdavStatus status_of(const platform::LanAddressProbe& probe, const RunningWebdav& running) {
  WebdavStatus s;
  s.running = true;
  s.port = running.listener->port();
  s.lan_ip = probe.detect();
  if (s.lan_ip) s.url = "http://" + *s.lan_ip + ":" + std::to_string(*s.port) + "/";
  return s;
}

// Opens, binds and listens on `port` (0: a port the system picks).
std::expected<std::shared_ptr<accept_loop::Listener>, accept_loop::ListenError> listen_on(const WebdavOptions& options,
                                                                                          uint16_t port) {
  // Connections wait for their request's head in the listener's waiting room, at no slot's cost,
  // until the head or read time-out. At the cap, requests that arrived wait there until a slot is
  // free: a browser's requests are then answered late instead of lost (a connection closed unserved
  // makes the browser give up that request, while other clients may hold many idle ones).
  // Connections still waiting for the rest of their request make room first, then answers whose
  // peers stopped reading or trickle, and one address holds at most its share. A finished answer
  // keeps its slot until the system has sent it, or is reset after the write stall.
  return accept_loop::Listener::open(options.bind_address,
                                     {.max_connections = options.max_connections,
                                      .wait_at_cap = true,
                                      .max_per_peer = options.max_per_peer,
                                      .make_room = true,
                                      .stalled_after = options.stalled_yields_after,
                                      .slow_below = options.slow_below,
                                      .slow_window = options.slow_window,
                                      .request_grace = options.request_grace,
                                      .accept_retry_pause = std::chrono::milliseconds(50),
                                      .reuse_address = true,
                                      .head_timeout = std::min(options.head_timeout, options.read_timeout),
                                      .drain_stall = options.write_stall,
                                      .budget = options.budget},
                                     port);
}

}  // namespace

std::expected<WebdavStatus, std::string> start_webdav_server(WebdavServer& server) {
  std::lock_guard lock(server.slot_mutex_);
  if (server.running_) return status_of(*server.address_probe_, *server.running_);
  auto running = std::make_shared<RunningWebdav>();
  asio::error_code ec;
  (void)asio::ip::make_address(server.options_.bind_address, ec);
  if (ec) return std::unexpected("bind WebDAV server: " + ec.message());
  const uint16_t preferred = server.options_.preferred_port;
  auto listener = listen_on(server.options_, preferred);
  if (!listener && listener.error().step == accept_loop::ListenError::Step::Bind && preferred != 0) {
    KZ_INFO(kServerTarget, "[lan_webdav] port {} unavailable ({}); falling back to an ephemeral port", preferred,
            listener.error().message);
    listener = listen_on(server.options_, 0);
  }
  if (!listener) {
    return std::unexpected((listener.error().step == accept_loop::ListenError::Step::Bind ? "bind WebDAV server: "
                                                                                         : "read WebDAV server addr: ") +
                           listener.error().message);
  }
  running->listener = std::move(*listener);
  app_support::Runtime& runtime = *server.runtime_;
  auto task = runtime.spawn_blocking(
      [running, &server, &runtime] { RunningWebdav::accept_loop(running, server, runtime); });
  (void)task;
  KZ_INFO(kServerTarget, "[lan_webdav] WebDAV server listening on {}:{}", server.options_.bind_address,
          running->listener->port());
  server.running_ = running;
  return status_of(*server.address_probe_, *running);
}

std::expected<bool, std::string> stop_webdav_server(WebdavServer& server) {
  std::lock_guard lock(server.slot_mutex_);
  std::shared_ptr<RunningWebdav> running = std::move(server.running_);
  server.running_.reset();
  if (!running) return false;
  running->stop();
  KZ_INFO(kServerTarget, "[lan_webdav] WebDAV server stopped");
  return true;
}

WebdavStatus webdav_status(WebdavServer& server) {
  std::lock_guard lock(server.slot_mutex_);
  if (!server.running_) return WebdavStatus{};
  return status_of(*server.address_probe_, *server.running_);
}

}  // namespace kz::lan_webdav
