// A sink writing to a file opened through the write gate (internal).
#pragma once

#include "e2e-core/io.hpp"
#include "fs-support/file.hpp"

namespace kz::e2e_core::detail {

class FileSink final : public ByteSink {
 public:
  explicit FileSink(fs_support::File file) : file_(std::move(file)) {}
  Result<void> write(std::span<const uint8_t> bytes) override {
    if (auto r = file_.write_all(bytes); !r) return fail(r.error().message());
    return {};
  }
  // Flushes to the device and closes.
  Result<void> finish() {
    if (auto r = file_.sync(); !r) return fail(r.error().message());
    if (auto r = file_.close(); !r) return fail(r.error().message());
    return {};
  }

 private:
  fs_support::File file_;
};

}  // namespace kz::e2e_core::detail
