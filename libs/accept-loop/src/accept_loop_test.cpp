#include "accept-loop/accept_loop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kz::accept_loop {
namespace {

using namespace std::chrono_literals;

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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

  const int first = connect_to((*listener)->port());
  ASSERT_GE(first, 0);
  char got[2];
  ASSERT_EQ(::read(first, got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
  EXPECT_EQ((*listener)->open_connections(), 1u);

  // Over the cap: accepted and closed at once, never served.
  const int second = connect_to((*listener)->port());
  ASSERT_GE(second, 0);
  char c;
  EXPECT_EQ(::read(second, &c, 1), 0);
  ::close(second);

  (*listener)->stop();
  loop.join();
  EXPECT_FALSE(by_itself);
  EXPECT_TRUE((*listener)->ended());
  EXPECT_EQ((*listener)->open_connections(), 0u);
  EXPECT_EQ(::read(first, &c, 1), 0);  // the connection in progress was ended
  ::close(first);
  std::lock_guard lock(mutex);
  EXPECT_EQ(served, 1);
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
