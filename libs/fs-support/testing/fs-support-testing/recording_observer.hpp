// Test seam for the write gate. The observer slot is process-wide and set-once, so a test
// binary installs one forwarding observer (on first use) whose target each test swaps in
// with a ScopedObserver; the set-once rule itself stays untouched.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fs-support/write_gate.hpp"

namespace kz::fs_support::testing {

// A copy of one WriteEvent that outlives the observer call.
struct RecordedEvent {
  WriteOp op;
  std::filesystem::path path;
  std::optional<std::filesystem::path> to;
  std::optional<uint64_t> bytes;
  WriteOutcome outcome;
  std::error_code error;
  std::string file;
  uint32_t line = 0;
};

// Records every event it sees.
class RecordingObserver : public WriteObserver {
 public:
  void observe(const WriteEvent& event) override;
  std::vector<RecordedEvent> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// While alive, every report of the process goes to `target` (installs the forwarder once).
class ScopedObserver {
 public:
  explicit ScopedObserver(WriteObserver& target);
  ~ScopedObserver();
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;

 private:
  WriteObserver* previous_;
};

// The forwarding observer this binary installed (installs it when needed).
WriteObserver& forwarding_observer();

}  // namespace kz::fs_support::testing
