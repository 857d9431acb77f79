// What a path stored in a library row may look like when it comes from another library file:
// names and keys that stay inside their folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kz::library_sync {

// One plain file-name component: not empty, not "." or "..", no '/'.
inline bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A relative key of plain components joined by '/' (not empty).
inline bool is_relative_key(std::string_view key) {
  if (key.empty()) return false;
  for (;;) {
    const size_t slash = key.find('/');
    if (!is_plain_name(key.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    key.remove_prefix(slash + 1);
  }
}

// A folder path relative to its endpoint: empty (the endpoint's root) or a relative key.
inline bool is_relative_folder_path(std::string_view path) { return path.empty() || is_relative_key(path); }

class MergeContext;

// Why this library cannot hold a place a merged row names on the endpoint `endpoint_id` (a
// folder's path, or a copy's path or key below the endpoint's root), on any endpoint: a path
// holding a control character (a newline, a NUL); on a computer's own disk (this one's, the local
// root endpoint, or another installation's, both shown at "/"), "/" itself and a place in the
// system's own folders or another user's home, as the path names it and, on this computer, as
// the system reaches it (links and mounts followed, as an import judges its folder); and a copy
// kept by key on this computer's disk (`key_of_kind`: its storage kind) outside the
// application's store folder of its kind. None for a place it can hold (a volume's places are the
// person's wherever it is mounted).
std::optional<std::string> place_refusal(MergeContext& context, int64_t endpoint_id, std::string_view rel,
                                         std::optional<std::string_view> key_of_kind);

}  // namespace kz::library_sync
