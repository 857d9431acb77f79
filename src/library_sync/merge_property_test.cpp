// Properties of the snapshot merge over pairs of libraries grown from one base by random edits
// on each side (fixed seeds): merging twice equals merging once; merging either way round
// agrees on every row the two sides wrote differently; a library's own copy changes nothing;
// the file stays sound and the one-per-item invariants hold.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <fmt/core.h>

#include "library_sync/merge_test_support.hpp"

namespace kz::library_sync {
namespace {

namespace fs = std::filesystem;
using media_lib::test::exec_ok;
using media_lib::test::query_int;
using media_lib::test::query_text;
using media_lib::test::rows;
using test::keyed;
using test::stamp;
using Strings = std::vector<std::string>;

// Both sides' clocks start here, and each edit moves its side's clock on by 1 to 50 ms before
// stamping. So an edit's stamp is later than any base stamp, and 40 edits end at most 2000 ms past
// it.
constexpr int64_t kBase = 2'000'000'000'000;

// The synced columns of each uuid-keyed table, references as uuids, local ids and
// per-installation columns left out. The first column is the uuid, the second the stamp.
const std::map<std::string, std::string> kSynced = {
    {"assets", "SELECT uuid, revision_hlc, deleted_hlc, title, rating, visibility, trashed_at_ms, quote(description) "
               "FROM assets"},
    {"tags", "SELECT uuid, revision_hlc, deleted_hlc, kind, color FROM tags"},
    {"tag_names", "SELECT n.uuid, n.revision_hlc, n.deleted_hlc, t.uuid, n.name, n.name_normalized, n.is_canonical "
                  "FROM tag_names n JOIN tags t ON t.id = n.tag_id"},
    {"asset_tags", "SELECT x.uuid, x.revision_hlc, x.deleted_hlc, a.uuid, t.uuid FROM asset_tags x JOIN assets a ON "
                   "a.id = x.asset_id JOIN tags t ON t.id = x.tag_id"},
    {"collections", "SELECT uuid, revision_hlc, deleted_hlc, library_id, name FROM collections"},
    {"collection_items", "SELECT x.uuid, x.revision_hlc, x.deleted_hlc, c.uuid, a.uuid, x.position FROM "
                         "collection_items x JOIN collections c ON c.id = x.collection_id JOIN assets a ON a.id = "
                         "x.asset_id"},
};

// uuid -> the whole row text, per table.
using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

// Keys each row by the text before its first '|', which is the uuid because every query in kSynced
// selects it first. A table without rows gets no entry at all, so readers must look the table up
// with find before looking for a uuid.
Snapshot synced_rows(sqlite::Connection& c) {
  Snapshot out;
  for (const auto& [table, sql] : kSynced) {
    for (const std::string& row : rows(c, sql)) out[table][row.substr(0, row.find('|'))] = row;
  }
  return out;
}

// Takes the text between the first and second '|'. For "u1|s1|x" the bars are at 2 and 5, so it
// returns substr(3, 2), "s1". It relies on kSynced keeping the stamp as the second column.
std::string stamp_of(const std::string& row) {
  const size_t a = row.find('|');
  return row.substr(a + 1, row.find('|', a + 1) - a - 1);
}

// One side's writer: its actor, its clock and its own names.
struct Side {
  // Borrowed: the connection must outlive this Side.
  sqlite::Connection* conn;
  std::string actor;
  std::string prefix;
  int64_t clock;
  // Number of the next edit. It goes into new uuids and written values, so it must never be reused
  // within a side.
  int made = 0;
  // Uuids of the tags this side inserted itself. Edit 6 links only these, which keeps both sides
  // from creating the same item and tag pair under two uuids.
  std::vector<std::string> own_tags;
};

// Uses a_ only as the library the base is grown in. The edits and merges run on file copies of it,
// and theirs_ lends nothing but its installation id as the second actor.
class MergePropertyTest : public test::MergeTest {
 protected:
  // The base both sides start from, written by our installation.
  void grow_base() {
    // One stamp for the whole base, so a row neither side edits still has equal stamps on both and
    // is left out of the final comparison.
    const std::string at = stamp(kBase, ours_.id);
    for (int i = 0; i < 20; ++i) {
      exec_ok(a_, fmt::format("INSERT INTO assets (uuid, imported_at_ms, title, revision_hlc, revision_actor_id, "
                              "created_at_ms, updated_at_ms) VALUES ('base-a{}', 1, 'item {}', '{}', '{}', 1, 1)",
                              i, i, at, ours_.id));
    }
    for (int i = 0; i < 5; ++i) {
      // The tag goes in first because the name row reads the tag's local id back through its uuid.
      exec_ok(a_, fmt::format("INSERT INTO tags (uuid, kind, revision_hlc, revision_actor_id, created_at_ms, "
                              "updated_at_ms) VALUES ('base-t{0}', 'user', '{1}', '{2}', 1, 1); INSERT INTO tag_names "
                              "(uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, revision_actor_id, "
                              "created_at_ms, updated_at_ms) SELECT 'base-n{0}', id, 'Tag {0}', 'tag {0}', 1, '{1}', "
                              "'{2}', 1, 1 FROM tags WHERE uuid = 'base-t{0}'",
                              i, at, ours_.id));
    }
    // Item i gets tag i % 5, so item 7 is linked to base-t2 and each tag starts with four items.
    for (int i = 0; i < 20; ++i) {
      exec_ok(a_, fmt::format("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, "
                              "created_at_ms, updated_at_ms) SELECT 'base-x{}', a.id, t.id, '{}', '{}', 1, 1 FROM "
                              "assets a, tags t WHERE a.uuid = 'base-a{}' AND t.uuid = 'base-t{}'",
                              i, at, ours_.id, i, i % 5));
    }
    for (int i = 0; i < 2; ++i) {
      exec_ok(a_, fmt::format("INSERT INTO collections (uuid, name, revision_hlc, revision_actor_id, created_at_ms, "
                              "updated_at_ms) VALUES ('base-c{}', 'Picks {}', '{}', '{}', 1, 1)",
                              i, i, at, ours_.id));
    }
    // Item i goes into collection i % 2 at position i, so base-c0 starts with positions 0, 2, 4, 6
    // and 8.
    for (int i = 0; i < 10; ++i) {
      exec_ok(a_, fmt::format("INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                              "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'base-i{}', c.id, a.id, {}, "
                              "'{}', '{}', 1, 1 FROM collections c, assets a WHERE c.uuid = 'base-c{}' AND a.uuid = "
                              "'base-a{}'",
                              i, i, at, ours_.id, i % 2, i));
    }
  }

  // A copy of a library file, as a snapshot of it would be.
  fs::path copy_of(sqlite::Connection& c, const std::string& name) {
    const fs::path out = copies_ / name;
    // SQLite refuses VACUUM INTO when the target already holds data, and also inside an open
    // transaction. Callers therefore pass a new name each time and copy only between transactions.
    auto stmt = c.prepare("VACUUM INTO ?");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, out.string()));
    auto r = stmt->run();
    EXPECT_TRUE(r) << r.error().message;
    return out;
  }

  std::expected<MergeReport, MergeError> merge_into(sqlite::Connection& target, const fs::path& file) {
    // The snapshot is opened read-only and afresh for each merge, so one frozen file can be merged
    // again and still be the same input.
    auto snapshot = keyed(file, true);
    auto tx = sqlite::Transaction::begin(target);
    EXPECT_TRUE(tx);
    auto report = merge_library_snapshot(snapshot, target);
    // Commits only a merge that succeeded. After an error the transaction is left uncommitted and
    // the caller gets the error to report.
    if (report) {
      EXPECT_TRUE(tx->commit());
    }
    return report;
  }

  void expect_sound(sqlite::Connection& c) {
    EXPECT_EQ(query_text(c, "PRAGMA integrity_check"), "ok");
    // Groups the live canonical names by tag and counts the tags with more than one. Deleted names
    // don't count, so a tag may keep old canonical names as deleted rows.
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM (SELECT tag_id FROM tag_names WHERE is_canonical = 1 AND deleted_hlc "
                           "IS NULL GROUP BY tag_id HAVING COUNT(*) > 1)"),
              0);
    // A master resource must belong to the item that names it. Items without one drop out of the
    // join.
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id WHERE "
                           "r.asset_id <> a.id"),
              0);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM (SELECT asset_id FROM asset_resources WHERE role = 4 AND deleted_hlc "
                           "IS NULL GROUP BY asset_id HAVING COUNT(*) > 1)"),
              0);
  }

  // Sums inserted and updated rows over all tables. Zero is how the test recognises a merge that
  // had nothing to do.
  static uint64_t writes(const MergeReport& r) {
    uint64_t n = 0;
    for (const auto& t : r.tables) n += t.inserted + t.updated;
    return n;
  }

  std::string pick(std::mt19937& rng, Side& side, const std::string& sql) {
    const auto all = rows(*side.conn, sql);
    // Without this return, size() - 1 would wrap around for an empty table. The edits mark rows
    // deleted but never remove them, so the base rows stay available to pick from.
    if (all.empty()) return {};
    return all[std::uniform_int_distribution<size_t>(0, all.size() - 1)(rng)];
  }

  // One random edit on one side, stamped by its own clock.
  void edit(std::mt19937& rng, Side& side) {
    // The step is at least 1, so a side never stamps two edits alike. The two sides may reach the
    // same millisecond, and the actor passed to stamp() is what differs then.
    side.clock += std::uniform_int_distribution<int64_t>(1, 50)(rng);
    const std::string at = stamp(side.clock, side.actor);
    // Every update must include this fragment. The test finds edited rows by comparing stamps, so
    // a change under an old stamp would go unchecked.
    const std::string stamps = fmt::format("revision_hlc = '{}', revision_actor_id = '{}'", at, side.actor);
    sqlite::Connection& c = *side.conn;
    // Taken before the case is chosen, so an edit that ends up writing nothing still uses up its
    // number.
    const int n = side.made++;
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
      case 0: {
        const auto uuid = pick(rng, side, "SELECT uuid FROM assets");
        // For edit 8 on side A this writes title 'A-8' and rating 2. The remainder keeps ratings
        // within 0 to 5.
        exec_ok(c, fmt::format("UPDATE assets SET title = '{}-{}', rating = {}, {} WHERE uuid = '{}'", side.prefix, n,
                               n % 6, stamps, uuid));
        break;
      }
      case 1: {
        const auto uuid = pick(rng, side, "SELECT uuid FROM assets");
        // The CASE has no ELSE, so it yields NULL for an item already deleted: the same edit
        // deletes a live item and restores a deleted one, each time under a new stamp.
        exec_ok(c, fmt::format("UPDATE assets SET deleted_hlc = CASE WHEN deleted_hlc IS NULL THEN '{0}' END, {1} "
                               "WHERE uuid = '{2}'",
                               at, stamps, uuid));
        break;
      }
      case 2: {
        const auto uuid = pick(rng, side, "SELECT uuid FROM tags");
        // Changes the tag row alone. Its name is a separate row with its own stamp, so it keeps
        // the old one.
        exec_ok(c, fmt::format("UPDATE tags SET color = '{}-{}', {} WHERE uuid = '{}'", side.prefix, n, stamps, uuid));
        break;
      }
      case 3: {
        const auto uuid = pick(rng, side, "SELECT uuid FROM asset_tags");
        // Toggles the link itself, leaving the item and the tag as they were, so a link can differ
        // between sides while both its ends agree.
        exec_ok(c, fmt::format("UPDATE asset_tags SET deleted_hlc = CASE WHEN deleted_hlc IS NULL THEN '{0}' END, {1} "
                               "WHERE uuid = '{2}'",
                               at, stamps, uuid));
        break;
      }
      case 4:
        // The side's prefix is part of the uuid, as in 'A-a12', so the two sides can't create
        // different items under one uuid.
        exec_ok(c, fmt::format("INSERT INTO assets (uuid, imported_at_ms, title, revision_hlc, revision_actor_id, "
                               "created_at_ms, updated_at_ms) VALUES ('{0}-a{1}', 1, 'new {1}', '{2}', '{3}', 1, 1)",
                               side.prefix, n, at, side.actor));
        break;
      case 5: {
        // A tag of this side's own, with a name no other side uses.
        const std::string tag = fmt::format("{}-t{}", side.prefix, n);
        // The uuid, the name and the normalized name are all the same text, such as 'A-t5', and
        // the name row's uuid is 'A-t5-n'.
        exec_ok(c, fmt::format("INSERT INTO tags (uuid, kind, revision_hlc, revision_actor_id, created_at_ms, "
                               "updated_at_ms) VALUES ('{0}', 'user', '{1}', '{2}', 1, 1); INSERT INTO tag_names "
                               "(uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, revision_actor_id, "
                               "created_at_ms, updated_at_ms) SELECT '{0}-n', id, '{0}', '{0}', 1, '{1}', '{2}', 1, 1 "
                               "FROM tags WHERE uuid = '{0}'",
                               tag, at, side.actor));
        side.own_tags.push_back(tag);
        break;
      }
      case 6: {
        // Until edit 5 has run on this side there is no tag to link, and the index range below
        // would wrap around.
        if (side.own_tags.empty()) break;
        const auto tag = side.own_tags[std::uniform_int_distribution<size_t>(0, side.own_tags.size() - 1)(rng)];
        const auto asset = pick(rng, side, "SELECT uuid FROM assets");
        // One link per item and tag: the own tag makes the pair this side's alone.
        exec_ok(c, fmt::format("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, "
                               "created_at_ms, updated_at_ms) SELECT '{0}-x{1}', a.id, t.id, '{2}', '{3}', 1, 1 FROM "
                               "assets a, tags t WHERE a.uuid = '{4}' AND t.uuid = '{5}' AND NOT EXISTS (SELECT 1 FROM "
                               "asset_tags y WHERE y.asset_id = a.id AND y.tag_id = t.id)",
                               side.prefix, n, at, side.actor, asset, tag));
        break;
      }
      case 7: {
        const auto uuid = pick(rng, side, "SELECT uuid FROM collections");
        // There are only two collections, so both sides often rename the same one and the merge
        // has to settle on one name.
        exec_ok(c, fmt::format("UPDATE collections SET name = '{}-{}', {} WHERE uuid = '{}'", side.prefix, n, stamps,
                               uuid));
        break;
      }
      case 8: {
        const auto uuid = pick(rng, side, "SELECT uuid FROM collection_items");
        exec_ok(c, fmt::format("UPDATE collection_items SET position = {}, {} WHERE uuid = '{}'", n, stamps, uuid));
        break;
      }
      default: {
        const auto asset = pick(rng, side, "SELECT uuid FROM assets");
        // New entries always go to base-c0, so both sides add to the same collection. The
        // statement doesn't look for an existing entry, so one item may be added again under
        // another uuid.
        exec_ok(c, fmt::format("INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                               "revision_actor_id, created_at_ms, updated_at_ms) SELECT '{0}-i{1}', c.id, a.id, {1}, "
                               "'{2}', '{3}', 1, 1 FROM collections c, assets a WHERE c.uuid = 'base-c0' AND a.uuid = "
                               "'{4}'",
                               side.prefix, n, at, side.actor, asset));
        break;
      }
    }
  }

  ::kz::testing::TempDir copies_;
};

// For each seed, two copies of one base are edited apart and frozen to files, and the frozen files
// are then merged crosswise into the live copies. Connections and random state are made anew in
// each round.
TEST_F(MergePropertyTest, RandomEditPairsMergeOnceSymmetricallyAndSoundly) {
  for (const uint32_t seed : {7u, 1234u, 99991u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    // Fresh libraries per seed: the base, then one copy per side.
    exec_ok(a_, "DELETE FROM collection_items; DELETE FROM collections; DELETE FROM asset_tags; DELETE FROM "
                "tag_names; DELETE FROM tags; DELETE FROM assets");
    grow_base();
    const std::string tag = std::to_string(seed);
    auto side_a_file = copy_of(a_, "a-" + tag + ".db");
    auto side_b_file = copy_of(a_, "b-" + tag + ".db");
    auto side_a = keyed(side_a_file, false);
    auto side_b = keyed(side_b_file, false);
    // Both sides draw from this one generator in turn, so adding or removing a single draw in
    // edit() changes every later edit of the run on both sides.
    std::mt19937 rng(seed);
    Side a{&side_a, ours_.id, "A", kBase};
    Side b{&side_b, theirs_.id, "B", kBase};
    for (int i = 0; i < 40; ++i) {
      edit(rng, a);
      edit(rng, b);
    }
    // Must be read before the first merge, because these rows decide later which uuids the two
    // sides had written differently.
    const Snapshot before_a = synced_rows(side_a), before_b = synced_rows(side_b);
    // Side A is changed by B's rows before it is B's turn to receive A. The frozen copy keeps A's
    // edits alone, so the two directions start from the same pair of states.
    const fs::path frozen_a = copy_of(side_a, "frozen-a-" + tag + ".db");
    const fs::path frozen_b = copy_of(side_b, "frozen-b-" + tag + ".db");

    // A's own copy merged into A writes nothing.
    auto own = merge_into(side_a, frozen_a);
    // ASSERT rather than EXPECT, since the next line reads the report, which a failed merge
    // doesn't have.
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(writes(*own), 0u);

    // B into A, twice; A into B.
    auto once = merge_into(side_a, frozen_b);
    ASSERT_TRUE(once) << once.error().message;
    expect_sound(side_a);
    auto twice = merge_into(side_a, frozen_b);
    ASSERT_TRUE(twice) << twice.error().message;
    // B's rows are already in A, so the second pass must find nothing to insert or update.
    EXPECT_EQ(writes(*twice), 0u);
    auto other_way = merge_into(side_b, frozen_a);
    ASSERT_TRUE(other_way) << other_way.error().message;
    expect_sound(side_b);

    // Every row whose two stamps differed (or that one side lacked) reads the same on both.
    const Snapshot after_a = synced_rows(side_a), after_b = synced_rows(side_b);
    size_t compared = 0;
    for (const auto& [table, _] : kSynced) {
      // The union of both sides' uuids, so rows created on only one side are checked too.
      std::set<std::string> uuids;
      for (const Snapshot* s : {&before_a, &before_b}) {
        if (auto t = s->find(table); t != s->end()) {
          for (const auto& entry : t->second) uuids.insert(entry.first);
        }
      }
      for (const std::string& uuid : uuids) {
        auto stamp_in = [&](const Snapshot& s) {
          auto t = s.find(table);
          if (t == s.end()) return std::string("<none>");
          auto r = t->second.find(uuid);
          return r == t->second.end() ? std::string("<none>") : stamp_of(r->second);
        };
        // Equal stamps mean neither side edited the row after the base was copied.
        if (stamp_in(before_a) == stamp_in(before_b)) continue;
        ++compared;
        auto row_in = [&](const Snapshot& s) {
          auto t = s.find(table);
          if (t == s.end()) return std::string("<missing>");
          auto r = t->second.find(uuid);
          return r == t->second.end() ? std::string("<missing>") : r->second;
        };
        // Compares the whole row text, including the deletion stamp and the uuids of the rows it
        // refers to. A row that reached only one library shows as "<missing>" against its text and
        // fails.
        EXPECT_EQ(row_in(after_a), row_in(after_b)) << table << " " << uuid;
      }
    }
    // Counted afresh for each seed over all tables. Without this floor the loop could skip every
    // row and still pass.
    EXPECT_GT(compared, 20u);  // the edits did reach many rows
  }
}

}  // namespace
}  // namespace kz::library_sync
