// Re-pointing a folder subtree in the catalogue: plain renames, merges with folders already
// known at the target (duplicates folded into older items, kept ones, trashed ones), untrashing,
// re-parenting and a large merge.
#include <fmt/core.h>

#include "media_lib/collections/collection_dao.hpp"
#include "media_lib/folder/folder_action_test_support.hpp"
#include "media_lib/media/folder_relocation.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

class FolderRelocationTest : public FolderActionFixture {
 protected:
  SvcResult<FolderRelocateResult> relocate(int64_t folder, const fs::path& from, const fs::path& to) {
    SvcResult<FolderRelocateResult> out = std::unexpected(app_file::FileUtilError::other("not run"));
    auto r = service_transaction(*db_, [&](sqlite::Connection& conn) -> SvcResult<void> {
      out = apply_folder_relocation(conn, folder, from.string(), to.string());
      if (!out) return std::unexpected(out.error());
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }
  std::string folder_text(const std::string& column, int64_t id) {
    return text(fmt::format("SELECT {} FROM folders WHERE id = {}", column, id));
  }
  int64_t collection_with(int64_t item) {
    exec(fmt::format("INSERT INTO collections (uuid, library_id, name, revision_hlc, revision_actor_id, created_at_ms, "
                     "updated_at_ms) VALUES ('{}', 'default', 'Trip', 'h', 'a', 1, 1)",
                     util::new_uuid()));
    const int64_t c = scalar("SELECT max(id) FROM collections");
    EXPECT_TRUE(db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto added = add_entries(conn, c, std::vector<int64_t>{item});
      if (!added) return std::unexpected(added.error());
      return {};
    }));
    return c;
  }
};

TEST_F(FolderRelocationTest, PathBelowComparesWholeComponents) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"/a/b", "/a/b", ""},      {"/a/b/c", "/a/b", "c"},     {"/a/bc", "/a/b", std::nullopt},
      {"/a/b/c/d", "/a/b/", "c/d"}, {"/x", "/", "x"},          {"/a", "/a/b", std::nullopt},
  };
  for (const auto& [path, root, expected] : cases) EXPECT_EQ(path_below(path, root), expected) << path << " " << root;
}

TEST_F(FolderRelocationTest, ARenameWithNothingAtTheTargetRepointsTheSubtreeAndItsParent) {
  const int64_t lib = add_folder_row("LIB", std::nullopt, dir_ / "lib");
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  const int64_t b = add_item({.name = "b.mov", .folder = "B", .imported_at = 2});
  fs::rename(dir_ / "lib/A", dir_ / "lib/Trip");
  auto r = relocate(folder_id("A"), dir_ / "lib/A", dir_ / "lib/Trip");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (FolderRelocateResult{folder_id("A"), (dir_ / "lib/A").string(), (dir_ / "lib/Trip").string(), {}, 0, 0}));
  EXPECT_EQ(folder_text("name", folder_id("A")), "Trip");
  EXPECT_EQ(folder_text("name", folder_id("B")), "B");
  EXPECT_EQ(folder_text("rel_path", folder_id("B")), (dir_ / "lib/Trip/B").string().substr(1));
  EXPECT_EQ(scalar(fmt::format("SELECT parent_id FROM folders WHERE id = {}", folder_id("A"))), lib);
  EXPECT_EQ(item_path(a), (dir_ / "lib/Trip/a.mov").string());
  EXPECT_EQ(item_path(b), (dir_ / "lib/Trip/B/b.mov").string());
  EXPECT_EQ(folder_count("A"), 1);
}

TEST_F(FolderRelocationTest, DuplicatesAtTheTargetFoldIntoTheOlderItemsOrStay) {
  // The library knew lib/A; the moved folder was imported again at lib/New meanwhile.
  const int64_t e = add_folder_row("E", std::nullopt, dir_ / "lib/New");
  struct Pair {
    int64_t old_item;
    int64_t new_item;
  };
  auto pair = [&](const std::string& name, const ItemSpec& old_spec, const ItemSpec& new_spec) {
    ItemSpec o = old_spec;
    o.name = name;
    ItemSpec n = new_spec;
    n.name = name;
    n.create_file = false;
    const int64_t old_item = add_item(o);
    const int64_t new_item = add_item(n);
    exec(fmt::format("UPDATE locations SET folder_id = {} WHERE resource_id = (SELECT master_resource_id FROM assets "
                     "WHERE id = {})",
                     e, new_item));
    return Pair{old_item, new_item};
  };
  const Pair carried = pair("carried.jpg", {.imported_at = 1},
                            {.imported_at = 10, .rating = 80, .tags = {"beach"}, .title = "Dune", .description = "sand"});
  const int64_t collection = collection_with(carried.new_item);
  const Pair titled = pair("titled.jpg", {.imported_at = 2, .rating = 40, .title = "Mine"},
                           {.imported_at = 11, .rating = 80, .title = "Theirs"});
  const Pair two_formats = pair("formats.jpg", {.imported_at = 3}, {.imported_at = 12});
  add_format(two_formats.new_item, {.name = "formats.raw", .folder = "A"});
  const Pair trashed = pair("trashed.jpg", {.imported_at = 4}, {.imported_at = 13});
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 9 WHERE id = {}", trashed.new_item));

  auto r = relocate(folder_id("A"), dir_ / "lib/A", dir_ / "lib/New");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->merged_folder_ids, std::vector<int64_t>{e});
  EXPECT_EQ(r->merged_media_count, 2);
  EXPECT_EQ(r->kept_duplicate_count, 1);
  EXPECT_TRUE(folder_tombstoned(e));
  // Carried: title, description, rating, tag and collection entry.
  EXPECT_EQ(text(fmt::format("SELECT title FROM assets WHERE id = {}", carried.old_item)), "Dune");
  EXPECT_EQ(text(fmt::format("SELECT description FROM assets WHERE id = {}", carried.old_item)), "sand");
  EXPECT_EQ(scalar(fmt::format("SELECT rating FROM assets WHERE id = {}", carried.old_item)), 80);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM asset_tags WHERE asset_id = {} AND deleted_hlc IS NULL",
                               carried.old_item)),
            1);
  EXPECT_EQ(scalar(fmt::format("SELECT asset_id FROM collection_items WHERE collection_id = {} AND deleted_hlc IS NULL",
                               collection)),
            carried.old_item);
  EXPECT_TRUE(item_tombstoned(carried.new_item));
  // A title already there stays, and so does a rating above 0.
  EXPECT_EQ(text(fmt::format("SELECT title FROM assets WHERE id = {}", titled.old_item)), "Mine");
  EXPECT_EQ(scalar(fmt::format("SELECT rating FROM assets WHERE id = {}", titled.old_item)), 40);
  EXPECT_TRUE(item_tombstoned(titled.new_item));
  // Kept: its copy now belongs to the moving folder. Trashed: neither merged nor counted.
  EXPECT_FALSE(item_tombstoned(two_formats.new_item));
  EXPECT_EQ(item_parent(two_formats.new_item), folder_id("A"));
  EXPECT_FALSE(item_tombstoned(trashed.new_item));
  EXPECT_EQ(folder_text("name", folder_id("A")), "New");
}

TEST_F(FolderRelocationTest, UntrashingAndReparentingAtTheTarget) {
  // Moving subtree: A with the trashed sub-folder B. At the target: a live New/B (merged into B),
  // and New/C, which stays and is hung below the relocated folder.
  const int64_t lib = add_folder_row("LIB", std::nullopt, dir_ / "lib");
  exec(fmt::format("UPDATE folders SET trashed_at_ms = 7 WHERE id = {}", folder_id("B")));
  const int64_t nb = add_folder_row("NB", std::nullopt, dir_ / "lib/New/B");
  const int64_t nc = add_folder_row("NC", std::nullopt, dir_ / "lib/New/C");
  auto r = relocate(folder_id("A"), dir_ / "lib/A", dir_ / "lib/New");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->merged_folder_ids, std::vector<int64_t>{nb});
  EXPECT_FALSE(folder_trashed(folder_id("B")));
  EXPECT_EQ(scalar(fmt::format("SELECT parent_id FROM folders WHERE id = {}", nc)), folder_id("A"));
  EXPECT_EQ(scalar(fmt::format("SELECT parent_id FROM folders WHERE id = {}", folder_id("A"))), lib);
}

TEST_F(FolderRelocationTest, TheRootNeverHangsBelowItsOwnSubtree) {
  // Moved into its own sub-folder's place: the parent directory is part of the subtree.
  add_folder_row("LIB", std::nullopt, dir_ / "lib");
  auto r = relocate(folder_id("A"), dir_ / "lib/A", dir_ / "lib/A/B/A");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(scalar(fmt::format("SELECT parent_id IS NULL FROM folders WHERE id = {}", folder_id("A"))), 1);
}

TEST_F(FolderRelocationTest, ATrashedCounterpartLeavesTheMovingFolderTrashed) {
  exec(fmt::format("UPDATE folders SET trashed_at_ms = 7 WHERE id = {}", folder_id("B")));
  const int64_t nb = add_folder_row("NB", std::nullopt, dir_ / "lib/New/B");
  exec(fmt::format("UPDATE folders SET trashed_at_ms = 8 WHERE id = {}", nb));
  auto r = relocate(folder_id("A"), dir_ / "lib/A", dir_ / "lib/New");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->merged_folder_ids, std::vector<int64_t>{nb});
  EXPECT_TRUE(folder_trashed(folder_id("B")));
}

TEST_F(FolderRelocationTest, TwelveHundredMergedFoldersAreAllTombstoned) {
  // 1,200 sub-folders of A, each met by a folder the library knows at the target.
  std::string sql = "INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                    "created_at_ms, updated_at_ms) VALUES ";
  const std::string a_rel = (dir_ / "lib/A").string().substr(1);
  const std::string n_rel = (dir_ / "lib/New").string().substr(1);
  for (int i = 0; i < 1200; ++i) {
    sql += fmt::format("{}('{}', {}, 's{}', 1, '{}/s{}', 'h', 'a', 1, 1), ('{}', NULL, 's{}', 1, '{}/s{}', 'h', 'a', 1, 1)",
                       i ? ", " : "", util::new_uuid(), folder_id("A"), i, a_rel, i, util::new_uuid(), i, n_rel, i);
  }
  exec(sql);
  auto r = relocate(folder_id("A"), dir_ / "lib/A", dir_ / "lib/New");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->merged_folder_ids.size(), 1200u);
  EXPECT_TRUE(std::is_sorted(r->merged_folder_ids.begin(), r->merged_folder_ids.end()));
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM folders WHERE deleted_hlc IS NOT NULL AND rel_path LIKE '{}/s%'",
                               n_rel)),
            1200);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM folders WHERE deleted_hlc IS NULL AND parent_id = {} AND name LIKE 's%'",
                               folder_id("A"))),
            1200);
}

}  // namespace
}  // namespace kz::media_lib::test
