// The registry of managed state: one shared instance per type, registered at start-up and
// taken by commands and workers by type. The first registration of a type wins; a later one is
// dropped without a message.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace kz::app {

// A type some code of this program asks the registry for.
struct AskedState {
  std::type_index key;
  std::string_view name;  // the mangled name of std::type_identity<T>
};

namespace detail {

struct AskedStates {
  std::mutex mutex;
  std::vector<AskedState> list;
};

inline AskedStates& asked_states() {
  static AskedStates* states = new AskedStates();  // never torn down: read until the very end
  return *states;
}

inline bool note_asked_state(std::type_index key, std::string_view name) {
  AskedStates& states = asked_states();
  std::lock_guard lock(states.mutex);
  states.list.push_back(AskedState{key, name});
  return true;
}

// One per type that some lookup names: initialised when the program starts, so the list holds
// every type the linked code can ask for, whether or not that code ever runs.
template <class T>
struct AskedStateNote {
  static inline const bool noted = note_asked_state(std::type_index(typeid(std::type_identity<T>)),
                                                    typeid(std::type_identity<T>).name());
};

}  // namespace detail

// Every type that code linked into this program looks up in a StateRegistry (get, contains or a
// command's state), each once. A type that start-up never manages is a lookup that never finds
// anything in the real program; tests compare this list with the registry start-up builds.
inline std::vector<AskedState> asked_states() {
  detail::AskedStates& states = detail::asked_states();
  std::lock_guard lock(states.mutex);
  return states.list;
}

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
    (void)detail::AskedStateNote<std::remove_cv_t<T>>::noted;
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key_of<T>());
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool contains() const {
    (void)detail::AskedStateNote<std::remove_cv_t<T>>::noted;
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
