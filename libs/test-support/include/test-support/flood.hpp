// Clients that flood a server from many addresses, each address on a thread of its own: it holds
// connections opened by `open` (a whole request sent, part of one, or nothing at all), takes at
// most `read_bytes` of each every `read_every` (a reader far slower than any player), and opens a
// new one at once for every one the server ends. With `open_every`, each address also opens one
// more at that interval however many it holds already. A flood is bounded: it tries at most
// `max_opens` connections in all, and it ends with the object, which closes what it holds.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test-support/idle_peers.hpp"

namespace kz::testing {

class Flood {
 public:
  // A connection from `source` with what its client sends already sent; -1 when none was made.
  // Called on the address's own thread.
  using Open = std::function<int(const std::string& source)>;

  struct Shape {
    std::vector<std::string> sources;
    size_t keep = 1;                          // connections each address holds, reopened when lost
    std::chrono::milliseconds open_every{0};  // and one more each this often (0: never)
    size_t max_opens = 2048;                  // connections tried in all
    size_t read_bytes = 4096;                 // taken of each connection at each turn (0: none)
    std::chrono::milliseconds read_every{300};
  };

  Flood(Shape shape, Open open) : shape_(std::move(shape)), open_(std::move(open)) {
    const auto began = Clock::now();
    const size_t addresses = shape_.sources.size();
    for (size_t a = 0; a < addresses; ++a) {
      // Spread over the interval, so that the addresses do not all open at once.
      const auto first_open = began + shape_.open_every * static_cast<long>(a) / static_cast<long>(addresses);
      threads_.emplace_back([this, a, first_open] { run(shape_.sources[a], first_open); });
    }
  }
  ~Flood() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // From now on nothing is read or opened; the connections held stay open until the end.
  void pause() {
    {
      std::lock_guard lock(mutex_);
      paused_ = true;
    }
    wake_.notify_all();
  }

  // Connections tried, made, and ended by the server (their reads saw the end of the stream or a
  // failure).
  size_t tried() {
    std::lock_guard lock(mutex_);
    return tried_;
  }
  size_t opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  size_t lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Takes a turn's bytes of every connection in `fds`; closes and drops the ones the server ended.
  size_t read_all(std::vector<int>& fds) const {
    std::vector<char> buffer(std::max<size_t>(shape_.read_bytes, 1));
    const size_t before = fds.size();
    std::erase_if(fds, [&](int fd) {
      // With nothing to take, a look at the first byte finds the end alone.
      const ssize_t n = shape_.read_bytes == 0 ? ::recv(fd, buffer.data(), 1, MSG_DONTWAIT | MSG_PEEK)
                                               : ::recv(fd, buffer.data(), shape_.read_bytes, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return false;
      ::close(fd);
      return true;
    });
    return before - fds.size();
  }

  // One more connection from `source` into `fds`, unless the bound is reached.
  void open_one(const std::string& source, std::vector<int>& fds) {
    {
      std::lock_guard lock(mutex_);
      if (tried_ >= shape_.max_opens || stop_) return;
      ++tried_;
    }
    const int fd = open_(source);
    if (fd < 0) return;
    fds.push_back(fd);
    std::lock_guard lock(mutex_);
    ++opened_;
  }

  void run(const std::string& source, Clock::time_point next_open) {
    std::vector<int> fds;
    auto next_read = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!paused_) {
        lock.unlock();
        if (Clock::now() >= next_read) {
          const size_t lost = read_all(fds);
          next_read = Clock::now() + shape_.read_every;
          std::lock_guard guard(mutex_);
          lost_ += lost;
        }
        for (size_t held = fds.size(); fds.size() < shape_.keep; held = fds.size()) {
          open_one(source, fds);
          if (fds.size() == held) break;  // refused or bounded: the next turn tries again
        }
        if (shape_.open_every.count() > 0 && Clock::now() >= next_open) {
          open_one(source, fds);
          next_open += shape_.open_every;
        }
        lock.lock();
      }
      auto wake_at = next_read;
      if (shape_.open_every.count() > 0) wake_at = std::min(wake_at, next_open);
      wake_.wait_until(lock, wake_at, [&] { return stop_; });
    }
    lock.unlock();
    for (int fd : fds) ::close(fd);
  }

  const Shape shape_;
  const Open open_;
  std::mutex mutex_;
  std::condition_variable wake_;
  size_t tried_ = 0;     // guarded by mutex_
  size_t opened_ = 0;    // guarded by mutex_
  size_t lost_ = 0;      // guarded by mutex_
  bool paused_ = false;  // guarded by mutex_
  bool stop_ = false;    // guarded by mutex_
  std::vector<std::thread> threads_;
};

// `count` loopback addresses of their own, one for each client of a kind: 127.<block>.x.y, away
// from 127.0.0.x and from each other block.
inline std::vector<std::string> flood_addresses(size_t count, int block = 10) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back("127." + std::to_string(block) + "." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
  }
  return out;
}

// Opens a plain connection to 127.0.0.1:`port` with a receive buffer of `receive_buffer` bytes
// (0: the system's) and sends `bytes` (a request, part of one, or nothing).
inline Flood::Open sending(uint16_t port, std::string bytes, int receive_buffer = 4096) {
  return [port, bytes = std::move(bytes), receive_buffer](const std::string& source) {
    const int fd = connect_from(source.c_str(), port, std::chrono::seconds(60), receive_buffer);
    if (fd < 0) return -1;
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
}

}  // namespace kz::testing
