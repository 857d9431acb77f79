// The blocking byte stream the HTTP layer reads requests from and writes responses to: a plain
// socket here, a TLS session over a socket elsewhere. Errors are the system's descriptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http-mini/write_pacer.hpp"

namespace kz::http_mini {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most `size` bytes into `out`, blocking until at least one byte arrived, the peer
  // ended the stream (0) or the deadline passed (an error "timed out").
  virtual std::expected<size_t, std::string> read_some(char* out, size_t size, Deadline deadline) = 0;
  // Writes every byte; an interrupted call is retried, a write of zero bytes is an error.
  virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
};

// A connected stream socket in blocking mode. Owns the descriptor when asked to. Writes block
// until every byte is taken, unless they are paced (`pace_writes`).
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  std::expected<size_t, std::string> read_some(char* out, size_t size, Deadline deadline) override;
  std::expected<void, std::string> write_all(std::string_view bytes) override;

  int fd() const { return fd_; }
  // Clears O_NONBLOCK (sets it with false); false when the descriptor refuses.
  bool set_blocking(bool blocking = true);

  // From now on a write that finds the socket full waits as `watch` says (WritePacer) instead of
  // blocking without limit.
  void pace_writes(WriteWatch watch) { pacer_ = std::make_unique<WritePacer>(fd_, std::move(watch)); }
  // None until `pace_writes`.
  WritePacer* pacer() const { return pacer_.get(); }

 private:
  int fd_;
  bool owned_;
  std::unique_ptr<WritePacer> pacer_;
};

}  // namespace kz::http_mini
