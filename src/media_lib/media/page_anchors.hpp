// Where the pages of a list ended, so that the next page of a list the UI scrolls starts with a
// seek from the previous page's last row instead of walking every row before it. Process-wide,
// small, and forgotten as a whole whenever the catalogue may have changed.
//
// Change detection: a connection sees the commits of every other connection (of this process or
// another) as a new `PRAGMA data_version`, and its own writes as a new total of changes. Each
// connection keeps the two values it saw last; whoever finds them changed starts a new
// generation. A read transaction observes first and then runs its query on the same snapshot,
// so an anchor is used only by a snapshot of the generation that made it, and two snapshots of
// one generation hold the same catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// The row at `position` (0-based, in list order) has this sort value and item id.
struct PageAnchor {
  int64_t position = 0;
  int64_t sort_value = 0;
  int64_t id = 0;
};

// At most this many lists keep anchors, and this many anchors each (the least recently used go).
inline constexpr size_t kAnchoredListsMax = 8;
inline constexpr size_t kAnchorsPerListMax = 64;

// Call inside a read transaction, after it has read something (so the snapshot is taken):
// answers the generation of that snapshot.
sqlite::Result<uint64_t> observe_catalogue_generation(sqlite::Connection& conn);

// The anchor of the list `key` with the greatest position at most `position`, made in
// `generation`.
std::optional<PageAnchor> nearest_page_anchor(const std::string& key, int64_t position, uint64_t generation);
void remember_page_anchor(const std::string& key, const PageAnchor& anchor, uint64_t generation);

// Every list's anchors forgotten (tests).
void forget_page_anchors();

}  // namespace kz::media_lib
