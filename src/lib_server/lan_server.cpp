#include "lib_server/lan_server.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "accept-loop/accept_loop.hpp"
#include "app-support/runtime.hpp"
#include "http-mini/http.hpp"
#include "lan-access/tls_identity.hpp"
#include "lib_server/lan_router.hpp"
#include "observability/log.hpp"
#include "platform/lan_address.hpp"
#include "platform/mdns.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::lib_server {

namespace {

constexpr const char* kServerTarget = "lan_access";
// A busy answer's handshake and request, and its write, end within this.
constexpr std::chrono::seconds kBusyWithin{2};

// Passes every write to the session and keeps the first 1024 bytes for the log line.
class CapturingStream final : public http_mini::ByteStream {
 public:
  explicit CapturingStream(http_mini::ByteStream& inner) : inner_(inner) {}
  std::expected<size_t, std::string> read_some(char* out, size_t size, http_mini::Deadline deadline) override {
    return inner_.read_some(out, size, deadline);
  }
  std::expected<void, std::string> write_all(std::string_view bytes) override {
    if (capture_.size() < 1024) capture_.append(bytes.substr(0, 1024 - capture_.size()));
    return inner_.write_all(bytes);
  }
  const std::string& capture() const { return capture_; }

 private:
  http_mini::ByteStream& inner_;
  std::string capture_;
};

// Answers a phone's request the server cannot take now (its address holds its share, or every slot
// is busy): after the handshake, 503 with Retry-After. The handshake and the request, and the
// answer, end within `kBusyWithin` each.
void answer_busy(const lan_access::TlsServerContext& context, accept_loop::Connection& connection) {
  auto session = lan_access::accept_tls_session(context, connection.fd(), {.stall = kBusyWithin});
  if (!session) return;
  // The handshake runs inside the first reads; a phone that does not finish it in time gets no
  // answer.
  const auto until = std::chrono::steady_clock::now() + kBusyWithin;
  (void)http_mini::read_request(**session, {.deadline = until, .head_deadline = until});
  if (!(*session)->handshake_done()) return;
  (void)http_mini::write_busy_response(**session, "application/json", R"({"error":"server busy"})");
  (*session)->close_notify();
}

}  // namespace

nlohmann::ordered_json server_status_to_json(const ServerStatus& s) {
  nlohmann::ordered_json out;
  out["running"] = s.running;
  if (s.port) out["port"] = *s.port;
  if (s.fingerprint_sha256) out["fingerprintSha256"] = *s.fingerprint_sha256;
  if (s.lan_ip) out["lanIp"] = *s.lan_ip;
  return out;
}

// ---- the running server ----

class RunningLanServer {
 public:
  LanAccessServer& owner;
  lan_access::LanTlsMaterial tls;
  std::shared_ptr<accept_loop::Listener> listener;
  uint16_t port = 0;
  std::unique_ptr<platform::MdnsAnnouncement> announcement;  // none: not announced

  RunningLanServer(LanAccessServer& o, lan_access::LanTlsMaterial t) : owner(o), tls(std::move(t)) {}

  static void accept_loop(const std::shared_ptr<RunningLanServer>& self, app_support::Runtime& runtime) {
    (void)self->listener->run(
        {.spawn = [&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); },
         .serve = [self](accept_loop::Connection& connection) { serve_lan_connection(self->owner, connection); },
         // The loop never ends while the server counts as running: every failure waits and retries.
         .on_error =
             [](const std::error_code& ec) {
               if (!accept_loop::is_transient_accept_error(ec))
                 KZ_DEBUG(kServerTarget, "[lan_access] accept failed: {}", ec.message());
               return true;
             },
         // A connection takes a slot once the phone's hello is there whole; the handshake and the
         // request then come within the head time-out, in a slot that gives way at the cap until
         // the request has arrived.
         .arrived = [](int fd) { return accept_loop::tls_hello_arrival(fd); },
         .busy = [self](accept_loop::Connection& connection) { answer_busy(*self->tls.context, connection); }});
  }

  // Ends the accept loop and every connection in progress, and waits for them.
  void stop() { listener->stop(); }
};

// ---- the state ----

LanAccessServer::LanAccessServer(lan_access::LanServerConfig config, std::vector<lan_access::TrustedDevice> devices,
                                 std::shared_ptr<LanLibraryBackend> backend,
                                 std::shared_ptr<app_support::Runtime> runtime,
                                 std::shared_ptr<platform::LanAddressProbe> address_probe, LanServerOptions options,
                                 Clock clock)
    : config_(std::move(config)),
      devices_(lan_access::device_registry_path(config_.data_dir), std::move(devices)),
      backend_(std::move(backend)),
      runtime_(std::move(runtime)),
      address_probe_(address_probe ? std::move(address_probe) : platform::system_lan_address_probe()),
      options_(std::move(options)),
      clock_(std::move(clock)) {}

LanAccessServer::~LanAccessServer() {
  exit_registration_.reset();
  (void)stop_lan_server(*this);
  devices_.flush();  // a server never started may still hold a newer last-seen time
}

void LanAccessServer::stop_when_cancelled(const app_support::CancellationToken& token) {
  auto registration = token.on_cancel([weak = weak_from_this()] {
    if (auto server = weak.lock()) {
      (void)stop_lan_server(*server);
      server->devices().flush();
    }
  });
  {
    std::lock_guard lock(slot_mutex_);
    exit_registration_ = std::make_unique<app_support::CancelRegistration>(std::move(registration));
  }
  if (token.is_cancelled()) {
    (void)stop_lan_server(*this);
    devices_.flush();
  }
}

uint64_t LanAccessServer::now_ms() const { return clock_ ? clock_() : util::now_ms_checked(); }

std::optional<std::string> LanAccessServer::detect_lan_ip() const { return address_probe_->detect(); }

size_t LanAccessServer::open_connections() const {
  auto* self = const_cast<LanAccessServer*>(this);
  std::lock_guard lock(self->slot_mutex_);
  return running_ ? running_->listener->open_connections() : 0;
}

size_t LanAccessServer::stalled_answers() const {
  auto* self = const_cast<LanAccessServer*>(this);
  std::lock_guard lock(self->slot_mutex_);
  return running_ ? running_->listener->stalled_answers() : 0;
}

size_t LanAccessServer::slow_answers() const {
  auto* self = const_cast<LanAccessServer*>(this);
  std::lock_guard lock(self->slot_mutex_);
  return running_ ? running_->listener->slow_answers() : 0;
}

size_t LanAccessServer::pushed_out_connections() const {
  auto* self = const_cast<LanAccessServer*>(this);
  std::lock_guard lock(self->slot_mutex_);
  return running_ ? running_->listener->pushed_out_connections() : 0;
}

void LanAccessServer::note_session_opened(const std::string& device_id, const std::string& session_id) {
  std::lock_guard lock(sessions_mutex_);
  device_sessions_[device_id].insert(session_id);
}

bool LanAccessServer::device_opened_session(const std::string& device_id, const std::string& session_id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = device_sessions_.find(device_id);
  return it != device_sessions_.end() && it->second.contains(session_id);
}

void LanAccessServer::forget_session(const std::string& session_id) {
  std::lock_guard lock(sessions_mutex_);
  for (auto& [device, sessions] : device_sessions_) sessions.erase(session_id);
}

void LanAccessServer::close_device_access(const std::string& device_id) {
  std::set<std::string> sessions;
  {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = device_sessions_.find(device_id); it != device_sessions_.end()) {
      sessions = std::move(it->second);
      device_sessions_.erase(it);
    }
  }
  for (const auto& id : sessions) backend_->close_remote_session(id);
  backend_->revoke_device_grants(device_id);
}

namespace {

// Announces the server at its LAN address; any failure leaves it running unannounced.
std::unique_ptr<platform::MdnsAnnouncement> announce(const lan_access::LanServerConfig& config,
                                                     platform::MdnsResponder& responder,
                                                     const std::optional<std::string>& address, uint16_t port,
                                                     const std::string& fingerprint) {
  if (!address) return nullptr;
  platform::MdnsService service{config.mdns_service_type, config.server_name, config.mdns_host_name, *address, port,
                                {{"fp", fingerprint}, {"v", "1"}}, {}};
  service.on_failure = [](const platform::MdnsError& e) {
    KZ_WARN(kServerTarget, "[lan_access] {}: {}", platform::mdns_failure_name(e.failure), e.message);
  };
  auto announced = responder.announce(service);
  if (!announced) {
    KZ_WARN(kServerTarget, "[lan_access] {}: {}", platform::mdns_failure_name(announced.error().failure),
            announced.error().message);
    return nullptr;
  }
  KZ_INFO(kServerTarget, "[lan_access] advertising {} on {}:{}", config.mdns_service_type, *address, port);
  return std::move(*announced);
}

ServerStatus status_of(LanAccessServer& server, const RunningLanServer& running) {
  ServerStatus s;
  s.running = true;
  s.port = running.port;
  s.fingerprint_sha256 = running.tls.fingerprint_sha256;
  s.lan_ip = server.detect_lan_ip();
  return s;
}

}  // namespace

std::expected<ServerStatus, std::string> start_lan_server(LanAccessServer& server) {
  std::lock_guard lock(server.slot_mutex_);
  if (server.running_) return status_of(server, *server.running_);
  const auto& dir = server.config_.data_dir;
  auto tls = lan_access::load_lan_tls_material(dir / lan_access::kCertFileName, dir / lan_access::kKeyFileName,
                                               server.config_.certificate_name);
  if (!tls) return std::unexpected(tls.error());
  auto running = std::make_shared<RunningLanServer>(server, std::move(*tls));
  // Answers go out in several small TLS records (head, body pieces, close_notify): without
  // TCP_NODELAY each one after the first waits for the phone's delayed acknowledgement. Connections
  // wait for the phone's hello in the listener's waiting room, at no slot's cost; a finished
  // answer keeps its slot until the system has sent it, or is reset after the write stall.
  auto listener = accept_loop::Listener::open(server.options_.bind_address,
                                              {.max_connections = server.options_.max_connections,
                                               .max_per_peer = server.options_.max_per_peer,
                                               .make_room = true,
                                               .stalled_after = server.options_.stalled_yields_after,
                                               .slow_below = server.options_.slow_below,
                                               .slow_window = server.options_.slow_window,
                                               .request_grace = server.options_.request_grace,
                                               .accept_retry_pause = server.options_.accept_retry_pause,
                                               .no_delay = true,
                                               .head_timeout = std::min(server.options_.head_timeout,
                                                                        server.options_.request_timeout),
                                               .drain_stall = server.options_.write_stall,
                                               .budget = server.options_.budget});
  if (!listener) {
    return std::unexpected((listener.error().step == accept_loop::ListenError::Step::Bind ? "bind LAN server: "
                                                                                         : "read LAN server addr: ") +
                           listener.error().message);
  }
  running->listener = std::move(*listener);
  running->port = running->listener->port();
  app_support::Runtime& runtime = *server.runtime_;
  server.runtime_->spawn_blocking([running, &runtime] { RunningLanServer::accept_loop(running, runtime); });
  KZ_INFO(kServerTarget, "[lan_access] LAN server listening on {}:{}", server.options_.bind_address, running->port);
  if (server.options_.mdns) {
    running->announcement = announce(server.config_, *server.options_.mdns, server.detect_lan_ip(), running->port,
                                     running->tls.fingerprint_sha256);
  }
  server.running_ = running;
  return status_of(server, *running);
}

std::expected<bool, std::string> stop_lan_server(LanAccessServer& server) {
  std::shared_ptr<RunningLanServer> running;
  {
    std::lock_guard lock(server.slot_mutex_);
    running = std::move(server.running_);
    server.running_.reset();
  }
  if (!running) return false;
  running->announcement.reset();  // goodbyes before the port closes
  KZ_INFO(kServerTarget, "[lan_access] LAN server stopped");
  running->stop();
  server.devices_.flush();
  return true;
}

ServerStatus lan_server_status(LanAccessServer& server) {
  std::lock_guard lock(server.slot_mutex_);
  if (!server.running_) return ServerStatus{};
  return status_of(server, *server.running_);
}

std::expected<lan_access::EnrollmentQr, std::string> begin_enrollment(LanAccessServer& server) {
  const ServerStatus status = lan_server_status(server);
  if (!status.running || !status.lan_ip || !status.port || !status.fingerprint_sha256) {
    return std::unexpected(std::string("start the LAN server before enrolling a device"));
  }
  const std::string enroll_key = util::new_uuid();
  auto code = lan_access::new_pairing_code();
  if (!code) return std::unexpected(code.error());
  const uint64_t now = server.now_ms();
  server.enrollments().add(enroll_key, *code, now);
  lan_access::EnrollmentQr qr;
  qr.payload = {*status.lan_ip, *status.port, *status.fingerprint_sha256, enroll_key, *code, server.config().server_name};
  qr.expires_at_ms = now + lan_access::kEnrollmentLifetimeMs;
  qr.pairing_link = lan_access::pairing_link(server.config().pairing_scheme, qr.payload);
  auto svg = lan_access::qr_svg(qr.pairing_link);
  if (!svg) return std::unexpected("encode pairing QR: " + svg.error());
  qr.qr_svg = std::move(*svg);
  return qr;
}

std::expected<lan_access::TrustedDevice, std::string> complete_enrollment(LanAccessServer& server,
                                                                          std::string_view enroll_key,
                                                                          std::string_view pairing_code,
                                                                          std::string_view device_name,
                                                                          std::string_view public_key_b64) {
  if (auto key = lan_access::check_device_public_key(public_key_b64); !key) return std::unexpected(key.error());
  const uint64_t now = server.now_ms();
  if (auto redeemed = server.enrollments().redeem(enroll_key, pairing_code, now); !redeemed) {
    return std::unexpected(redeemed.error());
  }
  std::string name(util::trim(device_name));
  if (name.empty()) name = "Unnamed device";
  return server.devices().enroll(name, public_key_b64, now);
}

void serve_lan_connection(LanAccessServer& server, accept_loop::Connection& connection) {
  const int fd = connection.fd();
  std::shared_ptr<const lan_access::TlsServerContext> context;
  {
    std::lock_guard lock(server.slot_mutex_);
    if (server.running_) context = server.running_->tls.context;
  }
  if (!context) return;
  // Every write of the answer waits on the phone only while it takes bytes, and tells the listener
  // while it waits and how much the phone took, so that a reader that stops or trickles neither
  // keeps the connection past the write stall nor its slot from a newcomer.
  auto session = lan_access::accept_tls_session(
      *context, fd,
      {.stall = server.options().write_stall,
       .on_wait = [&connection](std::chrono::steady_clock::time_point since) { connection.answer_waiting(since); },
       .on_move = [&connection] { connection.answer_moving(); },
       .on_taken = [&connection](uint64_t bytes) { connection.answer_taken(bytes); }});
  if (!session) {
    KZ_DEBUG(kServerTarget, "[lan_access] TLS connection setup failed: {}", session.error());
    return;
  }
  // A connection handed over because the hello did not come in time finds both deadlines passed.
  const auto from = connection.deadlines_from();
  auto read = http_mini::read_request(**session, {.deadline = from + server.options().request_timeout,
                                                  .head_deadline = from + server.options().head_timeout});
  if (read && !read->has_value()) return;  // closed before a byte
  if (!read) {
    // A peer that never finished the handshake gets no answer; waiting on it to write one would
    // keep the connection past its deadline.
    if (!(*session)->handshake_done()) return;
    KZ_DEBUG(kServerTarget, "[lan_access] unreadable request -> 400");
    (void)http_mini::write_response(**session, 400, "Bad Request", "application/json", R"({"error":"bad request"})");
    (*session)->close_notify();
    return;
  }
  connection.request_arrived();
  const http_mini::HttpRequest& request = **read;
  CapturingStream capture(**session);
  route_lan_request(capture, request, server);
  const std::string& head = capture.capture();
  if (head.size() >= 12 && head.starts_with("HTTP/1.1 ") && std::isdigit(uint8_t(head[9])) &&
      std::isdigit(uint8_t(head[10])) && std::isdigit(uint8_t(head[11]))) {
    const int status = std::stoi(head.substr(9, 3));
    if (status >= 400) {
      std::string detail;
      if (auto end = http_mini::find_header_end(head)) detail = std::string(util::trim(std::string_view(head).substr(*end)));
      KZ_DEBUG(kServerTarget, "[lan_access] {} {} -> {} {}", request.method, http_mini::split_request_target(request.target).path,
               status, detail);
    }
  }
  (*session)->close_notify();
}

}  // namespace kz::lib_server
