// How an answer's writes wait on a slow peer. A write that finds the socket full waits for as
// long as the peer keeps taking bytes, and fails once `stall` has passed without progress:
// neither the socket becoming writable again nor the peer acknowledging bytes already queued. A
// slow but steady reader is served to the end; one that stops reading is let go.
//
//   WritePacer pacer(fd, {.stall = 10s});
//   while (send(fd, ..., MSG_DONTWAIT) fails with EAGAIN) if (!pacer.wait()) break;
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace kz::http_mini {

struct WriteWatch {
  std::chrono::milliseconds stall{10'000};
  // Told when a write starts waiting on its peer, with the time the wait began (again, later in
  // the same wait, each time the peer takes queued bytes), and when the write may go on (the
  // socket took bytes or failed). Either may be empty.
  std::function<void(std::chrono::steady_clock::time_point since)> on_wait;
  std::function<void()> on_move;
  // Told, while a write waits, how many bytes the peer has acknowledged on the connection in all
  // (when the socket can tell): when the wait begins and at each look. May be empty.
  std::function<void(uint64_t bytes)> on_taken;
};

class WritePacer {
 public:
  WritePacer(int fd, WriteWatch watch) : fd_(fd), watch_(std::move(watch)) {}
  WritePacer(const WritePacer&) = delete;
  WritePacer& operator=(const WritePacer&) = delete;

  // Waits until the socket is ready for `events` (POLLOUT; POLLIN for a TLS write that must read
  // first) or in error. Error: the system's "timed out" text after `stall` without progress (and
  // from then on at once; the socket is set to reset the connection when it is closed), or the
  // wait's own error.
  std::expected<void, std::string> wait(short events = POLLOUT);

  const WriteWatch& watch() const { return watch_; }

 private:
  void tell_taken() const;

  int fd_;
  WriteWatch watch_;
  bool stalled_ = false;
};

}  // namespace kz::http_mini
