/*
 * Reads files over a POSIX descriptor through a buffer and hands failures back as Result errors
 * with the system's text. The exact and full reads loop over read_some, which FileSource serves
 * from its buffer. The bytes from pos_ to len_ are read but not yet handed out, so the
 * descriptor's own offset runs ahead of the caller's by that many; seeking, peeking and position
 * reporting all keep to this.
 */
#include "e2e-core/io.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kz::e2e_core {

namespace {
std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

Result<void> ByteSource::read_exact(std::span<uint8_t> out) {
  auto n = read_full(out);
  if (!n) return fail(n.error());
  if (*n != out.size()) return fail("unexpected end of file");
  return {};
}

// A short read is not the end: the loop goes on until out is full or read_some returns 0, so a
// smaller count means the source ended.
Result<std::size_t> ByteSource::read_full(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_some(out.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// At least one byte, since has_more would take a zero-byte read for the end of the file.
FileSource::FileSource(int fd, std::size_t buffer_size) : fd_(fd), buffer_(buffer_size ? buffer_size : 1) {}

Result<FileSource> FileSource::open(const std::filesystem::path& path, std::size_t buffer_size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  // Opening a directory read-only succeeds, so it is refused here rather than at the first read.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(os_error_text(EISDIR));
  }
  return FileSource(fd, buffer_size);
}

FileSource::FileSource(FileSource&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), pos_(other.pos_), len_(other.len_) {
  // Ownership of the descriptor moves; -1 keeps the other destructor from closing it.
  other.fd_ = -1;
}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    pos_ = other.pos_;
    len_ = other.len_;
    other.fd_ = -1;
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileSource::read_some(std::span<uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (pos_ == len_) {
    // Large reads bypass the buffer.
    if (out.size() >= buffer_.size()) {
      for (;;) {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(os_error_text(errno));
      }
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n >= 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        break;
      }
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    if (len_ == 0) return std::size_t{0};
  }
  // May give less than asked: with 10 bytes buffered and 100 wanted it returns 10, and the next
  // call reads on.
  const std::size_t n = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), buffer_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<void> FileSource::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error_text(errno));
  // Dropped only after lseek succeeded, so a failed seek leaves buffer and offset in step.
  pos_ = len_ = 0;
  return {};
}

// pread leaves the descriptor's offset alone, so neither the buffer nor position() is disturbed.
Result<void> FileSource::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<uint64_t> FileSource::size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<uint64_t> FileSource::position() const {
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return fail(os_error_text(errno));
  // After 100 bytes taken from an 8192-byte fill, the descriptor stands at 8192 and this gives
  // 8192 - (8192 - 100) = 100.
  return static_cast<uint64_t>(at) - (len_ - pos_);
}

Result<uint64_t> FileSource::remaining() const {
  auto length = size();
  if (!length) return fail(length.error());
  auto at = position();
  if (!at) return fail(at.error());
  return *length > *at ? *length - *at : 0;
}

Result<bool> FileSource::has_more() {
  // Refilling is allowed only once the buffer is drained, or unread bytes would be lost; what is
  // peeked stays for the next read_some.
  if (pos_ < len_) return true;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n >= 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n > 0;
    }
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

}  // namespace kz::e2e_core
