/*
 * Runs the folder index against a fixture database and checks both the returned ids and the rows
 * left in the folders table. The usual path is a snapshot built from the table, then an ensure
 * call that may insert or relink rows and updates that same index in place. Rows added by hand
 * must therefore exist before the snapshot is taken, or the index will not know them. The tests
 * for planning new directories and for key normalisation are plain functions on paths and need no
 * database.
 */
#include "media_lib/folder/folder_path_index.hpp"

#include <gtest/gtest.h>

#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/folder/folder_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

using Ids = std::vector<int64_t>;

class FolderPathIndexTest : public FolderFixture {
 protected:
  FolderPathIndex index() {
    auto paths = on_db([](sqlite::Connection& c) { return list_folder_paths(c); });
    EXPECT_TRUE(paths) << paths.error().message;
    return build_folder_path_index(*paths);
  }
  // Two results are nested here: the outer one belongs to the connection call and is unwrapped on
  // the spot, the inner one is handed to the test so that refusals can be inspected. The index is
  // taken by reference because a call may add to it.
  FolderResult<int64_t> ensure_file(FolderPathIndex& idx, const std::string& file,
                                    std::optional<std::string> library = std::nullopt) {
    return db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<FolderResult<int64_t>> {
                  return ensure_folder_for_file(c, idx, file, library);
                })
        .value();
  }
  int64_t count(const std::string& where) { return scalar("SELECT COUNT(*) FROM folders WHERE " + where); }
  // A NULL parent is turned into the text "none", so a top-level folder can be compared like any
  // other.
  std::string parent_of(int64_t id) {
    return text("SELECT COALESCE(parent_id, 'none') FROM folders WHERE id = " + std::to_string(id));
  }
};

TEST_F(FolderPathIndexTest, IndexHoldsLiveUntrashedFoldersWithTheirChildren) {
  const int64_t trashed = add_folder({.rel = "gone", .trashed_at = 4});
  const auto idx = index();
  const std::string a = (dir_ / "lib/A").string();
  EXPECT_EQ(lookup_folder_by_dir(idx, a), folder_id("A"));
  EXPECT_EQ(lookup_folder_by_dir(idx, a + "/"), folder_id("A"));  // compared as paths
  EXPECT_EQ(lookup_folder_by_dir(idx, (dir_ / "lib/A/B").string()), folder_id("B"));
  EXPECT_EQ(lookup_parent_folder(idx, (dir_ / "lib/A/B").string()), folder_id("A"));
  // The root is its own top, so there is no parent to look up.
  EXPECT_EQ(lookup_parent_folder(idx, "/"), std::nullopt);
  EXPECT_EQ(lookup_folder_by_dir(idx, "/gone"), std::nullopt);
  EXPECT_EQ(idx.children.at(a), (Ids{folder_id("B")}));
  EXPECT_FALSE(idx.by_path.contains("/gone"));
  (void)trashed;
  // A path without a parent goes into by_path only.
  const auto bare = build_folder_path_index({{"", 7}, {"/", 8}, {"/x", 9}});
  EXPECT_EQ(bare.by_path.size(), 3u);
  // Of the three paths only "/x" has a parent, so "/" is the single key that gets a list of
  // children.
  EXPECT_EQ(bare.children.size(), 1u);
  EXPECT_EQ(bare.children.at("/"), (Ids{9}));
}

TEST_F(FolderPathIndexTest, KnownDirectoryCostsNoWriteUnlessAClaimIsAsked) {
  auto idx = index();
  const std::string file = (dir_ / "lib/A/B/x.jpg").string();
  // Clearing the claim leaves something that could be written, so an unchanged revision after the
  // first call shows that a call without a library leaves the row alone.
  exec("UPDATE folders SET import_library_id = NULL WHERE id = " + std::to_string(folder_id("B")));
  const std::string rev = text("SELECT revision_hlc FROM folders WHERE id = " + std::to_string(folder_id("B")));
  auto id = ensure_file(idx, file);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, folder_id("B"));
  EXPECT_EQ(text("SELECT revision_hlc FROM folders WHERE id = " + std::to_string(folder_id("B"))), rev);
  auto claimed = ensure_file(idx, file, "lib-x");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(text("SELECT import_library_id FROM folders WHERE id = " + std::to_string(folder_id("B"))), "lib-x");
  // A claim by another library stays.
  ASSERT_TRUE(ensure_file(idx, file, "lib-y"));
  EXPECT_EQ(text("SELECT import_library_id FROM folders WHERE id = " + std::to_string(folder_id("B"))), "lib-x");
}

TEST_F(FolderPathIndexTest, NewDirectoryIsInsertedUnderItsIndexedParent) {
  auto idx = index();
  const std::string dir = (dir_ / "lib/A/New").string();
  auto id = ensure_file(idx, dir + "/x.jpg", "default");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(parent_of(*id), std::to_string(folder_id("A")));
  // The relative path is stored without its leading slash, hence substr(1); endpoint 1 is the
  // local root.
  EXPECT_EQ(text("SELECT name || '|' || item_count_cache || '|' || endpoint_id || '|' || rel_path || '|' || "
                 "import_library_id FROM folders WHERE id = " + std::to_string(*id)),
            "New|0|1|" + dir.substr(1) + "|default");
  EXPECT_EQ(idx.by_path.at(dir), *id);
  // B came from the snapshot and the new id is appended after it, so later calls see the new
  // folder as a child without a rebuild.
  EXPECT_EQ(idx.children.at((dir_ / "lib/A").string()), (Ids{folder_id("B"), *id}));
  // The same file again: found in the index, nothing inserted.
  const int64_t before = count("1");
  EXPECT_EQ(*ensure_file(idx, dir + "/y.jpg"), *id);
  EXPECT_EQ(count("1"), before);
}

// A place belongs to the disk mounted there: the fixture's volume is bound at a folder of the
// machine's own disk, where no disk of its key is mounted, so a new folder there is the local
// root's (a folder on a real volume is stored relative to its mount: VolumePlacesTest).
TEST_F(FolderPathIndexTest, ABindingWhereNoDiskOfItsKeyIsMountedOwnsNoNewFolder) {
  auto idx = index();
  const std::string dir = (dir_ / "Volumes/Disk/media/sub").string();
  auto id = ensure_file(idx, dir + "/x.jpg");
  ASSERT_TRUE(id);
  EXPECT_EQ(text("SELECT endpoint_id || ':' || rel_path FROM folders WHERE id = " + std::to_string(*id)),
            "1:" + dir.substr(1));
}

TEST_F(FolderPathIndexTest, TrashedTwinIsNeverReusedAndDuplicateRowsTakeTheLowestId) {
  const std::string root = (dir_ / "lib/T").string();
  const int64_t twin = add_folder({.rel = root.substr(1), .trashed_at = 5});
  auto idx = index();
  auto fresh = ensure_file(idx, root + "/x.jpg");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, twin);
  // The count does not filter on trash: it is the trashed twin plus the fresh row at the same
  // place.
  EXPECT_EQ(count("rel_path = '" + root.substr(1) + "'"), 2);

  // Two live rows at one place: the index knows the newer one, the query answers the older.
  const std::string dup = (dir_ / "lib/A/Dup").string();
  const int64_t older = add_folder({.rel = dup.substr(1), .parent = folder_id("A")});
  const int64_t newer = add_folder({.rel = dup.substr(1), .parent = folder_id("A")});
  auto idx2 = index();
  // The paths come as a map with one id per path, so the snapshot can hold only one of the two
  // rows. The steps below depend on it being the newer.
  ASSERT_EQ(idx2.by_path.at(dup), newer);
  // Calls ensure_folder directly, since going through a file would find the directory in the index
  // and never reach the query.
  auto found = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<FolderResult<int64_t>> {
                    return ensure_folder(c, idx2, dup, "Dup", folder_id("A"), std::nullopt);
                  }).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, older);
  EXPECT_EQ(idx2.by_path.at(dup), older);
  const auto& siblings = idx2.children.at((dir_ / "lib/A").string());
  // Correcting the index must swap the id in the parent's list as well: the older one appears once
  // and the newer one is gone.
  EXPECT_EQ(std::count(siblings.begin(), siblings.end(), older), 1);
  EXPECT_EQ(std::count(siblings.begin(), siblings.end(), newer), 0);
}

TEST_F(FolderPathIndexTest, EnsuringAParentAdoptsItsKnownChildren) {
  const std::string p = (dir_ / "lib/P").string();
  // Sub-folders created before their parent: one without a parent, one under another folder.
  const int64_t orphan = add_folder({.rel = (p + "/one").substr(1)});
  // Children are indexed by directory path, not by parent_id, so this row is listed under P
  // although the database links it to B. That is how it gets adopted.
  const int64_t stray = add_folder({.rel = (p + "/two").substr(1), .parent = folder_id("B")});
  auto idx = index();
  auto parent = ensure_file(idx, p + "/file.jpg");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent_of(orphan), std::to_string(*parent));
  EXPECT_EQ(parent_of(stray), std::to_string(*parent));
  EXPECT_EQ(parent_of(*parent), "none");  // lib/ has no folder
}

TEST_F(FolderPathIndexTest, PathsThatCannotBeFolders) {
  auto idx = index();
  auto root_file = ensure_file(idx, "/");
  ASSERT_FALSE(root_file);
  EXPECT_EQ(root_file.error().kind, FolderIndexError::Kind::NoParentDir);
  EXPECT_EQ(root_file.error().message, "path has no parent directory");
  // A bare file name has an empty parent path, which is refused just like the root.
  auto bare = ensure_file(idx, "x.jpg");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, FolderIndexError::Kind::NoParentDir);
  // The bytes ff fe are not valid UTF-8, so the directory cannot be stored as text.
  auto bad = ensure_file(idx, (dir_ / "lib/bad\xff\xfe/x.jpg").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, FolderIndexError::Kind::NotValidPath);
  EXPECT_EQ(bad.error().message, "Not valid path");
  // A file at the top of the root file system belongs to the root folder.
  auto top = ensure_file(idx, "/x.jpg");
  ASSERT_TRUE(top);
  // The root folder has an empty relative path, so nothing follows the colon.
  EXPECT_EQ(text("SELECT endpoint_id || ':' || rel_path FROM folders WHERE id = " + std::to_string(*top)), "1:");
}

TEST(CollectNewDirs, PlansPendingDirectoriesBetweenTheRootAndAFile) {
  std::map<std::string, uint32_t> pending = {{"/r", 0}, {"/r/a", 1}, {"/r/a/b", 2}, {"/r/empty", 1}, {"/rx", 0}};
  std::vector<PlannedDir> planned;
  collect_new_dirs_for_file("/r", "/r/a/b/x.jpg", pending, planned);
  // The walk starts at the file's own directory and ends with the root itself, carrying each depth
  // over from pending.
  EXPECT_EQ(planned, (std::vector<PlannedDir>{{"/r/a/b", 2}, {"/r/a", 1}, {"/r", 0}}));
  // Planning an entry removes it from pending, so "/r/a" and "/r" are not planned a second time.
  collect_new_dirs_for_file("/r", "/r/a/c.jpg", pending, planned);
  EXPECT_EQ(planned.size(), 3u);
  // An existing folder's directory is walked the same way; "/rx" only shares a prefix.
  collect_new_dirs_for_file("/r", "/rx/y.jpg", pending, planned);
  EXPECT_EQ(planned.size(), 3u);
  // "/r/empty" stays pending because no file below it was passed in.
  EXPECT_EQ(pending, (std::map<std::string, uint32_t>{{"/r/empty", 1}, {"/rx", 0}}));
}

TEST(FolderIndexKey, PathsCompareByComponents) {
  EXPECT_EQ(folder_index_key("/a//b/"), "/a/b");
  // The root keeps its slash, as stripping it would make it equal to the empty path.
  EXPECT_EQ(folder_index_key("/"), "/");
  EXPECT_EQ(folder_index_key(""), "");
}

}  // namespace
}  // namespace kz::media_lib::test
