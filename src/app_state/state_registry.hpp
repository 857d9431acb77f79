// The registry of managed state: one shared instance per type, registered at start-up and
// taken by commands and workers by type. The first registration of a type wins; a later one is
// dropped without a message.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

namespace kz::app {

class StateRegistry {
 public:
  // Registers `value` under T. Answers false (and keeps the first value) when T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    std::unique_lock lock(mutex_);
    return entries_.try_emplace(key_of<T>(), std::shared_ptr<void>(std::move(value))).second;
  }

  template <class T>
  bool manage(T value) {
    return manage(std::make_shared<T>(std::move(value)));
  }

  // The managed instance of T, or null when T is not managed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key_of<T>());
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool contains() const {
    return contains(key_of<T>());
  }

  bool contains(std::type_index key) const {
    std::shared_lock lock(mutex_);
    return entries_.contains(key);
  }

  // The key T is registered under (const or not, as typeid would). It names T without needing its
  // definition, so that a type which is only declared can be looked up.
  template <class T>
  static std::type_index key_of() {
    return std::type_index(typeid(std::type_identity<std::remove_cv_t<T>>));
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace kz::app
