// SHA-256 fed piece by piece (a file hashed while it is copied), and the hash of a file read
// from the device rather than from the page cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kz::fs_support {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  bool update(std::span<const uint8_t> bytes);
  // 64 lower-case hex digits; absent when hashing failed. Call once.
  std::optional<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// As sha256_file, with the bytes read from the device: the file's cached pages are dropped
// first (they must be clean: flush a file just written before), so a fresh copy is checked as
// it lies on the disk rather than as the page cache remembers it.
std::optional<std::string> sha256_file_from_device(const std::filesystem::path& path);

}  // namespace kz::fs_support
