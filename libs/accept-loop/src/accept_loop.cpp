#include "accept-loop/accept_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace kz::accept_loop {

namespace {
// How often a newcomer waiting for room looks again at answers whose pace is judged fast enough
// so far (each one's peer taking bytes also wakes it).
constexpr std::chrono::milliseconds kLookAgain{200};
// How long a newcomer waits for a connection pushed out for it to be gone (its job sees the reset
// at its next read or write and ends) before it may push out another one.
constexpr std::chrono::milliseconds kGoneWithin{2'000};

// Ends a connection at once without closing its descriptor, which its job may still be using: the
// connection is reset (disconnecting it drops the bytes queued for the peer and the ones it sent),
// the job's next read sees the end of the stream and its next write fails, and the close that
// follows the job is abortive as well.
void abort_connection(int fd) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  (void)::connect(fd, &none, sizeof none);
  (void)::shutdown(fd, SHUT_RDWR);
}
}  // namespace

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
  using Clock = std::chrono::steady_clock;

  explicit State(ListenOptions o) : options(o) {}

  // A connection being served.
  struct Tracked {
    std::string peer;
    uint64_t sequence = 0;   // order of acceptance
    Clock::time_point accepted_at{};
    bool waiting = true;     // its request has not arrived yet
    // Reset to make room; it still counts against the limits until its job has ended.
    std::optional<Clock::time_point> pushed_out_at;
    std::optional<Clock::time_point> answer_waiting_since;  // its answer waits on the peer
    // Bytes of the answer its peer has taken, as last told, and marks of that count, the oldest
    // first, reaching back just past `slow_window`.
    uint64_t taken = 0;
    std::deque<std::pair<Clock::time_point, uint64_t>> marks;

    bool pushed_out() const { return pushed_out_at.has_value(); }
  };

  ListenOptions options;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  uint16_t port = 0;

  std::atomic<size_t> open{0};  // jobs not yet ended, pushed-out ones included
  std::atomic<size_t> refused{0};
  std::atomic<size_t> pushed_out{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::map<int, Tracked> connections;     // by descriptor; guarded by mutex
  // Connections by address and in all, pushed-out ones included until their jobs end; guarded by
  // mutex.
  std::map<std::string, size_t> per_peer;
  size_t counted = 0;
  uint64_t next_sequence = 0;              // guarded by mutex
  bool stopping = false;                   // guarded by mutex
  bool ended = false;                      // guarded by mutex

  bool is_stopping() {
    std::lock_guard guard(mutex);
    return stopping;
  }

  // The rest with mutex held.

  // When a connection still waiting for its request may be pushed out at the cap: once it has had
  // `request_grace` to send it.
  Clock::time_point grace_ends(const Tracked& c) const { return c.accepted_at + options.request_grace; }

  // When the answer of `c` counts as stalled; none when it is not waiting on its peer.
  std::optional<Clock::time_point> stalls_at(const Tracked& c) const {
    if (options.stalled_after.count() <= 0 || c.waiting || c.pushed_out() || !c.answer_waiting_since) {
      return std::nullopt;
    }
    return *c.answer_waiting_since + options.stalled_after;
  }

  // Bytes a second the peer of `c` took over at least the last `slow_window`, while its answer
  // waits on it; none when it does not wait or has not been watched that long.
  std::optional<double> pace(const Tracked& c, Clock::time_point now) const {
    if (options.slow_below == 0 || c.waiting || c.pushed_out() || !c.answer_waiting_since || c.marks.empty()) {
      return std::nullopt;
    }
    const auto& [at, bytes] = c.marks.front();
    if (at > now - options.slow_window) return std::nullopt;
    const double seconds = std::chrono::duration<double>(now - at).count();
    return static_cast<double>(c.taken - bytes) / seconds;
  }

  bool slow(const Tracked& c, Clock::time_point now) const {
    const auto p = pace(c, now);
    return p && *p < static_cast<double>(options.slow_below);
  }

  // When the pace of an answer waiting on its peer can first be judged, for those not judged yet.
  std::optional<Clock::time_point> judged_at(const Tracked& c, Clock::time_point now) const {
    if (options.slow_below == 0 || c.waiting || c.pushed_out() || !c.answer_waiting_since || c.marks.empty()) {
      return std::nullopt;
    }
    const auto at = c.marks.front().first + options.slow_window;
    if (at <= now) return std::nullopt;
    return at;
  }

  // Whether `c` may give its slot to a newcomer at the cap now: it still waits for its request and
  // has had its grace, its answer has stalled, or its peer takes it too slowly.
  bool gives_way(const Tracked& c, Clock::time_point now) const {
    if (c.pushed_out()) return false;
    if (c.waiting) return grace_ends(c) <= now;
    const auto at = stalls_at(c);
    return (at && *at <= now) || slow(c, now);
  }

  // The soonest a connection may give its slot at the cap: a waiting one's grace ends, an answer
  // waiting on its peer stalls or its pace can be judged (it may lie in the past).
  std::optional<Clock::time_point> next_yield(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](std::optional<Clock::time_point> at) {
      if (at && (!next || *at < *next)) next = at;
    };
    for (const auto& [fd, c] : connections) {
      if (c.pushed_out()) continue;
      if (c.waiting) {
        consider(grace_ends(c));
        continue;
      }
      consider(stalls_at(c));
      consider(judged_at(c, now));
    }
    return next;
  }

  bool any_giving_way(Clock::time_point now) const {
    return std::any_of(connections.begin(), connections.end(), [&](const auto& e) { return gives_way(e.second, now); });
  }

  // The soonest a connection pushed out (of `peer`'s address only, when given) no more than
  // `kGoneWithin` ago is given up as gone; none when there is no such connection.
  std::optional<Clock::time_point> going(Clock::time_point now, const std::string* peer) const {
    std::optional<Clock::time_point> until;
    for (const auto& [fd, c] : connections) {
      if (!c.pushed_out() || (peer && c.peer != *peer)) continue;
      const auto at = *c.pushed_out_at + kGoneWithin;
      if (at > now && (!until || at < *until)) until = at;
    }
    return until;
  }

  size_t slow_count(Clock::time_point now) const {
    size_t n = 0;
    for (const auto& [fd, c] : connections) n += slow(c, now) ? 1 : 0;
    return n;
  }

  size_t stalled(Clock::time_point now) const {
    size_t n = 0;
    for (const auto& [fd, c] : connections) {
      const auto at = stalls_at(c);
      if (at && *at <= now) ++n;
    }
    return n;
  }

  void uncount(const Tracked& c) {
    --counted;
    if (auto it = per_peer.find(c.peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }

  size_t count_of(const std::string& peer) const {
    const auto it = per_peer.find(peer);
    return it == per_peer.end() ? 0 : it->second;
  }

  // Of the connections `rank` answers (the lower, the sooner chosen) of `newcomer`'s address
  // (`own_only`) or of its own address and those holding at least as many connections as it, one
  // of the address holding the most connections, the lowest ranked.
  template <typename Rank>
  std::map<int, Tracked>::iterator pick(const std::string& newcomer, bool own_only, Rank rank) {
    const size_t newcomer_count = count_of(newcomer);
    auto chosen = connections.end();
    size_t chosen_count = 0;
    std::pair<double, uint64_t> chosen_rank{};
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      const Tracked& c = it->second;
      if (c.pushed_out()) continue;
      const size_t count = count_of(c.peer);
      if (c.peer != newcomer && (own_only || count < newcomer_count)) continue;
      const std::optional<std::pair<double, uint64_t>> r = rank(c);
      if (!r) continue;
      if (chosen == connections.end() || count > chosen_count || (count == chosen_count && *r < chosen_rank)) {
        chosen = it;
        chosen_count = count;
        chosen_rank = *r;
      }
    }
    return chosen;
  }

  // Resets, of the connections `newcomer` may push out (of its own address only with `own_only`,
  // at its address's limit), the oldest still waiting for its request (at the cap, once it has had
  // its grace), else the answer that gives its slot most readily: stalled or taken too slowly, the
  // slowest first. An answer that moves at a good pace is never pushed out. False when there is
  // none to push out.
  bool push_out_one(const std::string& newcomer, bool own_only) {
    const auto now = Clock::now();
    auto chosen = pick(newcomer, own_only, [&](const Tracked& c) {
      return c.waiting && (own_only || grace_ends(c) <= now)
                 ? std::optional<std::pair<double, uint64_t>>({0.0, c.sequence})
                 : std::nullopt;
    });
    if (chosen == connections.end()) {
      // By pace where it is judged (a steady reader that paused a moment goes after the ones that
      // trickle), a stalled answer not judged yet as one that took nothing; the longest stalled,
      // else the oldest, first.
      chosen = pick(newcomer, own_only, [&](const Tracked& c) -> std::optional<std::pair<double, uint64_t>> {
        const auto at = stalls_at(c);
        const bool stalled = at && *at <= now;
        const auto p = pace(c, now);
        if (!stalled && !(p && *p < static_cast<double>(options.slow_below))) return std::nullopt;
        return std::pair<double, uint64_t>{p.value_or(0.0),
                                           stalled ? static_cast<uint64_t>(at->time_since_epoch().count()) : c.sequence};
      });
    }
    if (chosen == connections.end()) return false;
    // Counted first, then reset; the connection counts against its address and the cap until its
    // job has ended and closed the descriptor (which cannot happen while the mutex is held).
    chosen->second.pushed_out_at = now;
    pushed_out.fetch_add(1);
    abort_connection(chosen->first);
    return true;
  }
};

namespace {

// Ends one connection's bookkeeping whether its job runs or is dropped by a pool that is
// shutting down.
struct ConnectionGuard final : Connection {
  std::shared_ptr<Listener::State> state;
  int descriptor;
  std::string address;
  ConnectionGuard(std::shared_ptr<Listener::State> s, int f, std::string p)
      : state(std::move(s)), descriptor(f), address(std::move(p)) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard() override {
    {
      std::lock_guard guard(state->mutex);
      if (auto it = state->connections.find(descriptor); it != state->connections.end()) {
        state->uncount(it->second);
        state->connections.erase(it);
      }
      ::close(descriptor);
      state->open.fetch_sub(1);
    }
    state->wake.notify_all();
  }

  int fd() const override { return descriptor; }
  const std::string& peer() const override { return address; }
  void request_arrived() override {
    std::lock_guard guard(state->mutex);
    if (auto it = state->connections.find(descriptor); it != state->connections.end()) it->second.waiting = false;
  }
  void answer_waiting(std::chrono::steady_clock::time_point since) override {
    {
      std::lock_guard guard(state->mutex);
      if (auto it = state->connections.find(descriptor); it != state->connections.end()) {
        it->second.answer_waiting_since = since;
      }
    }
    state->wake.notify_all();  // an accept loop waiting for room looks again
  }
  void answer_moving() override {
    std::lock_guard guard(state->mutex);
    if (auto it = state->connections.find(descriptor); it != state->connections.end()) {
      it->second.answer_waiting_since.reset();
    }
  }
  void answer_taken(uint64_t bytes) override {
    {
      std::lock_guard guard(state->mutex);
      auto it = state->connections.find(descriptor);
      if (it == state->connections.end()) return;
      Listener::State::Tracked& c = it->second;
      const auto now = Listener::State::Clock::now();
      const auto window = state->options.slow_window;
      c.taken = bytes;
      // A mark every fifth of the window; the newest one at least a window old is kept as the
      // start of the next judgement, older ones go.
      if (c.marks.empty() || now - c.marks.back().first >= window / 5) c.marks.emplace_back(now, bytes);
      while (c.marks.size() >= 2 && c.marks[1].first <= now - window) c.marks.pop_front();
    }
    state->wake.notify_all();  // an accept loop waiting for room looks again
  }
};

// The peer's address as text; an IPv4 peer reached over an IPv6 socket counts as its IPv4 address.
std::string peer_address(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string(ec);
}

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

size_t Listener::refused_connections() const { return state_->refused.load(); }

size_t Listener::pushed_out_connections() const { return state_->pushed_out.load(); }

size_t Listener::stalled_answers() const {
  std::lock_guard guard(state_->mutex);
  return state_->stalled(State::Clock::now());
}

size_t Listener::slow_answers() const {
  std::lock_guard guard(state_->mutex);
  return state_->slow_count(State::Clock::now());
}

bool Listener::ended() const {
  std::lock_guard guard(state_->mutex);
  return state_->ended;
}

bool Listener::run(const AcceptHandlers& handlers) {
  const std::shared_ptr<State>& self = state_;
  const ListenOptions& options = self->options;
  // Without waiting at the cap, how long a newcomer waits for room: as long as a connection already
  // there takes to give way (its grace, its answer's stall or the judgement of its pace), not
  // behind connections that come later.
  auto patience = options.make_room ? std::max(options.stalled_after, options.request_grace)
                                    : std::chrono::milliseconds::zero();
  if (options.make_room && options.slow_below > 0) patience = std::max(patience, options.slow_window);
  for (;;) {
    if (options.wait_at_cap) {
      std::unique_lock lock(self->mutex);
      for (;;) {
        if (self->stopping || self->counted < options.max_connections) break;
        // A connection that may give way now lets the next newcomer in; one pushed out and still
        // going (counted until its job ends) wakes this wait when it is gone.
        const auto now = State::Clock::now();
        if (options.make_room && self->any_giving_way(now)) break;
        auto next = options.make_room ? self->next_yield(now) : std::nullopt;
        if (next && *next <= now) next = now + kLookAgain;  // judged, not slow (yet)
        if (next) {
          self->wake.wait_until(lock, *next);
        } else {
          self->wake.wait(lock);
        }
      }
      if (self->stopping) break;
    }
    asio::error_code ec;
    asio::ip::tcp::socket socket(self->io);
    self->acceptor.accept(socket, ec);
    if (self->is_stopping()) break;
    if (!ec && options.no_delay) socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
      if (!handlers.on_error(ec)) break;
      std::unique_lock lock(self->mutex);
      self->wake.wait_for(lock, options.accept_retry_pause, [&] { return self->stopping; });
      continue;
    }
    std::string peer = peer_address(socket);
    const int fd = socket.release(ec);
    if (ec || fd < 0) continue;
    bool admitted = false;
    {
      std::unique_lock lock(self->mutex);
      const auto room_by = State::Clock::now() + patience;
      for (;;) {
        if (self->stopping) break;
        const auto now = State::Clock::now();
        if (options.max_per_peer > 0 && self->count_of(peer) >= options.max_per_peer) {
          // A peer at its limit never makes everyone else wait behind it: it waits only for a
          // connection of its own it pushed out to be gone.
          if (options.make_room) {
            if (const auto until = self->going(now, &peer)) {
              self->wake.wait_until(lock, *until);
              continue;
            }
            if (self->push_out_one(peer, /*own_only=*/true)) continue;
          }
          break;
        }
        if (self->counted >= options.max_connections) {
          if (options.make_room) {
            if (const auto until = self->going(now, nullptr)) {
              self->wake.wait_until(lock, *until);
              continue;
            }
            if (self->push_out_one(peer, /*own_only=*/false)) continue;
          }
          // A connection already there makes room once it may give way; waiting at the cap, the
          // newcomer waits for that as long as it takes, otherwise within its patience.
          auto next = options.make_room ? self->next_yield(now) : std::nullopt;
          if (next && *next <= now) next = now + kLookAgain;  // judged, not slow (yet)
          if (options.wait_at_cap) {
            if (next) {
              self->wake.wait_until(lock, *next);
            } else {
              self->wake.wait(lock);
            }
            continue;
          }
          if (next && *next <= room_by) {
            self->wake.wait_until(lock, *next);
            continue;
          }
          break;
        }
        self->connections[fd] = State::Tracked{.peer = peer, .sequence = self->next_sequence++, .accepted_at = now};
        ++self->counted;
        ++self->per_peer[peer];
        self->open.fetch_add(1);
        admitted = true;
        break;
      }
    }
    if (!admitted) {
      // Counted before the close, so that whoever sees the connection end also sees it counted.
      const bool stopping = self->is_stopping();
      if (!stopping) self->refused.fetch_add(1);
      ::close(fd);
      if (stopping) break;
      continue;
    }
    auto guard = std::make_shared<ConnectionGuard>(self, fd, std::move(peer));
    handlers.spawn([guard, serve = handlers.serve] { serve(*guard); });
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
  // Connections in progress end at their next read or write; none outlives the listener. An
  // answer waiting on its peer is reset, so that what it queued for a peer that reads slowly, or
  // not at all, is dropped with it instead of kept by the system for as long as the peer trickles.
  for (const auto& [fd, connection] : state_->connections) {
    if (connection.answer_waiting_since && !connection.pushed_out()) {
      abort_connection(fd);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  state_->wake.wait(lock, [&] { return state_->connections.empty(); });
}

}  // namespace kz::accept_loop
