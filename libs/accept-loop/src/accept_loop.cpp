#include "accept-loop/accept_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

namespace kz::accept_loop {

bool is_transient_accept_error(const std::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:  // a firewall refusing one connection
      return true;
    default:
      return false;
  }
}

struct Listener::State {
  explicit State(ListenOptions o) : options(o) {}

  ListenOptions options;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  uint16_t port = 0;

  std::atomic<size_t> open{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::set<int> connections;  // descriptors being served; guarded by mutex
  bool stopping = false;      // guarded by mutex
  bool ended = false;         // guarded by mutex

  bool is_stopping() {
    std::lock_guard guard(mutex);
    return stopping;
  }
};

namespace {

// Ends one connection's bookkeeping whether its job runs or is dropped by a pool that is
// shutting down.
struct ConnectionGuard {
  std::shared_ptr<Listener::State> state;
  int fd;
  ConnectionGuard(std::shared_ptr<Listener::State> s, int f) : state(std::move(s)), fd(f) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard() {
    {
      std::lock_guard guard(state->mutex);
      state->connections.erase(fd);
      ::close(fd);
      state->open.fetch_sub(1);
    }
    state->wake.notify_all();
  }
};

}  // namespace

std::expected<std::shared_ptr<Listener>, ListenError> Listener::open(std::string_view address, ListenOptions options,
                                                                     uint16_t port) {
  auto state = std::make_shared<State>(options);
  asio::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::Bind, ec.message()});
  const asio::ip::tcp::endpoint endpoint(ip, port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec && options.reuse_address) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::Bind, ec.message()});
  const auto local = state->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::Address, ec.message()});
  state->port = local.port();
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() = default;

uint16_t Listener::port() const { return state_->port; }

size_t Listener::open_connections() const { return state_->open.load(); }

bool Listener::ended() const {
  std::lock_guard guard(state_->mutex);
  return state_->ended;
}

bool Listener::run(const AcceptHandlers& handlers) {
  const std::shared_ptr<State>& self = state_;
  for (;;) {
    if (self->options.wait_at_cap) {
      std::unique_lock lock(self->mutex);
      self->wake.wait(lock,
                      [&] { return self->stopping || self->connections.size() < self->options.max_connections; });
      if (self->stopping) break;
    }
    asio::error_code ec;
    asio::ip::tcp::socket socket(self->io);
    self->acceptor.accept(socket, ec);
    if (self->is_stopping()) break;
    if (!ec && self->options.no_delay) socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
      if (!handlers.on_error(ec)) break;
      std::unique_lock lock(self->mutex);
      self->wake.wait_for(lock, self->options.accept_retry_pause, [&] { return self->stopping; });
      continue;
    }
    const int fd = socket.release(ec);
    if (ec || fd < 0) continue;
    if (self->open.load() >= self->options.max_connections) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard guard(self->mutex);
      self->connections.insert(fd);
    }
    self->open.fetch_add(1);
    auto guard = std::make_shared<ConnectionGuard>(self, fd);
    handlers.spawn([guard, serve = handlers.serve] { serve(guard->fd); });
  }
  asio::error_code ignored;
  self->acceptor.close(ignored);
  bool by_itself = false;
  {
    std::lock_guard guard(self->mutex);
    by_itself = !self->stopping;
    self->ended = true;
  }
  self->wake.notify_all();
  return by_itself;
}

void Listener::stop() {
  std::unique_lock lock(state_->mutex);
  if (!state_->ended) {
    state_->stopping = true;
    // Wakes the blocked accept; the loop then closes the listening socket itself.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    state_->wake.notify_all();
    state_->wake.wait(lock, [&] { return state_->ended; });
  }
  // Connections in progress end at their next read or write; none outlives the listener.
  for (int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
  state_->wake.wait(lock, [&] { return state_->connections.empty(); });
}

}  // namespace kz::accept_loop
