// The blocking byte stream the HTTP layer reads requests from and writes responses to: a plain
// socket here, a TLS session over a socket elsewhere. Errors are the system's descriptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// A connected stream socket in blocking mode. Owns the descriptor when asked to.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  std::expected<size_t, std::string> read_some(char* out, size_t size, Deadline deadline) override;
  std::expected<void, std::string> write_all(std::string_view bytes) override;

  int fd() const { return fd_; }
  // Clears O_NONBLOCK; false when the descriptor refuses.
  bool set_blocking();

 private:
  int fd_;
  bool owned_;
};

}  // namespace kz::http_mini
