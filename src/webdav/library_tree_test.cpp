/*
 * Checks how request paths become routes, how folders get unique display names, and how both lead
 * to entries of the fixture library. The two plain tests feed parse_app_route and
 * build_folder_tree with literals and need no database. The LibraryTreeTest cases call backend_
 * with path segments, and their helpers turn its results into name lists, optional entries or file
 * pointers while recording backend errors as failures. Some tests move now_ or change rows with
 * exec, so statements within a test depend on their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webdav/webdav_test_fixture.hpp"

namespace kz::webdav::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace route = lan_webdav::app_route;
using lan_webdav::DavThumbnail;

// "name/" for a collection, "name" for a file.
std::vector<std::string> names_of(const std::optional<std::vector<DavEntry>>& entries) {
  std::vector<std::string> out;
  // A listing without a value gives the same empty list as an empty folder, so a test that must
  // tell them apart has to look at the backend's result itself.
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(lan_webdav::entry_name(e) + (lan_webdav::is_collection(e) ? "/" : ""));
  return out;
}

class LibraryTreeTest : public WebdavLibraryFixture {
 protected:
  // The backend's result has two layers: an error, which fails the test, and an optional inside
  // it, where no value means not found. The error text is read only when the check fails.
  std::vector<std::string> listing(const DavSegments& segments) {
    auto listed = backend_->list_collection(segments);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? names_of(*listed) : std::vector<std::string>{};
  }
  // An error also comes back as nullopt, but it has failed the test by then, so
  // EXPECT_FALSE(resolve(...)) does not mistake an error for a path that was not found.
  std::optional<DavEntry> resolve(const DavSegments& segments) {
    auto entry = backend_->resolve_path(segments);
    EXPECT_TRUE(entry) << entry.error();
    return entry ? *entry : std::nullopt;
  }
  // The pointer leads into held_, so the next call of file_at makes it stale: read what is needed
  // from one file before asking for another. Calling resolve directly leaves held_ alone. Null
  // stands for a missing path as well as for a collection.
  const DavFile* file_at(const DavSegments& segments) {
    held_ = resolve(segments);
    return held_ ? std::get_if<DavFile>(&*held_) : nullptr;
  }
  std::optional<DavEntry> held_;
};

// std::get throws when the variant holds another route, so comparing a field also checks which
// route was chosen. holds_alternative serves where the kind alone matters.
TEST(ParseAppRoute, RoutesByTheirRules) {
  const auto parse = [](std::vector<std::string> segments, std::optional<std::string_view> query = std::nullopt) {
    return parse_app_route(segments, query);
  };
  EXPECT_EQ(std::get<route::Dav>(parse({})).segments, DavSegments{});
  // The reserved word counts only as the first segment and in this exact case: after Movies, or as
  // _Kelmo, it is an ordinary folder name.
  EXPECT_EQ(std::get<route::Dav>(parse({"Movies", "_kelmo"})).segments, (DavSegments{"Movies", "_kelmo"}));
  EXPECT_EQ(std::get<route::Dav>(parse({"_Kelmo"})).segments, DavSegments{"_Kelmo"});
  EXPECT_EQ(std::get<route::Asset>(parse({"_kelmo"})).path, "");
  EXPECT_TRUE(std::holds_alternative<route::Libraries>(parse({"_kelmo", "libraries"})));
  auto file = std::get<route::File>(parse({"_kelmo", "files", "L"}));
  EXPECT_EQ(file.library_id, "L");
  EXPECT_EQ(std::get<DavSegments>(file.target), DavSegments{});
  file = std::get<route::File>(parse({"_kelmo", "files", "L", "a", "b.jpg"}));
  EXPECT_EQ(std::get<DavSegments>(file.target), (DavSegments{"a", "b.jpg"}));
  // A media target is a signed 64-bit id and must be a number as a whole. -42 is taken, 12x fails
  // on its tail, and the run of nines exceeds the largest int64_t, 9223372036854775807.
  EXPECT_EQ(std::get<int64_t>(std::get<route::File>(parse({"_kelmo", "media", "L", "-42"})).target), -42);
  EXPECT_TRUE(std::holds_alternative<route::NotFound>(parse({"_kelmo", "media", "L", "12x"})));
  EXPECT_TRUE(std::holds_alternative<route::NotFound>(parse({"_kelmo", "media", "L", "99999999999999999999"})));
  EXPECT_TRUE(std::holds_alternative<route::NotFound>(parse({"_kelmo", "media", "L"})));
  EXPECT_EQ(std::get<route::LibraryCollections>(parse({"_kelmo", "library", "L", "collections"})).library_id, "L");
  EXPECT_EQ(std::get<route::LibraryFolders>(parse({"_kelmo", "library", "L", "folders"})).library_id, "L");
  EXPECT_EQ(std::get<route::LibraryBrowse>(parse({"_kelmo", "library", "L", "browse"})).folder_path, DavSegments{});
  EXPECT_EQ(std::get<route::LibraryBrowse>(parse({"_kelmo", "library", "L", "browse", "a", "b"})).folder_path,
            (DavSegments{"a", "b"}));
  EXPECT_EQ(std::get<route::LibraryMedia>(parse({"_kelmo", "library", "L", "media"})).before, std::nullopt);
  // The first usable value wins: x is passed over, 77 is taken and 5 is ignored. In the next check
  // abc is no number, so 9 is taken.
  EXPECT_EQ(std::get<route::LibraryMedia>(parse({"_kelmo", "library", "L", "media"}, "x=1&before=77&before=5")).before,
            77);
  EXPECT_EQ(std::get<route::LibraryMedia>(parse({"_kelmo", "library", "L", "media"}, "before=abc&before=9")).before, 9);
  // Neither value nor key is decoded or trimmed: %31 would be the digit 1 once decoded but counts
  // as no number, and a key with a leading space is not recognised.
  EXPECT_EQ(std::get<route::LibraryMedia>(parse({"_kelmo", "library", "L", "media"}, "before=%31")).before,
            std::nullopt);
  EXPECT_EQ(std::get<route::LibraryMedia>(parse({"_kelmo", "library", "L", "media"}, " before=1")).before,
            std::nullopt);
  EXPECT_EQ(std::get<route::LibraryCollection>(parse({"_kelmo", "library", "L", "collection", "8"})).collection_id, 8);
  EXPECT_TRUE(std::holds_alternative<route::NotFound>(parse({"_kelmo", "library", "L", "collection", "x"})));
  EXPECT_TRUE(std::holds_alternative<route::NotFound>(parse({"_kelmo", "library", "L", "media", "extra"})));
  EXPECT_TRUE(std::holds_alternative<route::NotFound>(parse({"_kelmo", "libraries", "x"})));
  EXPECT_TRUE(std::holds_alternative<route::NotFound>(parse({"_kelmo", "files"})));
  EXPECT_EQ(std::get<route::Asset>(parse({"_kelmo", "assets", "app.js"})).path, "assets/app.js");
  EXPECT_EQ(std::get<route::Asset>(parse({"_kelmo", "browser.html"})).path, "browser.html");
}

// Names are trimmed, a blank one becomes Folder and its id, and siblings get their names in order
// of bytes and then id. So X goes to id 1, id 5 finds it taken and gets X (2), and id 3, really
// stored as X (2), has to become X (2) (2).
TEST(FolderTreeNames, TrimmedBlankSortedAndUnique) {
  const std::vector<FolderSource> folders = {
      {12, std::nullopt, "  "},        {5, std::nullopt, "X"},       {3, std::nullopt, "X (2)"},
      {1, std::nullopt, " X "},        {9, std::nullopt, "\xC3\xA9t\xC3\xA9"}, {7, std::nullopt, "Zoo"},
      {8, std::nullopt, "apple"},      {20, 5, "inner"},             {21, 5, "inner"},
  };
  const FolderTree tree = build_folder_tree(folders);
  // Bytes order: "Folder 12" < "X" (1) < "X" (5) < "X (2)" < "Zoo" < "apple" < "été".
  EXPECT_THAT(tree.root, ElementsAre(FolderChild{"Folder 12", 12}, FolderChild{"X", 1}, FolderChild{"X (2)", 5},
                                     FolderChild{"X (2) (2)", 3}, FolderChild{"Zoo", 7}, FolderChild{"apple", 8},
                                     FolderChild{"\xC3\xA9t\xC3\xA9", 9}));
  EXPECT_THAT(tree.children_of(5), ElementsAre(FolderChild{"inner", 20}, FolderChild{"inner (2)", 21}));
  EXPECT_TRUE(tree.children_of(7).empty());
  // Walking goes by display names, not stored ones: X (2) leads to id 5, although the folder
  // stored as X (2) is id 3, and inner (2) below it is id 21.
  EXPECT_EQ(walk_folder_tree(tree, std::vector<std::string>{"X (2)", "inner (2)"})->folder_id, 21);
  // No segments is a successful walk that ends at the root, which has no folder id. An unknown
  // name gives no result, and case counts, so x does not find X.
  EXPECT_EQ(walk_folder_tree(tree, std::vector<std::string>{})->folder_id, std::nullopt);
  EXPECT_FALSE(walk_folder_tree(tree, std::vector<std::string>{"x"}));
}

TEST_F(LibraryTreeTest, RootHoldsOnlyFoldersUnderUniqueNames) {
  EXPECT_THAT(listing({}), ElementsAre("A/", "Bulk/", "D/", "Movies/", "O/", "Photos/", "Photos (2)/", "Sneaky/"));
  EXPECT_THAT(listing({"Movies"}), ElementsAre("2024/", "Folder " + std::to_string(blank_folder_) + "/"));
  // The first Photos is the older folder.
  EXPECT_THAT(listing({"Photos (2)"}), ElementsAre("other.jpg"));
  // Files never stand at the root, whatever a name asks for.
  EXPECT_FALSE(resolve({"sunset.jpg"}));
  EXPECT_FALSE(resolve({"Album"}));
  EXPECT_TRUE(std::holds_alternative<lan_webdav::DavCollection>(*resolve({"Photos (2)"})));
  EXPECT_FALSE(resolve({"Photos (3)"}));
  EXPECT_FALSE(resolve({"Nowhere", "sunset.jpg"}));
}

TEST_F(LibraryTreeTest, FolderListsPublicFilesSidecarsAndHidesWhatMustNotShow) {
  // A subtitle that already starts with the video's stem keeps its name, while english.srt is
  // shown as Trip.english.srt. cover.jpg is a sidecar too but is left out.
  EXPECT_THAT(listing({"Movies", "2024"}), ElementsAre("Trip.mp4", "Trip.en.srt", "Trip.english.srt"));
  // Photos: the folder Album hides the file of that name; one dup.jpg; no hidden, trashed, vault,
  // sealed or offline medium; no row whose name climbs out of its folder; neither ._x nor
  // .DS_Store, which never resolve.
  EXPECT_THAT(listing({"Photos"}), ElementsAre("Album/", "anim.gif", "climbing-cover.jpg", "dup.jpg", "ready.jpg",
                                               "sunset.jpg"));

  const DavFile* trip = file_at({"Movies", "2024", "Trip.mp4"});
  ASSERT_TRUE(trip);
  EXPECT_EQ(trip->mime, "video/mp4");
  EXPECT_EQ(trip->path, dir_of("2024") / "Trip.mp4");
  EXPECT_EQ(trip->size, fs::file_size(dir_of("2024") / "Trip.mp4"));
  EXPECT_EQ(trip->modified, 1700000000000);
  const DavFile* sidecar = file_at({"Movies", "2024", "Trip.english.srt"});
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->path, dir_of("2024") / "english.srt");
  EXPECT_EQ(sidecar->mime, "application/x-subrip");
  EXPECT_EQ(sidecar->thumbnail.kind, DavThumbnail::Kind::None);
  EXPECT_TRUE(file_at({"Movies", "2024", "Trip.en.srt"}));
  EXPECT_FALSE(resolve({"Movies", "2024", "cover.jpg"}));
  EXPECT_FALSE(resolve({"Movies", "2024", "Trip.cover.jpg"}));
  EXPECT_FALSE(resolve({"Movies", "2024", "english.srt"}));

  // The first of two copies of one name, by medium id.
  const DavFile* dup = file_at({"Photos", "dup.jpg"});
  ASSERT_TRUE(dup);
  // The text "first dup" is 9 bytes long and the second copy was added without a file, so the size
  // tells which row was chosen.
  EXPECT_EQ(dup->size, 9u);

  for (const std::string name : {"hidden.jpg", "trashed.jpg", "vault.jpg", "sealed.jpg", "offline.jpg", "._x",
                                 ".DS_Store", "../escape.jpg", "escape.jpg"}) {
    EXPECT_FALSE(resolve({"Photos", name})) << name;
  }
  // A name like a sibling folder resolves to the folder.
  EXPECT_TRUE(lan_webdav::is_collection(*resolve({"Photos", "Album"})));
}

TEST_F(LibraryTreeTest, RowPathsThatLeaveTheirFolderAreNeitherListedNorServed) {
  // leak.txt does exist where the climbing path leads, so the empty listing comes from refusing
  // the path and not from a missing file.
  EXPECT_THAT(listing({"Sneaky"}), ElementsAre());
  EXPECT_FALSE(resolve({"Sneaky", "leak.txt"}));
  EXPECT_FALSE(resolve({"_kelmo", "media", "default", std::to_string(ids["leak.txt"])}));
  EXPECT_FALSE(resolve({"_kelmo", "media", "default", std::to_string(ids["escape"])}));
  // No cover is a success without a value; the ASSERT separates that from a backend error.
  auto thumb = backend_->open_thumbnail({"_kelmo", "media", "default", std::to_string(ids["escape"])});
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_FALSE(*thumb);

  // A stored cover path that leaves the cover folder is no cover at all.
  const DavFile* climbing = file_at({"Photos", "climbing-cover.jpg"});
  ASSERT_TRUE(climbing);
  // A bad stored path gives None, whereas a JPEG with no stored cover, such as sunset.jpg, gives
  // OnDemand. The photo itself is still served.
  EXPECT_EQ(climbing->thumbnail.kind, DavThumbnail::Kind::None);

  struct Case {
    std::string name, path;
    bool confined;
  };
  // The name must be one plain component, and the path may hold no component that is just . or ..,
  // even where /lib/./a.jpg would still end up in /lib. Dots within a longer component are
  // accepted: both x.. and ..a.jpg pass.
  for (const auto& c : std::vector<Case>{{"a.jpg", "/lib/a.jpg", true},
                                         {"..", "/lib/..", false},
                                         {".", "/lib/.", false},
                                         {"a/b.jpg", "/lib/a/b.jpg", false},
                                         {"", "/lib/", false},
                                         {"a.jpg", "/lib/../etc/a.jpg", false},
                                         {"a.jpg", "/lib/./a.jpg", false},
                                         {"..a.jpg", "/lib/x../..a.jpg", true}}) {
    DavFileRow row;
    row.file_name = c.name;
    row.path = c.path;
    EXPECT_EQ(row_path_is_confined(row), c.confined) << c.name << " " << c.path;
  }
  // Cover paths are relative to the cover folder. An absolute one is refused, and so is
  // ab/../../c.jpg, which ends one level above the start.
  EXPECT_TRUE(thumb_path_is_confined("ab/c.jpg"));
  EXPECT_FALSE(thumb_path_is_confined("/etc/c.jpg"));
  EXPECT_FALSE(thumb_path_is_confined("ab/../../c.jpg"));
  EXPECT_FALSE(thumb_path_is_confined(".."));
}

TEST_F(LibraryTreeTest, KelmoFilePathsFollowTheLibraryRules) {
  // The files path of the open library reaches the same tree.
  EXPECT_THAT(listing({"_kelmo", "files", "default", "Movies", "2024"}),
              ElementsAre("Trip.mp4", "Trip.en.srt", "Trip.english.srt"));
  // With nothing after the library: listing gives the top folders, resolving finds nothing.
  EXPECT_EQ(listing({"_kelmo", "files", "default"}), listing({}));
  EXPECT_FALSE(resolve({"_kelmo", "files", "default"}));
  // A hidden library and an unknown one are not found; "older" has a row and is shown.
  EXPECT_FALSE(resolve({"_kelmo", "files", "hiddenlib", "Bulk", "hiddenlib.jpg"}));
  EXPECT_FALSE(resolve({"_kelmo", "media", "hiddenlib", std::to_string(ids["hiddenlib.jpg"])}));
  // Asked directly, because the listing helper would show a missing library and an empty one
  // alike.
  auto hidden_listing = backend_->list_collection({"_kelmo", "files", "hiddenlib"});
  ASSERT_TRUE(hidden_listing);
  EXPECT_FALSE(*hidden_listing);
  EXPECT_FALSE(resolve({"_kelmo", "files", "nobody", "Bulk"}));
  EXPECT_TRUE(resolve({"_kelmo", "media", "second", std::to_string(ids["second.jpg"])}));
  // A medium of another library is not found under this one.
  EXPECT_FALSE(resolve({"_kelmo", "media", "default", std::to_string(ids["second.jpg"])}));
  EXPECT_FALSE(resolve({"_kelmo", "media", "default", "twelve"}));
  const DavFile* by_id = file_at({"_kelmo", "media", "default", std::to_string(ids["sunset.jpg"])});
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->name, "sunset.jpg");
  EXPECT_EQ(by_id->mime, "image/jpeg");
  EXPECT_EQ(by_id->path, dir_of("Photos") / "sunset.jpg");

  EXPECT_EQ(*backend_->library_is_browsable("default"), true);
  EXPECT_EQ(*backend_->library_is_browsable("older"), true);
  EXPECT_EQ(*backend_->library_is_browsable("hiddenlib"), false);
  EXPECT_EQ(*backend_->library_is_browsable("nobody"), false);
  // An id without a row that still owns a medium.
  exec("UPDATE assets SET library_id = 'orphan' WHERE id = " + std::to_string(ids["bulk-000.jpg"]));
  // One medium now carries this library id. That alone sets orphan apart from nobody, which has
  // neither a row nor a medium.
  EXPECT_EQ(*backend_->library_is_browsable("orphan"), true);
}

TEST_F(LibraryTreeTest, TreeIsRebuiltOnceItIsFiveSecondsOld) {
  // This first listing fixes the age of the tree, so it has to come before the folder is added.
  // After 4900 ms the old tree still answers; at exactly 5000 ms it is built again, so the limit
  // itself counts as too old. Moving now_ replaces real waiting.
  EXPECT_THAT(listing({}), ::testing::Not(::testing::Contains("Zeta/")));
  add_folder("Zeta", "Zeta", std::nullopt, lib_dir().string().substr(1) + "/Zeta");
  now_ += 4900ms;
  EXPECT_THAT(listing({}), ::testing::Not(::testing::Contains("Zeta/")));
  now_ += 100ms;
  EXPECT_THAT(listing({}), ::testing::Contains("Zeta/"));
  // Renames show the same way.
  exec("UPDATE folders SET name = 'Cinema' WHERE id = " + std::to_string(folders_.at("Movies")));
  EXPECT_TRUE(resolve({"Movies"}));
  now_ += 5s;
  EXPECT_FALSE(resolve({"Movies"}));
  EXPECT_TRUE(resolve({"Cinema", "2024", "Trip.mp4"}));
}

TEST_F(LibraryTreeTest, ThumbnailsReadyRenderedOnDemandOrNone) {
  // Stored: Ready, inside the cover folder.
  const DavFile* ready = file_at({"Photos", "ready.jpg"});
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->thumbnail.kind, DavThumbnail::Kind::Ready);
  EXPECT_EQ(ready->thumbnail.ready->path, paths_.thumbnails_dir / "ab/ready-cover.jpg");
  EXPECT_EQ(ready->thumbnail.ready->mime, "image/jpeg");
  auto ref = backend_->open_thumbnail({"Photos", "ready.jpg"});
  ASSERT_TRUE(ref) << ref.error();
  ASSERT_TRUE(*ref);
  EXPECT_EQ((*ref)->path, paths_.thumbnails_dir / "ab/ready-cover.jpg");

  // A GIF without a cover has none; a video and a JPEG without one get it on demand.
  EXPECT_EQ(file_at({"Photos", "anim.gif"})->thumbnail.kind, DavThumbnail::Kind::None);
  auto gif = backend_->open_thumbnail({"Photos", "anim.gif"});
  ASSERT_TRUE(gif);
  EXPECT_FALSE(*gif);
  EXPECT_EQ(file_at({"Movies", "2024", "Trip.mp4"})->thumbnail.kind, DavThumbnail::Kind::OnDemand);
  // This has to be checked before the render below, which stores a cover and turns the same file
  // into Ready.
  EXPECT_EQ(file_at({"Photos", "sunset.jpg"})->thumbnail.kind, DavThumbnail::Kind::OnDemand);

  // The first request renders the JPEG's cover with the real image tools.
  auto rendered = backend_->open_thumbnail({"Photos", "sunset.jpg"});
  ASSERT_TRUE(rendered) << rendered.error();
  ASSERT_TRUE(*rendered);
  EXPECT_TRUE((*rendered)->path.string().starts_with(paths_.thumbnails_dir.string() + "/"));
  EXPECT_EQ(video_frame::test::dims((*rendered)->path).empty(), false);
  EXPECT_GT(fs::file_size((*rendered)->path), 0u);
  EXPECT_EQ(file_at({"Photos", "sunset.jpg"})->thumbnail.kind, DavThumbnail::Kind::Ready);
  // The video's cover, asked for by medium id.
  auto video = backend_->open_thumbnail({"_kelmo", "media", "default", std::to_string(ids["Trip.mp4"])});
  ASSERT_TRUE(video) << video.error();
  ASSERT_TRUE(*video);
  EXPECT_TRUE(fs::exists((*video)->path));
  // A medium whose file is gone renders nothing.
  auto gone = backend_->open_thumbnail({"Bulk", "bulk-001.jpg"});
  // bulk-001.jpg is a row for which no file was written, so there is nothing to render, and that
  // must not surface as an error.
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace kz::webdav::test
