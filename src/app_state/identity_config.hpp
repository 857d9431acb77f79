// The media identity strategy: whether a file's identity is its path alone or its path
// together with its inode. Kept in media-identity/identity-config.json.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace kz::app {

enum class IdentityStrategy { PathOnly, PathPlusInode };

std::string_view to_string(IdentityStrategy strategy);  // "path_only", "path_plus_inode"
std::optional<IdentityStrategy> identity_strategy_from_string(std::string_view text);

class IdentityStore {
 public:
  explicit IdentityStore(IdentityStrategy strategy = IdentityStrategy::PathOnly) : strategy_(strategy) {}
  IdentityStrategy get() const {
    std::lock_guard lock(mutex_);
    return strategy_;
  }
  void set(IdentityStrategy strategy) {
    std::lock_guard lock(mutex_);
    strategy_ = strategy;
  }
  // Held by a writer of the setting across the memory update and the file write, so that
  // concurrent writers end with the file holding what memory holds. Readers never take it.
  std::mutex& writer_mutex() { return writer_mutex_; }

 private:
  mutable std::mutex mutex_;
  std::mutex writer_mutex_;
  IdentityStrategy strategy_;
};

// `path_only` for a missing or undecodable file (silently) and for an unreadable one (with the
// warning "failed to read identity config, using default strategy").
IdentityStrategy load_identity_strategy(const std::filesystem::path& file);

}  // namespace kz::app
