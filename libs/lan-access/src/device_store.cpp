/*
 * Holds the devices in memory by id and keeps the registry file in step with them. An edit changes
 * the map and raises version_ under mutex_, releases that lock, then calls save(), which copies
 * the devices under mutex_ but writes the copy under save_mutex_ alone, so lookups do not wait for
 * the disk. The lock order is save_mutex_ before mutex_, and save() must not be called with mutex_
 * held. Lookups hand out copies, so callers hold nothing that a later edit could change.
 */
#include "lan-access/device_store.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util-common/id.hpp"

namespace kz::lan_access {

// Carries over everything but the public key. The braces fill the summary by position, so the
// order matters.
DeviceSummary device_summary_of(const TrustedDevice& d) {
  return {d.device_id, d.name, d.status, d.caps, d.enrolled_at_ms, d.last_seen_ms};
}

// The ordered JSON type keeps keys as inserted, which fixes the order in the dumped text.
nlohmann::ordered_json device_summary_to_json(const DeviceSummary& s) {
  nlohmann::ordered_json out;
  out["deviceId"] = s.device_id;
  out["name"] = s.name;
  out["status"] = device_status_name(s.status);
  out["caps"] = capabilities_to_json(s.caps);
  out["enrolledAtMs"] = s.enrolled_at_ms;
  out["lastSeenMs"] = s.last_seen_ms ? nlohmann::ordered_json(*s.last_seen_ms) : nlohmann::ordered_json(nullptr);
  return out;
}

DeviceStore::DeviceStore(std::filesystem::path path, std::vector<TrustedDevice> devices) : path_(std::move(path)) {
  for (auto& d : devices) {
    // Notes the time the file already holds, before d is moved from below. A device without a
    // last-seen time counts as stored at its enrollment.
    stored_last_seen_[d.device_id] = d.last_seen_ms.value_or(d.enrolled_at_ms);
    std::string id = d.device_id;
    devices_.insert_or_assign(std::move(id), std::move(d));  // a later duplicate replaces an earlier one
  }
}

// Pending and revoked devices give the same empty result as an unknown id.
std::optional<TrustedDevice> DeviceStore::find_trusted(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.status != DeviceStatus::Trusted) return std::nullopt;
  return it->second;
}

std::optional<TrustedDevice> DeviceStore::find(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<TrustedDevice> DeviceStore::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<TrustedDevice> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

std::vector<DeviceSummary> DeviceStore::list() const {
  std::vector<DeviceSummary> out;
  for (auto& d : snapshot()) {
    out.push_back(device_summary_of(d));
  }
  // Sorts the copies without the lock, newest first; the stable sort keeps map order for equal
  // times.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeviceSummary& a, const DeviceSummary& b) { return a.enrolled_at_ms > b.enrolled_at_ms; });
  return out;
}

std::expected<void, std::string> DeviceStore::save() {
  std::lock_guard saving(save_mutex_);
  std::vector<TrustedDevice> devices;
  uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    // Read under the same lock as the copy, so the number describes exactly the devices being
    // written.
    version = version_;
    if (version == saved_version_) return {};  // a later save already wrote this state
    for (const auto& [id, d] : devices_) devices.push_back(d);
  }
  auto written = persist_device_registry(path_, devices);
  // Leaves saved_version_ as it was, so the next save() tries again instead of taking the state as
  // written.
  if (!written) return written;
  saved_version_ = version;
  std::lock_guard lock(mutex_);
  // Uses the copy, not devices_, because touch() may have moved the times in memory on during the
  // write.
  for (const auto& d : devices) stored_last_seen_[d.device_id] = d.last_seen_ms.value_or(d.enrolled_at_ms);
  return {};
}

namespace {

// Runs the change under the lock and raises the version only if it returns true; an unknown id
// also gives false. It does not return an error, so callers read the result without testing it.
template <class Change>
std::expected<bool, std::string> change_device(std::mutex& mutex, auto& devices, uint64_t& version,
                                               std::string_view device_id, Change change) {
  std::lock_guard lock(mutex);
  auto it = devices.find(device_id);
  if (it == devices.end() || !change(it->second)) return false;
  ++version;
  return true;
}

}  // namespace

std::expected<bool, std::string> DeviceStore::approve(std::string_view device_id) {
  auto changed = change_device(mutex_, devices_, version_, device_id, [](TrustedDevice& d) {
    // Revoked devices are turned down here as well; enroll() is the way back for them.
    if (d.status != DeviceStatus::Pending) return false;
    d.status = DeviceStatus::Trusted;
    return true;
  });
  if (!*changed) return false;
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, std::string> DeviceStore::revoke(std::string_view device_id) {
  auto changed = change_device(mutex_, devices_, version_, device_id, [](TrustedDevice& d) {
    if (d.status == DeviceStatus::Revoked) return false;
    d.status = DeviceStatus::Revoked;
    return true;
  });
  if (!*changed) return false;
  // A failed write is reported, but the device stays revoked in memory.
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, std::string> DeviceStore::rename(std::string_view device_id, std::string_view name) {
  auto changed = change_device(mutex_, devices_, version_, device_id, [&](TrustedDevice& d) {
    d.name = std::string(name);
    return true;
  });
  if (!*changed) return false;
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, std::string> DeviceStore::set_caps(std::string_view device_id, const DeviceCapabilities& caps) {
  auto changed = change_device(mutex_, devices_, version_, device_id, [&](TrustedDevice& d) {
    d.caps = caps;
    return true;
  });
  if (!*changed) return false;
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return true;
}

// Recognises a device by its public key, not its name. A known key that is not revoked returns the
// stored device unchanged and skips the save.
std::expected<TrustedDevice, std::string> DeviceStore::enroll(std::string_view name, std::string_view public_key_b64,
                                                              uint64_t now_ms) {
  TrustedDevice result;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const auto& entry) { return entry.second.public_key_b64 == public_key_b64; });
    if (it != devices_.end() && it->second.status != DeviceStatus::Revoked) return it->second;
    // Id, name and enrollment time survive, so the name passed in is ignored here.
    if (it != devices_.end()) {
      // A revoked key paired again starts over with a new device's rights.
      it->second.status = DeviceStatus::Trusted;
      it->second.last_seen_ms = now_ms;
      it->second.caps = DeviceCapabilities{};
      result = it->second;
    } else {
      result.device_id = util::new_uuid();
      result.name = std::string(name);
      result.public_key_b64 = std::string(public_key_b64);
      result.status = DeviceStatus::Trusted;
      result.caps = DeviceCapabilities{};
      result.enrolled_at_ms = now_ms;
      result.last_seen_ms = now_ms;
      devices_.emplace(result.device_id, result);
    }
    ++version_;
  }
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return result;
}

void DeviceStore::touch(std::string_view device_id, uint64_t now_ms) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return;
    it->second.last_seen_ms = now_ms;
    ++version_;
    auto stored = stored_last_seen_.find(device_id);
    // Without a stored time, zero makes the save due for any present-day clock value.
    const uint64_t stored_ms = stored == stored_last_seen_.end() ? 0 : stored->second;
    // The first test catches a clock set back and also keeps the unsigned subtraction from
    // wrapping.
    due = now_ms < stored_ms || now_ms - stored_ms >= kLastSeenSaveAfterMs;
  }
  // Runs after the block because save() locks mutex_ itself. After a failed write the stored time
  // is unchanged, so a later touch is still due.
  if (due) (void)save();
}

void DeviceStore::flush() { (void)save(); }

}  // namespace kz::lan_access
