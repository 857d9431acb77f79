/*
 * Recognises a held folder under another spelling by comparing places on disk instead of path
 * strings. HeldPlaces::read keeps the mount table together with the place of each topmost folder
 * it could resolve. held_spelling places the asked path by that same table and rebuilds the
 * library's spelling from the folder that holds it, so its answers reflect the mounts as they were
 * at the time of the read.
 */
#include "media_lib/folder/held_places.hpp"

#include <algorithm>

#include "fs-support/timed_look.hpp"
#include "media_lib/folder/folder_path_index.hpp"

namespace kz::media_lib {
namespace {

// `rel` below `base` ("" is `base` itself).
std::string spelt_below(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  // The root already ends in a slash, so "/" and "a" give "/a" and not "//a".
  return base == "/" ? "/" + std::string(rel) : base + "/" + std::string(rel);
}

// Whether one of the folders above `path` is in `held`.
bool has_held_ancestor(const std::set<std::string>& held, const std::string& path) {
  // For "/a/b/c" this tries "/a/b", then "/a", and stops at the leading slash; the root is looked
  // up after the loop, and "/" does not count as its own ancestor.
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    if (held.contains(path.substr(0, slash))) return true;
  }
  return path != "/" && held.contains("/");
}

}  // namespace

HeldPlaces HeldPlaces::read(const std::set<std::string>& held) {
  HeldPlaces out;
  std::vector<std::string> tops;
  for (const auto& path : held) {
    const std::string key = folder_index_key(path);
    if (!key.empty() && key.front() == '/' && !has_held_ancestor(held, key)) tops.push_back(key);
  }
  if (tops.empty()) return out;
  out.table_ = fs_support::read_mount_table();
  const auto looks = fs_support::look_at_files(tops);
  for (size_t i = 0; i < tops.size(); ++i) {
    // looks[i] belongs to tops[i], so both are walked by one index.
    if (!looks[i].real_path) continue;
    if (auto place = fs_support::disk_place_of(out.table_, *looks[i].real_path)) {
      out.tops_.push_back(Top{tops[i], std::move(*place)});
    }
  }
  return out;
}

std::optional<std::string> HeldPlaces::held_spelling(std::string_view spelling, std::string_view real_path) const {
  if (tops_.empty()) return std::nullopt;
  const auto place = fs_support::disk_place_of(table_, real_path);
  if (!place) return std::nullopt;
  const std::string asked = folder_index_key(spelling);
  const Top* deepest = nullptr;
  std::string held;
  for (const Top& top : tops_) {
    if (!fs_support::place_within(top.place, *place)) continue;
    // With the top at "/photos" on its disk and the place at "/photos/2024/a", substr(8) leaves
    // "2024/a". A top at "/" has no further slash to skip, hence 1. Equal lengths mean the top
    // itself.
    const std::string_view rel =
        place->path.size() > top.place.path.size()
            ? std::string_view(place->path).substr(top.place.path == "/" ? 1 : top.place.path.size() + 1)
            : std::string_view();
    const std::string here = spelt_below(top.spelling, rel);
    // One matching spelling settles it even if a deeper top was found before, so the loop has to
    // look at the tops in turn rather than stop at the first that holds the place.
    if (here == asked) return std::nullopt;
    if (!deepest || top.place.path.size() > deepest->place.path.size()) {
      deepest = &top;
      held = here;
    }
  }
  if (!deepest) return std::nullopt;
  return held;
}

}  // namespace kz::media_lib
