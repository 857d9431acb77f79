// The paired devices of the LAN library server and their file "lan_devices.json" in the
// application-data folder: a JSON array of device objects, pretty-printed with two spaces.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kz::lan_access {

enum class DeviceStatus : uint8_t { Pending = 0, Trusted = 1, Revoked = 2 };

// "pending", "trusted", "revoked".
std::string_view device_status_name(DeviceStatus status);
std::optional<DeviceStatus> parse_device_status(std::string_view text);

struct DeviceCapabilities {
  bool can_browse = true;
  bool can_unlock = false;
  bool can_sync = false;
  std::optional<std::vector<std::string>> allowed_vault_ids;  // absent: every vault

  bool operator==(const DeviceCapabilities&) const = default;
};

struct TrustedDevice {
  std::string device_id;
  std::string name;
  std::string public_key_b64;
  DeviceStatus status = DeviceStatus::Trusted;
  DeviceCapabilities caps;
  uint64_t enrolled_at_ms = 0;
  std::optional<uint64_t> last_seen_ms;

  bool operator==(const TrustedDevice&) const = default;
};

// The registry file directly in the data folder.
std::filesystem::path device_registry_path(const std::filesystem::path& data_dir);

// One device object, keys in the file's order ("deviceId", "name", "publicKeyB64", "status",
// "caps" {"canBrowse", "canUnlock", "canSync", "allowedVaultIds" only when present},
// "enrolledAtMs", "lastSeenMs").
nlohmann::ordered_json trusted_device_to_json(const TrustedDevice& device);
// Keys in any order; in "caps" a missing "canSync" is false and a missing "allowedVaultIds"
// absent; every other key is required.
std::expected<TrustedDevice, std::string> trusted_device_from_json(const nlohmann::json& value);

// Decodes the text of a registry file (a JSON array of devices; a key given twice is an error).
std::expected<std::vector<TrustedDevice>, std::string> decode_device_registry(std::string_view text);

// Reads the registry. A missing file is an empty registry, silently. An unreadable file gives
// an empty registry and WARN "[lan_access] failed to load device registry: read device
// registry: ..." (the file stays). A file that does not decode gives an empty registry, the
// WARN "... parse device registry: ..." and is moved aside (quarantined), so that the next
// save does not silently overwrite it.
std::vector<TrustedDevice> load_device_registry(const std::filesystem::path& path);

// Writes the whole list by atomic replace. Errors: "serialize device registry: " or
// "commit device registry: " followed by the cause.
std::expected<void, std::string> persist_device_registry(const std::filesystem::path& path,
                                                         const std::vector<TrustedDevice>& devices);

}  // namespace kz::lan_access
