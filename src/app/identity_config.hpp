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

 private:
  mutable std::mutex mutex_;
  IdentityStrategy strategy_;
};

// `path_only` for a missing or undecodable file (silently) and for an unreadable one (with the
// warning "failed to read identity config, using default strategy").
IdentityStrategy load_identity_strategy(const std::filesystem::path& file);

}  // namespace kz::app
