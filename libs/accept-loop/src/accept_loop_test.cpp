#include "accept-loop/accept_loop.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <asio.hpp>
#include <chrono>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
            (void)::write(fd, "hi", 2);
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

TEST(AcceptLoop, AtTheCapConnectionsCanWaitInTheListenQueueUntilOneEnds) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 1, .wait_at_cap = true, .reuse_address = true});
  ASSERT_TRUE(listener) << listener.error().message;
  Pool pool;
  const AcceptHandlers handlers{
      .spawn = [&](std::function<void()> job) { pool.spawn(std::move(job)); },
      .serve =
          [&](Connection& connection) {
            const int fd = connection.fd();
            (void)::write(fd, "hi", 2);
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
  EXPECT_EQ(read_to_end(third, 8), "");  // never served: closed with the listening socket
}

// A connection's job as the servers run one: "hi" once accepted, then it waits for its request
// (one byte); "r" makes it a connection whose request has arrived ("ok"), which then holds on
// until the peer or the listener ends it; "s" does the same, its answer then waiting on the peer
// from that moment on.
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
                  (void)::write(fd, "hi", 2);
                  char c = 0;
                  if (::read(fd, &c, 1) != 1 || (c != 'r' && c != 's')) return;
                  connection.request_arrived();
                  if (c == 's') connection.answer_waiting(std::chrono::steady_clock::now());
                  (void)::write(fd, "ok", 2);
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
  auto a2 = connect_from(io, "127.0.0.1", port);
  ASSERT_EQ(read_n(a2, 2), "hi");
  ASSERT_EQ(ask(a2, 'r'), "ok");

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
// than being refused. An answer that moves is never pushed out.
TEST(AcceptLoop, MakingRoomPushesOutAnAnswerStalledOnItsPeer) {
  auto listener = Listener::open("127.0.0.1", {.max_connections = 3,
                                               .make_room = true,
                                               .stalled_after = std::chrono::milliseconds(200)});
  ASSERT_TRUE(listener) << listener.error().message;
  RequestJobs jobs;
  std::thread loop([&, handlers = jobs.handlers()] { (void)(*listener)->run(handlers); });
  const uint16_t port = (*listener)->port();
  asio::io_context io;

  auto moving = connect_from(io, "127.0.0.1", port);
  ASSERT_EQ(read_n(moving, 2), "hi");
  ASSERT_EQ(ask(moving, 'r'), "ok");
  auto stalled = connect_from(io, "127.0.0.1", port);
  ASSERT_EQ(read_n(stalled, 2), "hi");
  ASSERT_EQ(ask(stalled, 's'), "ok");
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

  // Every answer moves: a newcomer is closed at accept, as before.
  auto third = connect_from(io, "127.0.0.3", port);
  EXPECT_EQ(read_to_end(third, 8), "");
  EXPECT_EQ((*listener)->pushed_out_connections(), 2u);
  EXPECT_EQ((*listener)->refused_connections(), 1u);
  EXPECT_EQ((*listener)->stalled_answers(), 0u);
  for (auto* s : {&moving, &first, &second}) EXPECT_TRUE(still_open(*s));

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

  auto stream = connect_from(io, "127.0.0.2", port);
  ASSERT_EQ(read_n(stream, 2), "hi");
  ASSERT_EQ(ask(stream, 'r'), "ok");
  auto first = connect_from(io, "127.0.0.3", port);
  ASSERT_EQ(read_n(first, 2), "hi");
  ASSERT_EQ(ask(first, 's'), "ok");
  auto second = connect_from(io, "127.0.0.4", port);
  ASSERT_EQ(read_n(second, 2), "hi");
  ASSERT_EQ(ask(second, 's'), "ok");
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
                  (void)::write(fd, "hi", 2);
                  char c = 0;
                  if (::read(fd, &c, 1) != 1) return;
                  connection.request_arrived();
                  if (c != 'f') {
                    (void)::write(fd, "ok", 2);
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
    auto busy = connect_from(io, "127.0.0.4", port);
    ASSERT_EQ(read_n(busy, 2), "hi");
    ASSERT_EQ(ask(busy, 'r'), "ok");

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
