/*
 * Checks collections at two levels. The name and position tests are tables of cases that need no
 * database, while the fixture tests go mostly through the service functions and then read the
 * stored rows back with plain SQL. The fixture's helpers create collections, add items and turn an
 * order or a listing into short strings, so that one comparison covers ids, positions and sequence
 * together. Some tests write positions or trash marks straight into the tables to set up states
 * that would take many calls to reach. The last one appends from several threads at once.
 */
#include "media_lib/collections/collection_dao.hpp"

#include <latch>
#include <thread>

#include <fmt/format.h>

#include "media_lib/collections/collection_service.hpp"
#include "media_lib/media/media_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit is tried from both sides, 200 accepted and 201 refused, with one-byte and two-byte
// characters, so counting bytes would fail. The last case is 202 characters before trimming and
// passes because the blanks go first.
TEST(CollectionNames, TrimmedAndAtMostTwoHundredCharacters) {
  struct Case {
    std::string in;
    std::string expected;  // the stored name, or the refusal
  };
  for (const Case& c : std::vector<Case>{
           {"  Trips \t", "Trips"},
           {" \n ", "A collection needs a name."},
           {"", "A collection needs a name."},
           {repeat("a", 200), repeat("a", 200)},
           {repeat("a", 201), "That name is too long."},
           {repeat("é", 200), repeat("é", 200)},  // 400 bytes, 200 characters
           {repeat("é", 201), "That name is too long."},
           {" " + repeat("😀", 200) + " ", repeat("😀", 200)},
       }) {
    auto r = validate_collection_name(c.in);
    // Name and refusal share one string, so a wrong outcome of either kind shows up in the same
    // comparison.
    const std::string got = r ? *r : r.error().message;
    EXPECT_EQ(got, c.expected) << c.in;
    if (!r) {
      EXPECT_EQ(r.error().code, app_file::ErrorCode::InvalidParam);
    }
  }
}

// Vector equality makes the order of the answer count as well: spread entries come in their
// current order, renumbered ones in the new order of the collection.
TEST(CollectionPositions, MovesSplitGapsOrRenumber) {
  using E = EntryPosition;
  constexpr int64_t kTop = kCollectionPositionLimit;
  struct Case {
    std::string what;
    std::vector<E> order;
    std::vector<int64_t> moved;
    std::optional<int64_t> before;
    // Entries that keep their position are absent, so an empty list means that nothing is to be
    // written.
    std::vector<E> changed;
  };
  // In the gap-of-one case the new order is 1, 2, 4; entry 2 already stands at 131072, its place
  // after renumbering, so only 4 is answered. Below the bottom, entry 2 would need a position
  // 65536 under -kTop + 5, which is out of range; renumbering puts it first at 65536, which it has
  // already, and moves entry 1 to 131072. With the 64-bit extremes the sum past INT64_MAX must not
  // wrap before the range check sees it.
  const std::vector<Case> cases = {
      {"into a gap", {{1, 65536}, {2, 131072}, {3, 196608}}, {3}, 2, {{3, 98304}}},
      {"a gap of one renumbers", {{1, 65536}, {4, 65537}, {2, 131072}}, {2}, 4, {{4, 196608}}},
      {"two to the front", {{1, 65536}, {2, 131072}, {3, 196608}, {4, 262144}}, {4, 3}, 1, {{3, -65536}, {4, 0}}},
      {"to the end without a target", {{1, 65536}, {2, 131072}, {3, 196608}}, {1}, std::nullopt, {{1, 262144}}},
      {"a moved target puts them at the end", {{1, 65536}, {2, 131072}, {3, 196608}}, {1, 2}, 1,
       {{1, 262144}, {2, 327680}}},
      {"an unknown target puts them at the end", {{1, 65536}, {2, 131072}}, {1}, 99, {{1, 196608}}},
      {"into an empty rest", {{1, 7}, {2, 9}}, {1, 2}, std::nullopt, {{1, 65536}, {2, 131072}}},
      {"ids of no entry change nothing", {{1, 65536}}, {5, 6}, 1, {}},
      {"already in place", {{1, 65536}, {2, 131072}, {3, 196608}}, {2}, 3, {}},
      {"past the top renumbers", {{1, kTop - 10}, {2, kTop - 5}}, {1}, std::nullopt, {{2, 65536}, {1, 131072}}},
      {"below the bottom renumbers", {{1, -kTop + 5}, {2, 65536}}, {2}, 1, {{1, 131072}}},
      {"extremes of 64 bits", {{1, INT64_MIN}, {2, INT64_MAX}}, {1}, std::nullopt, {{2, 65536}, {1, 131072}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_entry_move(c.order, c.moved, c.before), c.changed) << c.what;
  }
}

class CollectionDaoTest : public MediaLibraryFixture {
 protected:
  // ASSERT macros need a function returning void, so the helpers use EXPECT and hand back 0 or an
  // empty list on failure. The error text is evaluated only when the expectation fails.
  int64_t make(std::string_view name, std::string_view library = "default") {
    auto c = create_collection(*db_, library, name);
    EXPECT_TRUE(c) << c.error().message;
    return c ? c->id : 0;
  }
  // Works on the "default" library only; the ids come back in the order of the items, so e[i]
  // belongs to the i-th one.
  std::vector<int64_t> add(int64_t collection, std::vector<int64_t> items) {
    auto r = add_to_collection(*db_, "default", collection, items);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->entry_ids : std::vector<int64_t>{};
  }
  // "entry:position" in the collection's order.
  std::vector<std::string> order(int64_t collection) {
    std::vector<std::string> out;
    auto r = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      // Sorts the same way as move_entries, so the strings show the sequence that the next move
      // will work on.
      auto stmt = c.prepare(
          "SELECT id, position FROM collection_items WHERE collection_id = ? AND deleted_hlc IS NULL ORDER BY position, "
          "uuid");
      if (!stmt) return std::unexpected(stmt.error());
      (void)stmt->bind(1, collection);
      while (*stmt->step()) out.push_back(fmt::format("{}:{}", stmt->column_int(0), stmt->column_int(1)));
      return {};
    });
    EXPECT_TRUE(r);
    return out;
  }
  // By default vault items are out of scope, so tests name a vault filter only when they want them
  // counted.
  std::vector<std::string> listed(bool show, VaultFilter vault = VaultFilter::public_only()) {
    auto r = list_collections(*db_, "default", vault, show);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> out;
    for (const auto& s : r.value_or(std::vector<CollectionSummary>{})) out.push_back(fmt::format("{}:{}", s.name, s.count));
    return out;
  }
};

// The steps build on one another: each move starts from the positions the one before left behind,
// so inserting or reordering steps changes the later figures.
TEST_F(CollectionDaoTest, AppendsAndMovesWriteThePositionFigures) {
  const int64_t col = make("Mix");
  const int64_t a = add_item({.name = "a.mp4"});
  const int64_t b = add_item({.name = "b.mp4"});
  const int64_t c = add_item({.name = "c.mp4"});
  const auto e = add(col, {a, b, c});
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(order(col), (std::vector<std::string>{fmt::format("{}:65536", e[0]), fmt::format("{}:131072", e[1]),
                                                  fmt::format("{}:196608", e[2])}));
  // Item a gets a second entry with its own id after the last one, at 196608 + 65536 = 262144.
  auto again = add_to_collection(*db_, "default", col, std::vector<int64_t>{a});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->duplicates, 1);
  ASSERT_EQ(again->entry_ids.size(), 1u);
  const int64_t e3 = again->entry_ids[0];
  EXPECT_EQ(order(col).back(), fmt::format("{}:262144", e3));

  // The entry lands midway between its new neighbours at 65536 and 131072.
  ASSERT_TRUE(move_collection_entries(*db_, "default", col, std::vector<int64_t>{e[2]}, e[1]));
  EXPECT_EQ(order(col)[1], fmt::format("{}:98304", e[2]));
  // Narrows the gap between the first two entries to 1, so the next move finds no integer between
  // them and has to renumber all four.
  exec(fmt::format("UPDATE collection_items SET position = 65537 WHERE id = {}", e[2]));
  ASSERT_TRUE(move_collection_entries(*db_, "default", col, std::vector<int64_t>{e[1]}, e[2]));
  EXPECT_EQ(order(col), (std::vector<std::string>{fmt::format("{}:65536", e[0]), fmt::format("{}:131072", e[1]),
                                                  fmt::format("{}:196608", e[2]), fmt::format("{}:262144", e3)}));
  // Two to the front: -65536 and 0, in their current order whatever the order of the request.
  ASSERT_TRUE(move_collection_entries(*db_, "default", col, std::vector<int64_t>{e3, e[2]}, e[0]));
  EXPECT_EQ(order(col), (std::vector<std::string>{fmt::format("{}:-65536", e[2]), fmt::format("{}:0", e3),
                                                  fmt::format("{}:65536", e[0]), fmt::format("{}:131072", e[1])}));
  // Positions near the limit of 64 bits renumber instead of overflowing.
  exec(fmt::format("UPDATE collection_items SET position = {} WHERE id = {}", kCollectionPositionLimit, e[1]));
  // The end lies 65536 beyond the last entry, which now stands at the limit itself, so the plan
  // leaves the range and renumbers. The negative position disappears with it.
  ASSERT_TRUE(move_collection_entries(*db_, "default", col, std::vector<int64_t>{e[2]}, std::nullopt));
  EXPECT_EQ(order(col), (std::vector<std::string>{fmt::format("{}:65536", e3), fmt::format("{}:131072", e[0]),
                                                  fmt::format("{}:196608", e[1]), fmt::format("{}:262144", e[2])}));
}

// Each collection stands for one reason to be listed or left out, and the same data is then listed
// under three viewing scopes.
TEST_F(CollectionDaoTest, ListingShowsVisibleCountsAndHidesProtectedOnlyCollections) {
  const int64_t pub = add_item({.name = "p.mp4"});
  const int64_t pub2 = add_item({.name = "p2.mp4"});
  const int64_t hidden = add_item({.name = "h.mp4", .hidden = true});
  const int64_t vault = add_item({.name = "v.mp4", .vault = true});
  const int64_t trashed = add_item({.name = "t.mp4"});
  // One public, one hidden and one vault item make the count tell the scopes apart: 1 with
  // protected items hidden, 2 with them shown, 3 with the vault included as well.
  add(make("Trip 10"), {pub, hidden, vault});
  const int64_t trip2 = make("trip 2");
  add(trip2, {pub, pub2});
  add(trip2, {pub});  // held twice: both entries count
  make("Empty");
  add(make("Hidden only"), {hidden});
  add(make("Vault only"), {vault});
  add(make("Trashed only"), {trashed});
  // Trashing follows the adding, so the entry itself stays live and only its item drops out of the
  // counts.
  exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = " + std::to_string(trashed));
  make("Other", "other-library");

  // Natural order puts 2 before 10 and ignores the case of "trip". "Vault only" is missing because
  // it holds an item that this scope cannot see.
  EXPECT_EQ(listed(true), (std::vector<std::string>{"Empty:0", "Hidden only:1", "Trashed only:0", "trip 2:3",
                                                    "Trip 10:2"}));
  EXPECT_EQ(listed(false), (std::vector<std::string>{"Empty:0", "Trashed only:0", "trip 2:3", "Trip 10:1"}));
  EXPECT_EQ(listed(true, VaultFilter::public_and_vault(vault_tag_)),
            (std::vector<std::string>{"Empty:0", "Hidden only:1", "Trashed only:0", "trip 2:3", "Trip 10:3",
                                      "Vault only:1"}));
  // Once its items are trashed, a protected-only collection shows again, with 0.
  exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = " + std::to_string(hidden));
  // Index 1 follows "Empty". Its only item no longer counts in the total, so the collection is
  // treated as empty instead of concealed.
  EXPECT_EQ(listed(false)[1], "Hidden only:0");
}

TEST_F(CollectionDaoTest, RemovingRepointingAndDeletingTouchOnlyLiveRows) {
  const int64_t a = add_item({.name = "a.mp4"});
  const int64_t b = add_item({.name = "b.mp4"});
  const int64_t host = add_item({.name = "host.mp4"});
  const int64_t one = make("One");
  const int64_t two = make("Two");
  const auto e1 = add(one, {a, b});
  const auto e2 = add(two, {a});
  // An entry of another collection and an unknown id change nothing.
  auto removed = remove_collection_entries(*db_, "default", one, std::vector<int64_t>{e1[0], e2[0], 424242});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  // The row is already a tombstone, so a repeated removal matches nothing and is no error.
  EXPECT_EQ(*remove_collection_entries(*db_, "default", one, std::vector<int64_t>{e1[0]}), 0);
  EXPECT_EQ(*remove_collection_entries(*db_, "default", one, std::vector<int64_t>{}), 0);

  // Called directly in a transaction with a fixed time of 7, since the function takes revision and
  // time from its caller.
  auto repointed = db_->transaction([&](sqlite::Connection& c) {
    return repoint_collection_items(c, host, a, next_revision(), 7);
  });
  ASSERT_TRUE(repointed);
  EXPECT_EQ(*repointed, 1);  // the live entry in Two; the removed one in One stays as it was
  EXPECT_EQ(scalar(fmt::format("SELECT asset_id FROM collection_items WHERE id = {}", e2[0])), host);
  EXPECT_EQ(scalar(fmt::format("SELECT asset_id FROM collection_items WHERE id = {}", e1[0])), a);
  EXPECT_EQ(scalar(fmt::format("SELECT position FROM collection_items WHERE id = {}", e2[0])), 65536);

  // Collection One still holds a live entry for item b, so this covers entries and collection
  // together.
  ASSERT_TRUE(db_->transaction([&](sqlite::Connection& c) { return delete_collection_rows(c, one); }));
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM collection_items WHERE collection_id = {} AND deleted_hlc IS NULL",
                               one)),
            0);
  // Both columns are bound from the same revision, so the comparison yields 1.
  EXPECT_EQ(scalar(fmt::format("SELECT deleted_hlc = revision_hlc FROM collections WHERE id = {}", one)), 1);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM collection_items WHERE collection_id = {} AND deleted_hlc IS NULL",
                               two)),
            1);
}

// Looks at the built text and values without running the query: the ids appear as placeholders
// only, and the values keep the order given, 3 first, not sorted.
TEST_F(CollectionDaoTest, BindListsCarryEveryIdAsAValue) {
  QueryBuilder q("SELECT COUNT(*) FROM assets WHERE id IN (");
  const std::vector<int64_t> ids{3, 1, 2};
  push_bind_list(q, ids);
  q.push(")");
  EXPECT_EQ(q.sql(), "SELECT COUNT(*) FROM assets WHERE id IN (?, ?, ?)");
  ASSERT_EQ(q.values().size(), 3u);
  EXPECT_EQ(std::get<int64_t>(q.values()[0]), 3);
}

// If two appends read the same highest position before either wrote, they would hand out equal
// positions; the distinct count of 4 * 5 * 3 = 60 would then fall short.
TEST_F(CollectionDaoTest, ConcurrentAppendsGetDistinctPositionsInTaskOrder) {
  const int64_t col = make("Busy");
  constexpr int kTasks = 4;
  constexpr int kBatches = 5;
  constexpr int kPerBatch = 3;
  std::vector<std::vector<int64_t>> items(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kBatches * kPerBatch; ++i) items[t].push_back(add_item({.name = fmt::format("t{}-{}.mp4", t, i)}));
  }
  std::latch start(kTasks);
  std::vector<std::string> errors(kTasks);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTasks; ++t) {
    threads.emplace_back([&, t] {
      // Holds each thread until all four have arrived, so that their appends overlap.
      start.arrive_and_wait();
      for (int b = 0; b < kBatches; ++b) {
        // Batch b covers three items from index b * 3, so batch 1 takes items 3 to 5.
        std::vector<int64_t> batch(items[t].begin() + b * kPerBatch, items[t].begin() + (b + 1) * kPerBatch);
        auto r = add_to_collection(*db_, "default", col, batch);
        // Each thread writes to its own slot, so no lock is needed; the slots are read after the
        // joins.
        if (!r) errors[t] = r.error().message;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(DISTINCT position) FROM collection_items WHERE collection_id = {}", col)),
            kTasks * kBatches * kPerBatch);
  // Each task's items stand in the order it added them.
  for (int t = 0; t < kTasks; ++t) {
    // The list serves as filter and as expected text. IN imposes no order, so a match shows that
    // position order equals the order of adding.
    const std::string ids = fmt::format("{}", fmt::join(items[t], ","));
    EXPECT_EQ(text(fmt::format("SELECT group_concat(asset_id) FROM (SELECT asset_id FROM collection_items WHERE "
                               "collection_id = {} AND asset_id IN ({}) ORDER BY position, uuid)",
                               col, ids)),
              ids);
  }
}

}  // namespace
}  // namespace kz::media_lib::test
