// A TCP listener with an accept loop of its own: each accepted connection is handed, as a plain
// descriptor, to a job the caller runs on a pool of its own; the listener counts and caps the
// connections in progress, in all and per peer address, and `stop` ends the loop and every
// connection and waits for them.
//
// The descriptor budget: every descriptor a listener holds (its own sockets, a connection in its
// room, a connection in a slot and the file its job reads) is a unit of the process's budget
// (`ListenOptions::budget`, shared by all the process's listeners; see descriptor_budget.hpp). A
// newcomer takes its unit before it is accepted. When the budget has no unit left for it, a
// connection of the room still waiting for its request gives way to it (it is closed), else a
// request waiting for a slot is answered busy (`AcceptHandlers::busy`: a listener that can answer
// busy holds a few units of its own for that), one of an address whose connections gave way
// lately first, then of one that holds slots, the one that has waited the longest first;
// with nothing to give way, the newcomer waits in the system's queue until a unit comes back
// (without a way to answer busy, it is refused at its accept). A request about to take a slot
// whose job finds no unit has another connection of the room give way for it in the same way, or
// waits (with `make_room`, pushes out a connection already there as at the cap). The jobs leave
// the room a few units, so that a newcomer finds one to wait with when the slots hold the rest. So
// a flood fills the listeners' share and never the descriptors the program's own work needs, and
// a request is answered, busy at worst, never reset for want of a descriptor.
//
// The waiting room: with `AcceptHandlers::arrived`, a connection takes an answer slot (a job) only
// once its request has arrived; until then it waits in a room of its own, watched by the accept
// loop, which costs a descriptor and the bytes the system buffers, so many may wait: at most
// `max_waiting` in all (and what the budget allows) and `max_waiting_per_peer` of one address, one
// of its own address giving way at the latter, one of the address holding the most (the oldest of
// all where addresses hold as many) at the former. Who gives way first: a connection that has sent
// nothing for `first_bytes_grace` since its accept, then one that has sent part of its request,
// then one still within that grace with nothing sent yet (at the room's limit in all only: at its
// address's limit such a connection keeps its place, the address then holding more for a moment),
// then one whose request arrived and waits for a slot (answered busy where the listener can); the
// oldest first among those alike. So a phone's new connection, its hello on the way, is not
// closed for the idle connections another device behind the same address opens as fast as it
// can. One gives its descriptor to a newcomer
// when the process has none left to accept it. One still waiting `head_timeout` after its accept
// is handed to its job when a slot is free (which then answers that its request did not arrive in
// time) and closed otherwise. A flood of connections that send nothing or half a request holds no
// slot that a newcomer needs.
//
// Who is answered first: requests that arrived take slots in turn, those of addresses whose
// connections were pushed out lately (see below) after all others; then those of addresses holding
// no slot before those of addresses holding one; then requests that have waited less than
// `fresh_for` for a slot before those that waited longer; then the address holding the fewest
// slots and requests waiting; then the oldest of the fresh ones, and of the ones that waited long
// the most recent (under a flood the ones that waited long are mostly the flood's, and the client
// behind the most recent is the likeliest to be there still). So a newcomer waits behind neither a
// busy peer's queue, nor the reopened connections of tricklers, nor the requests a flood from many
// addresses left waiting. A request that finds no slot its address may take is answered by
// `AcceptHandlers::busy` (503 with Retry-After) when given (a few at once, the others in their
// turn), and closed otherwise.
//
// Idle peers: a connection in a slot counts as waiting until its job says its request has
// arrived. With `make_room`, a request that finds a limit reached pushes out the oldest waiting
// connection (of its own address at the per-address limit; of the address holding the most
// connections at the cap), so connections opened and left half-sent hold a slot only until
// someone needs it. One whose request arrived in the waiting room is not pushed out so before its
// job has started (its grace counts from then): a busy machine that is slow to start the job does
// not make its request look idle.
//
// Stalled readers: a job tells when its answer waits on the peer and when it moves again. With
// `stalled_after`, an answer that has waited so for that long is pushed out the same way when no
// waiting connection is left to push out, the longest stalled first; at the cap a request waits
// for a connection already there to give way (an answer to stall, its pace to be judged, a
// waiting connection's grace to end) rather than being refused. An answer gives way only to a
// request that has itself waited `stalled_after` for a slot without one freeing by itself
// meanwhile (a slot that frees by itself goes to the first request in line): while answers end by
// themselves, a reader that paused keeps its slot. So peers that ask for answers and never read
// them hold a slot only until someone needs it.
//
// Steady readers: with `stalled_after`, a request that has waited so (of an address whose
// connections did not give way lately) makes any answer give way, not only stalled or trickling
// ones, of an address holding at least two connections more than its own: the address holding the
// most gives up the answer that stalls or trickles most, else the one whose peer took the least
// lately, else its oldest (a client resumes it with a range). So readers that take their answers
// steadily, enough of them to fill the cap, hold a newcomer back no longer than that, unless no
// address holds more than the newcomer's would (each then has its share of the cap).
//
// Trickling readers: a job also tells how many bytes its peer has taken while its answer waits.
// With `slow_below`, an answer that waits on a peer which took less than that many bytes a second
// over the last `slow_window` is pushed out like a stalled one, the slowest first: a reader that
// takes a little and often holds a slot only until someone needs it, while one that reads at a
// player's pace keeps it.
//
// Whose connection makes room: a request pushes out a connection of its own address or of an
// address holding at least as many connections as its own, never one of an address holding fewer;
// so a client that already streams from its address may send further requests from it, taking the
// slot of a trickling reader that holds as many, while a busy peer cannot push out the one
// connection of a quieter address. A request of an address that holds an answer giving way now,
// or whose connection was pushed out lately (a peer that trickles or stalls, and reopens what it
// loses), pushes out no answer for its pace at the cap (only connections still waiting for their
// request, and stalled answers) and takes free slots after everyone else: tricklers leave the
// answers that trickle to the clients that need a slot, instead of taking them from each other as
// fast as their pace can be judged. With `request_grace`, a connection still waiting for its
// request gives way at the cap only once it has had that long to send it: a peer that reopens
// every connection it loses cannot push out another client's new connection before its request
// has had a moment to arrive.
//
// Pushing out: the connection is reset at once (its queued bytes are dropped, its peer gets a
// reset, its job's next read or write fails) and it counts against its address and the cap until
// its job has ended and its descriptor is closed; the request that needs the slot waits for that.
// So a peer that reopens what it loses holds no more than its share, and what a pushed-out
// connection held is given back at once instead of being kept by the system for as long as its
// peer trickles.
//
// Finished answers: when a job ends, its connection is shut for writing and watched by the accept
// loop until the system has sent its last bytes (its peer acknowledged them), and only then
// closed; until then it counts against its address and the cap, its answer waiting on its peer,
// and it may give way like a stalled or trickling answer. One whose peer takes nothing of it for
// `drain_stall` (if any) is reset. So answers that fit the system's send buffer leave no bytes behind that
// the server no longer counts, however slowly their peers read. A connection its job ended
// abortively (pushed out, or its writes gave up on a stalled peer) is closed at once.
//
// Stopping: `stop` (and the end of the loop by itself) resets every connection still open, the
// finished answers the system still sends included, so that nothing the listener held is left to
// the system after it; a listener opened again starts from nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "accept-loop/descriptor_budget.hpp"

namespace kz::accept_loop {

struct ListenOptions {
  size_t max_connections = 64;  // requests beyond it are closed (once the patience below passed)...
  bool wait_at_cap = false;     // ...or, with this, wait, accepted, until a slot is free
  size_t max_per_peer = 0;  // connections one peer address may hold at once (0: only the cap);
                            // more are closed, even with wait_at_cap
  bool make_room = false;   // at a limit, push out the oldest connection still waiting for its
                            // request instead of refusing (or waiting)
  // With make_room: an answer that has waited on its peer without progress for this long may be
  // pushed out as well, and a request makes an answer give way only once it has waited this long
  // at the cap without a slot freeing by itself meanwhile; then any answer of an address holding
  // at least two connections more than the request's own gives way to it. 0: answers are pushed
  // out neither when they stall nor when they move (a request need not wait for the ones taken too
  // slowly).
  std::chrono::milliseconds stalled_after{0};
  // With make_room: an answer waiting on a peer that took fewer bytes a second than this over the
  // last `slow_window` may be pushed out as well. 0: never for its pace.
  uint64_t slow_below = 0;
  std::chrono::milliseconds slow_window{5'000};
  // With make_room: how long a connection still waiting for its request is kept from newcomers at
  // the cap (0: not at all); at its own address's limit the oldest one goes at once.
  std::chrono::milliseconds request_grace{0};
  std::chrono::milliseconds accept_retry_pause{100};  // after a failed accept
  bool no_delay = false;                              // TCP_NODELAY on every accepted socket
  // SO_REUSEADDR: a restart rebinds its port while connections of the previous run sit in TIME_WAIT.
  bool reuse_address = false;
  // With `AcceptHandlers::arrived`: connections waiting for their request in all (within what the
  // budget allows), and of one address.
  size_t max_waiting = 1024;
  size_t max_waiting_per_peer = 64;
  // How long a new connection that has sent nothing yet keeps its place in the room at its
  // address's limit, and goes after every other connection but the ones whose request arrived.
  std::chrono::milliseconds first_bytes_grace{1'000};
  // Requests that have waited longer than this for a slot go after the ones that have not.
  std::chrono::milliseconds fresh_for{1'000};
  // With `AcceptHandlers::arrived`: how long after its accept a connection may wait for its request
  // (0: until a limit of the room pushes it out).
  std::chrono::milliseconds head_timeout{0};
  // A finished answer whose peer takes nothing of what the system still holds for this long is
  // reset (0: a finished answer's connection is closed at once, as it stands; none: it waits on its
  // peer for as long as the peer holds the connection, as a job that writes without a time-out).
  std::optional<std::chrono::milliseconds> drain_stall{std::chrono::milliseconds(120'000)};
  // The process's descriptor budget, shared by its listeners; none: one of the listener's own, a
  // quarter of the process's descriptor limit.
  std::shared_ptr<DescriptorBudget> budget;
};

// How far a connection's request has come, as `AcceptHandlers::arrived` tells it.
enum class Arrival {
  Waiting,  // not far enough yet
  Arrived,  // far enough to take a slot (or its peer sent something and ended, or the bytes can
            // never be a request: the job answers that)
  Gone,     // its peer ended or reset the connection without sending anything
};

// Plain HTTP: the whole head is there (up to its blank line), or more than `max_head` bytes
// without one. Looks at the bytes without taking them.
Arrival http_head_arrival(int fd, size_t max_head);
// TLS: the peer's first record (its hello) is there whole, or what came cannot be one. Looks at
// the bytes without taking them.
Arrival tls_hello_arrival(int fd);

// Where opening the listener failed.
struct ListenError {
  enum class Step { Bind, Address };  // the address, socket, bind or listen; reading the bound port
  Step step;
  std::string message;
};

// Descriptor limits, memory pressure, a connection aborted before it was taken, a firewall
// refusing one connection: the listener itself is fine and the next accept may succeed.
bool is_transient_accept_error(const std::error_code& ec);

// One accepted connection, as its job sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual int fd() const = 0;
  // The peer's address as text ("127.0.0.2").
  virtual const std::string& peer() const = 0;
  // The request has arrived: from now on the connection is never pushed out to make room, unless
  // its answer stalls.
  virtual void request_arrived() = 0;
  // The answer waits on the peer, which has taken nothing since `since`.
  virtual void answer_waiting(std::chrono::steady_clock::time_point since) = 0;
  // The answer moves again (or no longer waits).
  virtual void answer_moving() = 0;
  // While the answer waits: the peer has taken `bytes` bytes of it in all so far.
  virtual void answer_taken(uint64_t bytes) = 0;
  // Where the job's deadlines for reading its request count from: the moment it was handed the
  // connection, or, when it was handed one whose request did not arrive within `head_timeout`,
  // the accept (so those deadlines have passed).
  virtual std::chrono::steady_clock::time_point deadlines_from() const = 0;
};

struct AcceptHandlers {
  // Runs one connection's job elsewhere; a job it drops unrun still ends the connection.
  std::function<void(std::function<void()>)> spawn;
  // Serves one connection; the descriptor is closed after it returns (it must not close it). A
  // connection pushed out to make room is reset: its reads see the end of the stream (or a reset)
  // and its writes fail.
  std::function<void(Connection& connection)> serve;
  // A failed accept (or a failed TCP_NODELAY): true pauses `accept_retry_pause` and goes on,
  // false ends the loop.
  std::function<bool(const std::error_code&)> on_error;
  // How far a waiting connection's request has come (http_head_arrival, tls_hello_arrival); called
  // on the accept loop's thread when the connection is accepted and whenever its peer sends more,
  // it must not block or take bytes. Empty: every connection takes a slot as soon as accepted.
  std::function<Arrival(int fd)> arrived;
  // Answers a connection whose request arrived and finds no slot its address may take (its address
  // holds its share, or nothing gives way at the cap) that the server is busy (503 with
  // Retry-After), briefly: run like `serve`, outside the slots, a few at once; the listener then
  // waits a moment for its peer to take the answer and closes the connection. Empty: such a
  // connection is closed unanswered.
  std::function<void(Connection& connection)> busy;
};

class Listener {
 public:
  // Binds `address` (an IP address literal) on a port the system picks (0) or `port`.
  static std::expected<std::shared_ptr<Listener>, ListenError> open(std::string_view address, ListenOptions options,
                                                                    uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const;
  // Connections holding a slot: served, pushed out and not yet gone, or finished and not yet sent.
  size_t open_connections() const;
  // Connections in the waiting room (their requests not yet arrived, or waiting for a slot).
  size_t waiting_connections() const;
  // Of them, those whose request has arrived and waits for a slot.
  size_t waiting_requests() const;
  // Connections closed unserved for a limit (of the slots, of the waiting room or of the budget),
  // answered busy instead (`AcceptHandlers::busy`), and pushed out of a slot to make room.
  size_t refused_connections() const;
  size_t busy_answers() const;
  size_t pushed_out_connections() const;
  // Connections whose answer has waited on its peer for `stalled_after` or longer (0 without it).
  size_t stalled_answers() const;
  // Answers that may be pushed out for their pace now: waiting on a peer that took fewer than
  // `slow_below` bytes a second over the last `slow_window` (0 without it).
  size_t slow_answers() const;
  // The accept loop has ended (by `stop` or by itself).
  bool ended() const;

  // The accept loop, which also watches the waiting room and the finished answers: blocks until
  // `stop` or until `on_error` answers false, then closes the listening socket and the waiting
  // connections. Answers true when it ended by itself. Run it once, on a thread of its own.
  bool run(const AcceptHandlers& handlers);

  // Ends the accept loop and every connection in progress, and waits for them.
  void stop();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kz::accept_loop
