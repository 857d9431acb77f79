/*
 * Admits or refuses unlock attempts by two fixed-window counts, first per device and then over all
 * devices. An attempt stopped by its device's lock or limit never reaches the global count, while
 * one refused globally has already counted for its device. The device mutex is released before the
 * global one is taken, so the two are never held together.
 */
#include "lan-access/unlock_limiter.hpp"

namespace kz::lan_access {

namespace {
// A window start later than now counts as a difference of 0.
uint64_t since(uint64_t now, uint64_t start) { return now > start ? now - start : 0; }
}  // namespace

std::expected<void, std::string> UnlockLimiter::admit(std::string_view device_id, uint64_t now_ms) {
  {
    std::lock_guard lock(device_mutex_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) it = devices_.emplace(std::string(device_id), DeviceEntry{}).first;
    DeviceEntry& entry = it->second;
    if (now_ms < entry.locked_until_ms) {
      // Adding 999 rounds up to whole seconds: 287,500 ms left gives 288, and 1 ms left gives 1,
      // never 0.
      const uint64_t seconds = (entry.locked_until_ms - now_ms + 999) / 1000;
      return std::unexpected("device temporarily locked; retry in " + std::to_string(seconds) + "s");
    }
    if (since(now_ms, entry.window_start_ms) < kUnlockWindowMs) {
      entry.attempts += 1;
      if (entry.attempts > kDeviceAttemptsPerWindow) {
        entry.locked_until_ms = now_ms + kDeviceLockMs;
        return std::unexpected(std::string("too many unlock attempts; device locked out"));
      }
    } else {
      entry.window_start_ms = now_ms;
      entry.attempts = 1;
    }
  }
  std::lock_guard lock(global_mutex_);
  if (since(now_ms, global_window_start_ms_) < kUnlockWindowMs) {
    global_attempts_ += 1;
    if (global_attempts_ > kGlobalAttemptsPerWindow) {
      return std::unexpected(std::string("too many unlock attempts globally; try again shortly"));
    }
  } else {
    global_window_start_ms_ = now_ms;
    global_attempts_ = 1;
  }
  return {};
}

}  // namespace kz::lan_access
