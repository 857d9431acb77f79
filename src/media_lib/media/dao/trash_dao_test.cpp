// The rows of the app trash and of permanent deletion on a real encrypted library database.
#include "media_lib/media/dao/trash_dao.hpp"

#include <csignal>

#include <fmt/core.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

// Covers both outcomes: "/a/b/" loses its trailing slash and gives "b", while "/a/.." ends in a
// component that cannot name a file and so comes back whole, as do "/" and the empty text.
TEST(RestoredFileName, IsTheLastComponentOrTheWholeText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/Volumes/Disk/a/b.mov", "b.mov"}, {"b.mov", "b.mov"}, {"/a/b/", "b"},
      {"/", "/"},                         {"", ""},           {"/a/..", "/a/.."},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(restored_file_name(path), name) << path;
}

// Runs the move and restore operations against the standard library of the fixture. Rows are read
// back through plain SQL, so the checks see what was stored and not what the operations report.
class TrashRowsTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    build_standard_library();
  }
  // `columns` is any SQL expression over one locations row. Joining several columns with || lets
  // one comparison check them all, but a single NULL makes the whole result NULL, so columns that
  // can be NULL need COALESCE.
  std::string loc(int64_t id, std::string_view columns) {
    return text(fmt::format("SELECT {} FROM locations WHERE id = {}", columns, id));
  }
  // A second reference copy of the item's primary on the disk endpoint, in folder D.
  int64_t add_reference_on_disk(int64_t item) {
    // The new copy hangs off the item's master resource, so the item ends up with copies on two
    // endpoints, which is what the tests need to see each one return to its own place.
    const int64_t resource = scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(item));
    NewLocation l;
    l.resource_id = resource;
    l.endpoint_id = disk_endpoint_;
    l.folder_id = folder_id("D");
    // Differs from the item's own file name, so a mix-up between the two copies would show in the
    // checks.
    l.file_name = "clip 2 copy.mp4";
    l.byte_size = 3;
    l.probed_at_ms = 1;
    auto id = db_->with_connection([&](sqlite::Connection& c) { return insert_location(c, l, next_revision(), 1); });
    EXPECT_TRUE(id);
    // A failed insert is reported by the EXPECT above and answers 0 here; the test runs on with
    // that id.
    return id.value_or(0);
  }
};

// Follows one item with three copies, two references on different endpoints and one managed,
// through a full round trip. The references must change and come back, and the managed one must
// stay exactly as it was.
TEST_F(TrashRowsTest, CopiesMoveIntoTheAppTrashAndBack) {
  const int64_t item = ids.at("clip 2.mp4");
  const std::string item_sql = std::to_string(item);
  // Read before the second reference is added. MIN makes the query answer a single id.
  const int64_t local = scalar("SELECT MIN(l.id) FROM locations l JOIN assets a ON a.master_resource_id = "
                               "l.resource_id WHERE l.storage_kind = 'reference' AND a.id = " + item_sql);
  const int64_t disk = add_reference_on_disk(item);
  const int64_t managed = scalar("SELECT l.id FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id "
                                 "WHERE l.storage_kind = 'managed' AND a.id = " + item_sql);
  // The revision is part of the snapshot so that even a write that puts back the same values would
  // be noticed.
  const std::string managed_before = loc(managed, "endpoint_id || '|' || blob_key || '|' || revision_hlc");
  auto before = get_media_item(*db_, item);
  ASSERT_TRUE(before);
  const std::string original_path = before->path;
  // Pins down which copy the item's path comes from: the reference in folder A. The later path
  // checks build on this.
  EXPECT_EQ(original_path, (folder_path("A") / "clip 2.mp4").string());

  const fs::path trash = dir_ / ".trash";
  // Each copy gets a directory of its own in the trash, so the two destination paths differ in
  // more than the file name.
  const LocationPath into[] = {{local, (trash / "u1" / "clip 2.mp4").string()},
                               {disk, (trash / "u2" / "clip 2 copy.mp4").string()}};
  ASSERT_TRUE(move_locations_to_app_trash(*db_, item, into, 123'456));
  auto trashed = get_media_item(*db_, item);
  ASSERT_TRUE(trashed);
  EXPECT_TRUE(trashed->is_deleted);
  EXPECT_EQ(trashed->deleted_at, 123'456);
  // The item's path is worked out from its rows, so it follows the local copy into the trash once
  // the key is rewritten.
  EXPECT_EQ(trashed->path, into[0].path);
  for (const auto& e : into) {
    // On the local root under its trash path; folder, name and kind kept so it can go back.
    EXPECT_EQ(loc(e.location_id, "endpoint_id || '|' || blob_key"), "1|" + e.path.substr(1));
  }
  EXPECT_EQ(loc(local, "folder_id || '|' || file_name || '|' || storage_kind"),
            std::to_string(folder_id("A")) + "|clip 2.mp4|reference");
  EXPECT_EQ(loc(disk, "folder_id || '|' || file_name"), std::to_string(folder_id("D")) + "|clip 2 copy.mp4");
  // One revision for every row of the call.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(DISTINCT revision_hlc) FROM (SELECT revision_hlc FROM locations WHERE id "
                               "IN ({}, {}) UNION ALL SELECT revision_hlc FROM assets WHERE id = {})",
                               local, disk, item)),
            1);
  EXPECT_EQ(loc(managed, "endpoint_id || '|' || blob_key || '|' || revision_hlc"), managed_before);

  // Back: the original names return, each copy on its folder's endpoint; the managed copy's
  // entry changes nothing.
  const LocationPath back[] = {{local, original_path},
                               {disk, (folder_path("D") / "renamed meanwhile.mp4").string()},
                               {managed, "/somewhere/else.mp4"}};
  ASSERT_TRUE(restore_locations_from_app_trash(*db_, item, back));
  auto restored = get_media_item(*db_, item);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->is_deleted);
  EXPECT_FALSE(restored->deleted_at);
  EXPECT_EQ(restored->path, original_path);
  EXPECT_EQ(loc(local, "endpoint_id || '|' || COALESCE(blob_key, 'null') || '|' || file_name"), "1|null|clip 2.mp4");
  // The disk copy was on endpoint 1 while in the trash. It is back on the disk endpoint because
  // folder D belongs to it.
  EXPECT_EQ(loc(disk, "endpoint_id || '|' || COALESCE(blob_key, 'null') || '|' || file_name"),
            std::to_string(disk_endpoint_) + "|null|renamed meanwhile.mp4");
  // An unchanged revision shows that the UPDATE matched no row for the managed copy, although its
  // id was in the list.
  EXPECT_EQ(loc(managed, "endpoint_id || '|' || blob_key || '|' || revision_hlc"), managed_before);
}

// Covers the fallback of the restore: without a folder there is no endpoint to look up, so the row
// keeps the one it has at that moment.
TEST_F(TrashRowsTest, ACopyWithoutAFolderStaysOnItsEndpoint) {
  const int64_t item = ids.at("clip 10.mp4");
  const int64_t copy = scalar("SELECT l.id FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id "
                              "WHERE a.id = " + std::to_string(item));
  // Sets the state up by hand: the copy starts on the disk endpoint and has no folder.
  exec(fmt::format("UPDATE locations SET folder_id = NULL, endpoint_id = {} WHERE id = {}", disk_endpoint_, copy));
  const LocationPath into[] = {{copy, (dir_ / ".trash/u3/clip 10.mp4").string()}};
  ASSERT_TRUE(move_locations_to_app_trash(*db_, item, into, 7));
  const LocationPath back[] = {{copy, "/Volumes/Disk/a/b.mov"}};
  ASSERT_TRUE(restore_locations_from_app_trash(*db_, item, back));
  // The move replaced the disk endpoint with the local one, and the restore keeps that, hence
  // endpoint 1 and not disk_endpoint_. The name is the last part of the given path.
  EXPECT_EQ(loc(copy, "endpoint_id || '|' || COALESCE(blob_key, 'null') || '|' || file_name"), "1|null|b.mov");
}

// Makes the second of two updates fail and checks that the first one is undone with it, which is
// the promise of the Database form.
TEST_F(TrashRowsTest, AFailingMoveMovesNothing) {
  const int64_t item = ids.at("clip 10.mp4");
  const int64_t local = scalar("SELECT l.id FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id "
                               "WHERE a.id = " + std::to_string(item));
  // The primary copy of a different item. The move matches rows by location id alone, so it is
  // accepted here as a second entry.
  const int64_t other = scalar("SELECT l.id FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id "
                               "WHERE a.id = " + std::to_string(ids.at("photo.jpg")));
  // Fires only for the second entry, so the first row has already been rewritten when the error
  // comes. RAISE(ABORT) undoes just the failing statement; taking back the first update is left to
  // the transaction.
  exec(fmt::format("CREATE TRIGGER refuse_second BEFORE UPDATE OF blob_key ON locations WHEN NEW.id = {} BEGIN SELECT "
                   "RAISE(ABORT, 'disk full'); END",
                   other));
  // Covers all locations and the item's trashed time. COALESCE matters here: a NULL key would turn
  // that row's text into NULL, and group_concat would silently leave the row out.
  const std::string before = text("SELECT group_concat(endpoint_id || COALESCE(blob_key, '-') || revision_hlc) FROM "
                                  "locations") + text("SELECT COALESCE(trashed_at_ms, '-') FROM assets WHERE id = " +
                                                      std::to_string(item));
  const LocationPath into[] = {{local, "/data/.trash/a/x.mp4"}, {other, "/data/.trash/b/y.jpg"}};
  auto r = move_locations_to_app_trash(*db_, item, into, 5);
  ASSERT_FALSE(r);
  // The trigger's own text in the error shows that the move failed for the intended reason and not
  // for some earlier one.
  EXPECT_NE(r.error().message.find("disk full"), std::string::npos);
  EXPECT_EQ(text("SELECT group_concat(endpoint_id || COALESCE(blob_key, '-') || revision_hlc) FROM locations") +
                text("SELECT COALESCE(trashed_at_ms, '-') FROM assets WHERE id = " + std::to_string(item)),
            before);
}

// A process killed while it re-homes an item's copies leaves all of them in place or none moved.
TEST_F(TrashRowsTest, AProcessKilledInsideTheMoveLeavesEveryCopyInPlace) {
  // The child process stops itself inside the transaction, after the second copy is rewritten and
  // before anything is committed. The parent then kills it, reopens the database and expects the
  // old rows.
  const int64_t item = ids.at("clip 2.mp4");
  const int64_t disk = add_reference_on_disk(item);
  // The disk copy already exists here and is a reference too; MIN picks the older row, which is
  // the local copy.
  const int64_t local = scalar("SELECT MIN(l.id) FROM locations l JOIN assets a ON a.master_resource_id = "
                               "l.resource_id WHERE l.storage_kind = 'reference' AND a.id = " + std::to_string(item));
  const std::string rows_sql = fmt::format(
      "SELECT group_concat(endpoint_id || '|' || COALESCE(blob_key, '-'), ';') FROM locations WHERE id IN ({}, {})",
      local, disk);
  const std::string before = text(rows_sql);
  // Used by the child to open the library and by the parent to reopen it, so both work on the same
  // file with the same key.
  const DatabaseSetup setup{dir_ / "data.db", dir_ / "installation.json", false, std::string(kFixtureDatabaseKey)};
  const std::vector<LocationPath> into = {{local, (dir_ / ".trash/u1/clip 2.mp4").string()},
                                          {disk, (dir_ / ".trash/u2/clip 2 copy.mp4").string()}};

  db_.reset();  // no connection of this process is open across the fork
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  // The child opens a database of its own after the fork, because a SQLite connection must not be
  // carried into a child process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(held[0]);
    const int fd = held[1];
    auto options = library_pool_options(setup);
    // The child leaves through _exit, so it runs neither exit handlers nor the rest of the test
    // program. Each way out has its own code, and the parent prints the wait status when the hold
    // is not reached.
    if (!options) ::_exit(2);
    // A temporary trigger exists only on the connection that created it. With a single connection
    // in the pool, the move has to run on the one that holds the trigger.
    options->max_connections = 1;
    // Compared while the second copy is re-homed: tells the parent, then waits to be killed.
    options->collations.emplace_back("kz_hold", [fd](std::string_view, std::string_view) {
      (void)!::write(fd, "h", 1);
      // Never returns, so the UPDATE stays unfinished and the transaction open until the kill. The
      // loop is needed because pause comes back after a handled signal.
      for (;;) ::pause();
      return 0;
    });
    auto db = Database::open(*options);
    if (!db) ::_exit(3);
    auto trigger = (*db)->with_connection([&](sqlite::Connection& c) {
      // Being temporary, the trigger is not stored in the library file and cannot disturb the
      // parent's later run. As an AFTER trigger it fires once the second row has been changed, and
      // comparing two constants under kz_hold calls the blocking function.
      return c.exec(fmt::format("CREATE TEMP TRIGGER hold_second AFTER UPDATE OF blob_key ON main.locations WHEN "
                                "NEW.id = {} BEGIN SELECT 'a' = 'b' COLLATE kz_hold; END",
                                disk));
    });
    if (!trigger) ::_exit(4);
    (void)move_locations_to_app_trash(**db, item, into, 99);
    ::_exit(5);
  }
  ::close(held[1]);
  // The parent has closed its write end, so a child that exits early closes the last one. poll
  // then reports the hang-up and read gives 0 bytes, which leaves held_inside false without
  // waiting out the 60 seconds.
  pollfd pfd{held[0], POLLIN, 0};
  const int ready = ::poll(&pfd, 1, 60'000);
  char c = 0;
  const bool held_inside = ready == 1 && ::read(held[0], &c, 1) == 1;
  ::kill(child, SIGKILL);
  // The child is killed and reaped before the outcome is asserted, since a failing ASSERT leaves
  // the test at once and would otherwise leave a blocked process behind.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(held[0]);
  ASSERT_TRUE(held_inside) << "the child never reached the second copy (status " << status << ")";
  // Ended by a signal and not by one of the exit codes, so the move had not returned when the
  // process died.
  ASSERT_TRUE(WIFSIGNALED(status));

  // Opening the file again makes SQLite discard what the dead process never committed.
  auto reopened = setup_database(setup);
  ASSERT_TRUE(reopened) << reopened.error();
  db_ = *reopened;
  EXPECT_EQ(text(rows_sql), before);
  EXPECT_EQ(text("SELECT COALESCE(trashed_at_ms, '-') FROM assets WHERE id = " + std::to_string(item)), "-");
  // Run to its end, the same move takes every copy along.
  ASSERT_TRUE(move_locations_to_app_trash(*db_, item, into, 99));
  // Both copies are now on endpoint 1, each with its path minus the leading slash as key. The
  // local copy is expected first, as it has the smaller id.
  EXPECT_EQ(text(rows_sql), "1|" + into[0].path.substr(1) + ";1|" + into[1].path.substr(1));
}

// ---- Purge --------------------------------------------------------------------------------

class PurgeTest : public MediaLibraryFixture {
 protected:
  // `n` items, each with a title, a description, a copy observed online, a tag link, a
  // collection entry and a playback position.
  std::vector<int64_t> add_items(int n) {
    std::vector<int64_t> out;
    // Shared by all rows created here. The purge takes a later revision of its own, so its stamp
    // can be told apart from this one.
    const Revision rev = next_revision();
    const int64_t tag = ensure_tag("purge");
    exec(fmt::format("INSERT INTO collections (uuid, name, revision_hlc, revision_actor_id, created_at_ms, "
                     "updated_at_ms) VALUES ('{}', 'Best', '{}', '{}', 1, 1)",
                     util::new_uuid_simple(), rev.hlc, rev.actor_id));
    const int64_t collection = scalar("SELECT MAX(id) FROM collections");
    auto r = db_->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      for (int i = 0; i < n; ++i) {
        auto a = insert_asset(c, "default", ScopeTag{}, i, rev, 1);
        if (!a) return std::unexpected(a.error());
        auto res = insert_resource(c, *a, ScopeTag{}, 2, rev, 1);
        if (!res) return std::unexpected(res.error());
        (void)set_asset_master_resource(c, *a, *res, rev, 1);
        (void)rename_resource_file_name(c, *res, fmt::format("f{}.mp4", i), rev, 1);
        (void)update_asset_title(c, *a, fmt::format("Title {}", i), rev, 1);
        (void)update_asset_description(c, *a, std::string("about it"), rev, 1);
        NewLocation l;
        l.resource_id = *res;
        l.folder_id = folder_id("A");
        l.file_name = fmt::format("f{}.mp4", i);
        if (auto x = insert_location(c, l, rev, 1); !x) return std::unexpected(x.error());
        // Gives the purge an observation to delete; without it the later check for zero
        // observations would prove nothing.
        if (auto o = observe_location_online(c, *res, local_installation_id(), 1, i, 1); !o) return o;
        if (auto t = c.exec(fmt::format("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, "
                                        "created_at_ms, updated_at_ms, scope_tag) VALUES ('{}', {}, {}, '{}', '{}', 1, "
                                        "1, zeroblob(16))",
                                        util::new_uuid_simple(), *a, tag, rev.hlc, rev.actor_id));
            !t) {
          return t;
        }
        if (auto e = c.exec(fmt::format("INSERT INTO collection_items (uuid, collection_id, asset_id, position, "
                                        "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{}', "
                                        "{}, {}, {}, '{}', '{}', 1, 1)",
                                        util::new_uuid_simple(), collection, *a, i, rev.hlc, rev.actor_id));
            !e) {
          return e;
        }
        if (auto p = c.exec(fmt::format("INSERT INTO playback_positions VALUES ({}, 60000, NULL, 1)", *a)); !p) return p;
        // Ids are kept in creation order, so position i belongs to "Title i" and "f{i}.mp4". The
        // tests rely on this when they expect f0.mp4, f1.mp4 and "Title 1000".
        out.push_back(*a);
      }
      return {};
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return out;
  }
  int64_t count(const std::string& sql) { return scalar("SELECT COUNT(*) FROM " + sql); }
};

// Purges 1,000 of 1,001 items, two of them with a part that was tombstoned before. It checks the
// common stamp on every level, the scrubbed texts, the older tombstones and the one item left out.
TEST_F(PurgeTest, TombstonesEveryLevelWithOneRevision) {
  std::vector<int64_t> all = add_items(1001);
  const int64_t spare = all.back();  // not purged
  all.pop_back();
  const std::string spare_sql = std::to_string(spare);
  // Tombstoned before the purge: the first item's copy and the second item's resource.
  const int64_t early_copy = scalar("SELECT l.id FROM locations l JOIN asset_resources r ON r.id = l.resource_id "
                                    "WHERE r.asset_id = " + std::to_string(all[0]));
  const int64_t early_resource = scalar("SELECT id FROM asset_resources WHERE asset_id = " + std::to_string(all[1]));
  const Revision early = next_revision();
  // Sets only the two revision columns and leaves the file name in place, so a purge that wrongly
  // touched this row would show up as a lost name.
  exec(fmt::format("UPDATE locations SET deleted_hlc = '{0}', revision_hlc = '{0}' WHERE id = {1}", early.hlc,
                   early_copy));
  exec(fmt::format("UPDATE asset_resources SET deleted_hlc = '{0}', revision_hlc = '{0}' WHERE id = {1}", early.hlc,
                   early_resource));
  const std::string early_rows =
      text(fmt::format("SELECT deleted_hlc || file_name FROM locations WHERE id = {}", early_copy)) +
      text(fmt::format("SELECT deleted_hlc || file_name FROM asset_resources WHERE id = {}", early_resource));
  // Confirms the starting state, so that the same comparison after the purge cannot pass on empty
  // values.
  ASSERT_EQ(early_rows, early.hlc + "f0.mp4" + early.hlc + "f1.mp4");

  ASSERT_TRUE(db_->transaction([&](sqlite::Connection& c) { return tombstone_assets(c, all); }));

  const std::string purged = "(SELECT id FROM assets WHERE id <> " + spare_sql + ")";
  // Read from the first item and then required of all the others, which fails if a chunk takes a
  // revision of its own.
  const std::string stamp = text("SELECT deleted_hlc FROM assets WHERE id = " + std::to_string(all[0]));
  // One stamp, on every level, for all 1,000 items (two chunks).
  EXPECT_EQ(count("assets WHERE id IN " + purged + " AND deleted_hlc = '" + stamp + "' AND revision_hlc = '" + stamp +
                  "' AND title IS NULL AND description IS NULL"),
            1000);
  // 999 and not 1,000: the second item's resource already had its tombstone and is skipped. The
  // copies below come to 999 as well, because of the first item's copy.
  EXPECT_EQ(count("asset_resources WHERE asset_id IN " + purged + " AND deleted_hlc = '" + stamp +
                  "' AND title IS NULL AND file_name IS NULL AND thumb_rel IS NULL"),
            999);
  EXPECT_EQ(count("locations l JOIN asset_resources r ON r.id = l.resource_id WHERE r.asset_id IN " + purged +
                  " AND l.deleted_hlc = '" + stamp + "' AND l.file_name = '' AND l.plaintext_source_path IS NULL AND "
                  "l.crypto_location IS NULL"),
            999);
  EXPECT_EQ(count("asset_tags WHERE asset_id IN " + purged + " AND deleted_hlc = '" + stamp + "'"), 1000);
  EXPECT_EQ(count("collection_items WHERE asset_id IN " + purged + " AND deleted_hlc = '" + stamp + "'"), 1000);
  // Zero even for the copy that was tombstoned early, because the delete of observations does not
  // look at deleted_hlc.
  EXPECT_EQ(count("location_observations o JOIN locations l ON l.id = o.location_id JOIN asset_resources r ON r.id = "
                  "l.resource_id WHERE r.asset_id IN " + purged),
            0);
  EXPECT_EQ(count("playback_positions WHERE asset_id IN " + purged), 0);
  // Earlier tombstones keep their stamp and names.
  EXPECT_EQ(text(fmt::format("SELECT deleted_hlc || file_name FROM locations WHERE id = {}", early_copy)) +
                text(fmt::format("SELECT deleted_hlc || file_name FROM asset_resources WHERE id = {}", early_resource)),
            early_rows);
  // The spare item is untouched.
  EXPECT_EQ(text("SELECT COALESCE(deleted_hlc, '-') || title FROM assets WHERE id = " + spare_sql), "-Title 1000");
  EXPECT_EQ(count("location_observations o JOIN locations l ON l.id = o.location_id JOIN asset_resources r ON r.id = "
                  "l.resource_id WHERE r.asset_id = " + spare_sql),
            1);
  EXPECT_EQ(count("playback_positions WHERE asset_id = " + spare_sql), 1);
}

TEST_F(PurgeTest, RunsInTheCallersTransactionAndAnEmptyListWritesNothing) {
  const std::vector<int64_t> items = add_items(3);
  // Three numbers in one text: the highest change_log sequence, the number of observations, and
  // the number of items without a tombstone.
  const std::string snapshot_sql =
      "SELECT (SELECT MAX(seq) FROM change_log) || '|' || (SELECT COUNT(*) FROM location_observations) || '|' || "
      "(SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL)";
  const std::string before = text(snapshot_sql);
  ASSERT_TRUE(db_->transaction([&](sqlite::Connection& c) { return tombstone_assets(c, std::span<const int64_t>()); }));
  EXPECT_EQ(text(snapshot_sql), before);
  // The caller's failure after the purge rolls the purge back with it.
  auto failed = db_->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
    // The purge itself succeeds here; the error comes only afterwards. The rollback must therefore
    // come from the caller's transaction, as tombstone_assets opens none.
    if (auto t = tombstone_assets(c, items); !t) return t;
    return std::unexpected(sqlite::Error{1, 1, "the caller gave up"});
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(text(snapshot_sql), before);
}

}  // namespace
}  // namespace kz::media_lib::test
