/*
 * Wraps a POSIX file descriptor that is closed on destruction, and hands system call failures back
 * as error codes. Reads, writes, syncs and the opening of a whole file are repeated when a signal
 * interrupts them. A negative descriptor means nothing is open.
 */
#include "fs-support/file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kz::fs_support {

// Takes errno as it stands, so it must run before another call can overwrite it.
std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor does not close the descriptor handed over.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

IoResult<void> File::write_all(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // Zero bytes written is no progress and would loop forever, so it ends as an I/O error.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> File::write_all(std::string_view data) {
  return write_all(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

IoResult<size_t> File::read_some(std::span<uint8_t> data) {
  for (;;) {
    const ssize_t n = ::read(fd_, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

IoResult<void> File::sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

IoResult<void> File::close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so neither a second close nor the destructor touches that number
  // again, even after an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error());
  return {};
}

IoResult<std::string> read_file_to_string(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  File file(fd);
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = file.read_some(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

}  // namespace kz::fs_support
