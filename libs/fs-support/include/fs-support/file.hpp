// An owned file descriptor, as the write gate's open wrappers hand it out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kz::fs_support {

template <class T>
using IoResult = std::expected<T, std::error_code>;

// The error_code of the current errno.
std::error_code last_os_error();

// The whole content of a file (reading is not a mutation: no gate report). A missing file
// answers std::errc::no_such_file_or_directory; a folder answers is_a_directory.
IoResult<std::string> read_file_to_string(const std::filesystem::path& path);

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
