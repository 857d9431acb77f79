#include "accept-loop/accept_loop.hpp"

#include <unistd.h>

#include <asio.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
          [&](int fd) {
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
          [&](int fd) {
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
