// The limits on remote vault unlocks: per device more than 5 attempts in one fixed 60 s window
// lock the device for 300 s; across all devices more than 20 attempts in one window are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kz::lan_access {

inline constexpr uint64_t kUnlockWindowMs = 60'000;
inline constexpr uint64_t kDeviceLockMs = 300'000;
inline constexpr uint32_t kDeviceAttemptsPerWindow = 5;
inline constexpr uint32_t kGlobalAttemptsPerWindow = 20;

class UnlockLimiter {
 public:
  // Counts one attempt of the device, then one globally. Refusals: "device temporarily locked;
  // retry in <n>s" (not counted), "too many unlock attempts; device locked out", "too many unlock
  // attempts globally; try again shortly" (counted for the device all the same).
  std::expected<void, std::string> admit(std::string_view device_id, uint64_t now_ms);

 private:
  struct DeviceEntry {
    uint64_t window_start_ms = 0;
    uint64_t locked_until_ms = 0;
    uint32_t attempts = 0;
  };
  std::mutex device_mutex_;
  std::map<std::string, DeviceEntry, std::less<>> devices_;
  std::mutex global_mutex_;
  uint64_t global_window_start_ms_ = 0;
  uint32_t global_attempts_ = 0;
};

}  // namespace kz::lan_access
