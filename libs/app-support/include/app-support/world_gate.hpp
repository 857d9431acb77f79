// The world gate: a process-wide watch value that says whether a long task holds the library
// and how far it has come. Empty (open) normally; a `Progress` while a long task runs. Workers
// that must keep their hands off the library wait for it to be open before each unit of work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app-support/cancellation.hpp"
#include "app-support/watch.hpp"

namespace kz::app_support {

struct Progress {
  std::string kind;  // "encrypted-names"
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

using GateValue = std::optional<Progress>;

class WorldGate;

// Holds the gate closed; dropping it (normal end, error or cancellation) opens the gate.
class WorldGateGuard {
 public:
  WorldGateGuard(WorldGateGuard&& other) noexcept : sender_(std::exchange(other.sender_, std::nullopt)) {}
  WorldGateGuard& operator=(WorldGateGuard&&) = delete;
  WorldGateGuard(const WorldGateGuard&) = delete;
  WorldGateGuard& operator=(const WorldGateGuard&) = delete;
  ~WorldGateGuard();

  // Opens the gate now instead of at destruction.
  void release();

  // `WorldGate::set_done` for the holder of the gate (nothing once released).
  void set_done(uint64_t done);

 private:
  friend class WorldGate;
  explicit WorldGateGuard(WatchSender<GateValue> sender) : sender_(std::move(sender)) {}
  std::optional<WatchSender<GateValue>> sender_;
};

class WorldGate {
 public:
  WorldGate();  // open

  // Holds the gate with {kind, done, total} and wakes every observer.
  [[nodiscard]] WorldGateGuard begin(std::string kind, uint64_t done, uint64_t total);

  // Sets `done` when a task holds the gate; always bumps the version and wakes observers.
  void set_done(uint64_t done);

  // Waits until the gate is open; returns at once when it already is. True when open (or the
  // gate went away), false when the token was cancelled first.
  bool wait_open(const CancellationToken& token) const;

  std::optional<Progress> current() const;

  // An observer that counts the current value as seen.
  WatchReceiver<GateValue> subscribe() const;

 private:
  WatchSender<GateValue> sender_;
};

}  // namespace kz::app_support
