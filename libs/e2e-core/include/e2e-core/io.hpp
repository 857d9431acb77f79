// Byte sources and sinks the encryption core reads from and writes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "e2e-core/result.hpp"

namespace kz::e2e_core {

// Something to read bytes from. read_some answers 0 only at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> read_some(std::span<uint8_t> out) = 0;

  // Fills out completely; a short source fails with "unexpected end of file".
  Result<void> read_exact(std::span<uint8_t> out);
  // Reads until out is full or the source ends; answers the count.
  Result<std::size_t> read_full(std::span<uint8_t> out);
};

// Something to write bytes to (a file, a socket, an HTTP response body).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> write(std::span<const uint8_t> bytes) = 0;
};

// A file opened for reading, buffered, with seeking. Reading never goes through the write gate.
class FileSource final : public ByteSource {
 public:
  static constexpr std::size_t kDefaultBuffer = 64 * 1024;

  // The error is the operating system's text.
  static Result<FileSource> open(const std::filesystem::path& path, std::size_t buffer_size = kDefaultBuffer);

  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  Result<std::size_t> read_some(std::span<uint8_t> out) override;
  // Moves to an absolute offset (drops the buffer).
  Result<void> seek(uint64_t offset);
  // Fills out from an absolute offset without moving the position or touching the buffer; safe
  // to call from several threads at once. "unexpected end of file" when the file ends first.
  Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> out) const;
  // The file's current length.
  Result<uint64_t> size() const;
  // The offset of the next byte read_some answers.
  Result<uint64_t> position() const;
  // Bytes left between the position and the end of the file (0 past the end).
  Result<uint64_t> remaining() const;
  // True when at least one more byte can be read.
  Result<bool> has_more();

 private:
  FileSource(int fd, std::size_t buffer_size);
  int fd_ = -1;
  Bytes buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace kz::e2e_core
