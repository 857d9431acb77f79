/*
 * Checks the read-only browsing interface under "_kelmo" by asking the backend for routes
 * directly, with no server or network in between. Each test sends a path through get(), which
 * splits it into segments and unwraps the answer. The JSON tests go on through get_json() or
 * expect_json_not_found(), which also check the content type and cache policy, so the tests
 * themselves compare only names, ids, order and URLs. The libraries, folders and media come from
 * the shared fixture. Some tests change them through SQL or the active library and then ask again,
 * so the order of statements inside such a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "lan-webdav/collection_page.hpp"
#include "webdav/browser_assets.hpp"
#include "webdav/webdav_test_fixture.hpp"

namespace kz::webdav::test {
namespace {

using lan_webdav::CachePolicy;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kJson = "application/json; charset=utf-8";

// The helpers report a wrong answer with EXPECT, so a test goes on after a failure and can show
// several at once.
class BrowserTest : public WebdavLibraryFixture {
 protected:
  // The answer of GET on the path below "/" (split at "/").
  AppRouteResponse get(const std::string& path, std::optional<std::string_view> query = std::nullopt) {
    // Empty parts are dropped, so "" gives no segments at all, which is how the start page is
    // requested. "_kelmo/libraries" is cut at 6 and then at its end, 16, giving "_kelmo" and
    // "libraries". Nothing is percent-decoded: callers pass names as raw bytes, spaces included.
    DavSegments segments;
    size_t start = 0;
    while (start < path.size()) {
      // Without a further "/", find() returns npos; the min turns that into the end of the path,
      // so the last segment is cut like the others and the loop ends.
      const size_t end = std::min(path.find('/', start), path.size());
      if (end > start) segments.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    // The answer has two layers: the outer one fails with an error, the inner one is empty when
    // the path is no application route. A page that was not found is neither, but a normal
    // response with not_found set.
    auto answer = backend_->app_route(segments, query);
    EXPECT_TRUE(answer) << path << ": " << answer.error();
    // An empty response is returned so that the caller's checks can run without dereferencing a
    // missing answer.
    if (!answer || !*answer) {
      ADD_FAILURE() << path << " is not an application route";
      return {};
    }
    return **answer;
  }
  // For routes that must succeed. The document keeps its keys in the order they were written, so a
  // later dump() compares key order too. A body that is not JSON makes parse() throw, which fails
  // the test.
  json get_json(const std::string& path, std::optional<std::string_view> query = std::nullopt) {
    const AppRouteResponse answer = get(path, query);
    EXPECT_EQ(answer.content_type, kJson) << path;
    EXPECT_EQ(answer.cache, CachePolicy::NoStore) << path;
    EXPECT_FALSE(answer.not_found) << path << " " << answer.body;
    return json::parse(answer.body);
  }
  void expect_json_not_found(const std::string& path) {
    const AppRouteResponse answer = get(path);
    EXPECT_TRUE(answer.not_found) << path;
    EXPECT_EQ(answer.content_type, kJson) << path;
    EXPECT_EQ(answer.body, "{}") << path;
    EXPECT_EQ(answer.cache, CachePolicy::NoStore) << path;
  }
  // The names stay in document order, so comparing them with ElementsAre checks the sorting as
  // well as the content.
  static std::vector<std::string> names(const json& doc) {
    std::vector<std::string> out;
    for (const auto& e : doc["entries"]) out.push_back(e["name"].get<std::string>());
    return out;
  }
  // Usable only where each entry has a numeric assetId, as in media and collection listings.
  // Folder listings carry null there, and get<int64_t>() would throw.
  static std::vector<int64_t> asset_ids(const json& doc) {
    std::vector<int64_t> out;
    for (const auto& e : doc["entries"]) out.push_back(e["assetId"].get<int64_t>());
    return out;
  }
};

TEST_F(BrowserTest, WebDavPathsAreNotApplicationRoutes) {
  // The "files" and "media" paths lie under "_kelmo" too, yet app_route must return an empty inner
  // answer for them, without an error.
  for (const DavSegments& segments : {DavSegments{"Movies"}, DavSegments{"_kelmo", "files", "default", "Movies"},
                                      DavSegments{"_kelmo", "media", "default", "1"}}) {
    auto answer = backend_->app_route(segments, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(*answer) << segments.front();
  }
}

TEST_F(BrowserTest, LibrariesDefaultFirstThenByAgeWithoutHiddenOnes) {
  // Compared as raw text, which fixes the key order and the spacing along with the values.
  const std::string expected =
      R"({"libraries":[{"id":"default","name":"My Library"},{"id":"older","name":"Older"},{"id":"second","name":"Second"}],"activeLibraryId":"default"})";
  EXPECT_EQ(get("_kelmo/libraries").body, expected);
  active_->set("second");
  EXPECT_EQ(get_json("_kelmo/libraries")["activeLibraryId"], "second");
  // An open library that is not shown is not reported: the first one stands in.
  active_->set("hiddenlib");
  EXPECT_EQ(get_json("_kelmo/libraries")["activeLibraryId"], "default");
  // With every library hidden, there is none.
  const media_lib::Revision rev = media_lib::next_revision();
  // This row is hidden from the start; the update below has no WHERE and so hides the remaining
  // libraries too.
  exec("INSERT INTO libraries (id, name, hidden_by, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
       "VALUES ('default', 'Mine', 'x', '" + rev.hlc + "', '" + rev.actor_id + "', 1, 1)");
  exec("UPDATE libraries SET hidden_by = 'x'");
  EXPECT_EQ(get("_kelmo/libraries").body, R"({"libraries":[],"activeLibraryId":null})");
}

TEST_F(BrowserTest, FoldersAndBrowsingGiveEntriesWithUrls) {
  const json folders = get_json("_kelmo/library/default/folders");
  EXPECT_EQ(folders["name"], "Library");
  EXPECT_FALSE(folders.contains("next"));
  EXPECT_THAT(names(folders), ElementsAre("A", "Bulk", "D", "Movies", "O", "Photos", "Photos (2)", "Sneaky"));
  // Index 6 is "Photos (2)" in the list above. Its URL encodes the space and both parentheses. The
  // raw string needs the x delimiter because the name itself contains a parenthesis followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(folders["entries"][6].dump(),
            R"x({"name":"Photos (2)","directory":true,"size":0,"contentType":null,"modifiedMs":null,)x"
            R"x("previewVersion":null,"url":"/_kelmo/files/default/Photos%20%282%29","assetId":null,)x"
            R"x("entryId":null,"title":null})x");

  const json trip = get_json("_kelmo/library/default/browse/Movies/2024");
  EXPECT_EQ(trip["name"], "2024");
  EXPECT_THAT(names(trip), ElementsAre("Trip.mp4", "Trip.en.srt", "Trip.english.srt"));
  const json& video = trip["entries"][0];
  // The size is read from the file on disk, so the fixture may change its content freely. The
  // expected text is parsed and dumped again, which gives both sides the same formatting while the
  // key order still counts.
  EXPECT_EQ(video.dump(), json::parse(R"({"name":"Trip.mp4","directory":false,"size":)" +
                                      std::to_string(fs::file_size(dir_of("2024") / "Trip.mp4")) +
                                      R"(,"contentType":"video/mp4","modifiedMs":1700000000000,"previewVersion":"0",)"
                                      R"("url":"/_kelmo/files/default/Movies/2024/Trip.mp4","assetId":null,)"
                                      R"("entryId":null,"title":null})",
                                      nullptr, true, true)
                              .dump());
  EXPECT_EQ(trip["entries"][2]["previewVersion"], nullptr);
  EXPECT_EQ(trip["entries"][2]["contentType"], "application/x-subrip");

  const json photos = get_json("_kelmo/library/default/browse/Photos");
  EXPECT_EQ(photos["entries"][0]["name"], "Album");
  EXPECT_EQ(photos["entries"][0]["directory"], true);
  // previewVersion has three forms here: null for an entry without a preview, "0" for one whose
  // cover is not stored yet, and a key derived from the cover once it is stored.
  for (const auto& e : photos["entries"]) {
    if (e["name"] == "anim.gif") {
      EXPECT_EQ(e["previewVersion"], nullptr);
    }
    if (e["name"] == "sunset.jpg") {
      EXPECT_EQ(e["previewVersion"], "0");
    }
    if (e["name"] == "ready.jpg") {
      const lan_webdav::DavThumbnail ready = lan_webdav::DavThumbnail::of(
          lan_webdav::DavThumbRef{paths_.thumbnails_dir / "ab/ready-cover.jpg", "image/jpeg"});
      EXPECT_EQ(e["previewVersion"], lan_webdav::thumb_cache_key(ready));
      EXPECT_NE(e["previewVersion"], "0");
    }
  }
  // The root of browsing is the library; a blank folder keeps its shown name.
  EXPECT_EQ(get_json("_kelmo/library/default/browse")["name"], "Library");
  // The blank folder is addressed by the name it is shown under, "Folder " and its id. Having
  // nothing in it gives an empty array, not a not-found answer.
  EXPECT_EQ(get_json("_kelmo/library/default/browse/Movies/Folder " + std::to_string(blank_folder_))["entries"],
            json::array());

  // A missing folder, a hidden library, an unknown library and an unknown view all give the same
  // answer, so a hidden library cannot be told from one that does not exist.
  expect_json_not_found("_kelmo/library/default/browse/Movies/1999");
  expect_json_not_found("_kelmo/library/hiddenlib/folders");
  expect_json_not_found("_kelmo/library/nobody/browse/Movies");
  expect_json_not_found("_kelmo/library/default/nothing");
  // With a number as its last part this path is left to WebDAV; with letters it is answered here
  // as not found.
  expect_json_not_found("_kelmo/media/default/abc");
}

TEST_F(BrowserTest, NamesThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  // The byte 0xFF never occurs in UTF-8, and neither does the 0xFE in the file name below.
  add_folder("Odd", "Odd \xff", std::nullopt, lib_dir().string().substr(1) + "/Odd");
  fs::create_directories(dir_of("Odd"));
  add_media("Odd", "bad\xfe.jpg", 1, bytes("odd"));
  const json root = get_json("_kelmo/library/default/folders");
  EXPECT_THAT(names(root), ::testing::Contains("Odd \xEF\xBF\xBD"));
  const json odd = get_json("_kelmo/library/default/browse/Odd \xff");
  EXPECT_THAT(names(odd), ElementsAre("bad\xEF\xBF\xBD.jpg"));
  // The shown name has lost the original byte, but the URL keeps it as %FF and %FE, so the link
  // still identifies the real file.
  EXPECT_EQ(odd["entries"][0]["url"], "/_kelmo/files/default/Odd%20%FF/bad%FE.jpg");
}

TEST_F(BrowserTest, MediaComeInPagesOfThreeHundred) {
  // Every public, visible, online, unencrypted medium of the library, newest first.
  std::vector<int64_t> expected;
  for (const auto& [name, id] : ids) {
    static const std::set<std::string> kLeftOut = {"hidden.jpg", "trashed.jpg", "vault.jpg",  "sealed.jpg",
                                                   "offline.jpg", "escape",      "leak.txt",   "second.jpg",
                                                   "hiddenlib.jpg"};
    // (The last two are outside the query; "escape" and "leak.txt" are rows whose stored paths
    // leave their folders: they count for paging but are never shown.)
    if (!kLeftOut.contains(name)) expected.push_back(id);
  }
  // Sorting through reverse iterators gives descending ids, which is the order the listing must
  // have.
  std::sort(expected.rbegin(), expected.rend());
  // With 300 or fewer there would be no second page, and the checks of "next" below would have
  // nothing to work on.
  ASSERT_GT(expected.size(), 300u);

  const json first = get_json("_kelmo/library/default/media");
  EXPECT_EQ(first["name"], "Library");
  ASSERT_EQ(first["entries"].size(), 300u);
  // The cursor is the id of the last entry on the page, and "before" excludes that id itself. On
  // the last page "next" is present but null, whereas folder listings have no such key.
  EXPECT_EQ(first["next"], first["entries"][299]["assetId"]);
  const std::string before = "before=" + std::to_string(first["next"].get<int64_t>());
  const json second = get_json("_kelmo/library/default/media", before);
  EXPECT_EQ(second["next"], nullptr);

  std::vector<int64_t> all = asset_ids(first);
  const auto more = asset_ids(second);
  all.insert(all.end(), more.begin(), more.end());
  // Comparing both pages joined together catches a medium repeated or skipped at the page
  // boundary.
  EXPECT_EQ(all, expected);

  const json& entry = second["entries"].back();
  const int64_t id = entry["assetId"];
  // Media are addressed by id here, not by their folder path as in folder listings.
  EXPECT_EQ(entry["url"], "/_kelmo/media/default/" + std::to_string(id));
  EXPECT_EQ(entry["entryId"], nullptr);
  EXPECT_TRUE(entry.contains("title"));
  // The URL serves the file through WebDAV.
  auto resolved = backend_->resolve_path({"_kelmo", "media", "default", std::to_string(id)});
  ASSERT_TRUE(resolved && *resolved);

  // Another library has its own media.
  const json other = get_json("_kelmo/library/second/media");
  EXPECT_EQ(asset_ids(other), std::vector<int64_t>{ids["second.jpg"]});
  EXPECT_EQ(other["next"], nullptr);
  expect_json_not_found("_kelmo/library/hiddenlib/media");
}

TEST_F(BrowserTest, CollectionsAndTheirOrder) {
  EXPECT_EQ(get("_kelmo/library/default/collections").body,
            R"({"collections":[{"id":)" + std::to_string(collection_) + R"(,"name":"Favourites","count":3}]})");
  EXPECT_EQ(get("_kelmo/library/second/collections").body, R"({"collections":[]})");
  const json doc = get_json("_kelmo/library/default/collection/" + std::to_string(collection_));
  EXPECT_EQ(doc["name"], "Favourites");
  EXPECT_FALSE(doc.contains("next"));
  EXPECT_THAT(names(doc), ElementsAre("ready.jpg", "Trip.mp4", "sunset.jpg"));
  // Collection order is its own: neither by name nor necessarily by id.
  EXPECT_EQ(asset_ids(doc), (std::vector<int64_t>{ids["ready.jpg"], ids["Trip.mp4"], ids["sunset.jpg"]}));
  for (const auto& e : doc["entries"]) EXPECT_TRUE(e["entryId"].is_number_integer());
  // Moving an entry moves it in the listing.
  exec("UPDATE collection_items SET position = 1 WHERE asset_id = " + std::to_string(ids["sunset.jpg"]));
  EXPECT_THAT(names(get_json("_kelmo/library/default/collection/" + std::to_string(collection_))),
              ElementsAre("sunset.jpg", "ready.jpg", "Trip.mp4"));

  expect_json_not_found("_kelmo/library/default/collection/" + std::to_string(collection_ + 100));
  // The collection exists, but it belongs to another library, so its id alone must not open it.
  expect_json_not_found("_kelmo/library/second/collection/" + std::to_string(collection_));
  expect_json_not_found("_kelmo/library/hiddenlib/collections");
}

TEST_F(BrowserTest, AssetsWithTheirTypesAndCachePolicies) {
  const AppRouteResponse start = get("");
  EXPECT_EQ(start.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(start.cache, CachePolicy::NoStore);
  EXPECT_FALSE(start.not_found);
  EXPECT_THAT(start.body, HasSubstr("<title>KelmoZib — Local Library</title>"));
  EXPECT_THAT(start.body, HasSubstr(R"(<script type="module" src="/_kelmo/assets/browser-B4c6lR-B.js">)"));
  EXPECT_THAT(start.body, HasSubstr(R"(href="/_kelmo/assets/browser-D6WrBF8R.css")"));
  EXPECT_THAT(start.body, HasSubstr(R"(<div id="root"></div>)"));
  EXPECT_EQ(get("_kelmo/browser.html").body, start.body);

  struct Case {
    std::string path, type;
    CachePolicy cache;
  };
  // This list must name every embedded file, because its sorted paths are compared with
  // browser_asset_paths() below. Adding a file, or rebuilding one under a new hashed name, means
  // changing it here; the hashed names are repeated in the checks above and below.
  const std::vector<Case> cases = {
      {"browser.html", "text/html; charset=utf-8", CachePolicy::NoStore},
      {"assets/browser-B4c6lR-B.js", "text/javascript; charset=utf-8", CachePolicy::Immutable},
      {"assets/browser-D6WrBF8R.css", "text/css; charset=utf-8", CachePolicy::Immutable},
      {"assets/browser-ponyfill-DXJqTURI.js", "text/javascript; charset=utf-8", CachePolicy::Immutable},
      {"brand/logo-mark.svg", "image/svg+xml", CachePolicy::Day},
      {"fonts/FrauncesVariable.woff2", "font/woff2", CachePolicy::Day},
      {"fonts/InterVariable.woff2", "font/woff2", CachePolicy::Day},
      {"fonts/JetBrainsMonoVariable.woff2", "font/woff2", CachePolicy::Day},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    paths.push_back(c.path);
    const AppRouteResponse answer = get("_kelmo/" + c.path);
    EXPECT_FALSE(answer.not_found) << c.path;
    EXPECT_EQ(answer.content_type, c.type) << c.path;
    EXPECT_EQ(answer.cache, c.cache) << c.path;
    EXPECT_GT(answer.body.size(), 100u) << c.path;
    if (c.path.ends_with(".woff2")) {
      // WOFF2 files begin with this signature, so a font damaged or replaced by text while being
      // embedded would show here.
      EXPECT_EQ(answer.body.substr(0, 4), "wOF2") << c.path;
    }
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(browser_asset_paths(), paths);
  // The page's own references all lead to embedded files.
  const std::string script = get("_kelmo/assets/browser-B4c6lR-B.js").body;
  // The script and the style sheet refer to other files by name, so those names must match the
  // embedded ones or the page would load without them.
  EXPECT_THAT(script, HasSubstr("./browser-ponyfill-DXJqTURI.js"));
  const std::string style = get("_kelmo/assets/browser-D6WrBF8R.css").body;
  for (const auto* font : {"FrauncesVariable", "InterVariable", "JetBrainsMonoVariable"}) {
    EXPECT_THAT(style, HasSubstr(std::string("/_kelmo/fonts/") + font + ".woff2"));
  }

  // Outside the library and media routes a miss is plain text instead of "{}". "_kelmo" alone is a
  // miss too, unlike the empty path, which gives the start page.
  for (const std::string missing : {"_kelmo", "_kelmo/assets/other.js", "_kelmo/fonts/x.woff2", "_kelmo/a/b"}) {
    const AppRouteResponse answer = get(missing);
    EXPECT_TRUE(answer.not_found) << missing;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "Not Found");
    EXPECT_EQ(answer.cache, CachePolicy::NoStore);
  }
}

}  // namespace
}  // namespace kz::webdav::test
