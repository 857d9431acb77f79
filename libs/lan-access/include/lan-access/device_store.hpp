// The paired devices held in memory and written to "lan_devices.json" after every change. Saves
// are serialised and each writes the newest state, so the file always ends equal to memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lan-access/device_registry.hpp"

namespace kz::lan_access {

// A device as the UI sees it (no public key).
struct DeviceSummary {
  std::string device_id;
  std::string name;
  DeviceStatus status = DeviceStatus::Trusted;
  DeviceCapabilities caps;
  uint64_t enrolled_at_ms = 0;
  std::optional<uint64_t> last_seen_ms;  // none: the registry holds no last-seen time for it
};

// The device without its public key.
DeviceSummary device_summary_of(const TrustedDevice& device);
// Keys "deviceId", "name", "status", "caps", "enrolledAtMs", "lastSeenMs" (null for a device never seen).
nlohmann::ordered_json device_summary_to_json(const DeviceSummary& summary);
nlohmann::ordered_json capabilities_to_json(const DeviceCapabilities& caps);
// "canBrowse" and "canUnlock" required, "canSync" false when missing, "allowedVaultIds" optional.
std::expected<DeviceCapabilities, std::string> capabilities_from_json(const nlohmann::json& value);

// Authenticated requests within this time of the last save share one write of the registry.
inline constexpr uint64_t kLastSeenSaveAfterMs = 1'000;

class DeviceStore {
 public:
  DeviceStore(std::filesystem::path path, std::vector<TrustedDevice> devices);

  const std::filesystem::path& path() const { return path_; }

  // A copy of the device when it exists and is trusted.
  std::optional<TrustedDevice> find_trusted(std::string_view device_id) const;
  std::optional<TrustedDevice> find(std::string_view device_id) const;
  // Newest enrollment first (equal times keep id order).
  std::vector<DeviceSummary> list() const;
  std::vector<TrustedDevice> snapshot() const;

  // true when a pending device became trusted.
  std::expected<bool, std::string> approve(std::string_view device_id);
  // true when the device was not yet revoked and now is.
  std::expected<bool, std::string> revoke(std::string_view device_id);
  // true when the device exists (the name is stored exactly as given).
  std::expected<bool, std::string> rename(std::string_view device_id, std::string_view name);
  std::expected<bool, std::string> set_caps(std::string_view device_id, const DeviceCapabilities& caps);

  // The registry half of an enrollment: a known key gives its device back (a revoked one is
  // trusted again with a new device's capabilities); an unknown key makes a new trusted device.
  // A save error is returned; the change stays in memory.
  std::expected<TrustedDevice, std::string> enroll(std::string_view name, std::string_view public_key_b64,
                                                   uint64_t now_ms);

  // Records an authenticated request: always in memory, and saved unless the stored time is less
  // than kLastSeenSaveAfterMs old (a burst of requests writes the file once a second, not once
  // per request). A save error is ignored.
  void touch(std::string_view device_id, uint64_t now_ms);
  // Writes the registry when memory holds anything the file does not (at stop and at exit).
  void flush();

 private:
  // Writes the newest state; serialised by save_mutex_.
  std::expected<void, std::string> save();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::map<std::string, TrustedDevice, std::less<>> devices_;  // guarded by mutex_
  uint64_t version_ = 0;                                       // guarded by mutex_
  std::map<std::string, uint64_t, std::less<>> stored_last_seen_;  // guarded by mutex_

  std::mutex save_mutex_;
  uint64_t saved_version_ = 0;  // guarded by save_mutex_
};

}  // namespace kz::lan_access
