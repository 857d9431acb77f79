#include "accept-loop/accept_loop.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <asio.hpp>
#include <chrono>
#include <string>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/descriptors.hpp"
#include "test-support/eventually.hpp"
#include "test-support/flood.hpp"
#include "test-support/idle_peers.hpp"
#include "test-support/own_network.hpp"
#include "test-support/tcp_table.hpp"

namespace kz::accept_loop {
namespace {

// A client socket connected to the listener; closed with the object.
asio::ip::tcp::socket connect_to(asio::io_context& io, uint16_t port) {
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
  return socket;
}

// The same from a given loopback address (Linux routes all of 127/8 to the loopback device).
asio::ip::tcp::socket connect_from(asio::io_context& io, const char* source, uint16_t port) {
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind({asio::ip::make_address(source), 0}, ec);
  if (!ec) socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << source << ": " << ec.message();
  return socket;
}

// Reads what the peer sends until it closes (or the read fails).
std::string read_to_end(asio::ip::tcp::socket& socket, size_t at_most) {
  std::string out(at_most, '\0');
  asio::error_code ec;
  const size_t n = asio::read(socket, asio::buffer(out), ec);
  out.resize(n);
  return out;
}

// Jobs on threads of their own, joined at the end of the test.
struct Pool {
  std::mutex mutex;
  std::vector<std::thread> threads;
  void spawn(std::function<void()> job) {
    std::lock_guard lock(mutex);
    threads.emplace_back(std::move(job));
  }
  ~Pool() {
    std::lock_guard lock(mutex);
    for (auto& t : threads) t.join();
  }
};

TEST(AcceptLoop, ServesConnectionsCapsThemAndStopEndsTheOnesInProgress) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 1});
  ASSERT_TRUE(listener) << listener.error().message;
  Pool pool;
  std::mutex mutex;
  std::condition_variable changed;
  int served = 0;
  const AcceptHandlers handlers{
      .spawn = [&](std::function<void()> job) { pool.spawn(std::move(job)); },
      .serve =
          [&](Connection& connection) {
            const int fd = connection.fd();
            {
              std::lock_guard lock(mutex);
              ++served;
            }
            changed.notify_all();
            (void)::send(fd, "hi", 2, MSG_NOSIGNAL);
            char c;
            (void)::read(fd, &c, 1);  // held until the peer or the stop ends it
          },
      .on_error = [](const std::error_code&) { return true; }};
  bool by_itself = true;
  std::thread loop([&] { by_itself = (*listener)->run(handlers); });

  asio::io_context io;
  auto first = connect_to(io, (*listener)->port());
  char got[2];
  asio::error_code ec;
  ASSERT_EQ(asio::read(first, asio::buffer(got), ec), 2u) << ec.message();
  EXPECT_EQ(std::string(got, 2), "hi");
  EXPECT_EQ((*listener)->open_connections(), 1u);

  // Over the cap: accepted and closed at once, never served.
  auto second = connect_to(io, (*listener)->port());
  EXPECT_EQ(read_to_end(second, 8), "");

  (*listener)->stop();
  loop.join();
  EXPECT_FALSE(by_itself);
  EXPECT_TRUE((*listener)->ended());
  EXPECT_EQ((*listener)->open_connections(), 0u);
  EXPECT_EQ(read_to_end(first, 8), "");  // the connection in progress was ended
  std::lock_guard lock(mutex);
  EXPECT_EQ(served, 1);
}

TEST(AcceptLoop, AtTheCapConnectionsCanWaitUntilOneEnds) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 1, .wait_at_cap = true, .reuse_address = true});
  ASSERT_TRUE(listener) << listener.error().message;
  Pool pool;
  const AcceptHandlers handlers{
      .spawn = [&](std::function<void()> job) { pool.spawn(std::move(job)); },
      .serve =
          [&](Connection& connection) {
            const int fd = connection.fd();
            (void)::send(fd, "hi", 2, MSG_NOSIGNAL);
            char c;
            (void)::read(fd, &c, 1);  // held until the peer or the stop ends it
          },
      .on_error = [](const std::error_code&) { return true; }};
  std::thread loop([&] { (void)(*listener)->run(handlers); });

  asio::io_context io;
  auto first = connect_to(io, (*listener)->port());
  char got[2];
  asio::error_code ec;
  ASSERT_EQ(asio::read(first, asio::buffer(got), ec), 2u) << ec.message();
  // The second waits, unserved and not closed, while the first is held.
  auto second = connect_to(io, (*listener)->port());
  second.non_blocking(true);
  EXPECT_EQ(second.read_some(asio::buffer(got), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();
  EXPECT_EQ((*listener)->open_connections(), 1u);
  second.non_blocking(false);

  // The first ends: the second is taken from the queue and served.
  first.close();
  ASSERT_EQ(asio::read(second, asio::buffer(got), ec), 2u) << ec.message();
  EXPECT_EQ(std::string(got, 2), "hi");

  // A third waits at the cap again; a stop ends the loop where it waits and the one in progress.
  auto third = connect_to(io, (*listener)->port());
  (*listener)->stop();
  loop.join();
  EXPECT_TRUE((*listener)->ended());
  EXPECT_EQ((*listener)->open_connections(), 0u);
  EXPECT_EQ(read_to_end(second, 8), "");
  EXPECT_EQ(read_to_end(third, 8), "");  // never served: closed with the listener
}

// A connection's job as the servers run one: "hi" once accepted, then it waits for its request
// (one byte); "r" makes it a connection whose request has arrived ("ok"), which then holds on
// until the peer or the listener ends it; "s" does the same, its answer then waiting on the peer
// from that moment on; "t" as well, its peer taking ten bytes of it every 0.1 s.
struct RequestJobs {
  Pool pool;
  std::mutex mutex;
  std::vector<std::string> peers;  // of the connections served, in order

  AcceptHandlers handlers() {
    return {.spawn = [this](std::function<void()> job) { pool.spawn(std::move(job)); },
            .serve =
                [this](Connection& connection) {
                  {
                    std::lock_guard lock(mutex);
                    peers.push_back(connection.peer());
                  }
                  const int fd = connection.fd();
                  (void)::send(fd, "hi", 2, MSG_NOSIGNAL);
                  char c = 0;
                  if (::read(fd, &c, 1) != 1 || (c != 'r' && c != 's' && c != 't')) return;
                  connection.request_arrived();
                  if (c == 's' || c == 't') connection.answer_waiting(std::chrono::steady_clock::now());
                  (void)::send(fd, "ok", 2, MSG_NOSIGNAL);
                  if (c == 't') {
                    pollfd p{fd, POLLIN, 0};
                    for (uint64_t taken = 10; ::poll(&p, 1, 100) == 0; taken += 10) connection.answer_taken(taken);
                    return;
                  }
                  (void)::read(fd, &c, 1);
                },
            .on_error = [](const std::error_code&) { return true; }};
  }
};

// Reads exactly `n` bytes (or what came before the peer closed).
std::string read_n(asio::ip::tcp::socket& socket, size_t n) {
  std::string out(n, '\0');
  asio::error_code ec;
  out.resize(asio::read(socket, asio::buffer(out), ec));
  return out;
}

// Sends a connection's request (one byte, as the jobs here read it) and reads the two bytes of
// its answer.
std::string ask(asio::ip::tcp::socket& socket, char request) {
  asio::write(socket, asio::buffer(&request, 1));
  return read_n(socket, 2);
}

// A connection from `source` whose job greeted it and answered its request `request` ("ok").
asio::ip::tcp::socket asked(asio::io_context& io, const char* source, uint16_t port, char request) {
  auto socket = connect_from(io, source, port);
  EXPECT_EQ(read_n(socket, 2), "hi") << source;
  EXPECT_EQ(ask(socket, request), "ok") << source;
  return socket;
}

// True when the peer has sent nothing more and not closed.
bool still_open(asio::ip::tcp::socket& socket) {
  char c;
  asio::error_code ec;
  socket.non_blocking(true);
  const size_t n = socket.read_some(asio::buffer(&c, 1), ec);
  socket.non_blocking(false);
  return n == 0 && ec == asio::error::would_block;
}

TEST(AcceptLoop, OnePeerAddressHoldsAtMostItsShare) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 8, .max_per_peer = 2});
  ASSERT_TRUE(listener) << listener.error().message;
  RequestJobs jobs;
  std::thread loop([&, handlers = jobs.handlers()] { (void)(*listener)->run(handlers); });
  const uint16_t port = (*listener)->port();
  asio::io_context io;

  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connect_from(io, "127.0.0.1", port));
    EXPECT_EQ(read_n(held.back(), 2), "hi");
  }
  // The third of the same address is closed at accept, below the cap; another address is served.
  auto third = connect_from(io, "127.0.0.1", port);
  EXPECT_EQ(read_to_end(third, 8), "");
  auto other = connect_from(io, "127.0.0.2", port);
  EXPECT_EQ(read_n(other, 2), "hi");
  EXPECT_EQ((*listener)->refused_connections(), 1u);
  EXPECT_EQ((*listener)->pushed_out_connections(), 0u);
  for (auto& s : held) EXPECT_TRUE(still_open(s));

  // One of the address ends: it may open one again.
  held.front().close();
  held.erase(held.begin());
  bool served_again = false;
  for (int attempt = 0; attempt < 600 && !served_again; ++attempt) {
    auto again = connect_from(io, "127.0.0.1", port);
    if (read_n(again, 2) == "hi") {
      served_again = true;
      held.push_back(std::move(again));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the ended job is still leaving
    }
  }
  EXPECT_TRUE(served_again);

  (*listener)->stop();
  loop.join();
  std::lock_guard lock(jobs.mutex);
  EXPECT_EQ(std::count(jobs.peers.begin(), jobs.peers.end(), "127.0.0.2"), 1);
}

TEST(AcceptLoop, MakingRoomPushesOutTheOldestConnectionStillWaitingForItsRequest) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 3, .max_per_peer = 2, .make_room = true});
  ASSERT_TRUE(listener) << listener.error().message;
  RequestJobs jobs;
  std::thread loop([&, handlers = jobs.handlers()] { (void)(*listener)->run(handlers); });
  const uint16_t port = (*listener)->port();
  asio::io_context io;

  // a1 waits, a2 has sent its request.
  auto a1 = connect_from(io, "127.0.0.1", port);
  ASSERT_EQ(read_n(a1, 2), "hi");
  auto a2 = asked(io, "127.0.0.1", port, 'r');

  // At its address's limit: a3 pushes out a1, the one still waiting, never a2.
  auto a3 = connect_from(io, "127.0.0.1", port);
  ASSERT_EQ(read_n(a3, 2), "hi");
  EXPECT_EQ(read_to_end(a1, 8), "");
  EXPECT_TRUE(still_open(a2));

  // The cap (3): b1 of another address takes the last slot; b2 pushes out the oldest waiting one
  // of the address holding the most connections (a3), not b1.
  auto b1 = connect_from(io, "127.0.0.2", port);
  ASSERT_EQ(read_n(b1, 2), "hi");
  auto b2 = connect_from(io, "127.0.0.2", port);
  ASSERT_EQ(read_n(b2, 2), "hi");
  EXPECT_EQ(read_to_end(a3, 8), "");
  EXPECT_TRUE(still_open(b1));
  EXPECT_TRUE(still_open(a2));
  EXPECT_EQ((*listener)->pushed_out_connections(), 2u);

  // With every slot's request arrived, nobody is pushed out: a newcomer is closed at accept.
  for (auto* s : {&b1, &b2}) {
    ASSERT_EQ(ask(*s, 'r'), "ok");
  }
  auto c1 = connect_from(io, "127.0.0.3", port);
  EXPECT_EQ(read_to_end(c1, 8), "");
  EXPECT_EQ((*listener)->refused_connections(), 1u);
  for (auto* s : {&a2, &b1, &b2}) EXPECT_TRUE(still_open(*s));

  (*listener)->stop();
  loop.join();
  EXPECT_EQ((*listener)->open_connections(), 0u);
}

TEST(AcceptLoop, WaitingAtTheCapStillMakesRoom) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 2, .wait_at_cap = true, .make_room = true,
                                               .reuse_address = true});
  ASSERT_TRUE(listener) << listener.error().message;
  RequestJobs jobs;
  std::thread loop([&, handlers = jobs.handlers()] { (void)(*listener)->run(handlers); });
  const uint16_t port = (*listener)->port();
  asio::io_context io;
  auto idle1 = connect_from(io, "127.0.0.1", port);
  auto idle2 = connect_from(io, "127.0.0.1", port);
  ASSERT_EQ(read_n(idle1, 2), "hi");
  ASSERT_EQ(read_n(idle2, 2), "hi");
  // Both slots idle: the newcomer does not wait behind them.
  auto fresh = connect_from(io, "127.0.0.2", port);
  ASSERT_EQ(read_n(fresh, 2), "hi");
  EXPECT_EQ(read_to_end(idle1, 8), "");
  EXPECT_EQ(ask(fresh, 'r'), "ok");
  (*listener)->stop();
  loop.join();
}

// Room comes first from connections still waiting for their request, then from answers that have
// waited on their peer for `stalled_after`: a newcomer at the cap waits that long for one rather
// than being refused. An answer that moves is pushed out only for a newcomer of an address that
// holds none.
TEST(AcceptLoop, MakingRoomPushesOutAnAnswerStalledOnItsPeer) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 3,
                                               .make_room = true,
                                               .stalled_after = std::chrono::milliseconds(200)});
  ASSERT_TRUE(listener) << listener.error().message;
  RequestJobs jobs;
  std::thread loop([&, handlers = jobs.handlers()] { (void)(*listener)->run(handlers); });
  const uint16_t port = (*listener)->port();
  asio::io_context io;

  auto moving = asked(io, "127.0.0.1", port, 'r');
  auto stalled = asked(io, "127.0.0.1", port, 's');
  auto idle = connect_from(io, "127.0.0.1", port);
  ASSERT_EQ(read_n(idle, 2), "hi");

  // At the cap: the idle one goes first, though the stalled answer may have waited long enough.
  auto first = connect_from(io, "127.0.0.2", port);
  ASSERT_EQ(read_n(first, 2), "hi");
  EXPECT_EQ(read_to_end(idle, 8), "");
  EXPECT_TRUE(still_open(stalled));
  ASSERT_EQ(ask(first, 'r'), "ok");

  // Nobody waits for a request now: the stalled answer makes room, the moving one stays.
  auto second = connect_from(io, "127.0.0.2", port);
  ASSERT_EQ(read_n(second, 2), "hi");
  EXPECT_EQ(read_to_end(stalled, 8), "");
  EXPECT_TRUE(still_open(moving));
  EXPECT_TRUE(still_open(first));
  ASSERT_EQ(ask(second, 'r'), "ok");

  // Every answer moves: a further connection of an address holding one finds nothing it may push
  // out and is closed at accept, as before.
  auto again = connect_from(io, "127.0.0.1", port);
  EXPECT_EQ(read_to_end(again, 8), "");
  EXPECT_EQ((*listener)->pushed_out_connections(), 2u);
  EXPECT_EQ((*listener)->refused_connections(), 1u);
  EXPECT_EQ((*listener)->stalled_answers(), 0u);
  for (auto* s : {&moving, &first, &second}) EXPECT_TRUE(still_open(*s));

  // A newcomer of an address holding none, once it has waited as long as an answer takes to
  // stall: the address holding the most gives up its oldest answer, though it moves.
  auto third = connect_from(io, "127.0.0.3", port);
  EXPECT_EQ(read_n(third, 2), "hi");
  EXPECT_EQ(read_to_end(first, 8), "");
  EXPECT_EQ((*listener)->pushed_out_connections(), 3u);
  for (auto* s : {&moving, &second}) EXPECT_TRUE(still_open(*s));
  EXPECT_EQ(ask(third, 'r'), "ok");

  (*listener)->stop();
  loop.join();
}

// A newcomer makes room only at the cost of its own address or of one holding at least as many
// connections as its own: a busy peer that reopens what it loses never pushes out the one
// connection of another address while that connection is still sending its request.
TEST(AcceptLoop, ANewcomerNeverPushesOutAnAddressHoldingFewerThanItsOwn) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 3, .make_room = true});
  ASSERT_TRUE(listener) << listener.error().message;
  RequestJobs jobs;
  std::thread loop([&, handlers = jobs.handlers()] { (void)(*listener)->run(handlers); });
  const uint16_t port = (*listener)->port();
  asio::io_context io;

  // Two of the busy address have sent their requests; the other address's one has not yet.
  std::vector<asio::ip::tcp::socket> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(connect_from(io, "127.0.0.1", port));
    ASSERT_EQ(read_n(busy.back(), 2), "hi");
    ASSERT_EQ(ask(busy.back(), 'r'), "ok");
  }
  auto phone = connect_from(io, "127.0.0.2", port);
  ASSERT_EQ(read_n(phone, 2), "hi");

  // At the cap, another connection of the busy address finds nobody it may push out.
  auto again = connect_from(io, "127.0.0.1", port);
  EXPECT_EQ(read_n(again, 2), "");
  EXPECT_TRUE(still_open(phone));
  EXPECT_EQ((*listener)->pushed_out_connections(), 0u);
  EXPECT_EQ((*listener)->refused_connections(), 1u);

  // The phone's request arrives and is served.
  EXPECT_EQ(ask(phone, 'r'), "ok");
  for (auto& s : busy) EXPECT_TRUE(still_open(s));

  (*listener)->stop();
  loop.join();
}

// A client that already holds a connection of its own that moves (a stream) may send another
// request from its address: the newcomer takes the slot of a stalled answer of an address holding
// as many connections, never the moving one. A peer whose answer was pushed out and that reopens
// at once then cannot take the slot of that newcomer while its request has not had its grace to
// arrive: it takes the next stalled answer instead.
TEST(AcceptLoop, ANewcomerTakesTheSlotOfAStalledAnswerOfAnAddressHoldingAsMany) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 3,
                                               .make_room = true,
                                               .stalled_after = std::chrono::milliseconds(100),
                                               .request_grace = std::chrono::minutes(10)});
  ASSERT_TRUE(listener) << listener.error().message;
  RequestJobs jobs;
  std::thread loop([&, handlers = jobs.handlers()] { (void)(*listener)->run(handlers); });
  const uint16_t port = (*listener)->port();
  asio::io_context io;

  auto stream = asked(io, "127.0.0.2", port, 'r');
  auto first = asked(io, "127.0.0.3", port, 's');
  auto second = asked(io, "127.0.0.4", port, 's');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((*listener)->stalled_answers() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ((*listener)->stalled_answers(), 2u);

  // The streaming address's next request: it holds one connection, as each stalled address does.
  auto further = connect_from(io, "127.0.0.2", port);
  ASSERT_EQ(read_n(further, 2), "hi");
  EXPECT_EQ(read_to_end(first, 8), "");  // the longest stalled gave way
  EXPECT_TRUE(still_open(stream));

  // The address that lost its answer reopens before the newcomer's request arrives.
  auto reopened = connect_from(io, "127.0.0.3", port);
  ASSERT_EQ(read_n(reopened, 2), "hi");
  EXPECT_EQ(read_to_end(second, 8), "");
  EXPECT_TRUE(still_open(further));
  EXPECT_EQ(ask(further, 'r'), "ok");
  EXPECT_TRUE(still_open(stream));
  EXPECT_EQ((*listener)->pushed_out_connections(), 2u);
  EXPECT_EQ((*listener)->refused_connections(), 0u);

  (*listener)->stop();
  loop.join();
}

// A connection whose job writes until the socket is full, says its answer waits on the peer, and
// then holds on, after its connection has ended, until the test lets it go.
struct FillingJobs {
  Pool pool;
  std::mutex mutex;
  std::condition_variable changed;
  bool filled = false;        // the answer filled the socket and waits on its peer
  bool saw_the_end = false;   // its connection ended under it
  bool release = false;

  AcceptHandlers handlers() {
    return {.spawn = [this](std::function<void()> job) { pool.spawn(std::move(job)); },
            .serve =
                [this](Connection& connection) {
                  const int fd = connection.fd();
                  (void)::send(fd, "hi", 2, MSG_NOSIGNAL);
                  char c = 0;
                  if (::read(fd, &c, 1) != 1) return;
                  connection.request_arrived();
                  if (c != 'f') {
                    (void)::send(fd, "ok", 2, MSG_NOSIGNAL);
                    (void)::read(fd, &c, 1);
                    return;
                  }
                  const std::string chunk(65536, 'x');
                  while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
                  }
                  connection.answer_waiting(std::chrono::steady_clock::now());
                  {
                    std::lock_guard lock(mutex);
                    filled = true;
                  }
                  changed.notify_all();
                  pollfd p{fd, POLLOUT, 0};
                  while (::poll(&p, 1, 60'000) == 1 && (p.revents & (POLLERR | POLLHUP)) == 0) {
                    (void)::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                  }
                  std::unique_lock lock(mutex);
                  saw_the_end = true;
                  changed.notify_all();
                  changed.wait(lock, [&] { return release; });
                }};
  }

  bool wait_for(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), condition);
  }
};

// The bytes the system holds queued on the listener's side for `peer`'s connections.
uint64_t queued_for(uint16_t port, const std::string& peer) {
  uint64_t queued = 0;
  for (const auto& s : kz::testing::kernel_tcp_sockets(port)) {
    if (s.remote_address == peer) queued += s.queued;
  }
  return queued;
}

// A pushed-out answer gives back what it holds at once: its connection is reset (the peer gets a
// reset, not the bytes queued for it followed by an orderly end) and the system keeps none of its
// queued bytes, though its job has not ended yet. It still counts against the cap until its job
// has ended: only then is the newcomer served.
TEST(AcceptLoop, APushedOutAnswerIsResetAndCountsUntilItsJobHasEnded) {
  kz::testing::in_own_network([] {
    auto listener = Listener::open("127.0.0.1", {.max_connections = 2,
                                                 .wait_at_cap = true,
                                                 .make_room = true,
                                                 .stalled_after = std::chrono::milliseconds(100)});
    ASSERT_TRUE(listener) << listener.error().message;
    FillingJobs jobs;
    std::thread loop([&, handlers = jobs.handlers()] { (void)(*listener)->run(handlers); });
    const uint16_t port = (*listener)->port();

    // A reader with a small window that asks for an answer and takes none of it.
    const int stalled = kz::testing::connect_from("127.0.0.3", port, std::chrono::seconds(60), 4096);
    ASSERT_GE(stalled, 0);
    char hi[2];
    ASSERT_EQ(::recv(stalled, hi, 2, MSG_WAITALL), 2);
    ASSERT_EQ(::send(stalled, "f", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(jobs.wait_for([&] { return jobs.filled; }));
    EXPECT_GT(queued_for(port, "127.0.0.3"), 0u);
    asio::io_context io;
    auto busy = asked(io, "127.0.0.4", port, 'r');

    // At the cap: the stalled answer gives way to a newcomer.
    const int newcomer = kz::testing::connect_from("127.0.0.5", port);
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(jobs.wait_for([&] { return jobs.saw_the_end; }));
    EXPECT_EQ(queued_for(port, "127.0.0.3"), 0u);  // dropped, with the job still running
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::recv(stalled, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(stalled);
    EXPECT_EQ((*listener)->pushed_out_connections(), 1u);
    EXPECT_EQ((*listener)->open_connections(), 2u);
    pollfd p{newcomer, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "served while the pushed-out job still ran";

    // The job ends: the newcomer takes its slot.
    {
      std::lock_guard lock(jobs.mutex);
      jobs.release = true;
    }
    jobs.changed.notify_all();
    EXPECT_EQ(::recv(newcomer, hi, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string_view(hi, 2), "hi");
    ::close(newcomer);

    (*listener)->stop();
    loop.join();
  });
}

// A listener's accept loop on a thread of its own, stopped and joined with the object, also when
// an assertion ends the test early. The jobs it runs must outlive it.
struct Running {
  std::shared_ptr<Listener> listener;
  std::thread loop;
  Running(std::shared_ptr<Listener> l, AcceptHandlers handlers)
      : listener(std::move(l)), loop([this, h = std::move(handlers)] { (void)listener->run(h); }) {}
  ~Running() {
    listener->stop();
    loop.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  uint16_t port() const { return listener->port(); }
};

// Jobs as the servers run them with a waiting room: each reads its request's head up to the blank
// line (there when the job starts, unless the peer ended first) and answers "ok " and the request
// line, or "late" when it was handed a connection whose head did not arrive within
// `head_timeout`; a request for "/hold" is answered only once the test lets one go (or ends
// unanswered, "ended" and the request line recorded, when its connection ends first). The
// connection then ends. A request for "/stall" gets an answer that has waited on its peer for ten
// minutes already, until the connection is ended from outside.
struct HeadJobs {
  std::chrono::milliseconds head_timeout{0};
  Pool pool;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> served;  // the request lines answered, in order ("late" for the others)
  size_t holding = 0;
  size_t released = 0;

  AcceptHandlers handlers() {
    return {.spawn = [this](std::function<void()> job) { pool.spawn(std::move(job)); },
            .serve =
                [this](Connection& connection) {
                  const int fd = connection.fd();
                  if (head_timeout.count() > 0 &&
                      connection.deadlines_from() + head_timeout <= std::chrono::steady_clock::now()) {
                    record("late");
                    (void)::send(fd, "late", 4, MSG_NOSIGNAL);
                    return;
                  }
                  std::string head;
                  char buffer[1024];
                  while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    head.append(buffer, static_cast<size_t>(n));
                  }
                  connection.request_arrived();
                  const std::string line = head.substr(0, head.find("\r\n"));
                  if (line.starts_with("GET /stall ")) {
                    connection.answer_waiting(std::chrono::steady_clock::now() - std::chrono::minutes(10));
                    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                    }
                    record(line);
                    return;
                  }
                  if (line.starts_with("GET /hold ")) {
                    std::unique_lock lock(mutex);
                    ++holding;
                    changed.notify_all();
                    // Held until let go, or until its connection ends (pushed out, or stopped):
                    // then it ends unanswered, as a job whose next write fails.
                    bool ended = false;
                    while (!changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return released > 0; })) {
                      const ssize_t n = ::recv(fd, buffer, 1, MSG_PEEK | MSG_DONTWAIT);
                      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ended = true;
                        break;
                      }
                    }
                    if (!ended) --released;
                    --holding;
                    if (ended) {
                      lock.unlock();
                      record("ended " + line);
                      return;
                    }
                  }
                  record(line);
                  const std::string answer = "ok " + line;
                  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                },
            .on_error = [](const std::error_code&) { return true; },
            .arrived = [](int fd) { return http_head_arrival(fd, 16384); }};
  }

  void record(const std::string& what) {
    std::lock_guard lock(mutex);
    served.push_back(what);
    changed.notify_all();
  }
  bool wait_for(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), condition);
  }
  void release(size_t n) {
    {
      std::lock_guard lock(mutex);
      released += n;
    }
    changed.notify_all();
  }
};

// A raw connection from `source` that sends `bytes`; closed with the object.
struct RawPeer {
  int fd;
  RawPeer(const char* source, uint16_t port, std::string_view bytes)
      : fd(kz::testing::connect_from(source, port)) {
    EXPECT_GE(fd, 0) << source;
    if (fd >= 0 && !bytes.empty()) {
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
  }
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  void send(std::string_view bytes) const { EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // What the listener sent until it ended the connection.
  std::string answer() const {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  // True when the listener has sent nothing and not ended the connection.
  bool unanswered() const {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

constexpr std::string_view kWholeRequest = "GET /new HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kHalfRequest = "GET /idle HTTP/1.1\r\nHost: x\r\n";

// With a waiting room, connections take a slot only once their request's head has arrived: a
// hundred and twenty that sent half a head or nothing, from sixty addresses, hold no slot of a
// cap of two, and a newcomer's request is answered at once; so is a waiting one once the rest of
// its head comes, and one whose peer ends after part of a head (its job answers that). A peer that
// ends without sending anything leaves the room without a job.
TEST(AcceptLoop, ConnectionsTakeASlotOnlyOnceTheirRequestsHaveArrived) {
  kz::testing::in_own_network([] {
    auto listener = Listener::open("127.0.0.1", {.max_connections = 2, .make_room = true});
    ASSERT_TRUE(listener) << listener.error().message;
    HeadJobs jobs;
    Running running(*listener, jobs.handlers());
    const uint16_t port = running.port();

    const auto sources = kz::testing::flood_addresses(60);
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (size_t i = 0; i < sources.size(); ++i) {
      for (int k = 0; k < 2; ++k) {
        idle.push_back(std::make_unique<RawPeer>(sources[i].c_str(), port, i % 2 == 0 ? kHalfRequest : ""));
      }
    }
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->waiting_connections() == 120; }))
        << (*listener)->waiting_connections();
    EXPECT_EQ((*listener)->open_connections(), 0u);

    RawPeer newcomer("127.0.0.2", port, kWholeRequest);
    EXPECT_EQ(newcomer.answer(), "ok GET /new HTTP/1.1");

    // idle[0] and idle[1] sent half a head, idle[2] and idle[3] nothing.
    idle[0]->send("\r\n");
    EXPECT_EQ(idle[0]->answer(), "ok GET /idle HTTP/1.1");
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->open_connections() == 0; }));
    ::shutdown(idle[1]->fd, SHUT_WR);
    EXPECT_EQ(idle[1]->answer(), "ok GET /idle HTTP/1.1");
    ::shutdown(idle[2]->fd, SHUT_WR);
    EXPECT_EQ(idle[2]->answer(), "");
    EXPECT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->waiting_connections() == 117; }))
        << (*listener)->waiting_connections();
    for (size_t i = 3; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->unanswered()) << i;
    {
      std::lock_guard lock(jobs.mutex);
      EXPECT_EQ(jobs.served.size(), 3u);
    }
    EXPECT_EQ((*listener)->refused_connections(), 0u);
    (*listener)->stop();
    EXPECT_EQ((*listener)->waiting_connections(), 0u);
    for (auto& peer : idle) EXPECT_EQ(peer->answer(), "");  // closed with the listener
  });
}

// The waiting room's limits: one address holds at most its share, its own oldest connection
// closed for its next one; at the room's own limit, the oldest connection of the address holding
// the most is closed for a newcomer.
TEST(AcceptLoop, TheWaitingRoomsLimitsCloseTheOldestOfTheBusiestAddress) {
  kz::testing::in_own_network([] {
    auto listener = Listener::open("127.0.0.1", {.max_connections = 2, .max_waiting = 8, .max_waiting_per_peer = 4});
    ASSERT_TRUE(listener) << listener.error().message;
    HeadJobs jobs;
    Running running(*listener, jobs.handlers());
    const uint16_t port = running.port();
    const auto in_room = [&](size_t n) {
      return kz::testing::eventually_holds([&] { return (*listener)->waiting_connections() == n; });
    };

    std::vector<std::unique_ptr<RawPeer>> a;
    for (int i = 0; i < 4; ++i) {
      a.push_back(std::make_unique<RawPeer>("127.0.0.3", port, kHalfRequest));
      ASSERT_TRUE(in_room(a.size()));
    }
    a.push_back(std::make_unique<RawPeer>("127.0.0.3", port, kHalfRequest));
    EXPECT_EQ(a[0]->answer(), "");  // its own oldest gave way
    ASSERT_TRUE(in_room(4));

    std::vector<std::unique_ptr<RawPeer>> others;
    for (const char* source : {"127.0.0.4", "127.0.0.4", "127.0.0.4", "127.0.0.5"}) {
      others.push_back(std::make_unique<RawPeer>(source, port, kHalfRequest));
    }
    ASSERT_TRUE(in_room(8));
    // The room is full: the newcomer takes the place of the oldest of the busiest address.
    RawPeer newcomer("127.0.0.6", port, kHalfRequest);
    EXPECT_EQ(a[1]->answer(), "");
    ASSERT_TRUE(in_room(8));
    for (size_t i = 2; i < a.size(); ++i) EXPECT_TRUE(a[i]->unanswered()) << i;
    for (auto& peer : others) EXPECT_TRUE(peer->unanswered());
    EXPECT_TRUE(newcomer.unanswered());
    EXPECT_EQ((*listener)->refused_connections(), 2u);

    // The newcomer's request completes: it is served from the room.
    newcomer.send("\r\n");
    EXPECT_EQ(newcomer.answer(), "ok GET /idle HTTP/1.1");
  });
}

// A connection opened into the waiting room, and the bytes it sends.
struct Opened {
  const char* source;
  std::string_view bytes;  // nothing, half a head, or a whole request
};

// A listener of one slot and a room of at most four connections, three of one address, its first
// bytes' grace `grace`; with `slot_held`, its slot held by a job (from 127.0.0.9) before the
// connections of `opened` open in turn, each seen in the room. `then` is called with the
// listener, the jobs, the listener's port and the connections opened.
template <typename Then>
void with_room_of_four(std::chrono::milliseconds grace, bool slot_held, const std::vector<Opened>& opened, Then then) {
  kz::testing::in_own_network([&] {
    auto listener = Listener::open("127.0.0.1", {.max_connections = 1,
                                                 .wait_at_cap = true,
                                                 .max_waiting = 4,
                                                 .max_waiting_per_peer = 3,
                                                 .first_bytes_grace = grace});
    ASSERT_TRUE(listener) << listener.error().message;
    HeadJobs jobs;
    Running running(*listener, jobs.handlers());
    const uint16_t port = running.port();
    std::optional<RawPeer> holder;
    if (slot_held) {
      holder.emplace("127.0.0.9", port, "GET /hold HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(jobs.wait_for([&] { return jobs.holding == 1; }));
    }
    std::vector<std::unique_ptr<RawPeer>> room;
    for (const Opened& o : opened) {
      room.push_back(std::make_unique<RawPeer>(o.source, port, o.bytes));
      ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->waiting_connections() == room.size(); }));
    }
    then(**listener, jobs, port, room);
  });
}

// At the room's limits a connection still waiting for its request gives way before one whose
// request has arrived and waits for a slot, and of those alike the oldest of the address holding
// the most goes, the oldest of all when addresses hold as many: whatever the order of their
// addresses, and with the arrived request's own address holding the most.
TEST(AcceptLoop, AtTheRoomsLimitsAConnectionWithoutItsRequestGivesWayFirst) {
  struct Case {
    const char* name;
    std::vector<Opened> room;  // opened in this order while the one slot is held
    Opened newcomer;
    size_t closed;  // the one of `room` the newcomer pushes out
  };
  const std::vector<Case> cases = {
      {"addresses holding one each, the arrived request's the lowest",
       {{"127.0.0.2", "GET /a HTTP/1.1\r\n\r\n"}, {"127.0.0.4", kHalfRequest}, {"127.0.0.5", kHalfRequest},
        {"127.0.0.6", kHalfRequest}},
       {"127.0.0.7", kHalfRequest},
       1},
      {"the arrived requests' address holding the most",
       {{"127.0.0.2", "GET /a HTTP/1.1\r\n\r\n"}, {"127.0.0.2", "GET /b HTTP/1.1\r\n\r\n"},
        {"127.0.0.4", kHalfRequest}, {"127.0.0.5", kHalfRequest}},
       {"127.0.0.6", kHalfRequest},
       2},
      {"an address at its own limit",
       {{"127.0.0.3", "GET /a HTTP/1.1\r\n\r\n"}, {"127.0.0.3", kHalfRequest}, {"127.0.0.3", kHalfRequest}},
       {"127.0.0.3", kHalfRequest},
       1},
      {"idle addresses holding one each, the oldest the highest",
       {{"127.0.0.5", kHalfRequest}, {"127.0.0.4", kHalfRequest}, {"127.0.0.3", kHalfRequest},
        {"127.0.0.6", kHalfRequest}},
       {"127.0.0.7", kHalfRequest},
       0},
      {"only arrived requests waiting",
       {{"127.0.0.2", "GET /a HTTP/1.1\r\n\r\n"}, {"127.0.0.4", "GET /b HTTP/1.1\r\n\r\n"},
        {"127.0.0.4", "GET /c HTTP/1.1\r\n\r\n"}, {"127.0.0.5", "GET /d HTTP/1.1\r\n\r\n"}},
       {"127.0.0.6", kHalfRequest},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_room_of_four(ListenOptions{}.first_bytes_grace, /*slot_held=*/true, c.room,
                      [&](Listener& listener, HeadJobs& jobs, uint16_t port, auto& room) {
      RawPeer newcomer(c.newcomer.source, port, c.newcomer.bytes);
      ASSERT_TRUE(kz::testing::eventually_holds([&] { return listener.refused_connections() == 1; }));
      EXPECT_TRUE(kz::testing::eventually_holds([&] { return !room[c.closed]->unanswered(); }));
      EXPECT_EQ(room[c.closed]->answer(), "");  // closed unserved
      for (size_t i = 0; i < room.size(); ++i) {
        if (i != c.closed) {
          EXPECT_TRUE(room[i]->unanswered()) << i;
        }
      }
      EXPECT_TRUE(newcomer.unanswered());

      // The arrived requests that stayed are answered once the slot is free.
      jobs.release(1);
      for (size_t i = 0; i < room.size(); ++i) {
        const std::string_view sent = c.room[i].bytes;
        if (i == c.closed || !sent.ends_with("\r\n\r\n")) continue;
        EXPECT_EQ(room[i]->answer(), "ok " + std::string(sent.substr(0, sent.find("\r\n")))) << i;
      }
    });
  }
}

// Whatever holds the rest of the process's descriptors, a flood of connections waiting in the room
// for requests they never send cannot keep a newcomer out: with no descriptor left to accept it,
// one of them gives its own, and the newcomer is served. Without one to give, accepting pauses
// and goes on once descriptors are free again.
TEST(AcceptLoop, WithNoDescriptorLeftAnIdleConnectionGivesItsOwnToANewcomer) {
  kz::testing::in_own_network([] {
    auto listener = Listener::open(
        "127.0.0.1", {.max_connections = 2, .make_room = true, .accept_retry_pause = std::chrono::milliseconds(20)});
    ASSERT_TRUE(listener) << listener.error().message;
    HeadJobs jobs;
    std::atomic<size_t> accept_errors{0};
    AcceptHandlers handlers = jobs.handlers();
    handlers.on_error = [&](const std::error_code&) {
      ++accept_errors;
      return true;
    };
    Running running(*listener, handlers);
    const uint16_t port = running.port();
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (const auto& source : kz::testing::flood_addresses(20)) {
      idle.push_back(std::make_unique<RawPeer>(source.c_str(), port, kHalfRequest));
    }
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->waiting_connections() == 20; }));

    // The newcomers' sockets are made while the process still has descriptors to spare.
    std::vector<int> newcomers;
    for (int i = 0; i < 2; ++i) {
      newcomers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_GE(newcomers.back(), 0);
    }
    kz::testing::FullDescriptorTable table;
    const auto answer_of = [&](int fd, const char* source) {
      if (!kz::testing::connect_socket_from(fd, source, port)) return std::string("no connection");
      (void)::send(fd, kWholeRequest.data(), kWholeRequest.size(), MSG_NOSIGNAL);
      std::string out;
      char buffer[256];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
      return out;
    };
    const std::string served = answer_of(newcomers[0], "127.0.0.2");
    const size_t refused = (*listener)->refused_connections();
    const size_t errors = accept_errors.load();
    // The idle ones are gone, and so is the served one (its descriptor is closed once its answer has
    // been taken, which on a loaded machine may come after the table is full again and let the next
    // newcomer in): the next newcomer waits for descriptors to be free again.
    idle.clear();
    const bool emptied = kz::testing::eventually_holds(
        [&] { return (*listener)->waiting_connections() == 0 && (*listener)->open_connections() == 0; });
    const bool full_again = table.fill();
    std::string later;
    std::thread second([&] { later = answer_of(newcomers[1], "127.0.0.3"); });
    const bool paused = kz::testing::eventually_holds([&] { return accept_errors.load() > errors; });
    table.release();
    second.join();
    for (int fd : newcomers) ::close(fd);
    ASSERT_TRUE(table.full());
    EXPECT_TRUE(full_again);
    EXPECT_EQ(served, "ok GET /new HTTP/1.1");
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(emptied);
    EXPECT_TRUE(paused);
    EXPECT_EQ(later, "ok GET /new HTTP/1.1");
  });
}

// Who gives way at the cap to a newcomer's request, the slots held by answers in states the test
// sets: "/stall" an answer whose peer has taken nothing for ten minutes (a paused player, a reader
// that never reads), "/hold" one that moves on (a steady reader, or a job at work), held until
// the test lets it go. An answer gives way only once the request has waited `stalled_after`
// without a slot freeing by itself meanwhile: the stalled one first, else the oldest of the address
// holding the most when it holds at least two more than the request's own; a slot that frees by
// itself while the request waits is its own instead, and a paused reader keeps its slot. A request
// that nothing may give way to is answered busy.
TEST(AcceptLoop, WhoGivesWayToARequestAtTheCap) {
  struct Case {
    const char* name;
    std::vector<Opened> slots;  // opened in this order, each holding a slot
    const char* newcomer;
    std::chrono::milliseconds stalled_after;
    bool one_ends;                  // the last "/hold" answer ends while the newcomer waits
    std::optional<size_t> victim;   // the one of `slots` pushed out (none: nobody is)
    std::string_view answer;        // the newcomer's
  };
  constexpr std::string_view kStall = "GET /stall HTTP/1.1\r\n\r\n";
  constexpr std::string_view kHold = "GET /hold HTTP/1.1\r\n\r\n";
  const auto soon = std::chrono::milliseconds(200);
  const auto never = std::chrono::minutes(10);  // far beyond the test's deadlines
  const std::vector<Case> cases = {
      {"stalled answers only: the longest stalled", {{"127.0.0.3", kStall}, {"127.0.0.4", kStall}}, "127.0.0.5", soon,
       false, 0, "ok GET /new HTTP/1.1"},
      {"answers that move: the oldest of the address holding the most",
       {{"127.0.0.3", kHold}, {"127.0.0.4", kHold}, {"127.0.0.4", kHold}}, "127.0.0.5", soon, false, 1,
       "ok GET /new HTTP/1.1"},
      {"a paused answer beside answers of an address holding more: one of theirs",
       {{"127.0.0.3", kStall}, {"127.0.0.4", kHold}, {"127.0.0.4", kHold}}, "127.0.0.5", soon, false, 1,
       "ok GET /new HTTP/1.1"},
      {"a paused answer beside an answer of an address holding as many: the paused one",
       {{"127.0.0.4", kHold}, {"127.0.0.3", kStall}}, "127.0.0.5", soon, false, 1, "ok GET /new HTTP/1.1"},
      {"an answer ends by itself while the newcomer waits: the paused one keeps its slot",
       {{"127.0.0.3", kStall}, {"127.0.0.4", kHold}}, "127.0.0.5", never, true, std::nullopt, "ok GET /new HTTP/1.1"},
      {"answers that move, every address holding one: none gives way", {{"127.0.0.3", kHold}, {"127.0.0.4", kHold}},
       "127.0.0.5", soon, false, std::nullopt, "busy"},
      {"a newcomer of an address holding a slot: no answer that moves gives way",
       {{"127.0.0.3", kHold}, {"127.0.0.4", kHold}, {"127.0.0.4", kHold}}, "127.0.0.3", soon, false, std::nullopt,
       "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kz::testing::in_own_network([&] {
      SCOPED_TRACE(c.name);  // on the thread of the test's own network
      auto listener = Listener::open("127.0.0.1", {.max_connections = c.slots.size(),
                                                   .make_room = true,
                                                   .stalled_after = c.stalled_after});
      ASSERT_TRUE(listener) << listener.error().message;
      HeadJobs jobs;
      AcceptHandlers handlers = jobs.handlers();
      handlers.busy = [](Connection& connection) { (void)::send(connection.fd(), "busy", 4, MSG_NOSIGNAL); };
      Running running(*listener, handlers);
      const uint16_t port = running.port();
      // Each in turn: the answers stall in the order they were opened.
      std::vector<std::unique_ptr<RawPeer>> slots;
      size_t held = 0;
      for (const Opened& o : c.slots) {
        slots.push_back(std::make_unique<RawPeer>(o.source, port, o.bytes));
        if (o.bytes == kHold) ++held;
        ASSERT_TRUE(jobs.wait_for([&] { return jobs.holding == held; }));
        ASSERT_TRUE(
            kz::testing::eventually_holds([&] { return (*listener)->stalled_answers() == slots.size() - held; }));
      }

      RawPeer newcomer(c.newcomer, port, kWholeRequest);
      if (c.one_ends) {
        ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->waiting_requests() == 1; }));
        jobs.release(1);
        EXPECT_EQ(slots.back()->answer(), "ok GET /hold HTTP/1.1");
      }
      EXPECT_EQ(newcomer.answer(), c.answer);
      EXPECT_EQ((*listener)->pushed_out_connections(), c.victim ? 1u : 0u);
      for (size_t i = 0; i < slots.size(); ++i) {
        if (i == c.victim) {
          EXPECT_EQ(slots[i]->answer(), "") << i;  // reset, unanswered
        } else if (!(c.one_ends && i + 1 == slots.size())) {
          EXPECT_TRUE(slots[i]->unanswered()) << i;
        }
      }
    });
  }
}

// How often a thread of this process has blocked (each wait of the accept loop's thread that
// found nothing ready yet).
size_t times_blocked(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoul(line.substr(line.find(':') + 1));
  }
  return 0;
}

// A job whose peer reads fast tells of its progress at every write that had to wait: the accept
// loop, which looks again often while requests wait for room, is woken by those reports only
// when the answer could give way before that look, not at each of them; whether a request waits
// at the cap or not, and however short the stall after which an answer gives way. The request
// that waited is served when a reader's job ends; or, with two readers of one address and a stall
// far shorter than their answers last, once it has waited that long, one of them giving way to it
// though it moves.
TEST(AcceptLoop, AFastReadersProgressWakesTheLoopOnlyWhenItsAnswerMayGiveWay) {
  struct Case {
    const char* name;
    bool request_waits;
    std::chrono::milliseconds stalled_after;
    size_t readers;  // from one address, each holding a slot
  };
  for (const Case& c : {Case{"nobody waits", false, std::chrono::minutes(1), 1},
                        Case{"a request waits", true, std::chrono::minutes(1), 1},
                        Case{"a request waits, two readers, short stalls", true, std::chrono::milliseconds(100), 2}}) {
    SCOPED_TRACE(c.name);
    const bool gives_way = c.readers > 1;
    kz::testing::in_own_network([&] {
      auto listener = Listener::open("127.0.0.1", {.max_connections = c.readers,
                                                   .wait_at_cap = true,
                                                   .make_room = true,
                                                   .stalled_after = c.stalled_after,
                                                   .slow_below = 1,
                                                   .slow_window = std::chrono::minutes(1)});
      ASSERT_TRUE(listener) << listener.error().message;
      HeadJobs jobs;
      AcceptHandlers handlers = jobs.handlers();
      std::atomic<pid_t> loop_thread{0};
      handlers.arrived = [&loop_thread, inner = handlers.arrived](int fd) {
        loop_thread = ::gettid();
        return inner(fd);
      };
      // A reader taking 64 KiB at each turn, its write waiting a moment before each: 1500 reports,
      // a millisecond apart, unless its connection ends first.
      std::atomic<size_t> reporting{0};
      std::atomic<bool> go{false};
      handlers.serve = [&, inner = handlers.serve](Connection& connection) {
        char buffer[256];
        const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, MSG_PEEK);
        if (!std::string_view(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))).starts_with("GET /fast ")) {
          return inner(connection);
        }
        (void)::recv(connection.fd(), buffer, sizeof buffer, 0);
        connection.request_arrived();
        ++reporting;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (uint64_t taken = 0, reports = 0; reports < 1500; ++reports) {
          connection.answer_waiting(std::chrono::steady_clock::now());
          connection.answer_taken(taken += 65536);
          connection.answer_moving();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (::recv(connection.fd(), buffer, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;  // ended
        }
        (void)::send(connection.fd(), "done", 4, MSG_NOSIGNAL);
      };
      Running running(*listener, handlers);
      const uint16_t port = running.port();

      std::vector<std::unique_ptr<RawPeer>> readers;
      for (size_t i = 0; i < c.readers; ++i) {
        readers.push_back(std::make_unique<RawPeer>("127.0.0.3", port, "GET /fast HTTP/1.1\r\n\r\n"));
      }
      ASSERT_TRUE(kz::testing::eventually_holds([&] { return reporting.load() == c.readers; }));
      std::optional<RawPeer> newcomer;
      if (c.request_waits) {
        newcomer.emplace("127.0.0.4", port, kWholeRequest);
        ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->waiting_connections() == 1; }));
      }
      const size_t blocked_before = times_blocked(loop_thread);
      const auto began = std::chrono::steady_clock::now();
      go = true;
      std::vector<std::string> reads;
      for (auto& reader : readers) reads.push_back(reader->answer());
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const size_t wakes = times_blocked(loop_thread) - blocked_before;
      // Its own looks (five a second, ten with the short stalls) and a margin; a wake at every
      // report would be a thousand a second.
      EXPECT_LE(static_cast<double>(wakes), 20 + 25 * seconds) << wakes << " wakes in " << seconds << " s";
      if (newcomer) {
        EXPECT_EQ(newcomer->answer(), "ok GET /new HTTP/1.1");
      }
      EXPECT_EQ(std::count(reads.begin(), reads.end(), "done"),
                static_cast<std::ptrdiff_t>(c.readers) - (gives_way ? 1 : 0));
      EXPECT_EQ(std::count(reads.begin(), reads.end(), ""), gives_way ? 1 : 0);
      EXPECT_EQ((*listener)->pushed_out_connections(), gives_way ? 1u : 0u);
    });
  }
}

// A connection whose request has not arrived within the head time-out is handed to its job, which
// finds its deadlines passed and answers that, when a slot is free; when none is, it is closed
// unserved.
TEST(AcceptLoop, ARequestThatDoesNotArriveInTimeIsAnsweredWhenASlotIsFree) {
  kz::testing::in_own_network([] {
    const auto head_timeout = std::chrono::milliseconds(300);
    auto listener = Listener::open("127.0.0.1", {.max_connections = 1, .head_timeout = head_timeout});
    ASSERT_TRUE(listener) << listener.error().message;
    HeadJobs jobs;
    jobs.head_timeout = head_timeout;
    Running running(*listener, jobs.handlers());
    const uint16_t port = running.port();

    const auto asked = std::chrono::steady_clock::now();
    RawPeer slow("127.0.0.3", port, kHalfRequest);
    EXPECT_EQ(slow.answer(), "late");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, head_timeout);
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->open_connections() == 0; }));

    RawPeer holder("127.0.0.4", port, "GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(jobs.wait_for([&] { return jobs.holding == 1; }));
    RawPeer bare("127.0.0.5", port, "");
    EXPECT_EQ(bare.answer(), "");  // no slot when its time ran out: closed unserved
    EXPECT_EQ((*listener)->refused_connections(), 1u);
    jobs.release(1);
    EXPECT_EQ(holder.answer(), "ok GET /hold HTTP/1.1");
    std::lock_guard lock(jobs.mutex);
    EXPECT_EQ(jobs.served, (std::vector<std::string>{"late", "GET /hold HTTP/1.1"}));
  });
}

// A listener of `options` whose one slot a job holds (for 127.0.0.3, "GET /hold"); `then` is
// called with the listener, the jobs and the listener's port.
template <typename Then>
void with_the_slot_held(ListenOptions options, Then then) {
  kz::testing::in_own_network([&] {
    auto listener = Listener::open("127.0.0.1", options);
    ASSERT_TRUE(listener) << listener.error().message;
    HeadJobs jobs;
    Running running(*listener, jobs.handlers());
    const uint16_t port = running.port();
    RawPeer holder("127.0.0.3", port, "GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(jobs.wait_for([&] { return jobs.holding == 1; }));
    then(**listener, jobs, port);
  });
}

// Requests waiting for a slot take it in turn, the address holding the fewest slots and requests
// first: a quiet address's request goes before a busy peer's queue, which is then served in
// order.
TEST(AcceptLoop, AQuietAddressesRequestGoesBeforeABusyPeersQueue) {
  with_the_slot_held({.max_connections = 1, .wait_at_cap = true},
                     [](Listener& listener, HeadJobs& jobs, uint16_t port) {
    std::vector<std::unique_ptr<RawPeer>> busy;
    for (const char* target : {"/b1", "/b2", "/b3"}) {
      busy.push_back(std::make_unique<RawPeer>("127.0.0.4", port, "GET " + std::string(target) + " HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(kz::testing::eventually_holds([&] { return listener.waiting_connections() == busy.size(); }));
    }
    RawPeer quiet("127.0.0.5", port, "GET /q HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return listener.waiting_connections() == 4; }));
    jobs.release(1);
    EXPECT_EQ(quiet.answer(), "ok GET /q HTTP/1.1");
    for (auto& peer : busy) EXPECT_TRUE(peer->answer().starts_with("ok GET /b"));
    std::lock_guard lock(jobs.mutex);
    EXPECT_EQ(jobs.served, (std::vector<std::string>{"GET /hold HTTP/1.1", "GET /q HTTP/1.1", "GET /b1 HTTP/1.1",
                                                     "GET /b2 HTTP/1.1", "GET /b3 HTTP/1.1"}));
  });
}

// A connection's job that answers a one-byte request with `size` bytes, which the system's send
// buffer takes at once, and ends; a request "x" makes it end abortively instead, as a write that
// gave up on a stalled peer does.
struct AnsweringJobs {
  size_t size = size_t{256} << 10;
  Pool pool;
  std::mutex mutex;
  std::condition_variable changed;
  size_t ended = 0;

  AcceptHandlers handlers() {
    return {.spawn = [this](std::function<void()> job) { pool.spawn(std::move(job)); },
            .serve =
                [this](Connection& connection) {
                  const int fd = connection.fd();
                  char c = 0;
                  if (::read(fd, &c, 1) == 1) {
                    connection.request_arrived();
                    const std::string answer(size, c);
                    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    if (c == 'x') {
                      const linger abort{.l_onoff = 1, .l_linger = 0};
                      (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                    }
                  }
                  std::lock_guard lock(mutex);
                  ++ended;
                  changed.notify_all();
                },
            .on_error = [](const std::error_code&) { return true; }};
  }
  bool wait_for(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), condition);
  }
};

// The sockets the system holds for `peer`'s connections to the listener on `port`.
std::vector<kz::testing::KernelTcpSocket> sockets_of(uint16_t port, const std::string& peer) {
  std::vector<kz::testing::KernelTcpSocket> out;
  for (auto& s : kz::testing::kernel_tcp_sockets(port)) {
    if (s.remote_address == peer) out.push_back(std::move(s));
  }
  return out;
}

// Reads what the listener sent until the end: the bytes, and the error that ended them (0: an
// orderly end).
std::pair<std::string, int> read_all_from(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    return {out, n == 0 ? 0 : errno};
  }
}

// A finished answer whose bytes the system still holds counts against the cap, its connection
// shut for writing, until its peer has taken every byte: then it ends in order and is closed. One
// whose peer takes nothing for the drain stall is reset, so the system holds nothing for it
// although its peer keeps the connection open. One its job ended abortively is closed at once.
TEST(AcceptLoop, AFinishedAnswerCountsUntilTheSystemHasSentIt) {
  struct Case {
    const char* name;
    char request;  // "x": the job ends abortively
    std::chrono::milliseconds drain_stall;
    bool reads;  // the peer reads the answer to its end, once the job has ended
  };
  for (const Case& c : {Case{"read to the end", 'a', std::chrono::minutes(10), true},
                        Case{"never read", 'a', std::chrono::milliseconds(300), false},
                        Case{"ended abortively", 'x', std::chrono::minutes(10), false}}) {
    SCOPED_TRACE(c.name);
    kz::testing::in_own_network([&] {
      auto listener = Listener::open("127.0.0.1", {.max_connections = 4, .drain_stall = c.drain_stall});
      ASSERT_TRUE(listener) << listener.error().message;
      AnsweringJobs jobs;
      Running running(*listener, jobs.handlers());
      const uint16_t port = running.port();

      const int fd = kz::testing::connect_from("127.0.0.3", port, std::chrono::seconds(60), 4096);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, &c.request, 1, MSG_NOSIGNAL), 1);
      ASSERT_TRUE(jobs.wait_for([&] { return jobs.ended == 1; }));
      if (c.reads) {
        // The job has ended; the answer still holds its slot, its socket shut for writing with
        // bytes queued.
        std::vector<kz::testing::KernelTcpSocket> held;
        ASSERT_TRUE(kz::testing::eventually_holds([&] {
          held = sockets_of(port, "127.0.0.3");
          return held.size() == 1 && held[0].state == kz::testing::KernelTcpSocket::kFinWait1;
        })) << held.size() << " sockets, the first in state " << (held.empty() ? 0 : held[0].state);
        EXPECT_GT(held[0].queued, 0u);
        EXPECT_EQ((*listener)->open_connections(), 1u);
        const auto [answer, error] = read_all_from(fd);
        EXPECT_EQ(answer.size(), jobs.size);
        EXPECT_EQ(answer, std::string(jobs.size, c.request));
        EXPECT_EQ(error, 0) << std::strerror(error);  // an orderly end after the last byte
      }
      EXPECT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->open_connections() == 0; }))
          << (*listener)->open_connections();
      EXPECT_TRUE(kz::testing::eventually_holds([&] { return queued_for(port, "127.0.0.3") == 0; }))
          << queued_for(port, "127.0.0.3") << " bytes held";
      if (!c.reads) {
        // Reset: what had arrived, then the reset, not the end of a whole answer.
        const auto [answer, error] = read_all_from(fd);
        EXPECT_LT(answer.size(), jobs.size);
        EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
      }
      ::close(fd);
    });
  }
}

// At the cap, a finished answer whose peer has taken nothing for a while gives way to a newcomer
// like a stalled answer: it is reset at once and the newcomer served.
TEST(AcceptLoop, AFinishedAnswerThatStallsGivesWayAtTheCap) {
  kz::testing::in_own_network([] {
    auto listener = Listener::open("127.0.0.1", {.max_connections = 1,
                                                 .make_room = true,
                                                 .stalled_after = std::chrono::milliseconds(100),
                                                 .drain_stall = std::chrono::minutes(10)});
    ASSERT_TRUE(listener) << listener.error().message;
    AnsweringJobs jobs;
    Running running(*listener, jobs.handlers());
    const uint16_t port = running.port();

    const int stalled = kz::testing::connect_from("127.0.0.3", port, std::chrono::seconds(60), 4096);
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(::send(stalled, "a", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(jobs.wait_for([&] { return jobs.ended == 1; }));
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->stalled_answers() == 1; }));
    EXPECT_EQ((*listener)->open_connections(), 1u);

    const int newcomer = kz::testing::connect_from("127.0.0.4", port);
    ASSERT_GE(newcomer, 0);
    ASSERT_EQ(::send(newcomer, "b", 1, MSG_NOSIGNAL), 1);
    const auto [answer, error] = read_all_from(newcomer);
    EXPECT_EQ(answer, std::string(jobs.size, 'b'));
    EXPECT_EQ(error, 0) << std::strerror(error);
    ::close(newcomer);
    EXPECT_EQ((*listener)->pushed_out_connections(), 1u);
    EXPECT_EQ(queued_for(port, "127.0.0.3"), 0u);
    const auto [rest, stalled_error] = read_all_from(stalled);
    EXPECT_LT(rest.size(), jobs.size);
    EXPECT_EQ(stalled_error, ECONNRESET) << std::strerror(stalled_error);
    ::close(stalled);
  });
}

// Peers whose answers trickle do not take each other's slots: at the cap, a request of an address
// whose answer trickles pushes out no answer for its pace, neither another address's nor its own,
// and is refused once its patience is over; a request of an address that holds none pushes out
// one of them.
TEST(AcceptLoop, AnAddressWhoseAnswerTricklesPushesOutNoAnswerForItsPace) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 2,
                                               .make_room = true,
                                               .slow_below = 1000,
                                               .slow_window = std::chrono::milliseconds(300)});
  ASSERT_TRUE(listener) << listener.error().message;
  RequestJobs jobs;
  Running running(*listener, jobs.handlers());
  const uint16_t port = running.port();
  asio::io_context io;

  auto first = asked(io, "127.0.0.3", port, 't');
  auto second = asked(io, "127.0.0.4", port, 't');
  ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->slow_answers() == 2; }));

  auto again = connect_from(io, "127.0.0.3", port);
  EXPECT_EQ(read_to_end(again, 8), "");
  EXPECT_EQ((*listener)->refused_connections(), 1u);
  EXPECT_TRUE(still_open(first));
  EXPECT_TRUE(still_open(second));

  auto newcomer = connect_from(io, "127.0.0.5", port);
  ASSERT_EQ(read_n(newcomer, 2), "hi");
  EXPECT_EQ((still_open(first) ? 0 : 1) + (still_open(second) ? 0 : 1), 1);
  EXPECT_EQ((*listener)->pushed_out_connections(), 1u);
}

// The listeners of a process share one descriptor budget: whatever a flood of idle connections
// does at one of them, what they hold together stays within the budget, a listener whose share is
// full refuses newcomers (a connection of its own room giving way to each), and another listener
// keeps its floor and serves. A listener that joins while the flooded one holds more than it may
// then is given its floor at once: the flooded one's room gives it back.
TEST(AcceptLoop, TheProcesssListenersShareOneDescriptorBudget) {
  kz::testing::in_own_network([] {
    const auto budget = DescriptorBudget::of(60, 2);
    auto flooded = Listener::open("127.0.0.1", {.max_connections = 2, .make_room = true, .budget = budget});
    auto quiet = Listener::open("127.0.0.1", {.max_connections = 2, .make_room = true, .budget = budget});
    ASSERT_TRUE(flooded && quiet);
    HeadJobs jobs;
    Running first(*flooded, jobs.handlers());
    Running second(*quiet, jobs.handlers());
    size_t most_held = 0;

    // Idle connections from ten addresses, far more than the budget holds.
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (const auto& source : kz::testing::flood_addresses(10)) {
      for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<RawPeer>(source.c_str(), first.port(), kHalfRequest));
    }
    // Every one of them waits in the room or was refused, the budget never overdrawn meanwhile.
    ASSERT_TRUE(kz::testing::eventually_holds([&] {
      most_held = std::max(most_held, budget->held());
      return (*flooded)->waiting_connections() + (*flooded)->refused_connections() == idle.size();
    })) << (*flooded)->waiting_connections() << " waiting, " << (*flooded)->refused_connections() << " refused";
    EXPECT_LE(most_held, budget->units());
    EXPECT_GT((*flooded)->refused_connections(), 0u);
    // A quarter of the budget is the quiet listener's floor (half of it shared out between two);
    // the flooded one holds no more than the rest, its own six descriptors included.
    EXPECT_LE((*flooded)->waiting_connections() + 6, budget->units() - budget->units() / 4);
    RawPeer newcomer("127.0.0.2", second.port(), kWholeRequest);
    EXPECT_EQ(newcomer.answer(), "ok GET /new HTTP/1.1");

    // A third listener joins, its floor a sixth of the budget: the flooded one gives back what
    // the floors now need.
    auto joining = Listener::open("127.0.0.1", {.max_connections = 2, .make_room = true, .budget = budget});
    ASSERT_TRUE(joining);
    Running third(*joining, jobs.handlers());
    EXPECT_TRUE(kz::testing::eventually_holds(
        [&] { return (*flooded)->waiting_connections() + 6 <= budget->units() - 2 * (budget->units() / 6); }))
        << (*flooded)->waiting_connections() << " waiting";
    RawPeer later("127.0.0.2", third.port(), kWholeRequest);
    EXPECT_EQ(later.answer(), "ok GET /new HTTP/1.1");
    EXPECT_LE(budget->held(), budget->units());
  });
}

// Answers that stall hold the whole of a listener's share of the budget long before its cap: a
// newcomer's request still finds room to wait and makes a stalled answer give way, as at the cap,
// instead of being refused at its accept; whether requests wait at the cap or not, and whatever
// the flood's addresses.
TEST(AcceptLoop, ANewcomerIsAnsweredWhenStalledAnswersHoldTheWholeBudget) {
  struct Case {
    const char* name;
    bool wait_at_cap;
    size_t addresses;
    size_t per_address;
  };
  for (const Case& c : {Case{"one stalled answer from each of 24 addresses, waiting at the cap", true, 24, 1},
                        Case{"the same, not waiting at the cap", false, 24, 1},
                        Case{"eight stalled answers from each of 3 addresses", true, 3, 8}}) {
    SCOPED_TRACE(c.name);
    kz::testing::in_own_network([&] {
      SCOPED_TRACE(c.name);  // on the thread of the test's own network
      // Six units the listener's own, two for each answer and its job's descriptor: a dozen
      // answers hold the budget, far below the cap.
      const auto budget = DescriptorBudget::of(30, 1);
      // The stalled answers have waited on their peers for ten minutes: a newcomer waits this
      // long for a slot, nothing frees by itself, and one of them gives way.
      auto listener = Listener::open("127.0.0.1", {.max_connections = 64,
                                                   .wait_at_cap = c.wait_at_cap,
                                                   .make_room = true,
                                                   .stalled_after = std::chrono::milliseconds(300),
                                                   .budget = budget});
      ASSERT_TRUE(listener) << listener.error().message;
      HeadJobs jobs;
      Running running(*listener, jobs.handlers());
      std::vector<std::unique_ptr<RawPeer>> flood;
      for (const auto& source : kz::testing::flood_addresses(c.addresses)) {
        for (size_t i = 0; i < c.per_address; ++i) {
          flood.push_back(std::make_unique<RawPeer>(source.c_str(), running.port(), "GET /stall HTTP/1.1\r\n\r\n"));
        }
      }
      // Every one of them holds a slot, waits in the room, or was refused for want of a unit.
      ASSERT_TRUE(kz::testing::eventually_holds([&] {
        return (*listener)->open_connections() + (*listener)->waiting_connections() + (*listener)->refused_connections() +
                   (*listener)->pushed_out_connections() >=
               flood.size();
      }));
      ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->stalled_answers() >= 8; }))
          << (*listener)->stalled_answers() << " stalled";
      for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        RawPeer newcomer(source, running.port(), kWholeRequest);
        EXPECT_EQ(newcomer.answer(), "ok GET /new HTTP/1.1") << source;
      }
      EXPECT_GE((*listener)->pushed_out_connections(), 1u);
      EXPECT_LE(budget->held(), budget->units());
    });
  }
}

// A burst of whole requests from fresh addresses whose answers stall, far more than a small budget
// holds (the slots and the room take all of it), then rounds of more with a newcomer among them: a
// request that finds no unit left is answered busy (one that waits for a slot gives its place), or
// waits to be accepted until a unit comes back, never reset; every newcomer is answered, served or
// busy, whether requests wait at the cap or not.
TEST(AcceptLoop, ARequestThatFindsNoUnitIsAnsweredBusyNotReset) {
  for (const bool wait_at_cap : {true, false}) {
    SCOPED_TRACE(wait_at_cap ? "waiting at the cap" : "not waiting at the cap");
    kz::testing::in_own_network([&] {
      // Six units the listener's own, four for busy answers, two for each answer held and one for
      // each request waiting: some seventeen requests fill it.
      const auto budget = DescriptorBudget::of(40, 1);
      // A request in a slot has long to be read by its job: only answers give way here.
      auto listener = Listener::open("127.0.0.1", {.max_connections = 64,
                                                   .wait_at_cap = wait_at_cap,
                                                   .make_room = true,
                                                   .stalled_after = std::chrono::milliseconds(300),
                                                   .request_grace = std::chrono::minutes(10),
                                                   .budget = budget});
      ASSERT_TRUE(listener) << listener.error().message;
      HeadJobs jobs;
      AcceptHandlers handlers = jobs.handlers();
      handlers.busy = [](Connection& connection) { (void)::send(connection.fd(), "busy", 4, MSG_NOSIGNAL); };
      Running running(*listener, handlers);
      const uint16_t port = running.port();
      const auto sources = kz::testing::flood_addresses(60);
      std::vector<std::unique_ptr<RawPeer>> flood;
      size_t next = 0;
      const auto open_flood = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
          flood.push_back(std::make_unique<RawPeer>(sources[next++].c_str(), port, "GET /stall HTTP/1.1\r\n\r\n"));
        }
      };
      open_flood(30);
      ASSERT_TRUE(kz::testing::eventually_holds([&] { return (*listener)->busy_answers() > 0; }));
      const auto newcomers = kz::testing::flood_addresses(3, 20);
      for (const auto& source : newcomers) {
        SCOPED_TRACE(source);
        open_flood(5);
        RawPeer newcomer(source.c_str(), port, kWholeRequest);
        open_flood(5);
        const std::string answer = newcomer.answer();
        EXPECT_TRUE(answer == "ok GET /new HTTP/1.1" || answer == "busy") << "answer: \"" << answer << "\"";
      }
      EXPECT_EQ((*listener)->refused_connections(), 0u);
      EXPECT_LE(budget->held(), budget->units());
    });
  }
}

// The waiting room at its limits, by how readily each connection gives way: at its address's limit
// a connection that has sent nothing yet keeps its place while its first bytes may be on their way
// (a phone's hello behind a device that floods from the same address), and its address holds more
// for a moment; one that sent nothing for longer goes before one that sent part of its request;
// at the room's limit in all, a connection within its grace goes too when nothing else may.
TEST(AcceptLoop, ANewConnectionKeepsItsPlaceInTheRoomWhileItsFirstBytesMayComeStill) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    std::vector<Opened> room;
    Opened newcomer;
    std::optional<size_t> closed;  // the one of `room` the newcomer pushes out (none: the room grows)
  };
  const std::vector<Case> cases = {
      {"within the grace, at the address's limit", std::chrono::minutes(1),
       {{"127.0.0.3", ""}, {"127.0.0.3", ""}, {"127.0.0.3", ""}},
       {"127.0.0.3", ""},
       std::nullopt},
      {"past the grace, an idle one before an older half-sent one", std::chrono::milliseconds(0),
       {{"127.0.0.3", kHalfRequest}, {"127.0.0.3", ""}, {"127.0.0.3", ""}},
       {"127.0.0.3", ""},
       1},
      {"within the grace, a half-sent one before the ones sending nothing yet", std::chrono::minutes(1),
       {{"127.0.0.3", ""}, {"127.0.0.3", kHalfRequest}, {"127.0.0.3", ""}},
       {"127.0.0.3", ""},
       1},
      {"within the grace, at the room's limit", std::chrono::minutes(1),
       {{"127.0.0.3", ""}, {"127.0.0.4", ""}, {"127.0.0.4", ""}, {"127.0.0.5", ""}},
       {"127.0.0.6", ""},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_room_of_four(c.grace, /*slot_held=*/false, c.room,
                      [&](Listener& listener, HeadJobs&, uint16_t port, auto& room) {
      RawPeer newcomer(c.newcomer.source, port, c.newcomer.bytes);
      if (c.closed) {
        ASSERT_TRUE(kz::testing::eventually_holds([&] { return listener.refused_connections() == 1; }));
        EXPECT_EQ(room[*c.closed]->answer(), "");  // closed unserved
      } else {
        ASSERT_TRUE(kz::testing::eventually_holds([&] { return listener.waiting_connections() == room.size() + 1; }));
        EXPECT_EQ(listener.refused_connections(), 0u);
      }
      for (size_t i = 0; i < room.size(); ++i) {
        if (i != c.closed) {
          EXPECT_TRUE(room[i]->unanswered()) << i;
        }
      }
      // The first bytes come: every connection kept is served.
      for (size_t i = 0; i < room.size(); ++i) {
        if (i == c.closed) continue;
        room[i]->send(c.room[i].bytes.empty() ? kWholeRequest : std::string_view("\r\n"));
        EXPECT_TRUE(room[i]->answer().starts_with("ok GET /")) << i;
      }
      newcomer.send(kWholeRequest);
      EXPECT_EQ(newcomer.answer(), "ok GET /new HTTP/1.1");
    });
  }
}

// Who is answered first, with the one slot held: requests that have waited less than `fresh_for`
// go before those that waited longer (the ones a flood left waiting), so a newcomer's request goes
// before older requests of quiet addresses that have waited longer.
TEST(AcceptLoop, AFreshRequestGoesBeforeTheOnesThatHaveWaitedLong) {
  const auto stale_after = std::chrono::seconds(2);
  with_the_slot_held({.max_connections = 1, .wait_at_cap = true, .fresh_for = stale_after},
                     [&](Listener& listener, HeadJobs& jobs, uint16_t port) {
    std::vector<std::unique_ptr<RawPeer>> waited;
    for (const char* source : {"127.0.0.4", "127.0.0.5"}) {
      waited.push_back(std::make_unique<RawPeer>(source, port, "GET /w HTTP/1.1\r\n\r\n"));
    }
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return listener.waiting_requests() == 2; }));
    // They have waited longer than `fresh_for` once that long has passed since their requests were
    // seen waiting for a slot. The newcomer's request goes first however long it waits in turn: as
    // a fresh one, or as the most recent of those that waited long.
    const auto seen = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < seen + stale_after) std::this_thread::sleep_for(stale_after / 10);
    RawPeer newcomer("127.0.0.6", port, kWholeRequest);
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return listener.waiting_requests() == 3; }));
    jobs.release(1);
    EXPECT_EQ(newcomer.answer(), "ok GET /new HTTP/1.1");
    for (auto& peer : waited) EXPECT_EQ(peer->answer(), "ok GET /w HTTP/1.1");
    std::lock_guard lock(jobs.mutex);
    EXPECT_EQ(jobs.served,
              (std::vector<std::string>{"GET /hold HTTP/1.1", "GET /new HTTP/1.1", "GET /w HTTP/1.1", "GET /w HTTP/1.1"}));
  });
}

// A request that finds no slot its address may take is answered busy when the listener has a way
// to say so (a few at once; the rest are closed unanswered as without one): at its address's
// limit, and at the cap with nothing to give way within its patience. Its peer takes the answer
// whole, then an orderly end.
TEST(AcceptLoop, ARequestThatFindsNoSlotIsAnsweredBusy) {
  struct Case {
    const char* name;
    ListenOptions options;
    const char* second_source;  // the holder is 127.0.0.3
  };
  const std::vector<Case> cases = {
      {"its address holds its share", {.max_connections = 4, .max_per_peer = 1, .make_room = true}, "127.0.0.3"},
      {"the cap, nothing to give way", {.max_connections = 1, .make_room = true}, "127.0.0.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kz::testing::in_own_network([&] {
      auto listener = Listener::open("127.0.0.1", c.options);
      ASSERT_TRUE(listener) << listener.error().message;
      HeadJobs jobs;
      AcceptHandlers handlers = jobs.handlers();
      handlers.busy = [](Connection& connection) { (void)::send(connection.fd(), "busy", 4, MSG_NOSIGNAL); };
      Running running(*listener, handlers);
      const uint16_t port = running.port();
      RawPeer holder("127.0.0.3", port, "GET /hold HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(jobs.wait_for([&] { return jobs.holding == 1; }));
      RawPeer second(c.second_source, port, kWholeRequest);
      const auto [answer, error] = read_all_from(second.fd);
      EXPECT_EQ(answer, "busy");
      EXPECT_EQ(error, 0) << std::strerror(error);
      EXPECT_EQ((*listener)->busy_answers(), 1u);
      EXPECT_EQ((*listener)->refused_connections(), 0u);
      jobs.release(1);
      EXPECT_EQ(holder.answer(), "ok GET /hold HTTP/1.1");
    });
  }
}

// A stop resets every connection still open, the finished answers the system still sends to
// readers that take them slowly included: nothing of them is left to the system once the stop
// returns (the listener's side of each is gone from the system's table, not sending on at its
// reader's pace), and the peers see a reset. Opened again on the same port, the listener holds
// nothing.
TEST(AcceptLoop, AStopResetsTheAnswersTheSystemStillSends) {
  kz::testing::in_own_network([&] {
    auto listener = Listener::open("127.0.0.1", {.max_connections = 8, .reuse_address = true});
    ASSERT_TRUE(listener) << listener.error().message;
    AnsweringJobs jobs;
    auto running = std::make_unique<Running>(*listener, jobs.handlers());
    const uint16_t port = running->port();
    std::vector<int> readers;
    for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
      readers.push_back(kz::testing::connect_from(source, port, std::chrono::seconds(60), 4096));
      ASSERT_GE(readers.back(), 0);
      ASSERT_EQ(::send(readers.back(), "a", 1, MSG_NOSIGNAL), 1);
    }
    ASSERT_TRUE(jobs.wait_for([&] { return jobs.ended == readers.size(); }));
    ASSERT_TRUE(kz::testing::eventually_holds([&] { return kz::testing::queued_on_port(port).sockets == readers.size(); }));
    running.reset();  // stops the listener
    EXPECT_TRUE(kz::testing::eventually_holds([&] { return kz::testing::kernel_tcp_sockets(port).empty(); }))
        << kz::testing::kernel_tcp_sockets(port).size() << " sockets left, " << kz::testing::queued_on_port(port).queued
        << " bytes queued";
    for (int fd : readers) {
      const auto [answer, error] = read_all_from(fd);
      EXPECT_LT(answer.size(), jobs.size);
      EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
      ::close(fd);
    }
    auto again = Listener::open("127.0.0.1", {.max_connections = 8, .reuse_address = true}, port);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)->open_connections(), 0u);
  });
}

// What a listener's side of a loopback connection sees of what its peer sends: how far a plain
// HTTP head and a TLS hello have come, looked at without being taken.
TEST(AcceptLoop, ArrivalsOfHeadsAndHellos) {
  const std::string hello_record = std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, 'h');
  struct Case {
    const char* name;
    std::string sent;
    enum class End { None, Close, Reset } end;
    Arrival http;
    Arrival tls;
  };
  using E = Case::End;
  const std::vector<Case> cases = {
      {"nothing yet", "", E::None, Arrival::Waiting, Arrival::Waiting},
      {"ended before a byte", "", E::Close, Arrival::Gone, Arrival::Gone},
      {"reset before a byte", "", E::Reset, Arrival::Gone, Arrival::Gone},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\n", E::None, Arrival::Waiting, Arrival::Arrived},
      {"a whole head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", E::None, Arrival::Arrived, Arrival::Arrived},
      {"a head of 16384 bytes and its blank line", std::string(16384, 'a') + "\r\n\r\n", E::None, Arrival::Arrived,
       Arrival::Arrived},
      {"16385 bytes and no blank line", std::string(16385, 'a'), E::None, Arrival::Arrived, Arrival::Arrived},
      {"part of a record header", std::string("\x16\x03", 2), E::None, Arrival::Waiting, Arrival::Waiting},
      {"a record header and none of its 512 bytes", hello_record.substr(0, 5), E::None, Arrival::Waiting,
       Arrival::Waiting},
      {"a record short of its last byte", hello_record.substr(0, hello_record.size() - 1), E::None, Arrival::Waiting,
       Arrival::Waiting},
      {"a whole record", hello_record, E::None, Arrival::Waiting, Arrival::Arrived},
      {"a record header announcing more than any record holds", std::string("\x16\x03\x01\xff\xff", 5), E::None,
       Arrival::Waiting, Arrival::Arrived},
  };
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect_to(io, acceptor.local_endpoint().port());
    asio::ip::tcp::socket server(io);
    acceptor.accept(server);
    if (!c.sent.empty()) asio::write(client, asio::buffer(c.sent));
    if (c.end == E::Reset) client.set_option(asio::socket_base::linger(true, 0));
    if (c.end != E::None) client.close();
    // Everything sent has arrived once the listener's side holds it all (or has seen the end).
    ASSERT_TRUE(kz::testing::eventually_holds([&] {
      int ready = 0;
      ::ioctl(server.native_handle(), FIONREAD, &ready);
      char byte;
      return static_cast<size_t>(ready) == c.sent.size() &&
             (c.end == E::None || ::recv(server.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0);
    }));
    EXPECT_EQ(http_head_arrival(server.native_handle(), 16384), c.http);
    EXPECT_EQ(tls_hello_arrival(server.native_handle()), c.tls);
    // Nothing was taken: a second look sees the same.
    EXPECT_EQ(http_head_arrival(server.native_handle(), 16384), c.http);
  }
}

TEST(AcceptLoop, OpeningRefusesAnAddressThatIsNone) {
  auto listener = Listener::open("not an address", {});
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().step, ListenError::Step::Bind);
  EXPECT_FALSE(listener.error().message.empty());
}

TEST(AcceptLoop, TransientErrorsAreTheOnesTheNextAcceptMayGetPast) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EAGAIN, EPROTO, EPERM}) {
    EXPECT_TRUE(is_transient_accept_error(std::error_code(e, std::generic_category()))) << e;
  }
  for (int e : {EBADF, EINVAL, ENOTSOCK}) {
    EXPECT_FALSE(is_transient_accept_error(std::error_code(e, std::generic_category()))) << e;
  }
}

}  // namespace
}  // namespace kz::accept_loop
