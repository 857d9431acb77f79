/*
 * Turns the list of paired devices into JSON text and back, and moves that text to and from disk.
 * Reading runs from the file through the strict parser to one decoder per device, which builds on
 * small typed field readers; the first error travels up as text, gaining the device's index on the
 * way. Loading ends that chain by logging the error and returning an empty list, so its caller
 * cannot tell a failed load from an empty registry. Writing goes the other way and replaces the
 * whole file. The functions share no state and take no lock here, so ordering of concurrent saves
 * is up to the caller.
 */
#include "lan-access/device_registry.hpp"
#include "lan-access/device_store.hpp"

#include <nlohmann/json.hpp>

#include "fs-support/file.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/json.hpp"

namespace kz::lan_access {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "lan_access::registry";

template <class T>
using Decoded = std::expected<T, std::string>;

// The pointer refers into `object` and is valid only while that object lives unchanged. A key
// holding null counts as present here; the typed readers then refuse it for its type.
Decoded<const json*> required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string("missing field `") + key + "`");
  return &*it;
}

Decoded<std::string> text_field(const json& object, const char* key) {
  auto v = required(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(std::string("field `") + key + "` must be a string");
  return (*v)->get<std::string>();
}

Decoded<bool> bool_field(const json& object, const char* key) {
  auto v = required(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(std::string("field `") + key + "` must be a boolean");
  return (*v)->get<bool>();
}

// Takes only numbers the JSON library holds as unsigned, so -1 and 1.0 are refused. A json built
// in code from a plain int, such as json(5), is held as signed and is refused too.
Decoded<uint64_t> ms_value(const json& v, const char* key) {
  if (!v.is_number_unsigned()) return std::unexpected(std::string("field `") + key + "` must be an unsigned integer");
  return v.get<uint64_t>();
}

// Unknown keys are ignored. The two required flags are read first, so when several keys are bad
// the error names the earliest one checked.
Decoded<DeviceCapabilities> caps_from_json(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("field `caps` must be an object"));
  DeviceCapabilities caps;
  auto browse = bool_field(v, "canBrowse");
  if (!browse) return std::unexpected(browse.error());
  auto unlock = bool_field(v, "canUnlock");
  if (!unlock) return std::unexpected(unlock.error());
  caps.can_browse = *browse;
  caps.can_unlock = *unlock;
  caps.can_sync = false;
  // Only a missing key falls back to false; "canSync": null reaches bool_field and fails.
  if (v.contains("canSync")) {
    auto sync = bool_field(v, "canSync");
    if (!sync) return std::unexpected(sync.error());
    caps.can_sync = *sync;
  }
  // Null means the same as a missing key: no restriction. An empty array is different, as it
  // yields a list that is present but names no vault.
  if (auto it = v.find("allowedVaultIds"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(std::string("field `allowedVaultIds` must be an array"));
    std::vector<std::string> ids;
    for (const auto& id : *it) {
      if (!id.is_string()) return std::unexpected(std::string("field `allowedVaultIds` must hold strings"));
      ids.push_back(id.get<std::string>());
    }
    caps.allowed_vault_ids = std::move(ids);
  }
  return caps;
}

}  // namespace

std::string_view device_status_name(DeviceStatus status) {
  switch (status) {
    case DeviceStatus::Pending: return "pending";
    case DeviceStatus::Trusted: return "trusted";
    case DeviceStatus::Revoked: return "revoked";
  }
  // Reached only by a value outside the enum, for instance one cast from a number; it is then
  // written as a status that is not trusted.
  return "pending";
}

// The match is exact and case-sensitive: "Trusted" gives nothing, which makes the whole device
// fail to decode.
std::optional<DeviceStatus> parse_device_status(std::string_view text) {
  if (text == "pending") return DeviceStatus::Pending;
  if (text == "trusted") return DeviceStatus::Trusted;
  if (text == "revoked") return DeviceStatus::Revoked;
  return std::nullopt;
}

fs::path device_registry_path(const fs::path& data_dir) { return data_dir / "lan_devices.json"; }

nlohmann::ordered_json capabilities_to_json(const DeviceCapabilities& c) {
  nlohmann::ordered_json caps;
  caps["canBrowse"] = c.can_browse;
  caps["canUnlock"] = c.can_unlock;
  caps["canSync"] = c.can_sync;
  // Left out rather than written as an empty array, because capabilities_from_json would read that
  // back as a list without vaults instead of as every vault.
  if (c.allowed_vault_ids) caps["allowedVaultIds"] = *c.allowed_vault_ids;
  return caps;
}

std::expected<DeviceCapabilities, std::string> capabilities_from_json(const json& value) { return caps_from_json(value); }

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file.
nlohmann::ordered_json trusted_device_to_json(const TrustedDevice& d) {
  nlohmann::ordered_json caps = capabilities_to_json(d.caps);
  nlohmann::ordered_json out;
  out["deviceId"] = d.device_id;
  out["name"] = d.name;
  out["publicKeyB64"] = d.public_key_b64;
  out["status"] = device_status_name(d.status);
  out["caps"] = std::move(caps);
  out["enrolledAtMs"] = d.enrolled_at_ms;
  out["lastSeenMs"] = d.last_seen_ms ? nlohmann::ordered_json(*d.last_seen_ms) : nlohmann::ordered_json(nullptr);
  return out;
}

std::expected<TrustedDevice, std::string> trusted_device_from_json(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("a device must be a JSON object"));
  TrustedDevice d;
  auto id = text_field(v, "deviceId");
  if (!id) return std::unexpected(id.error());
  auto name = text_field(v, "name");
  if (!name) return std::unexpected(name.error());
  auto key = text_field(v, "publicKeyB64");
  if (!key) return std::unexpected(key.error());
  auto status_text = text_field(v, "status");
  if (!status_text) return std::unexpected(status_text.error());
  auto status = parse_device_status(*status_text);
  if (!status) return std::unexpected("unknown device status `" + *status_text + "`");
  auto caps_value = required(v, "caps");
  if (!caps_value) return std::unexpected(caps_value.error());
  auto caps = caps_from_json(**caps_value);
  if (!caps) return std::unexpected(caps.error());
  auto enrolled_value = required(v, "enrolledAtMs");
  if (!enrolled_value) return std::unexpected(enrolled_value.error());
  auto enrolled = ms_value(**enrolled_value, "enrolledAtMs");
  if (!enrolled) return std::unexpected(enrolled.error());
  d.device_id = std::move(*id);
  d.name = std::move(*name);
  d.public_key_b64 = std::move(*key);
  d.status = *status;
  d.caps = std::move(*caps);
  d.enrolled_at_ms = *enrolled;
  // Missing and null both leave last_seen_ms empty; trusted_device_to_json writes null for a
  // device without a time.
  if (auto it = v.find("lastSeenMs"); it != v.end() && !it->is_null()) {
    auto seen = ms_value(*it, "lastSeenMs");
    if (!seen) return std::unexpected(seen.error());
    d.last_seen_ms = *seen;
  }
  return d;
}

// All or nothing: one bad device rejects the whole list. The index counts from zero, so "device 2:
// missing field `name`" means the third element.
std::expected<std::vector<TrustedDevice>, std::string> decode_device_registry(std::string_view text) {
  auto doc = util::parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return std::unexpected(std::string("expected a JSON array of devices"));
  std::vector<TrustedDevice> devices;
  for (size_t i = 0; i < doc->size(); ++i) {
    auto device = trusted_device_from_json((*doc)[i]);
    if (!device) return std::unexpected("device " + std::to_string(i) + ": " + device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

std::vector<TrustedDevice> load_device_registry(const fs::path& path) {
  auto text = fs_support::read_file_to_string(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    KZ_WARN(kTarget, "[lan_access] failed to load device registry: read device registry: {}", text.error().message());
    return {};
  }
  auto devices = decode_device_registry(*text);
  // Moves the vector out of the expected; returning *devices alone would copy every device.
  if (devices) return std::move(*devices);
  KZ_WARN(kTarget, "[lan_access] failed to load device registry: parse device registry: {}", devices.error());
  // Only text that was read but did not decode gets here; the read failures above return before
  // the file is touched.
  if (auto moved = fs_support::quarantine_file(path); moved) {
    KZ_WARN(kTarget, "[lan_access] corrupt device registry moved to {}", moved->string());
  } else {
    KZ_WARN(kTarget, "[lan_access] failed to quarantine {}: {}", path.string(), moved.error().message());
  }
  return {};
}

std::expected<void, std::string> persist_device_registry(const fs::path& path, const std::vector<TrustedDevice>& devices) {
  std::string text;
  // dump throws when a string, such as a device name, is not valid UTF-8. The text is complete
  // before the disk is touched, so such an error leaves the previous file as it was.
  try {
    // Starts as an explicit array: a default-constructed value would dump an empty list as null,
    // which decode_device_registry refuses.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : devices) list.push_back(trusted_device_to_json(d));
    text = list.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialize device registry: ") + e.what());
  }
  auto written = fs_support::create_parent_dir(path);
  // Runs only when the parent folder step succeeded; a failure of either step is reported under
  // the same prefix below.
  if (written) written = fs_support::write_file_atomic(path, text);
  if (!written) return std::unexpected("commit device registry: " + written.error().message());
  return {};
}

}  // namespace kz::lan_access
