// An owned file descriptor, as the write gate's open wrappers hand it out.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace kz::fs_support {

template <class T>
using IoResult = std::expected<T, std::error_code>;

// The error_code of the current errno.
std::error_code last_os_error();

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

  // Writes everything, continuing after partial writes and retrying EINTR.
  IoResult<void> write_all(std::span<const uint8_t> data);
  IoResult<void> write_all(std::string_view data);
  // Reads up to data.size() bytes (retrying EINTR); 0 at the end of the file.
  IoResult<size_t> read_some(std::span<uint8_t> data);
  // Flushes data and metadata to the device (fsync).
  IoResult<void> sync();
  IoResult<void> close();

 private:
  int fd_ = -1;
};

}  // namespace kz::fs_support
