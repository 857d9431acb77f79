#include "media_lib/content/duplicates.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "fs-support-testing/mount_namespace.hpp"
#include "media_lib/location_sql.hpp"
#include "media_lib/media/backup_test_fixture.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/support/statements.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

class DuplicatesTest : public BackupFixture {
 protected:
  std::vector<DuplicateGroup> groups(const std::string& library = "default") {
    auto g = query_duplicate_groups(*db_, library);
    EXPECT_TRUE(g) << (g ? "" : g.error().message);
    return g ? *g : std::vector<DuplicateGroup>{};
  }
  LibraryCheckup checkup(const VaultFilter& vault = VaultFilter::public_only()) {
    auto c = query_library_checkup(*db_, "default", vault);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return c ? *c : LibraryCheckup{};
  }
  void expect_duplicates_agree_with_the_statement(bool vault_items);

  // A duplicate group made from its own bytes, and what the figures make of it.
  struct FileCase {
    std::string what;
    std::function<std::vector<int64_t>(const std::string& bytes)> make;  // the group's items
    int64_t count;          // copies listed
    int64_t items;          // distinct items
    int64_t files_to_free;  // reachable files beyond the first
  };
  // Makes every case's group, each of bytes of its own, and checks each group's figures and the
  // checkup's sums over them, whichever vault is open.
  void expect_groups_of(const std::vector<FileCase>& cases);
  // A folder of the library at `dir` on this computer's disk.
  int64_t folder_on_this_disk(const fs::path& dir) {
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) SELECT '{}', '{}', 1, '{}', revision_hlc, "
                     "revision_actor_id, 1, 1, 'default' FROM folders WHERE id = {}",
                     util::new_uuid(), dir.filename().string(), dir.relative_path().string(), folder_id("A")));
    return scalar("SELECT max(id) FROM folders");
  }
  // The groups of `folder`, another path of the fixture's folder A (`how`: "linked",
  // "mounted"): one file named at its own path and through `folder`, and two files of their own,
  // one named through `folder`.
  std::vector<FileCase> cases_through(int64_t folder, const std::string& how) {
    auto pair = [this, folder, how](const std::string& tag, bool one_file) {
      return [this, folder, how, tag, one_file](const std::string& bytes) {
        const int64_t a = add_file_item(how + "-" + tag + "-a.jpg", bytes);
        const int64_t b = add_file_item(how + "-" + tag + "-b.jpg", bytes);
        name_file_in(b, folder, how + "-" + tag + (one_file ? "-a.jpg" : "-b.jpg"));
        return std::vector<int64_t>{a, b};
      };
    };
    return {{"one file at its own path and " + how, pair("one", true), 2, 2, 0},
            {"two files of their own, one " + how, pair("own", false), 2, 2, 1}};
  }
  // The item's copy names the file `name` in the folder `folder` of this computer's disk.
  void name_file_in(int64_t item, int64_t folder, const std::string& name) {
    exec(fmt::format("UPDATE locations SET endpoint_id = 1, folder_id = {}, file_name = '{}', blob_key = NULL WHERE "
                     "id = {}",
                     folder, name, location_of(item)));
  }
  // `link` becomes another name of `file`.
  static void hard_link(const fs::path& file, const fs::path& link) {
    fs::remove(link);
    fs::create_hard_link(file, link);
  }
  static std::vector<int64_t> item_ids(const DuplicateGroup& g) {
    std::vector<int64_t> out;
    for (const auto& i : g.items) out.push_back(i.id);
    return out;
  }
};

void DuplicatesTest::expect_groups_of(const std::vector<FileCase>& cases) {
  std::map<std::string, std::pair<std::vector<int64_t>, int64_t>> made;  // items and size of each group
  int64_t items = 0, bytes_to_free = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string bytes(100 + 10 * i, static_cast<char>('a' + i));
    made[cases[i].what] = {cases[i].make(bytes), static_cast<int64_t>(bytes.size())};
    items += cases[i].items - 1;
    bytes_to_free += cases[i].files_to_free * static_cast<int64_t>(bytes.size());
  }
  const auto g = groups();
  ASSERT_EQ(g.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& [ids, size] = made[c.what];
    const auto group = std::find_if(g.begin(), g.end(), [&](const DuplicateGroup& x) { return item_ids(x) == ids; });
    ASSERT_NE(group, g.end());
    EXPECT_EQ(group->count, c.count);
    EXPECT_EQ(group->reclaimable, size * (c.count - 1));
    EXPECT_EQ(group->item_count, c.items);
    EXPECT_EQ(group->reachable_reclaimable, size * c.files_to_free);
    const auto j = duplicate_group_json(*group);
    EXPECT_EQ(j["itemCount"], c.items);
    EXPECT_EQ(j["reachableReclaimable"], size * c.files_to_free);
  }
  for (const VaultFilter& vault : {VaultFilter::public_only(), VaultFilter::public_and_vault(vault_tag_)}) {
    const LibraryCheckup figures = checkup(vault);
    EXPECT_EQ(figures.duplicate_groups, static_cast<int64_t>(cases.size()));
    EXPECT_EQ(figures.duplicate_items, items);
    EXPECT_EQ(figures.reachable_reclaimable_bytes, bytes_to_free);
    const auto j = library_checkup_json(figures);
    EXPECT_EQ(j["duplicateItems"], items);
    EXPECT_EQ(j["reachableReclaimableBytes"], bytes_to_free);
  }
}

TEST_F(DuplicatesTest, EmptyLibraryHasNoGroupsAndAZeroCheckup) {
  add_file_item("only.jpg", "one of a kind");
  EXPECT_TRUE(groups().empty());
  const LibraryCheckup c = checkup();
  EXPECT_EQ(c.duplicate_groups, 0);
  EXPECT_EQ(c.duplicate_files, 0);
  EXPECT_EQ(c.reclaimable_bytes, 0);
  EXPECT_EQ(c.single_copy_items, 1);
  EXPECT_EQ(c.single_copy_bytes, 13);
  EXPECT_EQ(library_checkup_json(c).dump(),
            R"({"duplicateGroups":0,"duplicateFiles":0,"reclaimableBytes":0,"singleCopyItems":1,)"
            R"("singleCopyBytes":13,"pendingFiles":0,"duplicateItems":0,"reachableReclaimableBytes":0})");
}

TEST_F(DuplicatesTest, GroupsByContentLargestReclaimableFirstEveryLiveCopyARow) {
  const std::string big(1000, 'b');
  const std::string small(10, 's');
  const int64_t s1 = add_file_item("s1.jpg", small);
  const int64_t b1 = add_file_item("b1.jpg", big);
  const int64_t s2 = add_file_item("s2.jpg", small);
  const int64_t b2 = add_file_item("b2.jpg", big, {.folder = "B"});
  const int64_t s3 = add_file_item("s3.jpg", small);
  add_file_item("unique.jpg", "unique bytes");
  // A second copy of b1 on the disk, of the same size: the item is listed (and counted) twice.
  exec("UPDATE locations SET byte_size = 1000 WHERE id = " + std::to_string(add_disk_copy(b1)));

  // Excluded: trashed, deleted and another library's item of the same content.
  const int64_t trashed = add_file_item("t.jpg", big);
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + std::to_string(trashed));
  const int64_t deleted = add_file_item("d.jpg", big);
  exec("UPDATE assets SET deleted_hlc = 'x' WHERE id = " + std::to_string(deleted));
  const int64_t other = add_file_item("o.jpg", small);
  exec("UPDATE assets SET library_id = 'other' WHERE id = " + std::to_string(other));

  const auto g = groups();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].count, 3);
  EXPECT_EQ(g[0].item_size, 1000);
  EXPECT_EQ(g[0].reclaimable, 2000);
  EXPECT_EQ(item_ids(g[0]), (std::vector<int64_t>{b1, b1, b2}));
  EXPECT_EQ(g[1].count, 3);
  EXPECT_EQ(g[1].reclaimable, 20);
  EXPECT_EQ(item_ids(g[1]), (std::vector<int64_t>{s1, s2, s3}));
  EXPECT_EQ(g[0].items[2].local_path, (folder_path("B") / "b2.jpg").string());
  std::vector<std::string> b1_paths = {g[0].items[0].local_path, g[0].items[1].local_path};
  std::sort(b1_paths.begin(), b1_paths.end());
  EXPECT_EQ(b1_paths[0], (dir_ / "Volumes/Disk").string() + "/" +
                             text("SELECT blob_key FROM locations WHERE resource_id = " + master_of(b1) +
                                  " AND id <> " + std::to_string(location_of(b1))));
  EXPECT_EQ(b1_paths[1], (folder_path("A") / "b1.jpg").string());

  const LibraryCheckup c = checkup();
  EXPECT_EQ(c.duplicate_groups, 2);
  EXPECT_EQ(c.duplicate_files, 4);
  EXPECT_EQ(c.reclaimable_bytes, 2020);

  // Another library sees its own item alone: no group.
  EXPECT_TRUE(groups("other").empty());
}

TEST_F(DuplicatesTest, AnItemWithoutALiveCopyHasNoRowWhileItsContentStaysShared) {
  const int64_t a = add_file_item("a.jpg", "pair bytes");
  const int64_t b = add_file_item("b.jpg", "pair bytes");
  const int64_t x = add_file_item("x.jpg", "trio bytes");
  const int64_t y = add_file_item("y.jpg", "trio bytes");
  const int64_t z = add_file_item("z.jpg", "trio bytes");
  for (int64_t gone : {b, z}) exec("UPDATE locations SET deleted_hlc = 'x' WHERE resource_id = " + master_of(gone));
  // Both contents are the primary content of two or more items: the pair's group keeps its one
  // listed copy (nothing to reclaim), after the trio's.
  const auto g = groups();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(item_ids(g[0]), (std::vector<int64_t>{x, y}));
  EXPECT_EQ(g[0].reclaimable, 10);
  EXPECT_EQ(item_ids(g[1]), (std::vector<int64_t>{a}));
  EXPECT_EQ(g[1].count, 1);
  EXPECT_EQ(g[1].reclaimable, 0);
  const LibraryCheckup c = checkup();
  EXPECT_EQ(c.duplicate_groups, 2);
  EXPECT_EQ(c.duplicate_files, 1);
  EXPECT_EQ(c.reclaimable_bytes, 10);
}

TEST_F(DuplicatesTest, TheOnlyCopyOnAnEndpointWithNoRowIsStillListed) {
  const int64_t a = add_file_item("a.jpg", "pair bytes");
  const int64_t b = add_file_item("b.jpg", "pair bytes");
  exec("UPDATE locations SET endpoint_id = 999 WHERE id = " + std::to_string(location_of(b)));
  const auto g = groups();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(item_ids(g[0]), (std::vector<int64_t>{a, b}));
  // No binding: the path starts at the root.
  EXPECT_EQ(g[0].items[1].local_path, (folder_path("A") / "b.jpg").string());
  EXPECT_EQ(checkup().duplicate_files, 1);
}

TEST_F(DuplicatesTest, EqualReclaimableKeepsHashOrderAndJsonLeavesOutAbsentMembers) {
  const int64_t a1 = add_file_item("a1.jpg", "aaaa");
  const int64_t a2 = add_file_item("a2.jpg", "aaaa");
  const int64_t c1 = add_file_item("c1.jpg", "cccc");
  const int64_t c2 = add_file_item("c2.jpg", "cccc");
  // One copy without folder (a blob on the disk) and with a thumbnail; file type unknown.
  exec("UPDATE locations SET folder_id = NULL, endpoint_id = " + std::to_string(disk_endpoint_) +
       ", blob_key = 'blobs/c2.jpg' WHERE resource_id = " + master_of(c2));
  exec("UPDATE asset_resources SET file_type = NULL, thumb_rel = 'th/c2.webp' WHERE id = " + master_of(c2));
  exec("UPDATE contents SET file_type = NULL WHERE id = (SELECT content_id FROM asset_resources WHERE id = " +
       master_of(c2) + ")");

  const auto g = groups();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_LT(g[0].content_hash, g[1].content_hash);
  for (const auto& group : g) EXPECT_EQ(group.reclaimable, 4);
  const auto& cg = item_ids(g[0]) == std::vector<int64_t>{c1, c2} ? g[0] : g[1];
  EXPECT_EQ(item_ids(cg), (std::vector<int64_t>{c1, c2}));
  (void)a1;
  (void)a2;

  const auto j = duplicate_group_json(cg);
  const auto& first = j["items"][0];
  const auto& second = j["items"][1];
  EXPECT_TRUE(first.contains("folderId"));
  EXPECT_FALSE(first.contains("thumbs"));
  EXPECT_FALSE(second.contains("folderId"));
  EXPECT_EQ(second["thumbs"], "th/c2.webp");
  EXPECT_TRUE(second["fileType"].is_null());
  EXPECT_EQ(second["localPath"], (dir_ / "Volumes/Disk/blobs/c2.jpg").string());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"contentHash", "count", "itemSize", "reclaimable", "items", "itemCount",
                                            "reachableReclaimable"}));
  std::vector<std::string> item_keys;
  for (auto it = first.begin(); it != first.end(); ++it) item_keys.push_back(it.key());
  EXPECT_EQ(item_keys, (std::vector<std::string>{"id", "name", "localPath", "folderId", "size", "storage", "fileType",
                                                 "reachable"}));
}

// An item and its backup copy are one item with two copies. Copies this computer does not reach
// now (on a disk not mounted here, though another computer has it mounted; a file found
// missing) would free nothing here when deleted.
TEST_F(DuplicatesTest, ItemsAndCopiesAreCountedApartAndOnlyReachableCopiesFreeSpace) {
  const std::string bytes(100, 'd');
  const int64_t x = add_file_item("x.jpg", bytes);
  const int64_t y = add_file_item("y.jpg", bytes);
  const int64_t away = add_file_item("away.jpg", bytes, {.folder = "O", .endpoint = offline_endpoint_});
  const int64_t lost = add_file_item("lost.jpg", bytes);
  exec("UPDATE locations SET byte_size = 100 WHERE id = " + std::to_string(add_disk_copy(x)));
  exec("INSERT INTO installations (id, label, created_at_ms, updated_at_ms) VALUES ('other-mac', 'Other', 1, 1)");
  exec("INSERT INTO endpoint_bindings (endpoint_id, installation_id, mount_path, availability, last_checked_at_ms) "
       "VALUES (" + std::to_string(offline_endpoint_) + ", 'other-mac', '/Volumes/Away', 'online', 1)");
  exec("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) VALUES (" +
       std::to_string(location_of(lost)) + ", '" + local_installation_id() + "', 'missing', 1)");

  const auto g = groups();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(item_ids(g[0]), (std::vector<int64_t>{x, x, y, away, lost}));
  EXPECT_EQ(g[0].count, 5);
  EXPECT_EQ(g[0].reclaimable, 400);
  EXPECT_EQ(g[0].item_count, 4);
  EXPECT_EQ(g[0].reachable_reclaimable, 200);  // x, its backup and y are here: two of them could go
  std::vector<bool> reachable;
  for (const auto& i : g[0].items) reachable.push_back(i.reachable);
  EXPECT_EQ(reachable, (std::vector<bool>{true, true, true, false, false}));

  const LibraryCheckup c = checkup();
  EXPECT_EQ(c.duplicate_groups, 1);
  EXPECT_EQ(c.duplicate_files, 4);
  EXPECT_EQ(c.reclaimable_bytes, 400);
  EXPECT_EQ(c.duplicate_items, 3);
  EXPECT_EQ(c.reachable_reclaimable_bytes, 200);
  EXPECT_EQ(library_checkup_json(c).dump(),
            R"({"duplicateGroups":1,"duplicateFiles":4,"reclaimableBytes":400,"singleCopyItems":3,)"
            R"("singleCopyBytes":300,"pendingFiles":0,"duplicateItems":3,"reachableReclaimableBytes":200})");
  const auto j = duplicate_group_json(g[0]);
  EXPECT_EQ(j["itemCount"], 4);
  EXPECT_EQ(j["reachableReclaimable"], 200);
  EXPECT_EQ(j["items"][3]["reachable"], false);

  // Nothing here to keep one of: nothing to free.
  exec("UPDATE locations SET deleted_hlc = 'x' WHERE resource_id IN (" + master_of(x) + ", " + master_of(y) + ")");
  const auto rest = groups();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].item_count, 2);
  EXPECT_EQ(rest[0].reachable_reclaimable, 0);
}

// The files of the copies are looked at once the rows are read and their connection given back,
// each mount given a limit: a share that stops answering (a file system whose server has gone
// silent, mounted in the test's own namespace over the disk's copies) holds neither the answer
// nor the pool's only connection, its copies are not reachable now, and a later call does not
// wait for it again. The listing and the checkup alike.
TEST_F(DuplicatesTest, AShareThatStopsAnsweringHoldsNoConnectionAndIsNotReachableNow) {
  const std::string bytes(100, 's');
  const int64_t x = add_file_item("x.jpg", bytes);
  const int64_t y = add_file_item("y.jpg", bytes);
  exec("UPDATE locations SET byte_size = 100 WHERE id = " + std::to_string(add_disk_copy(x)));
  db_.reset();
  namespace nst = fs_support::testing;
  const int code = nst::run_in_mount_namespace([&]() -> int {
    auto options = library_pool_options(DatabaseSetup{dir_ / "data.db", dir_ / "installation.json", false,
                                                      std::string(kFixtureDatabaseKey)});
    if (!options) return 2;
    options->max_connections = 1;
    auto narrow = Database::open(*options);
    if (!narrow) return 3;
    const int fd = nst::mount_silent_fuse((dir_ / "Volumes/Disk").c_str());
    if (fd < 0) return nst::kNoMountNamespace;
    struct Case {
      const char* name;
      // The space deleting copies here would free, or -1; the reachability of the group's copies.
      std::function<std::pair<int64_t, std::vector<bool>>(std::chrono::milliseconds)> ask;
    };
    const Case cases[] = {
        {"the duplicate groups",
         [&](std::chrono::milliseconds limit) -> std::pair<int64_t, std::vector<bool>> {
           auto g = query_duplicate_groups(**narrow, "default", limit);
           if (!g || g->size() != 1 || item_ids((*g)[0]) != std::vector<int64_t>{x, x, y}) return {-1, {}};
           std::vector<bool> reachable;
           for (const auto& i : (*g)[0].items) reachable.push_back(i.reachable);
           return {(*g)[0].reachable_reclaimable, reachable};
         }},
        {"the checkup",
         [&](std::chrono::milliseconds limit) -> std::pair<int64_t, std::vector<bool>> {
           auto c = query_library_checkup(**narrow, "default", VaultFilter::public_only(), limit);
           if (!c || c->duplicate_files != 2) return {-1, {}};
           return {c->reachable_reclaimable_bytes, {true, false, true}};
         }},
    };
    int rc = 0;
    const auto fail = [&](int code, const std::string& what) {
      std::fprintf(stderr, "%s\n", what.c_str());
      if (rc == 0) rc = code;
    };
    // A call answers on a thread of its own, looked for with a generous deadline: a call held by
    // the share would never answer.
    const auto answered_within = [](auto ask) {
      auto done = std::make_shared<std::promise<decltype(ask())>>();
      auto answer = done->get_future();
      std::thread([done, ask] { done->set_value(ask()); }).detach();
      if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return std::optional<decltype(ask())>();
      return std::optional(answer.get());
    };
    for (const Case& c : cases) {
      // The first call waits the share's limit; later ones do not wait for it again.
      const auto got = answered_within([&] { return c.ask(std::chrono::milliseconds(300)); });
      if (!got) {
        fail(10, std::string(c.name) + ": no answer while the share hangs");
        continue;
      }
      if (got->first != 100 || got->second != std::vector<bool>{true, false, true}) {
        fail(11, std::string(c.name) + ": the share's copy counted as reachable (" + std::to_string(got->first) + ")");
      }
      const auto again = answered_within([&] { return c.ask(std::chrono::hours(1)); });
      if (!again || again->first != 100) fail(12, std::string(c.name) + ": a later call waited for the share");
      // The look that still hangs holds no connection: the pool's only one is free.
      const auto free = answered_within([&] {
        return (*narrow)->with_connection([](sqlite::Connection& conn) { return conn.exec("SELECT 1"); }).has_value();
      });
      if (!free || !*free) fail(13, std::string(c.name) + ": the pool's connection is held");
    }
    ::close(fd);
    return rc;
  });
  if (code == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "needs root, /dev/fuse and a private mount namespace";
  EXPECT_EQ(code, 0);
}

// Deleting a copy frees its file only when no other copy names the same file: two items whose
// copies name one file (merges make such pairs) hold one file, which deleting either item keeps.
// Each group below is its own content; what it is to the figures, copies and items apart.
TEST_F(DuplicatesTest, AFileThatSeveralCopiesNameIsCountedOnceInTheSpaceToFree) {
  const auto name_the_file_of = [&](int64_t location, int64_t other) {
    exec(fmt::format("UPDATE locations SET (endpoint_id, folder_id, file_name, blob_key) = (SELECT endpoint_id, "
                     "folder_id, file_name, blob_key FROM locations WHERE id = {}) WHERE id = {}",
                     other, location));
  };
  // A backup copy of the item on the disk (a file of its own there) of the item's size; a vault
  // copy when `encrypted`.
  const auto disk_copy = [&](int64_t item, bool encrypted) {
    exec("UPDATE locations SET byte_size = (SELECT byte_size FROM locations WHERE id = " +
         std::to_string(location_of(item)) + ")" +
         (encrypted ? ", storage_kind = 'vault', crypto_scheme = 'kzib-v1'" : "") +
         " WHERE id = " + std::to_string(add_disk_copy(item)));
  };
  const std::vector<FileCase> cases = {
      {"two items naming one file",
       [&](const std::string& bytes) {
         const int64_t a = add_file_item("one-a.jpg", bytes), b = add_file_item("one-b.jpg", bytes);
         name_the_file_of(location_of(b), location_of(a));
         return std::vector<int64_t>{a, b};
       },
       2, 2, 0},
      {"two items naming one file and a third on a file of its own",
       [&](const std::string& bytes) {
         const int64_t a = add_file_item("three-a.jpg", bytes), b = add_file_item("three-b.jpg", bytes);
         const int64_t c = add_file_item("three-c.jpg", bytes);
         name_the_file_of(location_of(b), location_of(a));
         return std::vector<int64_t>{a, b, c};
       },
       3, 3, 1},
      {"two copies of one item on different files",
       [&](const std::string& bytes) {
         const int64_t a = add_file_item("copies-a.jpg", bytes), b = add_file_item("copies-b.jpg", bytes);
         disk_copy(a, false);
         return std::vector<int64_t>{a, a, b};
       },
       3, 2, 2},
      {"an item with a backup and an item naming its own file",
       [&](const std::string& bytes) {
         const int64_t a = add_file_item("backup-a.jpg", bytes), b = add_file_item("backup-b.jpg", bytes);
         disk_copy(a, false);
         name_the_file_of(location_of(b), location_of(a));
         return std::vector<int64_t>{a, a, b};
       },
       3, 2, 1},
      {"one reachable and one offline",
       [&](const std::string& bytes) {
         const int64_t a = add_file_item("away-a.jpg", bytes);
         const int64_t b = add_file_item("away-b.jpg", bytes, {.folder = "O", .endpoint = offline_endpoint_});
         return std::vector<int64_t>{a, b};
       },
       2, 2, 0},
      {"two items naming one file that is offline here",
       [&](const std::string& bytes) {
         const int64_t a = add_file_item("gone-a.jpg", bytes, {.folder = "O", .endpoint = offline_endpoint_});
         const int64_t b = add_file_item("gone-b.jpg", bytes);
         name_the_file_of(location_of(b), location_of(a));
         return std::vector<int64_t>{a, b};
       },
       2, 2, 0},
      {"one file named by its folder and by a key on its disk",
       [&](const std::string& bytes) {
         const int64_t a = add_file_item("keyed-a.jpg", bytes, {.folder = "D", .endpoint = disk_endpoint_});
         const int64_t b = add_file_item("keyed-b.jpg", bytes);
         exec("UPDATE locations SET endpoint_id = " + std::to_string(disk_endpoint_) +
              ", folder_id = NULL, blob_key = 'media/keyed-a.jpg' WHERE id = " + std::to_string(location_of(b)));
         return std::vector<int64_t>{a, b};
       },
       2, 2, 0},
      {"a vault item's encrypted copy and another item naming its own file",
       [&](const std::string& bytes) {
         const int64_t a = add_file_item("vault-a.mov", bytes, {.vault = true});
         const int64_t b = add_file_item("vault-b.mov", bytes, {.vault = true});
         disk_copy(a, true);
         name_the_file_of(location_of(b), location_of(a));
         return std::vector<int64_t>{a, a, b};
       },
       3, 2, 1},
      {"two vault items naming one encrypted file",
       [&](const std::string& bytes) {
         const int64_t a = add_file_item("sealed-a.mov", bytes, {.vault = true});
         const int64_t b = add_file_item("sealed-b.mov", bytes, {.vault = true});
         exec("UPDATE locations SET storage_kind = 'vault', crypto_scheme = 'kzib-v1' WHERE id = " +
              std::to_string(location_of(a)));
         name_the_file_of(location_of(b), location_of(a));
         exec("UPDATE locations SET storage_kind = 'vault', crypto_scheme = 'kzib-v1' WHERE id = " +
              std::to_string(location_of(b)));
         return std::vector<int64_t>{a, b};
       },
       2, 2, 0},
  };
  expect_groups_of(cases);
}

// A file may be reached at several paths: through a folder of the library that is a link to
// another or a second mount of it, or as hard links in two folders. Deleting the copy at one of
// them frees nothing while the file is still there at another, so the space to free counts the
// file once; a file of its own beside them, reached through the same folders, still counts.
TEST_F(DuplicatesTest, AFileReachedAtSeveralPathsIsCountedOnceInTheSpaceToFree) {
  const fs::path link = dir_ / "lib/Link";
  fs::create_directory_symlink(folder_path("A"), link);
  const int64_t link_folder = folder_on_this_disk(link);
  std::vector<FileCase> cases = cases_through(link_folder, "linked");
  cases.push_back({"a file and its hard link in another folder",
                   [&](const std::string& bytes) {
                     const int64_t a = add_file_item("hard-a.jpg", bytes);
                     const int64_t b = add_file_item("hard-b.jpg", bytes, {.folder = "B"});
                     hard_link(file_of(a), file_of(b, "B"));
                     return std::vector<int64_t>{a, b};
                   },
                   2, 2, 0});
  cases.push_back({"one file at three paths and a file of its own",
                   [&](const std::string& bytes) {
                     const int64_t a = add_file_item("three-a.jpg", bytes), b = add_file_item("three-b.jpg", bytes);
                     const int64_t c = add_file_item("three-c.jpg", bytes, {.folder = "B"});
                     const int64_t d = add_file_item("three-d.jpg", bytes, {.folder = "B"});
                     name_file_in(b, link_folder, "three-a.jpg");
                     hard_link(file_of(a), file_of(c, "B"));
                     return std::vector<int64_t>{a, b, c, d};
                   },
                   4, 4, 1});
  expect_groups_of(cases);
}

// The same through a second mount of the item's folder: the two folders of the library are one
// folder on the disk.
TEST_F(DuplicatesTest, AFileReachedThroughASecondMountOfItsFolderIsCountedOnce) {
  in_namespace([&] {
    const fs::path again = dir_ / "lib/Again";
    fs::create_directories(again);
    ASSERT_EQ(::mount(folder_path("A").c_str(), again.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    expect_groups_of(cases_through(folder_on_this_disk(again), "mounted"));
  });
}

TEST_F(DuplicatesTest, ALockedVaultsItemsStayInGroupsWhileSingleCopiesCountPublicItems) {
  const int64_t v1 = add_file_item("v1.mov", "secret bytes", {.vault = true});
  const int64_t v2 = add_file_item("v2.mov", "secret bytes", {.vault = true});
  add_file_item("p.mov", "public bytes");

  const auto g = groups();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(item_ids(g[0]), (std::vector<int64_t>{v1, v2}));
  const LibraryCheckup locked = checkup();
  EXPECT_EQ(locked.duplicate_groups, 1);
  EXPECT_EQ(locked.duplicate_files, 1);
  EXPECT_EQ(locked.reclaimable_bytes, 12);
  EXPECT_EQ(locked.single_copy_items, 1);

  const LibraryCheckup open = checkup(VaultFilter::public_and_vault(vault_tag_));
  EXPECT_EQ(open.duplicate_groups, 1);
  EXPECT_EQ(open.duplicate_files, 1);
  EXPECT_EQ(open.single_copy_items, 3);
}

TEST_F(DuplicatesTest, PendingFilesAreReachableUnencryptedItemsWithoutContent) {
  const int64_t hashed = add_file_item("hashed.jpg", "done");
  const int64_t pending = add_file_item("pending.jpg", "not yet");
  const int64_t offline = add_file_item("offline.jpg", "away");
  const int64_t sealed = add_file_item("sealed.jpg", "sealed");
  const int64_t vault_pending = add_file_item("vault.jpg", "vault, not yet", {.vault = true});
  for (int64_t id : {pending, offline, sealed, vault_pending}) {
    exec("UPDATE asset_resources SET content_id = NULL WHERE id = " + master_of(id));
  }
  exec("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) VALUES (" +
       std::to_string(location_of(offline)) + ", '" + local_installation_id() + "', 'offline', 1)");
  exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = " + master_of(sealed));
  (void)hashed;
  // The vault's file is waiting too, whether the vault is open or not.
  EXPECT_EQ(checkup().pending_files, 2);
  EXPECT_EQ(checkup(VaultFilter::public_and_vault(vault_tag_)).pending_files, 2);
}

// The single-copy figures and the pending count as plain statements: a materialised set of the
// single copies (of the items in scope) with the two distinct counts taken by the database, and
// the count over the common item source (of every scope). The checkup must answer exactly what
// these answer.
LibraryCheckup by_plain_statements(Database& db, const VaultFilter& vault) {
  QueryBuilder single(
      "WITH single AS MATERIALIZED (SELECT a.id AS asset_id, sl.endpoint_id AS endpoint_id, COALESCE(sl.blob_key, "
      "sl.folder_id || '/' || sl.file_name) AS file_key, COALESCE(sl.byte_size, 0) AS bytes FROM assets a JOIN "
      "asset_resources sr ON sr.asset_id = a.id AND sr.deleted_hlc IS NULL JOIN locations sl ON sl.resource_id = sr.id "
      "AND sl.deleted_hlc IS NULL WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND NOT EXISTS (SELECT 1 "
      "FROM locations sx WHERE sx.resource_id = sr.id AND sx.deleted_hlc IS NULL AND sx.id <> sl.id)");
  push_vault_scope_filter(vault, single, "a.");
  push_library_filter("default", single, "a.");
  single.push(") SELECT (SELECT COUNT(DISTINCT asset_id) FROM single), (SELECT COALESCE(SUM(bytes), 0) FROM (SELECT "
              "DISTINCT endpoint_id, file_key, bytes FROM single))");
  QueryBuilder pending("SELECT COUNT(*) ");
  pending.push(asset_source_from_sql());
  pending.push(" WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND l.id IS NOT NULL AND "
               "COALESCE(o.availability, 'online') = 'online' AND l.crypto_scheme IS NULL AND r.content_id IS NULL");
  push_library_filter("default", pending, "a.");
  LibraryCheckup out;
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto s = single.prepare(conn);
    if (!s) return std::unexpected(s.error());
    if (auto row = s->step(); !row || !*row) return std::unexpected(sqlite::Error{1, 1, "no single-copy row"});
    out.single_copy_items = s->column_int(0);
    out.single_copy_bytes = s->column_int(1);
    auto p = pending.prepare(conn);
    if (!p) return std::unexpected(p.error());
    if (auto row = p->step(); !row || !*row) return std::unexpected(sqlite::Error{1, 1, "no pending row"});
    out.pending_files = p->column_int(0);
    return {};
  });
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  return out;
}

TEST_F(DuplicatesTest, CheckupFiguresAgreeWithThePlainStatements) {
  std::vector<int64_t> items;
  for (int i = 0; i < 13; ++i) {
    items.push_back(add_file_item(fmt::format("f{:02}.jpg", i), fmt::format("bytes {}", i % 5), {.vault = i % 4 == 3}));
  }
  // Second copies (no longer single), a blob copy, a copy shared by two resources (one file,
  // counted once), one without content, offline or encrypted, trashed, deleted, elsewhere.
  add_disk_copy(items[1]);
  add_disk_copy(items[7]);
  exec("UPDATE locations SET blob_key = 'blobs/f02', folder_id = NULL WHERE id = " + std::to_string(location_of(items[2])));
  exec("UPDATE locations SET file_name = (SELECT file_name FROM locations WHERE id = " +
       std::to_string(location_of(items[4])) + ") WHERE id = " + std::to_string(location_of(items[5])));
  for (const int i : {5, 6, 8, 9}) exec("UPDATE asset_resources SET content_id = NULL WHERE id = " + master_of(items[i]));
  exec("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) VALUES (" +
       std::to_string(location_of(items[8])) + ", '" + local_installation_id() + "', 'offline', 1)");
  exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = " + master_of(items[9]));
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + std::to_string(items[10]));
  exec("UPDATE assets SET deleted_hlc = revision_hlc WHERE id = " + std::to_string(items[11]));
  exec("UPDATE assets SET library_id = 'lib-b' WHERE id = " + std::to_string(items[0]));
  exec("UPDATE locations SET deleted_hlc = revision_hlc WHERE id = " + std::to_string(location_of(items[3])));
  // A second resource of an item, made after the later items' own (so resource ids do not follow
  // item ids), holding the one live copy of its item; a deleted resource whose copy is live.
  exec("UPDATE asset_resources SET asset_id = " + std::to_string(items[3]) + " WHERE id = " + master_of(items[11]));
  exec("UPDATE asset_resources SET deleted_hlc = revision_hlc WHERE id = " + master_of(items[12]));
  // A copy whose blob key reads as another copy's folder and name on the same endpoint, of the
  // same size (one file); two copies without a file key, of one size on one endpoint (alike to
  // the count); a copy of no resource; a resource of no item; a copy on an endpoint with no row.
  const int64_t keyed = add_file_item("keyed.jpg", "keyed bytes");
  exec("UPDATE locations SET blob_key = (SELECT folder_id || '/' || file_name FROM locations WHERE id = " +
       std::to_string(location_of(items[6])) + "), folder_id = NULL, byte_size = (SELECT byte_size FROM locations WHERE id = " +
       std::to_string(location_of(items[6])) + ") WHERE id = " + std::to_string(location_of(keyed)));
  for (const char* name : {"n1.jpg", "n2.jpg"}) {
    exec("UPDATE locations SET folder_id = NULL, byte_size = 5 WHERE id = " +
         std::to_string(location_of(add_file_item(name, name))));
  }
  exec("UPDATE locations SET resource_id = 999999 WHERE id = " + std::to_string(add_disk_copy(add_file_item("c.jpg", "c"))));
  exec("UPDATE asset_resources SET asset_id = 999999 WHERE id = " + master_of(add_file_item("r.jpg", "r")));
  exec("UPDATE locations SET endpoint_id = 999 WHERE id = " + std::to_string(location_of(add_file_item("e.jpg", "e"))));

  for (const VaultFilter& vault : {VaultFilter::public_only(), VaultFilter::public_and_vault(vault_tag_),
                                   VaultFilter::unrestricted()}) {
    const LibraryCheckup want = by_plain_statements(*db_, vault);
    const LibraryCheckup got = checkup(vault);
    EXPECT_EQ(got.single_copy_items, want.single_copy_items);
    EXPECT_EQ(got.single_copy_bytes, want.single_copy_bytes);
    EXPECT_EQ(got.pending_files, want.pending_files);
  }
  const LibraryCheckup shown = checkup();
  EXPECT_GT(shown.single_copy_items, 0);
  EXPECT_EQ(shown.pending_files, 2);  // items 5 and 6: reachable, unencrypted, no content
}

// A duplicate group as the statement's rows fold: hash, item ids in order (an item once per
// live copy), first row's size.
struct PlainGroup {
  std::string hash;
  std::vector<int64_t> ids;
  int64_t item_size = 0;
  bool operator==(const PlainGroup&) const = default;
};

// The duplicate rows as the statement of the duplicate listing reads them, written out here as
// it is given (with this installation's id as a quoted literal), folded row by row: a row of the
// last group's hash joins it, any other opens a group. Groups in hash order.
std::vector<PlainGroup> statement_groups(Database& db, const std::string& library) {
  const std::string sql =
      "SELECT a.id AS id, COALESCE(r.file_name, l.file_name) AS name, (CASE WHEN b.mount_path = '' THEN '' ELSE "
      "rtrim(COALESCE(b.mount_path, ''), '/') || '/' END) || CASE WHEN l.blob_key IS NOT NULL THEN l.blob_key WHEN "
      "f.rel_path IS NULL OR f.rel_path = '' THEN l.file_name ELSE f.rel_path || '/' || l.file_name END AS path, "
      "l.folder_id AS parent_id, l.byte_size AS size, l.storage_kind AS storage, COALESCE(r.file_type, c.file_type) AS "
      "file_type, COALESCE(r.thumb_rel, c.thumb_rel) AS thumbs, c.hash AS content_hash FROM assets a JOIN "
      "asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS NULL JOIN locations "
      "l ON l.resource_id = r.id AND l.deleted_hlc IS NULL JOIN contents c ON c.id = r.content_id LEFT JOIN folders f "
      "ON f.id = l.folder_id LEFT JOIN endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = " +
      local_installation_id_sql() +
      " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND a.library_id = ?1 AND r.content_id IN ( SELECT "
      "r2.content_id FROM asset_resources r2 JOIN assets a2 ON a2.id = r2.asset_id AND a2.master_resource_id = r2.id "
      "AND a2.deleted_hlc IS NULL AND a2.trashed_at_ms IS NULL AND a2.library_id = ?1 WHERE r2.content_id IS NOT NULL "
      "AND r2.deleted_hlc IS NULL GROUP BY r2.content_id HAVING COUNT(*) >= 2 ) ORDER BY c.hash, a.id";
  std::vector<PlainGroup> out;
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, library); !b) return b;
    return sql::for_each_row(*stmt, [&] {
      const std::string hash = stmt->column_string(8);
      if (out.empty() || out.back().hash != hash) out.push_back({hash, {}, stmt->column_int(4)});
      out.back().ids.push_back(stmt->column_int(0));
    });
  });
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  return out;
}

// The checkup's duplicate figures and the duplicate listing answer what the listing's statement
// answers, as copies come, go offline or away, items leave and scopes share a hash, whichever
// vault is open. Without vault items every content has the one scope tag, so no two contents
// share a hash.
void DuplicatesTest::expect_duplicates_agree_with_the_statement(bool vault_items) {
  // Contents "bytes 0" to "bytes 4", each shared by four items; the vault's items hold contents
  // of their own with the same hashes ("bytes 3" twice, so the hash has a group in each scope).
  std::vector<int64_t> items;
  for (int i = 0; i < 20; ++i) {
    items.push_back(add_file_item(fmt::format("d{:02}.jpg", i), fmt::format("bytes {}", i % 5),
                                  {.vault = vault_items && (i % 4 == 3 || i == 18)}));
  }
  const auto own_copy = [&](int i) { return std::to_string(location_of(items[i])); };
  const auto observe = [&](const std::string& location, const char* availability) {
    exec("INSERT OR REPLACE INTO location_observations (location_id, installation_id, availability, observed_at_ms) "
         "VALUES (" + location + ", '" + local_installation_id() + "', '" + availability + "', 1)");
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"as imported", [] {}},
      {"a second copy of the first item of a group", [&] { add_disk_copy(items[0]); }},
      {"its own copy offline: still a live copy", [&] { observe(own_copy(0), "offline"); }},
      {"its own copy gone: the disk copy alone", [&] { exec("UPDATE locations SET deleted_hlc = 'x' WHERE id = " + own_copy(0)); }},
      {"a second copy of a later item, encrypted", [&] {
         const int64_t copy = add_disk_copy(items[12]);
         exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE id = " + std::to_string(copy));
       }},
      {"an item without a live copy", [&] { exec("UPDATE locations SET deleted_hlc = 'x' WHERE resource_id = " + master_of(items[5])); }},
      {"a trashed item", [&] { exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + std::to_string(items[10])); }},
      {"a deleted item", [&] { exec("UPDATE assets SET deleted_hlc = revision_hlc WHERE id = " + std::to_string(items[6])); }},
      {"an item of another library", [&] { exec("UPDATE assets SET library_id = 'lib-b' WHERE id = " + std::to_string(items[1])); }},
      {"a deleted primary resource", [&] { exec("UPDATE asset_resources SET deleted_hlc = 'x' WHERE id = " + master_of(items[9])); }},
      {"a primary resource without content", [&] { exec("UPDATE asset_resources SET content_id = NULL WHERE id = " + master_of(items[14])); }},
      {"a second copy of the same size", [&] {
         exec("UPDATE locations SET byte_size = 7 WHERE id = " + std::to_string(add_disk_copy(items[2])));
       }},
      {"the only copy of an item on an endpoint with no row", [&] {
         exec("UPDATE locations SET endpoint_id = 999 WHERE id = " + own_copy(17));
       }},
      {"two copies of one size, one on an endpoint with no row", [&] {
         exec("UPDATE locations SET byte_size = 7, endpoint_id = 999 WHERE id = " + std::to_string(add_disk_copy(items[13])));
       }},
      {"a copy of no resource", [&] {
         exec("UPDATE locations SET resource_id = 999999 WHERE id = " + std::to_string(add_disk_copy(items[4])));
       }},
      {"a primary resource of no item", [&] { exec("UPDATE asset_resources SET asset_id = 999999 WHERE id = " + master_of(items[16])); }},
  };
  bool saw_item_twice = false;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const auto want = statement_groups(*db_, "default");
    LibraryCheckup figures;
    figures.duplicate_groups = static_cast<int64_t>(want.size());
    for (const auto& g : want) {
      figures.duplicate_files += static_cast<int64_t>(g.ids.size()) - 1;
      figures.reclaimable_bytes += g.item_size * (static_cast<int64_t>(g.ids.size()) - 1);
      saw_item_twice = saw_item_twice || std::adjacent_find(g.ids.begin(), g.ids.end()) != g.ids.end();
    }
    for (const VaultFilter& vault : {VaultFilter::public_only(), VaultFilter::public_and_vault(vault_tag_),
                                     VaultFilter::unrestricted()}) {
      const LibraryCheckup got = checkup(vault);
      EXPECT_EQ(got.duplicate_groups, figures.duplicate_groups);
      EXPECT_EQ(got.duplicate_files, figures.duplicate_files);
      EXPECT_EQ(got.reclaimable_bytes, figures.reclaimable_bytes);
    }
    std::vector<PlainGroup> listed;
    for (const auto& g : groups()) {
      EXPECT_EQ(g.count, static_cast<int64_t>(g.items.size()));
      EXPECT_EQ(g.reclaimable, g.item_size * (g.count - 1));
      listed.push_back({g.content_hash, item_ids(g), g.item_size});
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const PlainGroup& a, const PlainGroup& b) { return a.hash < b.hash; });
    EXPECT_EQ(listed, want);
  }
  // An item with two live copies was listed twice.
  EXPECT_TRUE(saw_item_twice);
  if (!vault_items) return;
  // The vault's "bytes 3" pair and the public pair of that hash are one group, vault locked.
  const auto has = [](const DuplicateGroup& x, int64_t id) {
    return std::any_of(x.items.begin(), x.items.end(), [&](const DuplicateItem& i) { return i.id == id; });
  };
  const auto g = groups();
  const auto bytes3 = std::find_if(g.begin(), g.end(), [&](const DuplicateGroup& x) { return has(x, items[18]); });
  ASSERT_NE(bytes3, g.end());
  EXPECT_TRUE(has(*bytes3, items[3]));
  EXPECT_TRUE(has(*bytes3, items[8]));
}

TEST_F(DuplicatesTest, DuplicateFiguresAndGroupsAgreeWithTheListingsStatement) {
  expect_duplicates_agree_with_the_statement(true);
}

TEST_F(DuplicatesTest, DuplicateFiguresAndGroupsAgreeWithTheListingsStatementInOneScope) {
  expect_duplicates_agree_with_the_statement(false);
}

}  // namespace
}  // namespace kz::media_lib::test
