/*
 * Moves bytes over a connected socket and reports failures as errno texts. A read with a deadline
 * polls before it receives; a write loops until everything is sent, and once a pacer is set it
 * goes non-blocking and lets the pacer decide how long to wait.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http-mini/byte_stream.hpp"

namespace kz::http_mini {
namespace {
std::string describe(int err) { return std::strerror(err); }
}  // namespace

FdStream::~FdStream() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool FdStream::set_blocking(bool blocking) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return wanted == flags || ::fcntl(fd_, F_SETFL, wanted) == 0;
}

std::expected<size_t, std::string> FdStream::read_some(char* out, size_t size, Deadline deadline) {
  for (;;) {
    if (deadline) {
      // Rounding up makes 0.4 ms left a 1 ms poll instead of an early time-out, and the cap below
      // keeps a distant deadline within poll's int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(describe(ETIMEDOUT));
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready < 0) {
        // The next turn recomputes the time left, so signals cannot stretch the deadline.
        if (errno == EINTR) continue;
        return std::unexpected(describe(errno));
      }
      if (ready == 0) continue;  // the next turn reports the time-out
    }
    ssize_t n = ::recv(fd_, out, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(describe(errno));
  }
}

std::expected<void, std::string> FdStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (pacer_ ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (pacer_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto waited = pacer_->wait(); !waited) return waited;
        continue;
      }
      return std::unexpected(describe(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace kz::http_mini
