#include "accept-loop/accept_loop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "unsent.hpp"

namespace kz::accept_loop {

namespace {

using Clock = std::chrono::steady_clock;

// How often requests waiting for room look again at answers whose pace is judged fast enough so
// far (an answer that may give way before then, and every slot that frees, also wakes them).
constexpr std::chrono::milliseconds kLookAgain{200};
// How long a request waits for a connection pushed out for it to be gone (its job sees the reset
// at its next read or write and ends) before it may push out another one.
constexpr std::chrono::milliseconds kGoneWithin{2'000};
// How often the loop looks at finished answers whose last bytes the system still holds.
constexpr std::chrono::milliseconds kDrainLook{50};
// How long an address whose connection was pushed out counts as one that trickles or stalls: its
// requests take free slots after everyone else's meanwhile.
constexpr std::chrono::seconds kGaveWayLately{30};
// The largest TLS record a peer may send (a plaintext record of 16 KiB and its expansion).
constexpr size_t kMaxTlsRecord = 16384 + 2048;
// Descriptors a listener holds of its own: the listening socket, the loop's epoll and wake
// descriptors, and the epoll, interrupter and timer descriptors of its asio context.
constexpr size_t kOwnDescriptors = 6;
// Units of the budget the jobs leave to the waiting room (see `unit_for_job`).
constexpr size_t kRoomReserve = 4;
// Busy answers in progress at once (AcceptHandlers::busy); more requests wait for their turn.
constexpr size_t kMaxBusy = 8;
// Units a listener that answers busy holds for the busy answers of requests that give their
// place in the room to a newcomer or a job when the budget has no unit left (see `give_way_for_unit`).
constexpr size_t kBusyReserve = 4;
// How long a busy answer's connection waits for its peer to take the answer before it is reset.
constexpr std::chrono::milliseconds kBusyLinger{2'000};

// Makes the descriptor's close reset the connection, dropping what it queued.
void reset_when_closed(int fd) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Ends a connection at once without closing its descriptor, which its job may still be using: the
// connection is reset (disconnecting it drops the bytes queued for the peer and the ones it sent),
// the job's next read sees the end of the stream and its next write fails, and the close that
// follows the job is abortive as well.
void abort_connection(int fd) {
  reset_when_closed(fd);
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  (void)::connect(fd, &none, sizeof none);
  (void)::shutdown(fd, SHUT_RDWR);
}

// Whether closing the descriptor resets the connection: its job ended it abortively (a write that
// gave up on a stalled peer), or it was pushed out.
bool resets_when_closed(int fd) {
  linger l{};
  socklen_t size = sizeof l;
  return ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &size) == 0 && l.l_onoff != 0 && l.l_linger == 0;
}

// Looks at up to `size` bytes the peer sent without taking them: their count, 0 at the end of the
// stream, none when nothing has come yet, -1 on a failure (a reset).
std::optional<ssize_t> peek(int fd, char* out, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, out, size, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return -1;
  }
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

Arrival http_head_arrival(int fd, size_t max_head) {
  // The blank line may end just after `max_head` bytes of head.
  thread_local std::string buffer;
  buffer.resize(max_head + 4);
  const auto n = peek(fd, buffer.data(), buffer.size());
  if (!n) return Arrival::Waiting;
  if (*n <= 0) return Arrival::Gone;
  const std::string_view seen(buffer.data(), static_cast<size_t>(*n));
  if (seen.find("\r\n\r\n") != std::string_view::npos || seen.size() > max_head) return Arrival::Arrived;
  return Arrival::Waiting;
}

Arrival tls_hello_arrival(int fd) {
  unsigned char header[5];
  const auto n = peek(fd, reinterpret_cast<char*>(header), sizeof header);
  if (!n) return Arrival::Waiting;
  if (*n <= 0) return Arrival::Gone;
  if (header[0] != 0x16) return Arrival::Arrived;  // not a handshake record: the session refuses it
  if (*n < static_cast<ssize_t>(sizeof header)) return Arrival::Waiting;
  const size_t length = (size_t{header[3]} << 8) | header[4];
  if (length > kMaxTlsRecord) return Arrival::Arrived;  // never a record: the session refuses it
  int ready = 0;
  if (::ioctl(fd, FIONREAD, &ready) != 0) return Arrival::Arrived;  // the session finds out
  return static_cast<size_t>(ready) >= sizeof header + length ? Arrival::Arrived : Arrival::Waiting;
}

struct Listener::State {
  explicit State(ListenOptions o) : options(std::move(o)) {}
  ~State() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A connection holding a slot.
  struct Tracked {
    std::string peer;
    uint64_t sequence = 0;   // order of acceptance
    Clock::time_point accepted_at{};
    bool waiting = true;     // its request has not arrived yet
    // Its request arrived in the waiting room and its job has not started to read it yet: it does
    // not give way as one still waiting for its request (its grace counts from its job's start).
    bool unread = false;
    // Reset to make room; it still counts against the limits until its job has ended.
    std::optional<Clock::time_point> pushed_out_at;
    // Its answer waits on the peer (since its last progress).
    std::optional<Clock::time_point> answer_waiting_since;
    // Bytes of the answer its peer has taken, as last told, and marks of that count, the oldest
    // first, reaching back just past `slow_window`.
    uint64_t taken = 0;
    std::deque<std::pair<Clock::time_point, uint64_t>> marks;
    // Its job has ended and the system still sends what it left: `unsent` bytes, as last seen.
    bool draining = false;
    uint64_t unsent = 0;

    bool pushed_out() const { return pushed_out_at.has_value(); }
  };

  ListenOptions options;
  // The listener's part of the process's descriptor budget: a unit for each of its own
  // descriptors, each connection it holds (in the room, in a slot, answered busy) and each job
  // running (the file it reads).
  std::unique_ptr<DescriptorBudget::Member> member;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  uint16_t port = 0;
  int epoll_fd = -1;  // the accept loop's: the listener, the waiting room and `wake_fd`
  int wake_fd = -1;   // written to wake the accept loop

  std::atomic<size_t> open{0};  // connections holding a slot
  std::atomic<size_t> refused{0};
  std::atomic<size_t> pushed_out{0};
  std::atomic<size_t> busy{0};
  std::atomic<size_t> waiting_count{0};  // connections in the waiting room
  std::atomic<size_t> requests_count{0};  // of them, those whose request arrived
  // Requests wait for room: answers that change (and may give way) wake the accept loop.
  std::atomic<bool> wants_room{false};
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<int, Tracked> connections;  // by descriptor; guarded by mutex
  // Connections holding a slot by address and in all, pushed-out and finished ones included until
  // they are closed; guarded by mutex.
  std::map<std::string, size_t> per_peer;
  size_t counted = 0;
  // When a connection of an address was last pushed out, for the last `kGaveWayLately`; guarded by
  // mutex.
  std::map<std::string, Clock::time_point> gave_way_at;
  uint64_t next_sequence = 0;  // guarded by mutex
  // Connections answered busy whose answer is still in progress; guarded by mutex.
  std::set<int> busy_connections;
  // When an answer (a connection whose request arrived) last ended by itself, not pushed out nor
  // reset, and its slot freed; guarded by mutex.
  std::optional<Clock::time_point> last_freed_by_itself;
  // Units held for busy answers (`kBusyReserve` while the loop runs with `AcceptHandlers::busy`),
  // and how many of them busy answers use now; guarded by mutex.
  size_t busy_reserve = 0;
  size_t busy_reserve_used = 0;
  // When the accept loop looks again without being woken (none: only when woken); guarded by mutex.
  std::optional<Clock::time_point> looks_at;
  bool stopping = false;       // guarded by mutex
  bool ended = false;          // guarded by mutex

  // Wakes the accept loop.
  void poke() const {
    const uint64_t one = 1;
    (void)::write(wake_fd, &one, sizeof one);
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

  // Whether the answer of `c` may give its slot now: stalled, or taken too slowly.
  bool gives_way_as_answer(const Tracked& c, Clock::time_point now) const {
    if (c.pushed_out()) return false;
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
        if (!c.unread) consider(grace_ends(c));
        continue;
      }
      consider(stalls_at(c));
      consider(judged_at(c, now));
    }
    return next;
  }

  // Pushed-out connections (of `peer`'s address only, when given) no more than `kGoneWithin` ago,
  // and the soonest one of them is given up as gone.
  std::pair<size_t, std::optional<Clock::time_point>> going(Clock::time_point now, const std::string* peer) const {
    size_t count = 0;
    std::optional<Clock::time_point> until;
    for (const auto& [fd, c] : connections) {
      if (!c.pushed_out() || (peer && c.peer != *peer)) continue;
      const auto at = *c.pushed_out_at + kGoneWithin;
      if (at <= now) continue;
      ++count;
      if (!until || at < *until) until = at;
    }
    return {count, until};
  }

  // Whether requests waiting for room need the accept loop to look before it would by itself, now
  // that the answer of `c` waits on its peer from a new moment or its peer took more: the answer
  // may give way (stall, or have its pace judged) sooner than that. The loop looks again often
  // while requests wait, so a peer that reads fast, and tells of its progress at every write,
  // wakes it only when its answer could give way before that look.
  bool look_sooner(const Tracked& c, Clock::time_point now) const {
    if (!wants_room.load()) return false;
    if (!looks_at) return true;
    const auto before_look = [&](std::optional<Clock::time_point> at) { return at && *at < *looks_at; };
    return before_look(stalls_at(c)) || before_look(judged_at(c, now));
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

  size_t count_of(const std::string& peer) const {
    const auto it = per_peer.find(peer);
    return it == per_peer.end() ? 0 : it->second;
  }

  // Notes that the peer of `c` has taken `bytes` of its answer in all by `now`: a mark every fifth
  // of the window; the newest one at least a window old is kept as the start of the next
  // judgement, older ones go.
  void note_taken(Tracked& c, uint64_t bytes, Clock::time_point now) const {
    const auto window = options.slow_window;
    c.taken = bytes;
    if (c.marks.empty() || now - c.marks.back().first >= window / 5) c.marks.emplace_back(now, bytes);
    while (c.marks.size() >= 2 && c.marks[1].first <= now - window) c.marks.pop_front();
  }

  // Closes the connection of `it` and gives back its slot.
  std::map<int, Tracked>::iterator close_slot(std::map<int, Tracked>::iterator it) {
    ::close(it->first);
    member->give_back();
    --counted;
    if (auto p = per_peer.find(it->second.peer); p != per_peer.end() && --p->second == 0) per_peer.erase(p);
    open.fetch_sub(1);
    return connections.erase(it);
  }

  // Whether a connection shut for writing has sent its answer: every byte of it acknowledged, its
  // end (which counts as one byte) perhaps not yet, since a peer acknowledges the end of a stream
  // with a delay; or the connection is over.
  static bool sent(const Unsent& u) { return u.over || u.bytes <= 1; }

  // The job of `fd` has ended: its connection is shut for writing and left to send what it
  // queued, or closed at once when it has nothing left to send or was ended abortively; reset when
  // nobody watches it any more (the listener stops or has stopped).
  void job_ended(int fd) {
    member->give_back();  // what the job itself held
    const auto it = connections.find(fd);
    if (it == connections.end()) {
      ::close(fd);
      return;
    }
    Tracked& c = it->second;
    if (stopping || ended) {
      reset_when_closed(fd);
      close_slot(it);
      return;
    }
    const bool by_itself = !c.pushed_out() && !resets_when_closed(fd);
    if (by_itself && (!options.drain_stall || options.drain_stall->count() > 0)) {
      (void)::shutdown(fd, SHUT_WR);
      if (const auto u = unsent(fd); u && !sent(*u)) {
        const auto now = Clock::now();
        c.draining = true;
        c.waiting = false;
        c.unsent = u->bytes;
        c.answer_waiting_since = now;
        note_taken(c, u->acknowledged, now);
        return;
      }
    }
    // An answer that ended by itself; a connection whose request never came (its peer gave up, or
    // its job did at its deadline) is no answer that requests may wait for.
    if (by_itself && !c.waiting) last_freed_by_itself = Clock::now();
    close_slot(it);
  }

  // Looks at every finished answer: one sent to its end is closed, one whose peer took nothing for
  // `drain_stall` (if any) is reset. Answers whether a slot was given back.
  bool watch_finished(Clock::time_point now) {
    bool freed = false;
    for (auto it = connections.begin(); it != connections.end();) {
      Tracked& c = it->second;
      if (!c.draining) {
        ++it;
        continue;
      }
      const auto u = unsent(it->first);
      if (!u || sent(*u)) {
        last_freed_by_itself = now;
        it = close_slot(it);
        freed = true;
        continue;
      }
      if (u->bytes < c.unsent) c.answer_waiting_since = now;  // the peer took some
      c.unsent = u->bytes;
      note_taken(c, u->acknowledged, now);
      if (options.drain_stall && now - *c.answer_waiting_since >= *options.drain_stall) {
        reset_when_closed(it->first);
        it = close_slot(it);
        freed = true;
        continue;
      }
      ++it;
    }
    return freed;
  }

  bool any_finished() const {
    return std::any_of(connections.begin(), connections.end(), [](const auto& e) { return e.second.draining; });
  }

  // How readily a connection gives its slot (the lower, the sooner chosen): a rank, then a pace
  // or a moment, then the order of acceptance.
  using Rank = std::tuple<int, double, uint64_t>;

  // Of the connections `rank` answers (the lower, the sooner chosen) of `newcomer`'s address
  // (`own_only`) or of its own address and those holding at least as many connections as it, one
  // of the address holding the most connections, the lowest ranked.
  template <typename RankOf>
  std::map<int, Tracked>::iterator pick(const std::string& newcomer, bool own_only, RankOf rank) {
    const size_t newcomer_count = count_of(newcomer);
    auto chosen = connections.end();
    size_t chosen_count = 0;
    Rank chosen_rank{};
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      const Tracked& c = it->second;
      if (c.pushed_out()) continue;
      const size_t count = count_of(c.peer);
      if (c.peer != newcomer && (own_only || count < newcomer_count)) continue;
      const std::optional<Rank> r = rank(c);
      if (!r) continue;
      if (chosen == connections.end() || count > chosen_count || (count == chosen_count && *r < chosen_rank)) {
        chosen = it;
        chosen_count = count;
        chosen_rank = *r;
      }
    }
    return chosen;
  }

  // Bytes the peer of `c` has taken over the marks kept (reaching back just past `slow_window`)
  // while its answer waits on it, none when it has not taken any yet; none at all when its answer
  // moves now (the peer takes what it is sent).
  std::optional<uint64_t> taken_lately(const Tracked& c) const {
    if (c.waiting || !c.answer_waiting_since) return std::nullopt;
    if (c.marks.empty()) return 0;
    return c.taken - c.marks.front().second;
  }

  // Which answers may give way to a request.
  struct Yielding {
    bool by_pace = true;  // answers taken too slowly, beside stalled ones
    // Any answer of an address holding at least this many connections, the ones that stall or
    // trickle first.
    size_t steady_from = SIZE_MAX;
    bool now = true;      // now; otherwise only whether one would (`Pushed::Later`)
  };

  // How readily the answer of `c` gives way under `y`: a stalled one first, the longest stalled
  // first; then one taken too slowly, the slowest first; then (of an address holding
  // `steady_from` connections or more) any other, the one whose peer took the least lately first
  // (one that moves now after them); the oldest first where they go alike. None: it does not give
  // way.
  std::optional<Rank> answer_rank(const Tracked& c, Clock::time_point now, const Yielding& y) const {
    if (c.waiting || c.pushed_out()) return std::nullopt;
    if (const auto at = stalls_at(c); at && *at <= now) {
      return Rank{0, std::chrono::duration<double>(at->time_since_epoch()).count(), c.sequence};
    }
    if (y.by_pace) {
      const auto p = pace(c, now);
      if (p && *p < static_cast<double>(options.slow_below)) return Rank{1, *p, c.sequence};
    }
    if (count_of(c.peer) < y.steady_from) return std::nullopt;
    const auto taken = taken_lately(c);
    return Rank{2, taken ? static_cast<double>(*taken) : std::numeric_limits<double>::infinity(), c.sequence};
  }

  enum class Pushed {
    None,
    Going,
    Gone,
    Later,  // an answer would give way, but not to this request yet
  };

  // Resets, of the connections `newcomer` may push out (of its own address only with `own_only`),
  // the oldest still waiting for its request (of another address, once it has had its grace; one
  // whose request arrived in the room before its job has started never), else the answer that
  // gives its slot most readily under `y` (see `answer_rank`); when `y` does not let answers give
  // way now, none of them (Later when there is one). A finished answer is closed at once (Gone);
  // one whose job still runs counts until the job has ended (Going).
  Pushed push_out_one(const std::string& newcomer, bool own_only, Clock::time_point now) {
    return push_out_one(newcomer, own_only, now, Yielding{.by_pace = true, .steady_from = SIZE_MAX, .now = true});
  }
  Pushed push_out_one(const std::string& newcomer, bool own_only, Clock::time_point now, const Yielding& y) {
    auto chosen = pick(newcomer, own_only, [&](const Tracked& c) {
      if (!c.waiting || c.unread || (!own_only && grace_ends(c) > now)) return std::optional<Rank>();
      return std::optional<Rank>(Rank{0, 0.0, c.sequence});
    });
    if (chosen == connections.end()) {
      chosen = pick(newcomer, own_only, [&](const Tracked& c) { return answer_rank(c, now, y); });
    }
    if (chosen == connections.end()) return Pushed::None;
    if (!chosen->second.waiting && !y.now) return Pushed::Later;
    pushed_out.fetch_add(1);
    gave_way_at[chosen->second.peer] = now;
    if (chosen->second.draining) {
      reset_when_closed(chosen->first);
      close_slot(chosen);
      return Pushed::Gone;
    }
    // Counted first, then reset; the connection counts against its address and the cap until its
    // job has ended and closed the descriptor (which cannot happen while the mutex is held).
    chosen->second.pushed_out_at = now;
    abort_connection(chosen->first);
    return Pushed::Going;
  }
};

namespace {

// One connection in a slot, as its job sees it; ends the connection's bookkeeping whether its job
// runs or is dropped by a pool that is shutting down.
struct ConnectionGuard final : Connection {
  std::shared_ptr<Listener::State> state;
  int descriptor;
  std::string address;
  Clock::time_point counted_from;
  ConnectionGuard(std::shared_ptr<Listener::State> s, int f, std::string p, Clock::time_point from)
      : state(std::move(s)), descriptor(f), address(std::move(p)), counted_from(from) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard() override {
    {
      std::lock_guard guard(state->mutex);
      state->job_ended(descriptor);
    }
    state->wake.notify_all();
    state->poke();  // a slot may be free, or a finished answer is to be watched
  }

  // Its job starts: a request that arrived in the waiting room has its grace from now.
  void started() {
    bool look = false;
    {
      std::lock_guard guard(state->mutex);
      if (auto it = state->connections.find(descriptor); it != state->connections.end() && it->second.unread) {
        it->second.unread = false;
        it->second.accepted_at = Clock::now();
        look = state->wants_room.load();
      }
    }
    if (look) state->poke();  // requests waiting for room look again
  }

  int fd() const override { return descriptor; }
  const std::string& peer() const override { return address; }
  Clock::time_point deadlines_from() const override { return counted_from; }
  void request_arrived() override {
    std::lock_guard guard(state->mutex);
    if (auto it = state->connections.find(descriptor); it != state->connections.end()) it->second.waiting = false;
  }
  void answer_waiting(Clock::time_point since) override {
    bool look = false;
    {
      std::lock_guard guard(state->mutex);
      if (auto it = state->connections.find(descriptor); it != state->connections.end()) {
        it->second.answer_waiting_since = since;
        look = state->look_sooner(it->second, Clock::now());
      }
    }
    if (look) state->poke();  // requests waiting for room look again
  }
  void answer_moving() override {
    std::lock_guard guard(state->mutex);
    if (auto it = state->connections.find(descriptor); it != state->connections.end()) {
      it->second.answer_waiting_since.reset();
    }
  }
  void answer_taken(uint64_t bytes) override {
    bool look = false;
    {
      std::lock_guard guard(state->mutex);
      auto it = state->connections.find(descriptor);
      if (it == state->connections.end()) return;
      const auto now = Clock::now();
      state->note_taken(it->second, bytes, now);
      look = state->look_sooner(it->second, now);
    }
    if (look) state->poke();  // requests waiting for room look again
  }
};

// A connection answered busy (AcceptHandlers::busy), outside the slots. Once its job has written
// the answer, the connection is shut for writing and waits a moment for its peer to take the
// answer (what the peer still sends is read and dropped, so that the close is an orderly end);
// then it is closed, or reset when its answer is still not taken. Its descriptor is the unit it
// held in the room, or (`from_reserve`) one of the units held for busy answers, its own unit given
// to a newcomer or a job.
struct BusyGuard final : Connection {
  std::shared_ptr<Listener::State> state;
  int descriptor;
  std::string address;
  bool from_reserve;
  Clock::time_point handed_at = Clock::now();
  BusyGuard(std::shared_ptr<Listener::State> s, int f, std::string p, bool reserve)
      : state(std::move(s)), descriptor(f), address(std::move(p)), from_reserve(reserve) {}
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() override {
    (void)::shutdown(descriptor, SHUT_WR);
    const auto until = Clock::now() + kBusyLinger;
    bool taken = false;
    char scratch[4096];
    for (;;) {
      const auto u = unsent(descriptor);
      taken = !u || Listener::State::sent(*u);
      if (taken || Clock::now() >= until) break;
      pollfd p{.fd = descriptor, .events = POLLIN | POLLRDHUP, .revents = 0};
      (void)::poll(&p, 1, 20);
      while (::recv(descriptor, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
      }
    }
    if (!taken) reset_when_closed(descriptor);
    while (::recv(descriptor, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    {
      std::lock_guard guard(state->mutex);
      state->busy_connections.erase(descriptor);
      ::close(descriptor);
      if (!from_reserve) {
        state->member->give_back();
      } else {
        --state->busy_reserve_used;
        // The reserve goes back with the loop's end, the units in use as their answers end.
        if (state->ended) {
          --state->busy_reserve;
          state->member->give_back();
        }
      }
    }
    state->wake.notify_all();
    state->poke();  // another busy answer may start
  }

  int fd() const override { return descriptor; }
  const std::string& peer() const override { return address; }
  Clock::time_point deadlines_from() const override { return handed_at; }
  void request_arrived() override {}
  void answer_waiting(Clock::time_point) override {}
  void answer_moving() override {}
  void answer_taken(uint64_t) override {}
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

// The accept loop of one run: accepts connections into the waiting room, watches the room and the
// finished answers, and hands connections whose requests arrived to jobs as slots allow. Everything
// of the room is of the loop's thread; what it shares with the jobs is the state's, under its
// mutex.
class Loop {
  using Pushed = Listener::State::Pushed;

 public:
  Loop(std::shared_ptr<Listener::State> state, const AcceptHandlers& handlers)
      : self_(std::move(state)), handlers_(handlers), options_(self_->options) {
    // Without waiting at the cap, how long a request waits for room: as long as a connection
    // already there takes to give way (its grace, its answer's stall or the judgement of its
    // pace), not behind requests that come later.
    if (options_.make_room) {
      patience_ = std::max(options_.stalled_after, options_.request_grace);
      if (options_.slow_below > 0) patience_ = std::max(patience_, options_.slow_window);
    }
    if (handlers_.busy) {
      std::lock_guard lock(self_->mutex);
      self_->member->take_anyway(kBusyReserve);
      self_->busy_reserve += kBusyReserve;
    }
  }

  // Answers true when the loop ended by itself.
  bool run() {
    bool by_itself = false;
    epoll_event events[64];
    for (;;) {
      std::vector<std::shared_ptr<ConnectionGuard>> admitted;
      std::vector<std::shared_ptr<BusyGuard>> busy;
      std::optional<Clock::time_point> wake_at;
      {
        std::lock_guard lock(self_->mutex);
        if (self_->stopping) break;
        const auto now = Clock::now();
        expire(now);
        if (self_->any_finished()) self_->watch_finished(now);
        // Another listener of the process needs the part of the budget this one holds beyond its
        // own: connections of the room give it back.
        while (self_->member->excess() > 0 && evict(nullptr, Evict::IdleOnly, busy)) {
        }
        place(now, admitted, busy);
        wake_at = next_wake(now);
        self_->looks_at = wake_at;
      }
      for (auto& guard : admitted) {
        handlers_.spawn([guard, serve = handlers_.serve] {
          guard->started();
          serve(*guard);
        });
      }
      spawn_busy(busy);
      admitted.clear();

      int timeout = -1;
      if (wake_at) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      const int n = ::epoll_wait(self_->epoll_fd, events, 64, timeout);
      if (n < 0 && errno != EINTR) {
        if (!handlers_.on_error(std::error_code(errno, std::generic_category()))) {
          by_itself = true;
          break;
        }
        continue;
      }
      bool accept_now = false;
      for (int i = 0; i < std::max(n, 0); ++i) {
        const int fd = events[i].data.fd;
        if (fd == self_->wake_fd) {
          uint64_t count = 0;
          (void)::read(self_->wake_fd, &count, sizeof count);
        } else if (fd == self_->acceptor.native_handle()) {
          accept_now = true;
        } else {
          look(fd, events[i].events);
        }
      }
      if (paused_until_ && Clock::now() >= *paused_until_) {
        paused_until_.reset();
        listen(true);
        accept_now = true;
      }
      // Held back for want of a unit: units may have come back meanwhile.
      if (held_back_) {
        held_back_ = false;
        if (!paused_until_) listen(true);
        accept_now = true;
      }
      if (accept_now && !paused_until_ && !accept_all()) {
        by_itself = true;
        break;
      }
    }
    asio::error_code ignored;
    self_->acceptor.close(ignored);
    for (const auto& [fd, w] : room_) ::close(fd);
    self_->member->give_back(room_.size());
    room_.clear();
    self_->waiting_count.store(0);
    self_->requests_count.store(0);
    {
      std::lock_guard lock(self_->mutex);
      by_itself = by_itself && !self_->stopping;
      // Nobody watches finished answers any more: they are reset rather than left to the system.
      for (auto it = self_->connections.begin(); it != self_->connections.end();) {
        if (!it->second.draining) {
          ++it;
          continue;
        }
        reset_when_closed(it->first);
        it = self_->close_slot(it);
      }
      // The units held for busy answers go back, those in use as their answers end.
      self_->member->give_back(self_->busy_reserve - self_->busy_reserve_used);
      self_->busy_reserve = self_->busy_reserve_used;
      self_->ended = true;
    }
    self_->wake.notify_all();
    return by_itself;
  }

 private:
  // A connection in the waiting room.
  struct Waiting {
    std::string peer;
    uint64_t sequence = 0;
    Clock::time_point accepted_at{};
    enum class Stage {
      Request,  // waits for its request
      Slot,     // its request arrived: waits for a slot
      Late,     // its request did not arrive in time: its job answers that when a slot is free
    } stage = Stage::Request;
    Clock::time_point arrived_at{};
    bool sent = false;  // its peer has sent something (part of its request, at least)
  };

  // How readily a connection of the room gives way at the room's limits (the lower, the sooner).
  enum class Standing {
    Idle,     // sent nothing within `first_bytes_grace` of its accept, or its request came too late
    Partial,  // sent part of its request
    Fresh,    // sent nothing yet, within its grace: its first bytes may be on their way
    Arrived,  // its request arrived: it waits for a slot
  };
  Standing standing(const Waiting& w, Clock::time_point now) const {
    if (w.stage == Waiting::Stage::Slot) return Standing::Arrived;
    if (w.stage == Waiting::Stage::Late) return Standing::Idle;
    if (w.sent) return Standing::Partial;
    return now - w.accepted_at >= options_.first_bytes_grace ? Standing::Idle : Standing::Fresh;
  }

  // Why a connection of the room is to give way.
  enum class Evict {
    AtAddressLimit,  // a newcomer of the same address: a connection within its grace keeps its place
    AtRoomLimit,     // a newcomer at the room's limit
    ForUnit,         // the budget has no unit left for a newcomer or a job: the unit must come back
    IdleOnly,        // descriptors are wanted: only a connection still waiting for its request
  };

  // Watches the listener (or stops watching it while accepting pauses after a failure).
  void listen(bool on) {
    epoll_event e{};
    e.events = on ? uint32_t{EPOLLIN} : uint32_t{0};
    e.data.fd = self_->acceptor.native_handle();
    (void)::epoll_ctl(self_->epoll_fd, EPOLL_CTL_MOD, e.data.fd, &e);
  }

  // Takes every connection waiting to be accepted; false when a failure ends the loop. Each takes
  // its unit of the budget before it is accepted; with none left, a connection of the room gives
  // way for it, or (a listener that answers busy) accepting is held back until a unit comes back:
  // the newcomer waits in the system's queue rather than being reset. Without a way to answer
  // busy, it is refused at its accept.
  bool accept_all() {
    for (;;) {
      std::vector<std::shared_ptr<BusyGuard>> busy;
      bool unit = self_->member->take();
      if (!unit) {
        if (!newcomer_waits()) return true;
        std::lock_guard lock(self_->mutex);
        while (!(unit = self_->member->take()) && evict(nullptr, Evict::ForUnit, busy)) {
        }
      }
      spawn_busy(busy);
      if (!unit && handlers_.busy) {
        held_back_ = true;
        listen(false);
        return true;
      }
      asio::error_code ec;
      asio::ip::tcp::socket socket(self_->io);
      self_->acceptor.accept(socket, ec);
      if (unit && ec) {
        self_->member->give_back();
        unit = false;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
      // No descriptor left for a newcomer (the system says so before it looks whether one waits):
      // when one waits, a connection still waiting for its request gives its own, as at the room's
      // limit, rather than every newcomer being kept out for as long as whatever else holds the
      // process's descriptors keeps them.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        if (!newcomer_waits()) return true;
        std::lock_guard lock(self_->mutex);
        if (evict(nullptr, Evict::IdleOnly, busy)) continue;
      }
      if (!ec && options_.no_delay) socket.set_option(asio::ip::tcp::no_delay(true), ec);
      if (ec) {
        if (unit) self_->member->give_back();
        if (!handlers_.on_error(ec)) return false;
        paused_until_ = Clock::now() + options_.accept_retry_pause;
        listen(false);
        return true;
      }
      std::string peer = peer_address(socket);
      const int fd = socket.release(ec);
      if (ec || fd < 0) {
        if (unit) self_->member->give_back();
        continue;
      }
      if (!unit) {
        self_->refused.fetch_add(1);
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(self_->mutex);
        take_in(fd, std::move(peer), busy);
      }
      spawn_busy(busy);
    }
  }

  // Whether a connection waits to be accepted.
  bool newcomer_waits() const {
    pollfd p{.fd = self_->acceptor.native_handle(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  // Takes a newcomer whose unit of the budget is taken into the room (with the state's mutex held).
  void take_in(int fd, std::string peer, std::vector<std::shared_ptr<BusyGuard>>& busy) {
    const auto now = Clock::now();
    // The room's limits: of the address, its own go (as many as the address holds beyond its
    // limit once their grace has passed); in all, one of the address holding the most.
    const size_t address_limit = std::max<size_t>(options_.max_waiting_per_peer, 1);
    while (room_count(peer) >= address_limit && evict(&peer, Evict::AtAddressLimit, busy)) {
    }
    if (room_.size() >= options_.max_waiting) (void)evict(nullptr, Evict::AtRoomLimit, busy);
    Waiting w{.peer = peer, .sequence = sequence_++, .accepted_at = now};
    if (!handlers_.arrived) {
      w.stage = Waiting::Stage::Slot;
      w.arrived_at = now;
      add(fd, std::move(w));
      return;
    }
    add(fd, std::move(w));
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    e.data.fd = fd;
    (void)::epoll_ctl(self_->epoll_fd, EPOLL_CTL_ADD, fd, &e);
    if (options_.head_timeout.count() > 0) due_.emplace(now + options_.head_timeout, fd);
    look(fd, 0);  // its request may be there already
  }

  void spawn_busy(std::vector<std::shared_ptr<BusyGuard>>& busy) {
    for (auto& guard : busy) handlers_.spawn([guard, answer = handlers_.busy] { answer(*guard); });
    busy.clear();
  }

  void add(int fd, Waiting w) {
    ++room_per_peer_[w.peer];
    if (w.stage == Waiting::Stage::Slot) self_->requests_count.fetch_add(1);
    room_.emplace(fd, std::move(w));
    self_->waiting_count.store(room_.size());
  }

  // Takes `fd` out of the room; it is closed (its unit of the budget given back) unless `keep`.
  void remove(int fd, bool keep) {
    const auto it = room_.find(fd);
    if (it == room_.end()) return;
    if (it->second.stage == Waiting::Stage::Request) {
      (void)::epoll_ctl(self_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      if (options_.head_timeout.count() > 0) due_.erase({it->second.accepted_at + options_.head_timeout, fd});
    }
    if (auto p = room_per_peer_.find(it->second.peer); p != room_per_peer_.end() && --p->second == 0) {
      room_per_peer_.erase(p);
    }
    if (it->second.stage == Waiting::Stage::Slot) self_->requests_count.fetch_sub(1);
    room_.erase(it);
    self_->waiting_count.store(room_.size());
    if (!keep) {
      ::close(fd);
      self_->member->give_back();
    }
  }

  size_t room_count(const std::string& peer) const {
    const auto it = room_per_peer_.find(peer);
    return it == room_per_peer_.end() ? 0 : it->second;
  }

  // Makes a connection of the room give way for a newcomer: one of `peer`'s when given, else of
  // any address; never `spared`. The one that gives way most readily (its standing), of the
  // address holding the most in the room, the oldest first (the oldest of all where addresses hold
  // as many). At an address's limit, a connection within its first-bytes grace keeps its place; a
  // connection that seemed to have sent nothing is looked at once more before it goes, its first
  // bytes having perhaps just come. A connection still waiting for its request is closed. A
  // request that waits for a slot (never with `IdleOnly`; with `ForUnit`, see `gives_place`) is
  // answered busy (`AcceptHandlers::busy`) when the listener can, and closed
  // unanswered when it cannot; with `ForUnit` its unit is what is wanted, so it goes only while
  // units held for busy answers are left, its own given back. Answers whether one gave way; the
  // guards of those answered busy go to `busy`.
  bool evict(const std::string* peer, Evict why, std::vector<std::shared_ptr<BusyGuard>>& busy, int spared = -1) {
    // For a unit, a listener that answers busy closes no connection whose first bytes may still be
    // on their way (its request would be reset): a request waiting for a slot is answered busy
    // instead, or the unit is waited for.
    const bool spare_fresh = why == Evict::ForUnit && handlers_.busy;
    for (size_t looks = 0; looks <= room_.size(); ++looks) {
      const auto now = Clock::now();
      std::optional<std::tuple<Standing, size_t, uint64_t>> first;  // the lowest goes
      int chosen = -1;
      for (const auto& [fd, w] : room_) {
        if ((peer && w.peer != *peer) || fd == spared) continue;
        const Standing st = standing(w, now);
        if (st == Standing::Arrived && (why == Evict::IdleOnly || why == Evict::ForUnit)) continue;
        if (st == Standing::Fresh && spare_fresh) continue;
        const std::tuple<Standing, size_t, uint64_t> rank{st, SIZE_MAX - room_count(w.peer), w.sequence};
        if (!first || rank < *first) {
          first = rank;
          chosen = fd;
        }
      }
      if (chosen < 0 && why == Evict::ForUnit) chosen = gives_place(peer, spared, now);
      if (chosen < 0) return false;
      Waiting& w = room_.at(chosen);
      if (w.stage == Waiting::Stage::Slot) return request_gives_way(chosen, w, why, busy);
      if (why == Evict::AtAddressLimit && standing(w, now) == Standing::Fresh) return false;
      if (!w.sent && w.stage == Waiting::Stage::Request) {
        char byte;
        if (const auto n = peek(chosen, &byte, 1); n && *n > 0) {
          w.sent = true;
          look(chosen, 0);
          if (!room_.contains(chosen)) return true;  // its peer ended meanwhile
          continue;
        }
      }
      refuse(chosen);
      return true;
    }
    return false;
  }

  // A request waiting for a slot gives its place in the room (see `evict`).
  bool request_gives_way(int fd, Waiting& w, Evict why, std::vector<std::shared_ptr<BusyGuard>>& busy) {
    Listener::State& s = *self_;
    const bool can_answer = handlers_.busy && s.busy_connections.size() < kMaxBusy;
    if (why == Evict::ForUnit && handlers_.busy) {
      if (!can_answer || s.busy_reserve_used >= s.busy_reserve) return false;
      busy.push_back(answer_busy(fd, w, /*from_reserve=*/true));
    } else if (can_answer) {
      busy.push_back(answer_busy(fd, w, /*from_reserve=*/false));
    } else {
      refuse(fd);
    }
    return true;
  }

  // Closes a connection of the room unserved; counted before the close, so that whoever sees the
  // connection end also sees it counted.
  void refuse(int fd) {
    self_->refused.fetch_add(1);
    remove(fd, /*keep=*/false);
  }

  // How far the request of a connection still waiting for it has come, after its peer sent more
  // (or ended; `events` as epoll tells them).
  void look(int fd, uint32_t events) {
    const auto it = room_.find(fd);
    if (it == room_.end() || it->second.stage != Waiting::Stage::Request) return;
    Arrival arrival = handlers_.arrived(fd);
    if (arrival == Arrival::Waiting) {
      // Part of a request, or nothing yet; the peer may also have ended with part of a request
      // sent (its job answers that), or with nothing.
      char byte;
      const auto n = peek(fd, &byte, 1);
      if (n && *n > 0) it->second.sent = true;
      if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) arrival = n && *n > 0 ? Arrival::Arrived : Arrival::Gone;
    }
    if (arrival == Arrival::Gone) {
      remove(fd, /*keep=*/false);
    } else if (arrival == Arrival::Arrived) {
      promote(fd, it->second, Waiting::Stage::Slot);
    }
  }

  // Moves a connection on from waiting for its request.
  void promote(int fd, Waiting& w, Waiting::Stage stage) {
    (void)::epoll_ctl(self_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    if (options_.head_timeout.count() > 0) due_.erase({w.accepted_at + options_.head_timeout, fd});
    w.stage = stage;
    w.arrived_at = Clock::now();
    if (stage == Waiting::Stage::Slot) self_->requests_count.fetch_add(1);
  }

  // Connections whose requests did not arrive in time.
  void expire(Clock::time_point now) {
    while (!due_.empty() && due_.begin()->first <= now) {
      const int fd = due_.begin()->second;
      const auto it = room_.find(fd);
      if (it == room_.end()) {
        due_.erase(due_.begin());
        continue;
      }
      promote(fd, it->second, Waiting::Stage::Late);
    }
  }

  // Takes the budget's unit for the job about to serve `fd` (the file it reads), another
  // connection of the room giving way for it when there is none left (see `evict`).
  // The jobs leave the room `kRoomReserve` units of the budget beside what it holds (fewer while
  // the slots hold fewer answers that might give way): with the slots holding the rest, a newcomer
  // still finds a unit to wait with, and its request makes an answer give way as at the cap
  // instead of waiting to be accepted.
  bool unit_for_job(int fd, std::vector<std::shared_ptr<BusyGuard>>& busy) {
    for (;;) {
      const size_t others = room_.size() - (room_.contains(fd) ? 1 : 0);
      const size_t kept = std::min(kRoomReserve, self_->counted);
      const size_t reserve = others < kept ? kept - others : 0;
      if (self_->member->take(1 + reserve)) {
        if (reserve > 0) self_->member->give_back(reserve);
        return true;
      }
      if (others <= kept || !evict(nullptr, Evict::ForUnit, busy, fd)) return false;
    }
  }

  // Where a request waiting for a slot stands in the order they are served (the lower, the
  // sooner), with `queued` the requests waiting by address: see `place`.
  using Order = std::tuple<bool, bool, bool, size_t, int64_t, uint64_t>;
  Order serve_order(const Waiting& w, Clock::time_point now, const std::map<std::string, size_t>& queued) const {
    const Listener::State& s = *self_;
    const size_t holds = s.count_of(w.peer);
    const bool waited_long = now - w.arrived_at >= options_.fresh_for;
    const int64_t at = w.arrived_at.time_since_epoch().count();
    const auto q = queued.find(w.peer);
    return {s.gave_way_at.contains(w.peer), holds > 0, waited_long, holds + (q == queued.end() ? 0 : q->second),
            waited_long ? -at : at, w.sequence};
  }

  // Requests waiting for a slot, by address.
  std::map<std::string, size_t> queued_by_address() const {
    std::map<std::string, size_t> queued;
    for (const auto& [fd, w] : room_) {
      if (w.stage == Waiting::Stage::Slot) ++queued[w.peer];
    }
    return queued;
  }

  // Forgets the addresses whose connections gave way longer than `kGaveWayLately` ago.
  void forget_old_give_ways(Clock::time_point now) {
    std::erase_if(self_->gave_way_at, [&](const auto& e) { return e.second + kGaveWayLately <= now; });
  }

  // Of the requests waiting for a slot (of `peer`'s address when given; never `spared`), the one to
  // give its place when a unit of the budget is wanted: of an address whose connections gave way
  // lately first, then of one holding a slot (the most slots and requests first), then of the
  // others; the one that has waited the longest first (under a flood, the flood's). -1 when none.
  int gives_place(const std::string* peer, int spared, Clock::time_point now) {
    forget_old_give_ways(now);
    const auto queued = queued_by_address();
    int chosen = -1;
    std::optional<std::tuple<bool, bool, size_t, int64_t, int64_t>> first;  // the highest goes
    for (const auto& [fd, w] : room_) {
      if (w.stage != Waiting::Stage::Slot || fd == spared || (peer && w.peer != *peer)) continue;
      const Order o = serve_order(w, now, queued);
      const std::tuple<bool, bool, size_t, int64_t, int64_t> key{std::get<0>(o), std::get<1>(o), std::get<3>(o),
                                                                 -w.arrived_at.time_since_epoch().count(),
                                                                 -static_cast<int64_t>(w.sequence)};
      if (!first || key > *first) {
        first = key;
        chosen = fd;
      }
    }
    return chosen;
  }

  // Hands connections to jobs as the slots allow (with the state's mutex held); the guards of the
  // ones handed over go to `admitted`, and of the ones answered busy to `busy`, to be spawned once
  // the mutex is released.
  //
  // Who is answered first: requests of addresses whose connections gave way lately (peers that
  // trickle or stall and reopen what they lose) go after everyone else's; then requests of
  // addresses holding no slot before those of addresses holding one; then the ones that have
  // waited less than `fresh_for` before those that waited longer; then the address holding the
  // fewest slots and requests waiting; then the oldest of the fresh ones, and of the ones that
  // waited long the most recent (under a flood they are mostly the flood's, and the client behind
  // the most recent is the likeliest to be there still). So a newcomer, or a client that streams
  // and sends a further request, waits behind neither a busy peer's queue, nor a flood of
  // tricklers, nor the requests a flood from many addresses left waiting.
  //
  // Who gives way at the cap (or with no unit of the budget left for a job): a connection still
  // waiting for its request, once it has had its grace, at once. An answer gives way only to a
  // request that has waited `stalled_after` for a slot without one freeing by itself meanwhile: a
  // slot that frees by itself goes to the first request in line, so while answers end by
  // themselves nobody pushes out a reader that paused. Then a stalled answer, or one taken too
  // slowly, gives way to any request (but one of an address that gave way lately, which makes only
  // stalled answers give way); and any answer of an address holding at least two slots more than
  // the request's own does: the address holding the most gives up the answer that stalls or
  // trickles most, else the one whose peer took the least lately, else its oldest (a client
  // resumes it with a range). So a newcomer is answered within that while whatever holds the
  // slots, steady readers included, unless no address holds more than one slot (each then has its
  // share, and it waits for one to free).
  void place(Clock::time_point now, std::vector<std::shared_ptr<ConnectionGuard>>& admitted,
             std::vector<std::shared_ptr<BusyGuard>>& busy) {
    Listener::State& s = *self_;
    forget_old_give_ways(now);
    const auto queued = queued_by_address();
    std::vector<std::pair<Order, int>> order;
    std::vector<int> late;
    for (const auto& [fd, w] : room_) {
      if (w.stage == Waiting::Stage::Slot) {
        order.emplace_back(serve_order(w, now, queued), fd);
      } else if (w.stage == Waiting::Stage::Late) {
        late.push_back(fd);
      }
    }
    std::sort(order.begin(), order.end());
    std::sort(late.begin(), late.end(), [&](int a, int b) { return room_.at(a).sequence < room_.at(b).sequence; });
    // The soonest a connection already there may give way, for the requests that find none to push
    // out now (it may lie in the past: judged, not slow yet).
    std::optional<Clock::time_point> next_yield;
    if (options_.make_room && !order.empty()) {
      next_yield = s.next_yield(now);
      if (next_yield && *next_yield <= now) next_yield = now + kLookAgain;
    }

    // Each request that waits for room at the cap (or at its address's limit) pushes out at most
    // one connection, and waits while as many pushed-out ones are still going as requests before it
    // wait.
    auto [going_all, going_until] = s.going(now, nullptr);
    size_t waiting_for_cap = 0;
    std::map<std::string, size_t> going_own;
    std::map<std::string, size_t> waiting_for_own;
    bool kept = false;
    std::optional<Clock::time_point> room_due;
    // A peer whose connection gave way lately, or that holds an answer giving way now (it trickles
    // or stalls), pushes out no answer for its pace at the cap, only connections still waiting for
    // their request and stalled answers: tricklers leave the answers that trickle to the clients
    // that need their slots instead of taking them from each other, as they would as fast as their
    // pace can be judged, while a peer that left a stalled connection behind may replace it.
    std::set<std::string> giving_way;
    for (const auto& [fd, c] : s.connections) {
      if (s.gives_way_as_answer(c, now)) giving_way.insert(c.peer);
    }
    for (const auto& [rank, fd] : order) {
      if (!room_.contains(fd)) continue;  // it gave way for a job's descriptor meanwhile
      Waiting& w = room_.at(fd);
      const bool gave_way = s.gave_way_at.contains(w.peer) || giving_way.contains(w.peer);
      enum class Outcome { Admit, Keep, Refuse } outcome = Outcome::Refuse;
      for (;;) {
        if (options_.max_per_peer > 0 && s.count_of(w.peer) >= options_.max_per_peer) {
          // A peer at its limit never makes everyone else wait behind it: it waits only for a
          // connection of its own it pushed out to be gone.
          outcome = Outcome::Refuse;
          if (options_.make_room) {
            if (!going_own.contains(w.peer)) going_own[w.peer] = s.going(now, &w.peer).first;
            if (going_own[w.peer] > waiting_for_own[w.peer]) {
              ++waiting_for_own[w.peer];
              outcome = Outcome::Keep;
            } else if (const auto pushed = s.push_out_one(w.peer, /*own_only=*/true, now); pushed == Pushed::Gone) {
              continue;
            } else if (pushed == Pushed::Going) {
              ++going_own[w.peer];
              ++going_all;
              ++waiting_for_own[w.peer];
              outcome = Outcome::Keep;
            }
          }
          break;
        }
        // A slot is free below the cap when the budget holds a unit for the job's own descriptor;
        // when it holds none, the request waits for one, or (making room) pushes out a connection
        // already there as at the cap.
        const bool below_cap = s.counted < options_.max_connections;
        if (below_cap && unit_for_job(fd, busy)) {
          outcome = Outcome::Admit;
          break;
        }
        if (below_cap && !options_.make_room) {
          outcome = Outcome::Keep;
          break;
        }
        if (options_.make_room) {
          if (going_all > waiting_for_cap) {
            ++waiting_for_cap;
            outcome = Outcome::Keep;
            break;
          }
          // The request may make an answer give way once it has waited `stalled_after` without a
          // slot freeing by itself meanwhile.
          const auto since =
              s.last_freed_by_itself ? std::max(w.arrived_at, *s.last_freed_by_itself) : w.arrived_at;
          const auto due = since + options_.stalled_after;
          const Listener::State::Yielding yielding{
              .by_pace = !gave_way,
              .steady_from = !gave_way && options_.stalled_after.count() > 0 ? s.count_of(w.peer) + 2 : SIZE_MAX,
              .now = due <= now};
          const auto pushed = s.push_out_one(w.peer, /*own_only=*/false, now, yielding);
          if (pushed == Pushed::Gone) continue;
          if (pushed == Pushed::Going) {
            ++going_all;
            ++waiting_for_cap;
            outcome = Outcome::Keep;
            break;
          }
          if (pushed == Pushed::Later) {
            // An answer gives way to it in time (also without waiting at the cap: for as long as
            // slots free by themselves, one of them is its own once the requests before it are
            // served).
            if (!room_due || due < *room_due) room_due = due;
            outcome = Outcome::Keep;
            break;
          }
        }
        // A connection already there makes room once it may give way; waiting at the cap, the
        // request waits for that as long as it takes, otherwise within its patience.
        outcome = options_.wait_at_cap || (next_yield && *next_yield <= w.arrived_at + patience_) ? Outcome::Keep
                                                                                                   : Outcome::Refuse;
        break;
      }
      if (outcome == Outcome::Admit) {
        admitted.push_back(admit(fd, w, now));
      } else if (outcome == Outcome::Keep) {
        kept = true;
      } else if (!handlers_.busy) {
        refuse(fd);
      } else if (s.busy_connections.size() < kMaxBusy) {
        busy.push_back(answer_busy(fd, w, /*from_reserve=*/false));
      } else {
        kept = true;  // answered busy in its turn
      }
    }
    // Connections whose requests did not arrive in time take only slots nobody else needs.
    for (int fd : late) {
      if (!room_.contains(fd)) continue;
      Waiting& w = room_.at(fd);
      if (!kept && s.counted < options_.max_connections &&
          (options_.max_per_peer == 0 || s.count_of(w.peer) < options_.max_per_peer) && unit_for_job(fd, busy)) {
        admitted.push_back(admit(fd, w, w.accepted_at));
      } else {
        refuse(fd);
      }
    }
    s.wants_room.store(kept);
    kept_ = kept;
    going_until_ = going_until;
    room_due_ = room_due;
  }

  std::shared_ptr<ConnectionGuard> admit(int fd, const Waiting& w, Clock::time_point deadlines_from) {
    Listener::State& s = *self_;
    s.connections[fd] = Listener::State::Tracked{.peer = w.peer,
                                                 .sequence = s.next_sequence++,
                                                 .accepted_at = Clock::now(),
                                                 .unread = handlers_.arrived && w.stage == Waiting::Stage::Slot};
    ++s.counted;
    ++s.per_peer[w.peer];
    s.open.fetch_add(1);
    std::string peer = w.peer;
    remove(fd, /*keep=*/true);
    return std::make_shared<ConnectionGuard>(self_, fd, std::move(peer), deadlines_from);
  }

  // Takes a request that finds no slot out of the room, to be answered busy outside the slots;
  // `from_reserve`: with a unit held for busy answers, its own unit given back (with the state's
  // mutex held).
  std::shared_ptr<BusyGuard> answer_busy(int fd, const Waiting& w, bool from_reserve) {
    Listener::State& s = *self_;
    s.busy.fetch_add(1);
    s.busy_connections.insert(fd);
    std::string peer = w.peer;
    remove(fd, /*keep=*/true);
    if (from_reserve) {
      ++s.busy_reserve_used;
      s.member->give_back();
    }
    return std::make_shared<BusyGuard>(self_, fd, std::move(peer), from_reserve);
  }

  // When the loop looks again without being woken (with the state's mutex held).
  std::optional<Clock::time_point> next_wake(Clock::time_point now) const {
    std::optional<Clock::time_point> at;
    const auto consider = [&](std::optional<Clock::time_point> t) {
      if (t && (!at || *t < *at)) at = t;
    };
    if (!due_.empty()) consider(due_.begin()->first);
    if (self_->any_finished()) consider(now + kDrainLook);
    if (kept_) {
      // Requests waiting for room: a connection may give way, a pushed-out one be given up.
      // Never later than an answer that starts waiting on its peer now could stall, so that such
      // an answer need not wake the loop.
      auto again = kLookAgain;
      if (options_.stalled_after.count() > 0) again = std::min(again, options_.stalled_after);
      auto next = options_.make_room ? self_->next_yield(now) : std::nullopt;
      consider(next && *next > now ? std::min(*next, now + again) : now + again);
      consider(going_until_);
      consider(room_due_);
    }
    consider(paused_until_);
    return at;
  }

  std::shared_ptr<Listener::State> self_;
  const AcceptHandlers& handlers_;
  const ListenOptions& options_;
  std::chrono::milliseconds patience_{0};
  std::map<int, Waiting> room_;
  std::map<std::string, size_t> room_per_peer_;
  std::set<std::pair<Clock::time_point, int>> due_;  // when requests still waited for are due
  uint64_t sequence_ = 0;
  bool kept_ = false;  // requests wait for room
  std::optional<Clock::time_point> going_until_;
  // The soonest a request waiting for room may make an answer give way.
  std::optional<Clock::time_point> room_due_;
  std::optional<Clock::time_point> paused_until_;  // accepting pauses after a failure
  bool held_back_ = false;                          // accepting waits for a unit of the budget
};

}  // namespace

std::expected<std::shared_ptr<Listener>, ListenError> Listener::open(std::string_view address, ListenOptions options,
                                                                     uint16_t port) {
  auto state = std::make_shared<State>(std::move(options));
  const ListenOptions& o = state->options;
  asio::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::Bind, ec.message()});
  const asio::ip::tcp::endpoint endpoint(ip, port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec && o.reuse_address) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) state->acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::Bind, ec.message()});
  const auto local = state->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::Address, ec.message()});
  state->port = local.port();
  // The loop's own descriptors are made now, while the process surely has some to spare.
  state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->epoll_fd < 0 || state->wake_fd < 0) {
    return std::unexpected(ListenError{ListenError::Step::Bind, std::strerror(errno)});
  }
  for (const int fd : {state->acceptor.native_handle(), state->wake_fd}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, fd, &e) != 0) {
      return std::unexpected(ListenError{ListenError::Step::Bind, std::strerror(errno)});
    }
  }
  // Every descriptor the listener holds is a unit of the process's budget; without one handed in,
  // a budget of its own: a quarter of what the process may open for its room (never less than the
  // cap), and its slots with their jobs' files beside.
  auto budget = o.budget;
  if (!budget) {
    size_t room = DescriptorBudget::kUnlimited;
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      room = static_cast<size_t>(limit.rlim_cur / 4);
    }
    budget = DescriptorBudget::of(std::max(room, o.max_connections) + 2 * o.max_connections + kOwnDescriptors, 1);
  }
  state->member = budget->join([weak = std::weak_ptr<State>(state)] {
    if (const auto s = weak.lock()) s->poke();
  });
  state->member->take_anyway(kOwnDescriptors);
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() = default;

uint16_t Listener::port() const { return state_->port; }

size_t Listener::open_connections() const { return state_->open.load(); }

size_t Listener::waiting_connections() const { return state_->waiting_count.load(); }

size_t Listener::waiting_requests() const { return state_->requests_count.load(); }

size_t Listener::refused_connections() const { return state_->refused.load(); }

size_t Listener::pushed_out_connections() const { return state_->pushed_out.load(); }

size_t Listener::busy_answers() const { return state_->busy.load(); }

size_t Listener::stalled_answers() const {
  std::lock_guard guard(state_->mutex);
  return state_->stalled(Clock::now());
}

size_t Listener::slow_answers() const {
  std::lock_guard guard(state_->mutex);
  return state_->slow_count(Clock::now());
}

bool Listener::ended() const {
  std::lock_guard guard(state_->mutex);
  return state_->ended;
}

bool Listener::run(const AcceptHandlers& handlers) { return Loop(state_, handlers).run(); }

void Listener::stop() {
  std::unique_lock lock(state_->mutex);
  if (!state_->ended) {
    state_->stopping = true;
    state_->poke();  // the loop then closes the listening socket and the waiting room itself
    state_->wake.wait(lock, [&] { return state_->ended; });
  }
  // Every connection still open is reset: its job's next read sees the end of the stream and its
  // next write fails, and what it queued for its peer is dropped with it, as is what a finished
  // answer still holds, instead of being kept by the system for as long as a slow peer takes to
  // read it. None outlives the listener.
  for (auto it = state_->connections.begin(); it != state_->connections.end();) {
    if (it->second.draining) {
      reset_when_closed(it->first);
      it = state_->close_slot(it);
      continue;
    }
    if (!it->second.pushed_out()) abort_connection(it->first);
    ++it;
  }
  for (const int fd : state_->busy_connections) abort_connection(fd);
  state_->wake.wait(lock, [&] { return state_->connections.empty() && state_->busy_connections.empty(); });
}

}  // namespace kz::accept_loop
