// The session of the vault the user has open: one optional session id shared by the process.
// The workspace commands set it, closing the vault clears it; readers get a copy.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kz::app {

class ActiveSessionSlot {
 public:
  std::optional<std::string> active_session_id() const {
    std::lock_guard lock(mutex_);
    return id_;
  }
  void set(std::string session_id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(session_id);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    id_.reset();
  }
  // Empties the slot only when it holds exactly `session_id` (checked and cleared under one lock).
  void clear_if(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    if (id_ && *id_ == session_id) id_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

}  // namespace kz::app
