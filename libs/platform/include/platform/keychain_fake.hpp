// An in-memory Keychain for tests, with injectable failures.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/keychain.hpp"

namespace kz::platform {

// Holds items in a map and counts calls to the Keychain interface. A store or load takes the
// mutex, raises its counter, then answers the injected error if one is set, before the map is
// touched. The put, raw and erase helpers go straight to the map, so a test can arrange or inspect
// items without moving the counters or meeting an injected error.
class FakeKeychain : public Keychain {
 public:
  KeychainResult<void> store(const KeychainEntry& entry, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    ++stores_;
    // A refused store leaves any earlier item under this key unchanged.
    if (store_error_) return std::unexpected(*store_error_);
    items_[{entry.service, entry.account}] = std::vector<uint8_t>(data.begin(), data.end());
    return {};
  }
  KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const KeychainEntry& entry) override {
    std::lock_guard lock(mutex_);
    ++loads_;
    if (load_error_) return std::unexpected(*load_error_);
    auto it = items_.find({entry.service, entry.account});
    // A missing item is a success holding no value; an item stored with zero bytes gives an empty
    // vector instead.
    if (it == items_.end()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(it->second);
  }
  std::string_view backend() const override { return "fake"; }

  // The error stays in force for later loads until this is called again with none.
  void fail_loads(std::optional<KeychainError> error) {
    std::lock_guard lock(mutex_);
    load_error_ = std::move(error);
  }
  void fail_stores(std::optional<KeychainError> error) {
    std::lock_guard lock(mutex_);
    store_error_ = std::move(error);
  }
  // Puts raw bytes in place without counting a store.
  void put(const KeychainEntry& entry, std::string_view data) {
    std::lock_guard lock(mutex_);
    items_[{entry.service, entry.account}] = std::vector<uint8_t>(data.begin(), data.end());
  }
  std::optional<std::string> raw(const KeychainEntry& entry) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({entry.service, entry.account});
    if (it == items_.end()) return std::nullopt;
    return std::string(it->second.begin(), it->second.end());
  }
  void erase(const KeychainEntry& entry) {
    std::lock_guard lock(mutex_);
    items_.erase({entry.service, entry.account});
  }
  int stores() const { return stores_; }
  int loads() const { return loads_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> items_;
  std::optional<KeychainError> load_error_;
  std::optional<KeychainError> store_error_;
  // Counts attempts, so two refused stores still give 2.
  int stores_ = 0;
  int loads_ = 0;
};

}  // namespace kz::platform
