/*
 * Holds the anchors of recently used lists in one process-wide state, guarded by a single mutex. A
 * reader first calls observe_catalogue_generation, then passes the number it got to
 * nearest_page_anchor and remember_page_anchor. Anchors are handed out only when their list
 * carries that same number, so stale ones need not be hunted down when the catalogue changes.
 */
#include "media_lib/media/page_anchors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace kz::media_lib {
namespace {

constexpr const char* kMarkersName = "kz_catalogue_markers";

// What one connection saw at its last observation.
struct Markers {
  int64_t data_version = 0;
  int64_t total_changes = 0;
};

struct List {
  std::string key;
  uint64_t generation = 0;
  uint64_t used = 0;
  // Sorted by position, which the search in nearest_page_anchor relies on.
  std::map<int64_t, std::pair<PageAnchor, uint64_t>> anchors;  // by position: anchor, last use
};

struct State {
  std::mutex mu;
  uint64_t generation = 1;
  // Counts uses, not time: a larger value means used later. Lists and anchors share it.
  uint64_t clock = 0;
  std::vector<List> lists;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

// One commit may raise the generation more than once: the writing connection notices its own
// changes, and every other one later notices a new data_version. That only costs anchors, never
// correctness.
sqlite::Result<uint64_t> observe_catalogue_generation(sqlite::Connection& conn) {
  auto version = conn.query_int("PRAGMA data_version");
  if (!version) return std::unexpected(version.error());
  sqlite3* db = conn.handle();
  const int64_t changes = sqlite3_total_changes64(db);
  const int64_t data_version = version->value_or(0);
  auto* seen = static_cast<Markers*>(sqlite3_get_clientdata(db, kMarkersName));
  State& s = state();
  std::lock_guard lock(s.mu);
  // A connection seen for the first time may follow changes nobody observed.
  if (seen == nullptr || seen->data_version != data_version || seen->total_changes != changes) ++s.generation;
  if (seen == nullptr) {
    seen = new Markers;
    // SQLite owns the markers from here on and deletes them when the connection closes. If the
    // call fails it has already run the destructor, so `seen` must not be touched again.
    if (sqlite3_set_clientdata(db, kMarkersName, seen, [](void* p) { delete static_cast<Markers*>(p); }) !=
        SQLITE_OK) {
      return s.generation;  // not kept: the next observation starts a new generation again
    }
  }
  seen->data_version = data_version;
  seen->total_changes = changes;
  return s.generation;
}

std::optional<PageAnchor> nearest_page_anchor(const std::string& key, int64_t position, uint64_t generation) {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (auto& list : s.lists) {
    if (list.key != key) continue;
    if (list.generation != generation) return std::nullopt;
    // Finds the first anchor past the position, then steps back one. With anchors at 50, 100 and
    // 200, position 150 gives 100, and position 40 gives none.
    auto it = list.anchors.upper_bound(position);
    if (it == list.anchors.begin()) return std::nullopt;
    --it;
    list.used = ++s.clock;
    it->second.second = s.clock;
    return it->second.first;
  }
  return std::nullopt;
}

void remember_page_anchor(const std::string& key, const PageAnchor& anchor, uint64_t generation) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto list = std::find_if(s.lists.begin(), s.lists.end(), [&](const List& l) { return l.key == key; });
  if (list == s.lists.end()) {
    // Makes room before the new list is added. Both steps can invalidate iterators, so `list` is
    // set again afterwards.
    if (s.lists.size() >= kAnchoredListsMax) {
      s.lists.erase(std::min_element(s.lists.begin(), s.lists.end(),
                                     [](const List& a, const List& b) { return a.used < b.used; }));
    }
    s.lists.push_back(List{key, generation, 0, {}});
    list = s.lists.end() - 1;
  }
  // Any difference clears the list, even when the caller's generation is the older one: anchors of
  // two generations are never mixed.
  if (list->generation != generation) {
    list->anchors.clear();
    list->generation = generation;
  }
  list->used = ++s.clock;
  list->anchors[anchor.position] = {anchor, s.clock};
  // One call adds at most one anchor, so removing one is enough. The new anchor has the highest
  // clock value and is not the one removed.
  if (list->anchors.size() > kAnchorsPerListMax) {
    list->anchors.erase(std::min_element(list->anchors.begin(), list->anchors.end(), [](const auto& a, const auto& b) {
      return a.second.second < b.second.second;
    }));
  }
}

void forget_page_anchors() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.lists.clear();
  // A generation handed out before this call no longer matches later observations, so anchors a
  // running reader still stores under it are not used by them.
  ++s.generation;
}

}  // namespace kz::media_lib
