/*
 * Runs the folder table's shared reads and writes against the fixture's database and checks both
 * what each call answers and what it leaves in the rows. A case adds endpoints and folders, runs
 * the operation on a connection handed out by `on_db`, then reads columns back with plain SQL
 * through `scalar` and `text`. States the operations do not produce themselves, such as tombstones
 * or an offline volume, are written straight into the tables with `exec`. Steps inside a case
 * build on one another, so their order matters: later expectations count on the parents, claims
 * and counts set earlier.
 */
#include "media_lib/folder/folder_dao.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "media_lib/folder/folder_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

using Ids = std::vector<int64_t>;

class FolderDaoTest : public FolderFixture {
 protected:
  // Takes the path from the subtree listing, where the folder itself is one of the rows. Callers
  // that also compare `get_folder_row` thus check that two separate queries build the same path.
  std::string path_of(int64_t folder) {
    auto rows = on_db([&](sqlite::Connection& c) { return list_folder_subtree_with_paths(c, folder); });
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      if (r.id == folder) return r.path;
    }
    // Reached when the listing has no row for the folder, for instance because it is not live; the
    // marker then shows up in the failed comparison.
    return "<absent>";
  }
  // Sorted here because the lookup promises no order. The order is by bytes, so expected lists
  // must be written that way too.
  std::vector<std::string> paths_found(const std::string& path) {
    auto rows = on_db([&](sqlite::Connection& c) { return find_folder_by_path(c, path); });
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.path);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Pins how mount path and relative path are joined. A mount path ending in a slash gains no second
// one: "/Volumes/Disk/" with "DCIM" gives "/Volumes/Disk/DCIM", and for the volume's own root that
// slash is dropped, giving "/Volumes/Disk". An endpoint without a binding and one bound with a
// null mount path behave alike: "DCIM" becomes "/DCIM".
TEST_F(FolderDaoTest, PathFragmentWorkedCases) {
  const int64_t disk = add_endpoint("k-disk", "/Volumes/Disk/");
  const int64_t unbound = add_endpoint("k-unbound", std::nullopt, /*bind=*/false);
  const int64_t null_mount = add_endpoint("k-null", std::nullopt, /*bind=*/true);
  const int64_t empty_mount = add_endpoint("k-empty", std::string());
  struct Case {
    int64_t endpoint;
    std::string rel;
    std::string path;
    std::optional<std::string> mount;
  } cases[] = {
      {1, "Users/ann/Pictures", "/Users/ann/Pictures", "/"},
      {1, "", "", "/"},  // the local root itself: the empty text, not "/"
      {disk, "DCIM", "/Volumes/Disk/DCIM", "/Volumes/Disk/"},
      {disk, "", "/Volumes/Disk", "/Volumes/Disk/"},
      {unbound, "DCIM", "/DCIM", std::nullopt},
      {null_mount, "DCIM", "/DCIM", std::nullopt},
      {empty_mount, "DCIM", "DCIM", ""},
  };
  for (const auto& c : cases) {
    // The name is "x" in every case while the expected paths end in the relative path, so a path
    // built from folder names would fail here.
    const int64_t id = add_folder({.endpoint = c.endpoint, .rel = c.rel, .name = "x"});
    EXPECT_EQ(path_of(id), c.path) << c.rel;
    auto row = on_db([&](sqlite::Connection& conn) { return get_folder_row(conn, id); });
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->path, c.path);
    // The mount path comes back as stored, trailing slash included; normalizing happens only
    // inside the joined path.
    EXPECT_EQ((*row)->mount_path, c.mount) << c.rel;
    EXPECT_EQ((*row)->item_count, 0);
  }
}

TEST_F(FolderDaoTest, FindByPathTakesWholeComponentsAndCountsCharacters) {
  const int64_t disk = add_endpoint("k-disk", "/Volumes/Disk");
  add_folder({.endpoint = disk, .rel = "A"});
  add_folder({.endpoint = disk, .rel = "A/B"});
  add_folder({.endpoint = disk, .rel = "AB"});
  // No folder is added for "Été" itself. Searching for that path must still find the two folders
  // below it, and must pass over "Étés", which shares the letters but not the component.
  add_folder({.endpoint = disk, .rel = "Été/Ça"});
  add_folder({.endpoint = disk, .rel = "Été/Çb"});
  add_folder({.endpoint = disk, .rel = "Étés"});
  add_folder({.endpoint = disk, .rel = "A/C", .trashed_at = 5});  // trashed ones are found too
  // "AB" starts with the same text as "A" but is a sibling, so the prefix has to be compared
  // together with its separator.
  EXPECT_EQ(paths_found("/Volumes/Disk/A"),
            (std::vector<std::string>{"/Volumes/Disk/A", "/Volumes/Disk/A/B", "/Volumes/Disk/A/C"}));
  // The prefix is counted in characters: "Été/" is 4 characters but 6 bytes.
  EXPECT_EQ(paths_found("/Volumes/Disk/Été"),
            (std::vector<std::string>{"/Volumes/Disk/Été/Ça", "/Volumes/Disk/Été/Çb"}));
  EXPECT_EQ(paths_found("/Volumes/Disk/Été/Ça"), (std::vector<std::string>{"/Volumes/Disk/Été/Ça"}));
  // Matching is case-sensitive. SQLite's LIKE ignores ASCII case by default, so a LIKE prefix
  // would wrongly return "AB" for "Ab".
  EXPECT_TRUE(paths_found("/Volumes/Disk/Ab").empty());
  // A tombstoned folder is never found.
  exec("UPDATE folders SET deleted_hlc = 'x' WHERE rel_path = 'AB'");
  EXPECT_TRUE(paths_found("/Volumes/Disk/AB").empty());
}

TEST_F(FolderDaoTest, ChunkedClaimsRevisePerChunkAndNeverTakeAnotherLibrarysFolder) {
  Ids ids;
  // 1201 ids make two full chunks of 500 and a remainder, so both chunk borders and a short last
  // chunk are exercised.
  for (int i = 0; i < 1201; ++i) ids.push_back(add_folder({.rel = "c/" + std::to_string(i)}));
  const int64_t other = add_folder({.rel = "other", .library = std::string("lib-b")});
  const int64_t gone = add_folder({.rel = "gone"});
  // Liveness is tested as `deleted_hlc IS NULL`, so any non-null text makes a tombstone.
  exec("UPDATE folders SET deleted_hlc = 'x' WHERE id = " + std::to_string(gone));
  Ids all = ids;
  all.push_back(other);
  all.push_back(gone);

  ASSERT_TRUE(on_db([&](sqlite::Connection& c) { return claim_folders_for_library(c, all, "lib-a"); }));
  // One statement (and revision) per chunk of 500, in list order.
  auto per_revision = on_db([&](sqlite::Connection& c) -> sqlite::Result<std::vector<std::string>> {
    // Each statement stamps one revision on the rows it changes, so grouping by revision recovers
    // the chunks. Ordering by it gives the order they ran in, and the smallest id identifies where
    // each chunk began.
    auto s = c.prepare(
        "SELECT COUNT(*) || ':' || MIN(id) FROM folders WHERE import_library_id = 'lib-a' GROUP BY revision_hlc "
        "ORDER BY revision_hlc");
    std::vector<std::string> out;
    while (*s->step()) out.push_back(s->column_string(0));
    return out;
  });
  ASSERT_TRUE(per_revision);
  // The list passed in has 1203 ids, so the last chunk binds 203. Two of them, the folder of lib-b
  // and the tombstoned one, must stay unchanged, which leaves 201.
  EXPECT_EQ(*per_revision, (std::vector<std::string>{"500:" + std::to_string(ids[0]), "500:" + std::to_string(ids[500]),
                                                     "201:" + std::to_string(ids[1000])}));
  EXPECT_EQ(text("SELECT import_library_id FROM folders WHERE id = " + std::to_string(other)), "lib-b");
  EXPECT_EQ(text("SELECT import_library_id FROM folders WHERE id = " + std::to_string(gone)), "<null>");

  // Releasing for lib-b touches only its own claim; lib-a's stay.
  ASSERT_TRUE(on_db([&](sqlite::Connection& c) { return release_folders_from_library(c, "lib-b", all); }));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE import_library_id = 'lib-a'"), 1201);
  EXPECT_EQ(text("SELECT import_library_id FROM folders WHERE id = " + std::to_string(other)), "<null>");
  ASSERT_TRUE(on_db([&](sqlite::Connection& c) { return release_folders_from_library(c, "lib-a", ids); }));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE import_library_id = 'lib-a'"), 0);
  // An empty list runs nothing.
  ASSERT_TRUE(on_db([&](sqlite::Connection& c) { return claim_folders_for_library(c, Ids{}, "lib-a"); }));
}

TEST_F(FolderDaoTest, TrashFoldersReportsOnlyThoseItTrashed) {
  const int64_t a = add_folder({.rel = "t/a"});
  const int64_t b = add_folder({.rel = "t/b", .trashed_at = 77});
  const int64_t c = add_folder({.rel = "t/c"});
  auto none = on_db([&](sqlite::Connection& conn) { return trash_folders(conn, Ids{}, 5); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Mixes two untrashed folders with one already trashed and an id that matches no folder; the
  // last two are skipped without an error.
  auto trashed = on_db([&](sqlite::Connection& conn) { return trash_folders(conn, Ids{a, b, c, 999999}, 1234); });
  ASSERT_TRUE(trashed) << trashed.error().message;
  std::sort(trashed->begin(), trashed->end());
  EXPECT_EQ(*trashed, (Ids{a, c}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE trashed_at_ms = 1234 AND updated_at_ms = 1234"), 2);
  // Four ids fit in one chunk, so both trashed folders share a single revision.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT revision_hlc) FROM folders WHERE trashed_at_ms = 1234"), 1);
  // The earlier time must survive: the trash listing pairs a folder with items whose
  // `trashed_at_ms` is equal, so a new stamp would move the folder to another batch.
  EXPECT_EQ(scalar("SELECT trashed_at_ms FROM folders WHERE id = " + std::to_string(b)), 77);
  auto at = on_db([&](sqlite::Connection& conn) { return get_folder_trashed_at(conn, a); });
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 1234);
  auto row = on_db([&](sqlite::Connection& conn) { return get_folder_row(conn, a); });
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());  // a trashed folder is not a folder row
  // For an untrashed folder the call succeeds with an empty optional, which is distinct from a
  // failed read.
  auto untrashed = on_db([&](sqlite::Connection& conn) { return get_folder_trashed_at(conn, folder_id("A")); });
  ASSERT_TRUE(untrashed);
  EXPECT_FALSE(untrashed->has_value());
}

// `loose` has a relative path below "p" but no parent, which shows that the tree follows
// `parent_id` and not the path.
TEST_F(FolderDaoTest, ParentsAndSubtrees) {
  const int64_t top = add_folder({.rel = "p"});
  const int64_t mid = add_folder({.rel = "p/m", .parent = top});
  const int64_t low = add_folder({.rel = "p/m/l", .parent = mid, .trashed_at = 3});
  const int64_t loose = add_folder({.rel = "p/x"});
  // A folder as its own parent would form a cycle, so the call answers false and writes nothing.
  auto self = on_db([&](sqlite::Connection& c) { return set_parent_if_changed(c, loose, loose); });
  ASSERT_TRUE(self);
  EXPECT_FALSE(*self);
  auto none = on_db([&](sqlite::Connection& c) { return set_parent_if_changed(c, loose, std::nullopt); });
  EXPECT_FALSE(*none);
  const std::string rev_before = text("SELECT revision_hlc FROM folders WHERE id = " + std::to_string(loose));
  auto moved = on_db([&](sqlite::Connection& c) { return set_parent_if_changed(c, loose, top); });
  EXPECT_TRUE(*moved);
  EXPECT_NE(text("SELECT revision_hlc FROM folders WHERE id = " + std::to_string(loose)), rev_before);
  // Repeating the move finds the parent already set and reports no change.
  auto again = on_db([&](sqlite::Connection& c) { return set_parent_if_changed(c, loose, top); });
  EXPECT_FALSE(*again);
  // set_parent_if_changed leaves trashed folders alone; set_folder_parent does not.
  auto trashed = on_db([&](sqlite::Connection& c) { return set_parent_if_changed(c, low, top); });
  EXPECT_FALSE(*trashed);
  auto forced = on_db([&](sqlite::Connection& c) { return set_folder_parent(c, low, top); });
  EXPECT_EQ(*forced, 1);
  auto same = on_db([&](sqlite::Connection& c) { return set_folder_parent(c, low, top); });
  EXPECT_EQ(*same, 0);
  // Clearing the parent counts as a change as well, so the comparison has to tell null from an id.
  auto cleared = on_db([&](sqlite::Connection& c) { return set_folder_parent(c, low, std::nullopt); });
  EXPECT_EQ(*cleared, 1);
  // Puts `low` back under `mid`; without this the subtree checks below would not find it there.
  ASSERT_TRUE(on_db([&](sqlite::Connection& c) { return set_folder_parent(c, low, mid); }));

  auto ids = on_db([&](sqlite::Connection& c) { return list_folder_subtree_ids(c, top); });
  ASSERT_TRUE(ids);
  std::sort(ids->begin(), ids->end());
  // `loose` belongs to the subtree since its move under `top`, and `low` is listed although it is
  // trashed.
  EXPECT_EQ(*ids, (Ids{top, mid, low, loose}));
  auto tree = on_db([&](sqlite::Connection& c) { return list_folder_subtree_with_paths(c, mid); });
  ASSERT_TRUE(tree);
  std::map<int64_t, bool> trashed_by_id;
  for (const auto& r : *tree) trashed_by_id[r.id] = r.trashed;
  EXPECT_EQ(trashed_by_id, (std::map<int64_t, bool>{{mid, false}, {low, true}}));
  exec("UPDATE folders SET deleted_hlc = 'x' WHERE id = " + std::to_string(top));
  auto dead = on_db([&](sqlite::Connection& c) { return list_folder_subtree_ids(c, top); });
  // The descendants are still live, but a tombstoned starting folder yields nothing.
  EXPECT_TRUE(dead->empty());
}

TEST_F(FolderDaoTest, ItemCountsSumPerFolderAndNeverGoNegative) {
  const int64_t a = add_folder({.rel = "n/a"});
  const int64_t b = add_folder({.rel = "n/b"});
  exec("UPDATE folders SET item_count_cache = 3 WHERE id = " + std::to_string(b));
  const std::string rev_a = text("SELECT revision_hlc FROM folders WHERE id = " + std::to_string(a));
  // Deltas are summed before they are applied: `a` gets 2 - 2 + 0 = 0, and `b` gets 3 - 5 = -2,
  // which is stored as 0.
  const std::vector<std::pair<int64_t, int64_t>> changes = {{a, 2}, {b, -5}, {a, -2}, {a, 0}};
  ASSERT_TRUE(on_db([&](sqlite::Connection& c) { return adjust_folder_item_count(c, changes); }));
  // +2 and -2 cancel out: no statement for that folder, its count stays unset.
  EXPECT_EQ(scalar("SELECT COALESCE(item_count_cache, -1) FROM folders WHERE id = " + std::to_string(a)), -1);
  EXPECT_EQ(scalar("SELECT item_count_cache FROM folders WHERE id = " + std::to_string(b)), 0);
  const std::vector<std::pair<int64_t, int64_t>> more = {{a, 4}, {a, 3}};
  ASSERT_TRUE(on_db([&](sqlite::Connection& c) { return adjust_folder_item_count(c, more); }));
  // The count was still null, which must be taken as 0 before adding 4 + 3; in SQL, null plus 7
  // would stay null.
  EXPECT_EQ(scalar("SELECT item_count_cache FROM folders WHERE id = " + std::to_string(a)), 7);
  EXPECT_EQ(text("SELECT revision_hlc FROM folders WHERE id = " + std::to_string(a)), rev_a);  // not a synced change
}

TEST_F(FolderDaoTest, ImportFoldersAreClaimedPublicAndReachable) {
  // The fixture's folders A, B (local root) and D (online disk) are claimed by "default"; O is
  // on an endpoint this installation has not bound.
  const int64_t unclaimed = add_folder({.rel = "u"});
  const int64_t trashed = add_folder({.rel = "t", .library = std::string("default"), .trashed_at = 9});
  const int64_t vaulted = add_folder({.rel = "v", .library = std::string("default")});
  // Keeps the claim and changes just the scope, so its absence below can come only from the folder
  // no longer being public.
  exec("UPDATE folders SET scope_tag = X'5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A' WHERE id = " + std::to_string(vaulted));
  const int64_t offline_disk = add_endpoint("k-off", "/mnt/off");
  // This endpoint has a binding with a mount path but is offline, unlike the endpoint of O, which
  // has no binding at all.
  exec("UPDATE endpoint_bindings SET availability = 'offline' WHERE endpoint_id = " + std::to_string(offline_disk));
  const int64_t off = add_folder({.endpoint = offline_disk, .rel = "x", .library = std::string("default")});
  auto rows = on_db([](sqlite::Connection& c) { return list_import_folders(c); });
  ASSERT_TRUE(rows) << rows.error().message;
  // Keyed by id so the checks do not depend on the order of the rows.
  std::map<int64_t, ImportFolderRow> by_id;
  for (auto& r : *rows) by_id.emplace(r.id, r);
  EXPECT_TRUE(by_id.contains(folder_id("A")));
  EXPECT_TRUE(by_id.contains(folder_id("B")));
  ASSERT_TRUE(by_id.contains(folder_id("D")));
  // Each of these folders misses a different condition, so a failure points to the one that was
  // dropped.
  for (const int64_t absent : {folder_id("O"), unclaimed, trashed, vaulted, off}) EXPECT_FALSE(by_id.contains(absent));
  const auto& d = by_id.at(folder_id("D"));
  EXPECT_EQ(d.endpoint_kind, "removable");
  EXPECT_EQ(d.stable_key, "disk-uuid");
  EXPECT_EQ(d.mount_path, (dir_ / "Volumes/Disk").string());
  EXPECT_EQ(d.path, (dir_ / "Volumes/Disk/media").string());
  EXPECT_EQ(d.library_id, "default");
  EXPECT_EQ(by_id.at(folder_id("A")).path, (dir_ / "lib/A").string());
}

}  // namespace
}  // namespace kz::media_lib::test
