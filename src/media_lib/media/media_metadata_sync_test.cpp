#include "media_lib/media/media_metadata_sync.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "media_lib/media/media_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

class PresenceSyncTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    build_standard_library();
  }
  int64_t sync() {
    auto n = sync_file_presence(*db_, runtime_);
    EXPECT_TRUE(n) << (n ? "" : n.error().message);
    return n ? *n : -1;
  }
  std::string availability(int64_t location) {
    return text("SELECT COALESCE((SELECT availability FROM location_observations WHERE location_id = " +
                std::to_string(location) + "), 'none')");
  }
  int64_t location_of(const std::string& name, int64_t endpoint = 1) {
    return scalar("SELECT id FROM locations WHERE endpoint_id = " + std::to_string(endpoint) +
                  " AND resource_id = (SELECT master_resource_id FROM assets WHERE id = " +
                  std::to_string(ids.at(name)) + ")");
  }
};

TEST_F(PresenceSyncTest, FilesThatVanishAndComeBack) {
  // First run: the item whose file was never there is recorded missing (the vault item and hidden
  // items are checked too; the trashed item is not). away.mkv is on a disk that is not mounted
  // here: whatever is at its old place is not its file, so it is not looked for.
  EXPECT_EQ(sync(), 1);  // missing.mp3
  EXPECT_EQ(availability(location_of("missing.mp3")), "missing");
  EXPECT_EQ(availability(location_of("away.mkv", offline_endpoint_)), "none");
  // A present file is recorded the first time it is seen, without counting as a change.
  EXPECT_EQ(availability(location_of("photo.jpg")), "online");
  EXPECT_EQ(sync(), 0);

  const fs::path clip = dir_ / "lib/A/clip 10.mp4";
  fs::remove(clip);
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(availability(location_of("clip 10.mp4")), "missing");
  EXPECT_EQ(sync(), 0);

  std::ofstream(clip) << "back";
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(availability(location_of("clip 10.mp4")), "online");

  fs::remove(dir_ / "lib/A/trashed.jpg");
  EXPECT_EQ(sync(), 0);  // the trash is never checked
}

TEST_F(PresenceSyncTest, OnlyTheCheckedCopyIsWritten) {
  // clip 2 has a backup copy on the disk; losing the local file must not mark the backup.
  fs::remove(dir_ / "lib/A/clip 2.mp4");
  EXPECT_EQ(sync(), 2);  // clip 2.mp4, missing.mp3
  EXPECT_EQ(availability(location_of("clip 2.mp4")), "missing");
  EXPECT_EQ(availability(location_of("clip 2.mp4", disk_endpoint_)), "none");
  // The listing now shows the online backup as the visible copy.
  auto m = get_media_item(*db_, ids["clip 2.mp4"]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, (dir_ / "Volumes/Disk/media/clip 2.mp4").string());
  EXPECT_TRUE(m->file_exists);
}

TEST_F(PresenceSyncTest, RowsSharingTheFileFollowIt) {
  const int64_t twin = add_item({.name = "clip 10.mp4", .imported_at = 1, .create_file = false});
  const int64_t twin_loc = scalar("SELECT id FROM locations WHERE resource_id = (SELECT master_resource_id FROM "
                                  "assets WHERE id = " + std::to_string(twin) + ")");
  (void)sync();
  fs::remove(dir_ / "lib/A/clip 10.mp4");
  (void)sync();
  EXPECT_EQ(availability(location_of("clip 10.mp4")), "missing");
  EXPECT_EQ(availability(twin_loc), "missing");
}

TEST_F(PresenceSyncTest, LinksAreFollowed) {
  const fs::path photo = dir_ / "lib/A/B/photo.jpg";
  const fs::path target = dir_ / "elsewhere.jpg";
  std::ofstream(target) << "x";
  fs::remove(photo);
  fs::create_symlink(target, photo);
  (void)sync();
  EXPECT_EQ(availability(location_of("photo.jpg")), "online");
  fs::remove(target);
  (void)sync();
  EXPECT_EQ(availability(location_of("photo.jpg")), "missing");
}

// A folder holding many checked copies is listed once; every kind of entry answers as a lookup
// of its path would.
TEST_F(PresenceSyncTest, ListedFoldersAnswerAsLookupsDo) {
  const fs::path dir = folder_path("B");
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere/target.mp4") << "t";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // what ends up at the copy's path
    bool exists;
  };
  const std::vector<Case> cases = {
      {"plain.mp4", [](const fs::path& p) { std::ofstream(p) << "x"; }, true},
      {"never.mp4", [](const fs::path&) {}, false},
      {"link.mp4", [&](const fs::path& p) { fs::create_symlink(dir_ / "elsewhere/target.mp4", p); }, true},
      {"dangling.mp4", [&](const fs::path& p) { fs::create_symlink(dir_ / "elsewhere/gone.mp4", p); }, false},
      {"folder.mp4", [](const fs::path& p) { fs::create_directories(p); }, true},
      {"Case.mp4", [](const fs::path& p) { std::ofstream(p.parent_path() / "case.mp4") << "x"; }, false},
      {"new line\n.mp4", [](const fs::path& p) { std::ofstream(p) << "x"; }, true},
  };
  ASSERT_GE(cases.size(), kPresenceListingThreshold);
  std::vector<int64_t> items;
  for (const auto& c : cases) {
    items.push_back(add_item({.name = c.name, .folder = "B", .create_file = false}));
    c.make(dir / c.name);
  }
  (void)sync();
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t loc = scalar("SELECT id FROM locations WHERE resource_id = (SELECT master_resource_id FROM assets "
                               "WHERE id = " + std::to_string(items[i]) + ")");
    EXPECT_EQ(path_exists(dir / cases[i].name), cases[i].exists) << cases[i].name;
    EXPECT_EQ(availability(loc), cases[i].exists ? "online" : "missing") << cases[i].name;
  }
  // Each turns over: the next check sees the change in the listing.
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(dir / c.name, ec);
    if (!c.exists) std::ofstream(dir / c.name) << "now here";
  }
  (void)sync();
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t loc = scalar("SELECT id FROM locations WHERE resource_id = (SELECT master_resource_id FROM assets "
                               "WHERE id = " + std::to_string(items[i]) + ")");
    EXPECT_EQ(availability(loc), cases[i].exists ? "missing" : "online") << cases[i].name;
  }
}

TEST(DotFiles, LastComponent) {
  EXPECT_TRUE(is_dot_file("/a/.hidden"));
  EXPECT_TRUE(is_dot_file("/a/.hidden/"));
  EXPECT_FALSE(is_dot_file("/a/file.txt"));
  EXPECT_FALSE(is_dot_file("/"));
  EXPECT_FALSE(is_dot_file("/a/.."));
  EXPECT_FALSE(is_dot_file("/a/\xff.bad"));
}

TEST(InodeScan, FindsRegularFilesOnly) {
  ::kz::testing::TempDir dir;
  fs::create_directories(dir / "x/y");
  std::ofstream(dir / "x/y/f.bin") << "1";
  fs::create_symlink(dir / "x/y/f.bin", dir / "x/link");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x/y/f.bin").c_str(), &st), 0);
  const std::pair<int64_t, int64_t> key{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)};
  auto found = scan_roots_for_inodes({dir / "missing", dir.path()}, {key});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[key], std::vector<std::string>{(dir / "x/y/f.bin").string()});
}

}  // namespace
}  // namespace kz::media_lib::test
