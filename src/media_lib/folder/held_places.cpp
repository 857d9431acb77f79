#include "media_lib/folder/held_places.hpp"

#include <algorithm>
#include <map>

#include "fs-support/timed_look.hpp"
#include "media_lib/folder/folder_path_index.hpp"

namespace kz::media_lib {
namespace {

// `rel` below `base` ("" is `base` itself).
std::string spelt_below(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  return base == "/" ? "/" + std::string(rel) : base + "/" + std::string(rel);
}

// Whether one of the folders above `path` is in `held`.
bool has_held_ancestor(const std::set<std::string>& held, const std::string& path) {
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    if (held.contains(path.substr(0, slash))) return true;
  }
  return path != "/" && held.contains("/");
}

// `inner` is `outer` or lies below it, component-wise.
bool path_holds(std::string_view outer, std::string_view inner) {
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// `inner` below `outer` ("" when it is `outer`), as `path_holds` allows.
std::string_view rel_below(std::string_view outer, std::string_view inner) {
  if (inner.size() <= outer.size()) return {};
  return inner.substr(outer == "/" ? 1 : outer.size() + 1);
}

}  // namespace

HeldPlaces HeldPlaces::read(const std::set<std::string>& held) {
  HeldPlaces out;
  out.table_ = fs_support::read_mount_table();
  std::vector<std::string> tops, below;
  for (const auto& path : held) {
    const std::string key = folder_index_key(path);
    if (key.empty() || key.front() != '/') continue;
    (has_held_ancestor(held, key) ? below : tops).push_back(key);
  }
  if (tops.empty()) return out;
  const auto looks = fs_support::look_at_files(tops);
  std::map<std::string, std::string> real_of;  // a top that answered -> its path, links resolved
  for (size_t i = 0; i < tops.size(); ++i) {
    if (!looks[i].real_path) continue;
    if (auto place = fs_support::disk_place_of(out.table_, *looks[i].real_path)) {
      real_of.emplace(tops[i], *looks[i].real_path);
      out.tops_.push_back(Top{tops[i], std::move(*place)});
    }
  }
  // A folder held below a top shows what its top's place holds, unless a mount inside the top
  // shows another place there: then the held folder nearest that mount holds its place.
  for (const auto& key : below) {
    auto top = real_of.end();
    for (auto t = real_of.begin(); t != real_of.end(); ++t) {
      if (path_holds(t->first, key) && (top == real_of.end() || t->first.size() < top->first.size())) top = t;
    }
    if (top == real_of.end()) continue;
    const std::string real = spelt_below(top->second, rel_below(top->first, key));
    const fs_support::MountEntry* mount = nullptr;
    for (const auto& m : out.table_) {
      if (path_holds(m.mount_point, real) && (!mount || m.mount_point.size() > mount->mount_point.size())) mount = &m;
    }
    if (!mount || mount->mount_point.size() <= top->second.size() || !path_holds(top->second, mount->mount_point)) {
      continue;
    }
    // The mount as the library spells it; a held folder between it and this one holds this one.
    const std::string mount_spelt = spelt_below(top->first, rel_below(top->second, mount->mount_point));
    bool nearer = false;
    for (size_t slash = key.rfind('/'); !nearer && slash != std::string::npos && slash >= mount_spelt.size();
         slash = slash == 0 ? std::string::npos : key.rfind('/', slash - 1)) {
      nearer = held.contains(key.substr(0, slash));
    }
    if (nearer) continue;
    if (auto place = fs_support::disk_place_of(out.table_, real)) out.tops_.push_back(Top{key, std::move(*place)});
  }
  return out;
}

std::optional<HeldPlaces::Found> HeldPlaces::find(const fs_support::DiskPlace& place, const std::string& asked) const {
  const Top* deepest = nullptr;
  std::string held;
  for (const Top& top : tops_) {
    if (!fs_support::place_within(top.place, place)) continue;
    const std::string here = spelt_below(top.spelling, rel_below(top.place.path, place.path));
    if (here == asked) return Found{here, true};
    if (!deepest || top.place.path.size() > deepest->place.path.size()) {
      deepest = &top;
      held = here;
    }
  }
  if (!deepest) return std::nullopt;
  return Found{held, false};
}

std::optional<std::string> HeldPlaces::held_spelling(std::string_view spelling, std::string_view real_path) const {
  if (tops_.empty()) return std::nullopt;
  const auto place = fs_support::disk_place_of(table_, real_path);
  if (!place) return std::nullopt;
  const auto found = find(*place, folder_index_key(spelling));
  if (!found || found->same) return std::nullopt;
  return found->spelling;
}

std::optional<std::string> HeldPlaces::walk_into(const std::string& spelling, std::string_view real_path) {
  auto place = fs_support::disk_place_of(table_, real_path);
  if (!place) return std::nullopt;
  std::string asked = folder_index_key(spelling);
  if (const auto found = find(*place, asked)) {
    if (found->same) return std::nullopt;
    return found->spelling;
  }
  tops_.push_back(Top{std::move(asked), std::move(*place)});
  return std::nullopt;
}

}  // namespace kz::media_lib
