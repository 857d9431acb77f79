/*
 * Runs the media repository against a small catalogue that the fixture builds before each test,
 * and checks what it lists, counts and finds. Most of the larger tests answer one question twice:
 * once through the narrowed route (page anchors, listing indexes, trigram tables, vocabularies)
 * and once through a plain statement over the joined tables, and require equal results. The tests
 * share the fixture's database, its map from item names to ids and its directory, and they edit
 * rows with raw SQL to reach unusual states. Page anchors live outside the database, so a test
 * that depends on them clears them or reads a fresh generation first.
 */
#include "media_lib/media/media_repository.hpp"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "app-file/db_key.hpp"

#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_filter.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/name_order.hpp"
#include "media_lib/media/page_anchors.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib::test {
namespace {

using Json = nlohmann::ordered_json;

// Adds to the library fixture the helpers that the tests below use to read one item, read one page
// and start from a common request. A failed read is recorded as a test failure and answered with
// an empty value, so the rest of the test still runs and reports.
class MediaRepositoryTest : public MediaLibraryFixture {
 protected:
  // The base fixture is set up first, because the library is built on top of what it prepares.
  // Tests may therefore use the ids of the standard items from their first line.
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    build_standard_library();
  }
  // Reads one item by its fixture name. The lookup uses at(), which throws for an unknown name,
  // whereas the ids[name] used elsewhere would insert an id of 0 and query for that. On a failed
  // read the caller gets a default MediaItem, so the comparisons after it may fail as well.
  MediaItem item(const std::string& name) {
    auto m = get_media_item(*db_, ids.at(name));
    EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().message);
    return m ? *m : MediaItem{};
  }
  // Runs the request through push_media_order_and_page, the route under test. An error also comes
  // back as an empty list, so a test that expects an empty page relies on the recorded failure to
  // tell the two apart.
  std::vector<MediaItem> page(MediaPageRequest req) {
    auto r = push_media_order_and_page(*db_, req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : std::vector<MediaItem>{};
  }
  // The limit of 100 is above the number of items these tests create, so an unchanged request
  // returns the whole list in one page. The sort is left at its default, which SortOrdersAndPaging
  // shows to be newest import first.
  MediaPageRequest request() {
    MediaPageRequest req;
    req.filter.library = LibraryScope{"default"};
    req.offset = 0;
    req.limit = 100;
    return req;
  }
};

TEST_F(MediaRepositoryTest, ProjectionOfAPlainItem) {
  const MediaItem m = item("clip 2.mp4");
  EXPECT_EQ(m.name, "clip 2.mp4");
  EXPECT_EQ(m.file_type, 2);
  EXPECT_EQ(m.width, 640);
  EXPECT_EQ(m.height, 480);
  // Stops the test here if there is no duration, because the next line dereferences it.
  ASSERT_TRUE(m.duration);
  EXPECT_DOUBLE_EQ(*m.duration, 1.5);
  EXPECT_EQ(m.path, (dir_ / "lib/A/clip 2.mp4").string());
  EXPECT_EQ(m.parent_id, folder_id("A"));
  EXPECT_FALSE(m.volume_id);  // visible copy on the local root
  EXPECT_TRUE(m.file_exists);  // no observation counts as online
  EXPECT_TRUE(m.has_file);
  EXPECT_EQ(m.storage, "reference");
  EXPECT_EQ(m.resource_count, 1);
  EXPECT_EQ(m.shared_file_count, 0);
  // The comparison is sensitive to order: "Travel" has to come before "beach", so a list sorted
  // without regard to case would fail here.
  EXPECT_EQ(media_item_tag_list(m.tags), (std::vector<std::string>{"Travel", "beach"}));

  const Json j = media_item_to_json(m);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The ordered JSON type keeps keys in insertion order, so this pins the order of the fields as
  // well as their names. No key for a volume is in the list: this item has no volume id, and the
  // field is left out rather than written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "mimeType", "size", "createdAt", "lastModified",
                                            "rating", "isHidden", "isEncrypted", "isDeleted", "width", "height",
                                            "duration", "localPath", "folderId", "fileExists", "hasFile", "tags",
                                            "contentHash", "storage", "resourceCount", "sharedFileCount"}));
  // An unknown MIME type is written as an explicit null, unlike the volume id. The key list above
  // has already shown that the key exists, which matters because operator[] on a const JSON object
  // must not be given a missing key.
  EXPECT_TRUE(j["mimeType"].is_null());
}

TEST_F(MediaRepositoryTest, ProjectionEdgeCases) {
  // Offline volume: carries its endpoint id.
  EXPECT_EQ(item("away.mkv").volume_id, offline_endpoint_);
  // Hidden and encrypted state words follow the tag names.
  exec("UPDATE assets SET visibility = 'hidden' WHERE id = " + std::to_string(ids["sealed.mp4"]));
  // The item was encrypted in the fixture and hidden by the update above. The words come out in
  // the order hidden, then encrypted, and they are decoded from the same tags text as ordinary tag
  // names.
  EXPECT_EQ(media_item_tag_list(item("sealed.mp4").tags), (std::vector<std::string>{"hidden", "encrypted"}));
  EXPECT_EQ(media_item_tag_list(item("photo.jpg").tags), std::vector<std::string>{});
  // A trashed item is answered with isDeleted.
  EXPECT_TRUE(item("trashed.jpg").is_deleted);
  // Without a live copy: no file.
  exec("UPDATE locations SET deleted_hlc = 'x' WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = " +
       std::to_string(ids["photo.jpg"]) + ")");
  // The item is read again after its copies are tombstoned, so the projection has a resource but
  // no live copy. The fields taken from a copy then fall back: an empty path, size 0, no folder,
  // and "reference" as the storage word.
  const MediaItem bare = item("photo.jpg");
  EXPECT_FALSE(bare.has_file);
  EXPECT_FALSE(bare.file_exists);
  EXPECT_EQ(bare.path, "");
  EXPECT_EQ(bare.size, 0);
  EXPECT_EQ(bare.storage, "reference");
  EXPECT_FALSE(bare.parent_id);
  // Unknown and tombstoned ids fail with the row-not-found text.
  auto missing = get_media_item(*db_, 999999);
  // The error is read on the next line, so a result that unexpectedly holds a value has to end the
  // test here.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kRowNotFoundText);
}

TEST_F(MediaRepositoryTest, TwoItemsSharingOneFileCountIt) {
  // A second item whose copy is the same folder file as clip 10.
  const int64_t twin = add_item({.name = "clip 10.mp4", .imported_at = 100, .create_file = false});
  (void)twin;
  // The count is of other items on the same file, not of holders in total: with two items sharing
  // the file, each of them reports 1.
  EXPECT_EQ(item("clip 10.mp4").shared_file_count, 1);
  auto t = get_media_item(*db_, twin);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->shared_file_count, 1);
  // A second copy of the same item does not count.
  EXPECT_EQ(item("clip 2.mp4").shared_file_count, 0);
}

TEST_F(MediaRepositoryTest, TagTextDecoding) {
  // A JSON array of strings is read as such. Its entries are trimmed and blank ones dropped, so "
  // a ", "" and "b" leave two tags.
  EXPECT_EQ(media_item_tag_list(R"([" a ", "", "b"])"), (std::vector<std::string>{"a", "b"}));
  // Text that is not a JSON array is split at commas, with the same trimming and dropping: " x", "
  // " and "y " give x and y.
  EXPECT_EQ(media_item_tag_list(" x, ,y "), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(media_item_tag_list("  "), std::vector<std::string>{});
  // An array of numbers is not accepted as a tag list, so the text falls back to the comma split.
  // The brackets stay in the pieces: "[1, 2]" becomes "[1" and "2]".
  EXPECT_EQ(media_item_tag_list("[1, 2]"), (std::vector<std::string>{"[1", "2]"}));
}

TEST_F(MediaRepositoryTest, SortOrdersAndPaging) {
  auto req = request();
  // The expected order for the default request, newest import first. The paging checks at the end
  // of the test cut their expected page out of this same list.
  const std::vector<int64_t> imported_desc = {ids["sealed.mp4"], ids["away.mkv"], ids["missing.mp3"],
                                              ids["hidden.png"], ids["photo.jpg"], ids["clip 10.mp4"],
                                              ids["clip 2.mp4"]};
  EXPECT_EQ(ids_of(page(req)), imported_desc);

  req.sort = SortField::Name;
  req.direction = SortDirection::Asc;
  auto by_name = ids_of(page(req));
  // Natural order: "clip 2" before "clip 10".
  EXPECT_EQ(by_name[0], ids["away.mkv"]);
  EXPECT_EQ(by_name[1], ids["clip 2.mp4"]);
  EXPECT_EQ(by_name[2], ids["clip 10.mp4"]);

  // Equal ratings tie by descending id in both directions.
  req.sort = SortField::Rating;
  req.direction = SortDirection::Asc;
  auto asc = ids_of(page(req));
  // Gives the index of an id in a page. An id that is absent gives the page's size, which is
  // greater than the index of an id that is present.
  auto pos = [&](const std::vector<int64_t>& v, int64_t id) { return std::find(v.begin(), v.end(), id) - v.begin(); };
  EXPECT_LT(pos(asc, ids["clip 10.mp4"]), pos(asc, ids["clip 2.mp4"]));
  // Ascending by rating ends with photo.jpg, so its rating is the highest in the list and the
  // equal ratings compared above lie before it.
  EXPECT_EQ(asc.back(), ids["photo.jpg"]);

  // Captured: undated items last in both directions.
  req.sort = SortField::Captured;
  for (auto dir : {SortDirection::Asc, SortDirection::Desc}) {
    req.direction = dir;
    auto v = ids_of(page(req));
    // The next line takes the first two entries by iterator, so a shorter list has to stop the
    // test rather than be read past its end.
    ASSERT_EQ(v.size(), 7u);
    // The order of the two dated items changes with the direction, so they are sorted by id before
    // the comparison. What is checked is that these two come first in both directions. The
    // expected pair relies on clip 2 having the lower id.
    std::vector<int64_t> dated(v.begin(), v.begin() + 2);
    std::sort(dated.begin(), dated.end());
    EXPECT_EQ(dated, (std::vector<int64_t>{ids["clip 2.mp4"], ids["clip 10.mp4"]}));
  }

  // Paging, and the default page of 10 from offset 0.
  req = request();
  // Offset 2 with limit 3 selects indexes 2, 3 and 4 of the newest-first list: missing.mp3,
  // hidden.png and photo.jpg.
  req.offset = 2;
  req.limit = 3;
  EXPECT_EQ(ids_of(page(req)), std::vector<int64_t>(imported_desc.begin() + 2, imported_desc.begin() + 5));
  // With neither an offset nor a limit set, the default page of 10 still holds the seven items, so
  // the whole list comes back.
  req.offset.reset();
  req.limit.reset();
  EXPECT_EQ(page(req).size(), 7u);
}

TEST_F(MediaRepositoryTest, PagesJoinUpToTheWholeList) {
  for (SortField sort : {SortField::Imported, SortField::Captured, SortField::Rating, SortField::Name, SortField::Size}) {
    for (bool keyword : {false, true}) {
      auto req = request();
      req.sort = sort;
      req.direction = SortDirection::Asc;
      if (keyword) req.filter.criteria.keywords = {"i"};  // reads the visible copy's name
      // The whole list is read before the offset and limit are changed, with the request's limit
      // of 100, and is the reference for the joined pages.
      const auto whole = ids_of(page(req));
      std::vector<int64_t> joined;
      // Offsets 0, 2, 4, 6 and 8 cover the seven listed items and then ask for a page past the
      // end, which has to add nothing. If ties were broken differently from page to page, an id
      // would be repeated or skipped and the joined list would differ.
      for (int32_t at = 0; at < 9; at += 2) {
        req.offset = at;
        req.limit = 2;
        for (int64_t id : ids_of(page(req))) joined.push_back(id);
      }
      EXPECT_EQ(joined, whole) << static_cast<int>(sort) << " " << keyword;
      EXPECT_FALSE(whole.empty());
    }
  }
}

// Pages are chosen before their projection is built (and the size order walks the copies by
// size): every sort, direction and filter must give the rows of the whole projection sorted,
// including an item without any live copy (no size) and a resource without a name of its own
// (named by its copy).
// The orders that seek start a page after the previous page's last row when a list is
// scrolled: every page of every such order, in both directions and under several filters,
// agrees with the plain statement, also when the catalogue changes between pages (through the
// pool, and through a connection of its own as another process or the merge writes) and when the
// list jumps back or forward.
TEST_F(MediaRepositoryTest, ScrolledPagesAgreeWithThePlainStatement) {
  // Anchors are kept outside the database object, so those left by an earlier test in the same
  // process could otherwise be used for this catalogue.
  forget_page_anchors();
  // Runs of equal keys, so the id decides within them.
  for (int i = 0; i < 14; ++i) {
    // Import times run from 40000 (i = 0 to 2) to 40004 (i = 12 and 13) and ratings cycle through
    // 0, 20 and 40, so pages of four begin and end inside runs of equal keys. Items 0, 5 and 10
    // are hidden, which gives the filter without protected items something to leave out.
    add_item({.name = "same " + std::to_string(i) + ".jpg", .imported_at = 40'000 + i / 3, .rating = i % 3 * 20,
              .hidden = i % 5 == 0, .create_file = false});
  }
  // The reference answer: it builds the statement from the request alone and reads the ids from
  // column 0, without going through the function that remembers where earlier pages ended.
  auto plain = [&](const MediaPageRequest& req) {
    const QueryBuilder q = media_page_query(req);
    std::vector<int64_t> out;
    auto read = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      auto stmt = q.prepare(c);
      if (!stmt) return std::unexpected(stmt.error());
      while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        out.push_back(stmt->column_int(0));
      }
    });
    // The message is evaluated when the expectation fails and not otherwise, so error() is not
    // called on a result that holds a value. The same pattern is used throughout these tests.
    EXPECT_TRUE(read) << read.error().message;
    return out;
  };
  struct Order {
    SortField field;
    SortDirection dir;
  };
  const Order orders[] = {{SortField::Imported, SortDirection::Desc}, {SortField::Imported, SortDirection::Asc},
                          {SortField::Rating, SortDirection::Desc},   {SortField::Rating, SortDirection::Asc},
                          {SortField::Manual, SortDirection::Asc}};
  struct Filter {
    const char* label;
    std::function<void(MediaListFilter&)> set;
  };
  const Filter filters[] = {{"none", [](MediaListFilter&) {}},
                            {"keyword", [](MediaListFilter& f) { f.criteria.keywords = {"same"}; }},
                            {"no protected items", [](MediaListFilter& f) { f.show_protected_items = false; }}};
  // Takes the request by value, so setting the offset does not change the caller's request. It
  // compares one page with the plain statement at the same offset.
  auto page_at = [&](MediaPageRequest req, int32_t offset, const std::string& what) {
    req.offset = offset;
    EXPECT_EQ(ids_of(page(req)), plain(req)) << what << " at " << offset;
  };
  sqlite::OpenOptions o;
  // The database is encrypted, so a connection opened outside the pool needs the same key in its
  // options before it can read the file.
  auto keyed = app_file::with_sqlcipher_key(o, kFixtureDatabaseKey);
  ASSERT_TRUE(keyed);
  // A connection that the pool does not know of. Its commits stand for those of another process:
  // the repository has to notice them through the database itself.
  auto other = sqlite::Connection::open(dir_ / "data.db", *keyed);
  ASSERT_TRUE(other) << other.error().message;
  int round = 0;
  for (const auto& order : orders) {
    for (const auto& f : filters) {
      auto req = request();
      req.sort = order.field;
      req.direction = order.dir;
      // Pages of four do not line up with the runs of three equal import times, so the last row of
      // a page often shares its key with the first row of the next one.
      req.limit = 4;
      f.set(req.filter);
      const std::string what = std::string(f.label) + ", order " + std::to_string(static_cast<int>(order.field)) +
                               (order.dir == SortDirection::Asc ? " asc" : " desc");
      // Scrolls through the list once, which leaves anchors for the later pages. Without a filter
      // there are 21 items (7 of the library and 14 added), so the pages at 24 and 28 are past the
      // end and compare as empty.
      for (int32_t offset = 0; offset <= 28; offset += 4) page_at(req, offset, what);
      // Changes between pages, then the pages again: scrolled on, jumped back and forward.
      const std::string n = std::to_string(round++);
      // The new row falls in the middle of the list by import time and by rating, so rows after it
      // shift by one. An anchor taken before the insert would start the next page one row off.
      add_item({.name = "same new " + n + ".jpg", .imported_at = 40'002, .rating = 20, .create_file = false});
      page_at(req, 8, what + ", an item added");
      page_at(req, 12, what + ", an item added");
      // Moves the item just added to another place in both the import and the rating order.
      // MAX(id) is needed because the item with i = 7 also has rating 20 and import time 40002.
      ASSERT_TRUE(other->exec("UPDATE assets SET rating = 40, imported_at_ms = 40001 WHERE id = (SELECT MAX(id) FROM "
                              "assets WHERE rating = 20 AND imported_at_ms = 40002)"));
      page_at(req, 16, what + ", changed elsewhere");
      page_at(req, 4, what + ", jumped back");
      page_at(req, 24, what + ", jumped forward");
      // Takes the oldest item still listed at 40001. In the first three rounds these are the items
      // with i = 3, 4 and 5, and after that the ones moved there by earlier rounds. One item is
      // added and one trashed per round, so the unfiltered list keeps its length from round to
      // round.
      exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = (SELECT MIN(id) FROM assets WHERE imported_at_ms = 40001 "
           "AND trashed_at_ms IS NULL)");
      page_at(req, 28, what + ", an item trashed");
      // Reads the pages from the start once more, so the anchors remembered after the changes are
      // put to use as well.
      for (int32_t offset = 0; offset <= 28; offset += 4) page_at(req, offset, what + ", again");
    }
  }
}

// A connection's own writes, another connection's commits and a connection seen for the first
// time each start a new generation of the page anchors; reading alone does not.
TEST_F(MediaRepositoryTest, PageAnchorsAreForgottenWhenTheCatalogueMayHaveChanged) {
  sqlite::OpenOptions o;
  auto keyed = app_file::with_sqlcipher_key(o, kFixtureDatabaseKey);
  ASSERT_TRUE(keyed);
  // Both connections are opened directly, so the test decides which of them writes and which
  // observes. With pooled connections it could not tell them apart.
  auto a = sqlite::Connection::open(dir_ / "data.db", *keyed);
  auto b = sqlite::Connection::open(dir_ / "data.db", *keyed);
  ASSERT_TRUE(a && b);
  // Returns the generation seen through one connection. A failure is recorded and answered as 0.
  auto observe = [](sqlite::Connection& c) {
    auto g = observe_catalogue_generation(c);
    EXPECT_TRUE(g) << g.error().message;
    return g.value_or(0);
  };
  const uint64_t first = observe(*a);
  EXPECT_GT(observe(*b), first) << "a connection seen for the first time";
  // Both connections have now been seen, so observing either of them again without a write has to
  // give this same number.
  const uint64_t settled = observe(*a);
  EXPECT_EQ(observe(*a), settled);
  EXPECT_EQ(observe(*b), settled);
  // Stores an anchor at position 9 for this list key, under the settled generation. The lookups
  // below vary one thing at a time: the wanted position, the list key and, after a write, the
  // generation.
  remember_page_anchor("list", {9, 100, 7}, settled);
  ASSERT_TRUE(nearest_page_anchor("list", 20, settled));
  // A page starting at 20 can seek from the anchor at 9, since it lies before it.
  EXPECT_EQ(nearest_page_anchor("list", 20, settled)->position, 9);
  // An anchor at 9 is no use for position 8: a seek goes forward from a row that has been read, so
  // there is nothing to start from.
  EXPECT_FALSE(nearest_page_anchor("list", 8, settled));
  EXPECT_FALSE(nearest_page_anchor("another list", 20, settled));

  ASSERT_TRUE(a->exec("UPDATE assets SET rating = rating + 1"));
  const uint64_t after_own = observe(*a);
  EXPECT_GT(after_own, settled);
  // The anchor was remembered under the earlier generation, so it is not offered for the new one,
  // although the list key and the position are unchanged.
  EXPECT_FALSE(nearest_page_anchor("list", 20, after_own));
  // b sees a's commit.
  ASSERT_TRUE(b->query_int("SELECT COUNT(*) FROM assets"));
  const uint64_t seen_by_b = observe(*b);
  EXPECT_GT(seen_by_b, after_own);
  // This puts the ratings back to what they were, but the generation counts writes and does not
  // compare contents, so it has to advance on the other connection too.
  ASSERT_TRUE(b->exec("UPDATE assets SET rating = rating - 1"));
  EXPECT_GT(observe(*a), seen_by_b);
}

TEST_F(MediaRepositoryTest, ChosenPagesAgreeWithTheWholeProjectionSorted) {
  // Tombstones the copies of photo.jpg, which leaves that item without a size for the size order.
  exec("UPDATE locations SET deleted_hlc = 'x' WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = " +
       std::to_string(ids["photo.jpg"]) + ")");
  // Leaves clip 10 without a name on its resource, so the name order and the keyword search have
  // to take its name from the copy.
  exec("UPDATE asset_resources SET file_name = NULL WHERE id = (SELECT master_resource_id FROM assets WHERE id = " +
       std::to_string(ids["clip 10.mp4"]) + ")");
  // Names whose natural order the name-key index only roughly knows: digit runs with leading
  // zeros, case, accents, characters just below and above the digits, and two whose lower-case
  // forms are ASCII (U+212A, U+0130), which the key leaves unplaced.
  const std::vector<std::string> stress = {
      "Clip 02.mp4", "clip 2a.mp4", "CLIP 11.MP4", "clip 011.mp4", "clip 9.mp4",   "clip.mp4",
      "clip!.mp4",   "clip_.mp4",   "Clip 2.mp4",  "\xC3\x89lan.jpg", "\xC3\xA9lan 2.jpg", "eclair.jpg",
      "\xE2\x84\xAA" "elvin.jpg", "kelvin.jpg", "\xC4\xB0stanbul 3.jpg", "istanbul 3.jpg", "2024-05-01.jpg", "11.jpg",
      "9.jpg",       "~.jpg"};
  for (size_t i = 0; i < stress.size(); ++i) {
    // The import times differ from item to item, so the import order of these names is settled
    // without a tie. The items use the default ratings, which gives the rating order ties to break
    // by id.
    add_item({.name = stress[i], .imported_at = 20'000 + static_cast<int64_t>(i), .create_file = false});
  }
  // More items without a copy, for the size order's items without a size: one whose copy row is
  // gone, one whose copy now belongs to another item's resource.
  const auto master = [&](const std::string& name) {
    // Returns a subselect in parentheses for an item's master resource, to be pasted into the
    // statements below. SQLite resolves it when the statement runs.
    return "(SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids[name]) + ")";
  };
  exec("DELETE FROM locations WHERE resource_id = " + master("missing.mp3"));
  // Moves the copy instead of deleting it. hidden.png then has no copy of its own, and clip 2's
  // resource gains one.
  exec("UPDATE locations SET resource_id = " + master("clip 2.mp4") + " WHERE resource_id = " + master("hidden.png"));
  // Those items come from the table of resources without a copy, not from a look at every item.
  auto covered = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<bool> {
    // The table counts as covering when it exists and no copy sits on an endpoint unknown to the
    // catalogue. Either condition failing makes the answer false, and the size order could then
    // not rely on the table.
    auto present = has_listing_table(c, kWithoutCopyTable);
    if (!present) return present;
    auto stmt = copies_on_unknown_endpoints_query().prepare(c);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *present && *row && stmt->column_int(0) == 0;
  });
  ASSERT_TRUE(covered) << covered.error().message;
  EXPECT_TRUE(*covered);
  // The three resources lost their copies in three ways: by a tombstone, by a deleted row and by a
  // move to another resource. The table has to hold all three.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM listing_resources_without_copy WHERE resource_id IN (" + master("photo.jpg") +
                   ", " + master("missing.mp3") + ", " + master("hidden.png") + ")"),
            3);
  struct Sort {
    SortField field;
    const char* key;
  };
  // Pairs each sort field with the SQL key that defines it for the reference statement. The
  // capture time is taken from the item, then from its resource, then from its content. The name
  // key is the projected name, compared with the NATURAL_ORDER collation.
  const Sort sorts[] = {{SortField::Imported, "a.imported_at_ms"},
                        {SortField::Captured, "COALESCE(a.captured_at_ms, r.captured_at_ms, c.captured_at_ms)"},
                        {SortField::Rating, "a.rating"},
                        {SortField::Name, "name COLLATE NATURAL_ORDER"},
                        {SortField::Size, "l.byte_size"}};
  struct Filter {
    const char* label;
    std::vector<std::string> keywords;
    std::vector<MediaState> exclude_states;
  };
  // The third filter matches the resource without a name through its copy, as clip 10 is the one
  // item whose name holds "10". Its result has a single row, which also exercises lists shorter
  // than a page.
  const Filter filters[] = {{"none", {}, {}},
                            {"keyword in a name", {"clip"}, {}},
                            {"keyword read from a copy", {"10"}, {}},
                            {"no offline copies", {}, {MediaState::Offline}}};
  for (const auto& sort : sorts) {
    for (auto dir : {SortDirection::Asc, SortDirection::Desc}) {
      for (const auto& f : filters) {
        auto req = request();
        req.sort = sort.field;
        req.direction = dir;
        req.filter.criteria.keywords = f.keywords;
        req.filter.criteria.exclude_states = f.exclude_states;
        // The reference statement projects every row that the filters let through and then sorts
        // the result, without a limit. It is slow but leaves no room for a mistake in choosing a
        // page early.
        QueryBuilder whole(push_media_projection());
        push_media_list_filters(req.filter, whole);
        whole.push(" ORDER BY ").push(sort.key).push(dir == SortDirection::Asc ? " ASC" : " DESC");
        // SQLite sorts NULL before other values ascending and after them descending. Undated items
        // have to come last both ways, so the capture order says so explicitly. The size order
        // keeps SQLite's rule, so items without a copy lead the ascending list.
        if (sort.field == SortField::Captured) whole.push(" NULLS LAST");
        // The id breaks ties downwards whatever the direction of the main key, as the listing
        // under test does.
        whole.push(", a.id DESC");
        std::vector<int64_t> expected;
        auto read = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
          auto stmt = whole.prepare(c);
          if (!stmt) return std::unexpected(stmt.error());
          for (;;) {
            auto more = stmt->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            expected.push_back(stmt->column_int(0));
          }
        });
        ASSERT_TRUE(read) << read.error().message;
        const std::string what = std::string(sort.key) + (dir == SortDirection::Asc ? " asc, " : " desc, ") + f.label;
        EXPECT_EQ(ids_of(page(req)), expected) << what;
        std::vector<int64_t> paged;
        // The bound goes three past the size, so at least one page at or after the end is
        // requested. With 27 rows the offsets run from 0 to 27, and the page at 27 has to be
        // empty.
        for (int32_t at = 0; at < static_cast<int32_t>(expected.size()) + 3; at += 3) {
          req.offset = at;
          req.limit = 3;
          for (int64_t id : ids_of(page(req))) paged.push_back(id);
        }
        EXPECT_EQ(paged, expected) << what << ", in pages of 3";
        if (f.keywords.empty() && f.exclude_states.empty()) {
          // Without a filter the list has the 7 items of the library and the 20 names added above,
          // 27 together. Checking the number guards against both statements losing the same rows.
          EXPECT_EQ(expected.size(), 7u + stress.size()) << what;
        }
        if (sort.field == SortField::Name) {
          // The first pages are chosen through the name-key index, not by sorting every item.
          auto bound = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<bool> {
            // Asks the name-key index for the bound of a first page of three. A row comes back
            // when the window holds enough matching items, and no row means that the page has to
            // be chosen another way.
            auto stmt = name_order_bound_query(req.filter, dir, 3, kNameOrderWindowMin).prepare(c);
            if (!stmt) return std::unexpected(stmt.error());
            return stmt->step();
          });
          ASSERT_TRUE(bound) << bound.error().message;
          // With the keyword "10" a single item matches, which is fewer than three, so no bound is
          // expected there. The filters with three or more matches have to get one.
          EXPECT_EQ(*bound, expected.size() >= 3) << what;
        }
      }
    }
  }
  // The keyword read from a copy found the resource without a name.
  auto req = request();
  req.filter.criteria.keywords = {"10"};
  EXPECT_EQ(ids_of(page(req)), std::vector<int64_t>{ids["clip 10.mp4"]});
}

// Counts and the capture histogram read the listing indexes (a count of a plain filter merges
// the items with the live resources): they must agree with the whole join for every filter,
// including items whose master resource is gone, another item's, missing or unset, items of
// another library, and capture times on the item, the resource or the content.
TEST_F(MediaRepositoryTest, CountsAndTheHistogramAgreeWithTheWholeJoin) {
  auto master_of = [&](const std::string& name) {
    return "(SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids.at(name)) + ")";
  };
  // Adds an item dated at the given hour and returns its id as text for a statement. At 11 the
  // capture time is 11 * 3600000 ms, so the item would appear in hour 11 of the histogram if it
  // were wrongly counted.
  auto add = [&](const std::string& name, int64_t at) {
    ids[name] = add_item({.name = name, .imported_at = at, .captured_at = at * 3'600'000, .create_file = false});
    return std::to_string(ids[name]);
  };
  exec("UPDATE asset_resources SET deleted_hlc = 'x' WHERE id = " + master_of("missing.mp3"));
  // add() runs while the text of the statement is built, so the item exists before the UPDATE is
  // executed. The item then points at a resource that belongs to clip 2, and the join rejects it
  // because the resource's asset_id is another item's.
  exec("UPDATE assets SET master_resource_id = " + master_of("clip 2.mp4") + " WHERE id = " + add("foreign.mp4", 11));
  exec("UPDATE assets SET master_resource_id = NULL WHERE id = " + add("unset.mp4", 12));
  // No resource has this id, so the join finds no master and the item is not counted.
  exec("UPDATE assets SET master_resource_id = 987654 WHERE id = " + add("dangling.mp4", 13));
  exec("UPDATE assets SET library_id = 'other' WHERE id = " + add("elsewhere.mp4", 14));
  // 7200000 ms is hour 2. It is set on the item itself, which comes before the times of the
  // resource and the content.
  exec("UPDATE assets SET captured_at_ms = 7200000 WHERE id = " + add("dated item.mp4", 15));
  // 10800000 ms is hour 3, set on the resource, so photo.jpg is dated through the second step of
  // the fallback.
  exec("UPDATE asset_resources SET captured_at_ms = 10800000 WHERE id = " + master_of("photo.jpg"));
  exec("UPDATE assets SET visibility = 'hidden', trashed_at_ms = 1 WHERE id = " + add("hidden trashed.mp4", 16));
  // A resource without a file type of its own takes its content's.
  exec("UPDATE asset_resources SET file_type = NULL WHERE id = " + master_of("clip 10.mp4"));
  // The resource's own type was cleared above, so clip 10 counts as type 2 through its content
  // alone.
  exec("UPDATE contents SET file_type = 2 WHERE id = (SELECT content_id FROM asset_resources WHERE id = " +
       master_of("clip 10.mp4") + ")");
  // A resource without a name of its own: a keyword finds it by its copy's name.
  exec("UPDATE asset_resources SET file_name = NULL WHERE id = " + master_of("dated item.mp4"));

  const int64_t beach = scalar("SELECT tag_id FROM tag_names WHERE name = 'beach'");
  const int64_t travel = scalar("SELECT tag_id FROM tag_names WHERE name_normalized = 'travel'");
  const int64_t secret = scalar("SELECT tag_id FROM tag_names WHERE name = 'secret'");
  exec("UPDATE assets SET visibility = 'visible' WHERE id = " + std::to_string(ids.at("vault.mov")));
  struct Filter {
    const char* label;
    std::function<void(MediaListFilter&)> set;
    // The type passed to the count statement as an argument of its own. It is separate from
    // criteria.file_type, which some of the filters below set instead, so both routes are covered.
    std::optional<int32_t> file_type;
  };
  // Keywords resolved as a query resolves them: one or two characters go through the trigram
  // tables' vocabularies.
  auto resolve_keywords = [&](MediaListFilter& f, std::vector<std::string> keywords) {
    // Resolves the keywords against the catalogue as it is at the moment and copies the results
    // into the filter. The filters call this again on each pass, so after the listing indexes are
    // dropped the same keywords resolve to the plain search.
    MediaCriteria criteria;
    criteria.keywords = std::move(keywords);
    auto r = db_->with_connection([&](sqlite::Connection& c) { return apply_media_criteria(c, criteria, std::nullopt); });
    ASSERT_TRUE(r) << r.error().message;
    // Without the short texts' indexes nothing is narrowed.
    const bool indexed = scalar("SELECT COUNT(*) FROM sqlite_schema WHERE name = '" + std::string(kShortNamesIndex) + "'");
    // There is one flag per keyword. For these short keywords the flags are true exactly when the
    // index of short names exists.
    EXPECT_EQ(r->keyword_trigrams, std::vector<bool>(criteria.keywords.size(), indexed));
    f.criteria.keywords = r->keywords;
    f.criteria.keyword_trigrams = r->keyword_trigrams;
    f.criteria.short_keywords = r->short_keywords;
    f.criteria.trigram_tables = r->trigram_tables;
  };
  const Filter filters[] = {
      {"public items", [](MediaListFilter&) {}, {}},
      {"two letters through the vocabularies", [&](MediaListFilter& f) { resolve_keywords(f, {"LI"}); }, {}},
      {"a letter through the vocabularies, videos", [&](MediaListFilter& f) { resolve_keywords(f, {"4"}); }, 2},
      {"two letters read from a copy", [&](MediaListFilter& f) { resolve_keywords(f, {"da"}); }, {}},
      {"two letters and a letter, a tag, every scope",
       [&](MediaListFilter& f) {
         resolve_keywords(f, {"li", "m"});
         f.criteria.include_tag_ids = {travel};
         f.vault = VaultFilter::unrestricted();
       },
       {}},
      {"two letters through the vocabularies in another library",
       [&](MediaListFilter& f) {
         f.library = LibraryScope{"other"};
         // The match is in "elsewhere.mp4", which was moved to the library "other" above. The
         // vocabularies cover every library, so the library condition still has to be applied to
         // what they find.
         resolve_keywords(f, {"wh"});
       },
       {}},
      {"a letter through the vocabularies in the trash, no protected items",
       [&](MediaListFilter& f) {
         f.deleted_only = true;
         f.show_protected_items = false;
         resolve_keywords(f, {"h"});
       },
       {}},
      {"vault open", [&](MediaListFilter& f) { f.vault = VaultFilter::public_and_vault(vault_tag_); }, {}},
      {"every scope", [](MediaListFilter& f) { f.vault = VaultFilter::unrestricted(); }, {}},
      {"no protected items", [](MediaListFilter& f) { f.show_protected_items = false; }, {}},
      {"trash", [](MediaListFilter& f) { f.deleted_only = true; }, {}},
      {"trash, every scope, no protected items",
       [](MediaListFilter& f) {
         f.deleted_only = true;
         f.vault = VaultFilter::unrestricted();
         f.show_protected_items = false;
       },
       {}},
      {"another library", [](MediaListFilter& f) { f.library = LibraryScope{"other"}; }, {}},
      {"keyword", [](MediaListFilter& f) { f.criteria.keywords = {"clip"}; }, {}},
      {"keywords through the trigram tables",
       [](MediaListFilter& f) {
         f.criteria.keywords = {"clip", "ip 1"};
         f.criteria.trigram_tables = true;
       },
       {}},
      {"a tag name as a keyword, through the tables",
       [](MediaListFilter& f) {
         f.criteria.keywords = {"TRAVEL"};
         f.criteria.trigram_tables = true;
       },
       {}},
      {"a tag", [&](MediaListFilter& f) { f.criteria.include_tag_ids = {beach}; }, {}},
      // Links of both scope tags: the tag's links are found per scope tag.
      {"two tags, one on a vault item, the vault open",
       [&](MediaListFilter& f) {
         f.criteria.include_tag_ids = {secret};
         f.vault = VaultFilter::public_and_vault(vault_tag_);
       },
       {}},
      {"a tag on public and vault items, every scope",
       [&](MediaListFilter& f) {
         f.criteria.include_tag_ids = {travel};
         f.vault = VaultFilter::unrestricted();
       },
       {}},
      {"a keyword without wildcards through the tables, a tag, videos by the criteria",
       [&](MediaListFilter& f) {
         f.criteria.include_tag_ids = {travel};
         f.criteria.keywords = {"CLIP"};
         f.criteria.file_type = 2;
         f.criteria.trigram_tables = true;
       },
       {}},
      {"a keyword of a resource without a type of its own, through the tables, videos",
       [&](MediaListFilter& f) {
         // The match is clip 10, whose resource has no file type, so this filter fails if the type
         // is read from the resource without falling back to the content.
         f.criteria.keywords = {"clip 1"};
         f.criteria.trigram_tables = true;
       },
       2},
      {"a tag and a keyword through the tables, videos",
       [&](MediaListFilter& f) {
         f.criteria.include_tag_ids = {travel};
         f.criteria.keywords = {"photo"};
         f.criteria.trigram_tables = true;
       },
       2},
      {"no offline copies", [](MediaListFilter& f) { f.criteria.exclude_states = {MediaState::Offline}; }, {}},
      {"videos by the criteria, with a keyword",
       [](MediaListFilter& f) {
         f.criteria.file_type = 2;
         f.criteria.keywords = {"clip"};
       },
       {}},
      {"videos by the criteria, captured from the first hour",
       [](MediaListFilter& f) {
         f.criteria.file_type = 2;
         f.criteria.captured_from = 3'600'000;
       },
       {}},
      {"trashed videos", [](MediaListFilter& f) { f.deleted_only = true; }, 2},
      {"videos", [](MediaListFilter&) {}, 2},
      {"a tag left out, a keyword through the tables",
       [&](MediaListFilter& f) {
         f.criteria.exclude_tag_ids = {beach};
         f.criteria.keywords = {"clip"};
         f.criteria.trigram_tables = true;
       },
       {}},
      {"a keyword read from a copy, through the tables",
       [](MediaListFilter& f) {
         // The resource of "dated item.mp4" has no name, so the match is found through its copy,
         // and in another case than the keyword's.
         f.criteria.keywords = {"DATED"};
         f.criteria.trigram_tables = true;
       },
       {}},
      {"a keyword through the tables in another library",
       [](MediaListFilter& f) {
         f.library = LibraryScope{"other"};
         f.criteria.keywords = {"where"};
         f.criteria.trigram_tables = true;
       },
       {}},
      {"keywords through the tables, the vault open",
       [&](MediaListFilter& f) {
         f.vault = VaultFilter::public_and_vault(vault_tag_);
         // Both keywords occur in "vault.mov", so the result depends on the vault's scope being
         // let in as well as on both keywords matching.
         f.criteria.keywords = {".mov", "vau"};
         f.criteria.trigram_tables = true;
       },
       {}},
      {"a keyword through the tables, no protected items",
       [](MediaListFilter& f) {
         f.show_protected_items = false;
         f.criteria.keywords = {"clip"};
         f.criteria.trigram_tables = true;
       },
       {}},
      {"keywords through the tables, every scope, a tag and a tag left out, videos",
       [&](MediaListFilter& f) {
         f.vault = VaultFilter::unrestricted();
         f.criteria.keywords = {"mp4", "clip"};
         f.criteria.include_tag_ids = {travel};
         f.criteria.exclude_tag_ids = {secret};
         f.criteria.trigram_tables = true;
       },
       2},
      {"tags and the file type alone, every scope",
       [&](MediaListFilter& f) {
         f.vault = VaultFilter::unrestricted();
         f.criteria.include_tag_ids = {travel};
         f.criteria.file_type = 2;
       },
       {}},
  };
  // Turns the rows of a statement into text so that counts and histograms compare directly:
  // columns are joined by "|" and NULL is written as "-". Hour 2 with one item reads "2|1", and
  // undated items read "-|" followed by their number.
  auto rows_of = [&](const QueryBuilder& q) {
    std::vector<std::string> out;
    auto read = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      auto stmt = q.prepare(c);
      if (!stmt) return std::unexpected(stmt.error());
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        std::string row;
        for (int i = 0; i < stmt->column_count(); ++i) {
          row += (i ? "|" : "") + (stmt->column_optional_int(i) ? std::to_string(*stmt->column_optional_int(i)) : "-");
        }
        out.push_back(std::move(row));
      }
    });
    EXPECT_TRUE(read) << read.error().message;
    return out;
  };
  // Compares the variants of the count and histogram statements with the whole join for each
  // filter. The second argument says whether the listing indexes exist. Without them the variant
  // that goes through the item index is skipped.
  auto check_every_filter = [&](const char* indexes, bool with_indexes) {
    for (const auto& f : filters) {
      auto req = request();
      f.set(req.filter);
      // The whole join tests every keyword on every item.
      MediaListFilter plain = req.filter;
      // The reference must not depend on what it checks, so the narrowing found for the keywords
      // is removed and their text is matched instead.
      plain.criteria.keyword_trigrams.clear();
      plain.criteria.short_keywords.clear();
      // Builds the reference from a given SELECT head, so the total and the hourly histogram share
      // one FROM clause and one set of filters.
      auto join = [&](std::string head) {
        QueryBuilder q(std::move(head));
        // The inner join carries the three conditions for a valid master: the item points at it,
        // it belongs to that item, and it is not deleted. Copies and contents are joined with LEFT
        // JOIN, so an item without them is still counted.
        q.push(" FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND "
               "r.deleted_hlc IS NULL LEFT JOIN locations l ON l.id = ");
        q.push(visible_location_sql()).push(" LEFT JOIN contents c ON c.id = r.content_id");
        push_media_list_filters(plain, q);
        if (f.file_type) q.push(" AND COALESCE(r.file_type, c.file_type) = ?").bind_int(*f.file_type);
        return q;
      };
      const auto expected_total = rows_of(join("SELECT COUNT(*)"));
      const std::string what = std::string(f.label) + ", " + indexes;
      EXPECT_EQ(rows_of(count_media_statement(req.filter, f.file_type)), expected_total) << what;
      // The trailing flags choose between routes to the same number. As the messages name them,
      // these are the stored sums, the item index and the table of counted items.
      EXPECT_EQ(rows_of(count_media_statement(req.filter, f.file_type, true)), expected_total) << what << ", sums";
      if (with_indexes) {
        EXPECT_EQ(rows_of(count_media_statement(req.filter, f.file_type, true, true)), expected_total)
            << what << ", through the item index";
      }
      EXPECT_EQ(rows_of(count_media_statement(req.filter, f.file_type, false, false, true)), expected_total)
          << what << ", from the counted items";
      // The histogram statement takes no separate file type, so filters that carry one end after
      // the counts.
      if (f.file_type) continue;
      QueryBuilder by_hour =
          join("SELECT COALESCE(a.captured_at_ms, r.captured_at_ms, c.captured_at_ms) / 3600000 AS hour, COUNT(*)");
      by_hour.push(" GROUP BY hour ORDER BY hour");
      const auto expected = rows_of(by_hour);
      EXPECT_EQ(rows_of(capture_histogram_statement(req.filter)), expected) << what;
      EXPECT_EQ(rows_of(capture_histogram_statement(req.filter, true)), expected) << what << ", sums";
    }
  };
  // If the sums were not usable, the variants that ask for them could pass without reading them,
  // so the test requires this first.
  auto sums_usable = db_->with_connection([](sqlite::Connection& c) { return item_sums_usable(c); });
  ASSERT_TRUE(sums_usable && *sums_usable);
  check_every_filter("with the listing indexes", true);
  // The odd items count as the join has them: neither an item whose master is gone, another
  // item's, unset or dangling, nor one of another library; the item's own capture time comes
  // before its resource's, which comes before its content's.
  auto req = request();
  // The fixture lists seven items. missing.mp3 drops out because its resource is tombstoned, and
  // "dated item.mp4" is added, which makes seven again. The other five items added above are left
  // out by their master, their library or the trash.
  EXPECT_EQ(rows_of(count_media_statement(req.filter, std::nullopt)), std::vector<std::string>{"7"});
  const auto hours = rows_of(capture_histogram_statement(req.filter));
  for (const char* hour : {"2|1", "3|1"}) EXPECT_NE(std::find(hours.begin(), hours.end(), hour), hours.end()) << hour;
  for (const auto& row : hours) {
    // Hours 11 to 14 belong to the foreign, unset, dangling and other-library items, which must
    // not be counted. Hour 15 was the first date of "dated item.mp4", which now counts under hour
    // 2 by the item's own time.
    for (const char* hour : {"11|", "12|", "13|", "14|", "15|"}) EXPECT_FALSE(row.starts_with(hour)) << row;
  }

  // The plain count and the histogram read index entries only: the count merges two index
  // walks, the histogram looks each item's resource and content up in their listing indexes.
  auto plan = [&](const QueryBuilder& q) {
    // EXPLAIN QUERY PLAN prefixes the unchanged statement, and the values are bound again, so the
    // plan is that of the statement really used. The fourth column of each plan row, index 3,
    // holds the description.
    QueryBuilder explain("EXPLAIN QUERY PLAN " + q.sql());
    for (const auto& v : q.values()) explain.bind(v);
    auto text = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::string> {
      auto stmt = explain.prepare(c);
      if (!stmt) return std::unexpected(stmt.error());
      std::string out;
      while (stmt->step().value_or(false)) out += stmt->column_string(3) + "\n";
      return out;
    });
    EXPECT_TRUE(text) << text.error().message;
    return text.value_or("");
  };
  const std::string count_plan = plan(count_media_statement(req.filter, std::nullopt));
  // INTERSECT by merge means that both sides are read in index order and matched in step, without
  // a lookup for each item.
  EXPECT_NE(count_plan.find("MERGE (INTERSECT)"), std::string::npos) << count_plan;
  EXPECT_NE(count_plan.find("COVERING INDEX listing_assets_live_master"), std::string::npos) << count_plan;
  EXPECT_NE(count_plan.find("COVERING INDEX listing_resources_live"), std::string::npos) << count_plan;
  // A count with keywords reads the counted items of the first keyword's resources by their key.
  {
    auto keyword = request();
    keyword.filter.criteria.keywords = {"clip", "mp4"};
    keyword.filter.criteria.include_tag_ids = {travel};
    keyword.filter.criteria.trigram_tables = true;
    const std::string keyword_plan = plan(count_media_statement(keyword.filter, 2, true, true, true));
    // A lookup by rowid for each candidate of the keyword shows that the count starts from the
    // keyword's few resources. The next check makes sure that the index over the live items is not
    // walked instead.
    EXPECT_NE(keyword_plan.find("SEARCH x USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << keyword_plan;
    EXPECT_EQ(keyword_plan.find("listing_assets_live_master"), std::string::npos) << keyword_plan;
  }
  const std::string histogram_plan = plan(capture_histogram_statement(req.filter));
  for (const char* index : {"listing_assets_live_master", "listing_resources_live", "listing_contents_captured"}) {
    EXPECT_NE(histogram_plan.find(std::string("COVERING INDEX ") + index), std::string::npos) << histogram_plan;
  }

  // Removing the indexes must not change an answer. The filters are resolved again in the second
  // pass and fall back to other plans.
  for (const auto& [name, sql] : kListingIndexes) exec("DROP INDEX " + std::string(name));
  check_every_filter("without the listing indexes", false);
}

// The listing tables kept by triggers agree with what they are built from after every kind of
// change, and the keyword search gives the same items through the trigram tables as without.
TEST_F(MediaRepositoryTest, ListingTablesFollowEveryChange) {
  // The subselect is resolved when a statement runs, so it follows changes made by earlier steps.
  // Once away.mkv has been given clip 2's master resource, master("away.mkv") names that resource
  // too.
  const auto master = [&](const std::string& name) {
    return "(SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids[name]) + ")";
  };
  const std::vector<std::string> keywords = {"clip", "sunset", "sea", "élan", "moved", "renamed", "ip 1"};
  // The sums against the statements they are built from (groups at 0 are left out).
  const std::string item_hours =
      "SELECT group_concat(g, ';') FROM (SELECT a.library_id || ',' || hex(a.scope_tag) || ',' || a.visibility || ',' || "
      "IFNULL(COALESCE(a.captured_at_ms, r.captured_at_ms, c.captured_at_ms) / 3600000, '-') || ',' || COUNT(*) AS g "
      "FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS "
      "NULL LEFT JOIN contents c ON c.id = r.content_id WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL GROUP "
      "BY a.library_id, a.scope_tag, a.visibility, COALESCE(a.captured_at_ms, r.captured_at_ms, c.captured_at_ms) / "
      "3600000 ORDER BY 1)";
  // The stored side of the comparison. Undated items are kept in a group with dated = 0 and
  // printed as "-", so they are not confused with hour 0. Groups that have fallen to 0 are
  // skipped, because the query built from the rows has no such group.
  const std::string item_hours_sums =
      "SELECT group_concat(g, ';') FROM (SELECT library_id || ',' || hex(scope_tag) || ',' || visibility || ',' || "
      "CASE WHEN dated THEN hour ELSE '-' END || ',' || n AS g FROM listing_item_hours WHERE n > 0 ORDER BY 1)";
  // COUNT(DISTINCT a.id) makes an item count once for a tag, even when two live links join them,
  // so the triggers must not add one per link.
  const std::string tag_items =
      "SELECT group_concat(g, ';') FROM (SELECT at.tag_id || ',' || a.library_id || ',' || hex(a.scope_tag) || ',' || "
      "a.visibility || ',' || COUNT(DISTINCT a.id) AS g FROM asset_tags at JOIN assets a ON a.id = at.asset_id WHERE "
      "at.deleted_hlc IS NULL AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL GROUP BY at.tag_id, a.library_id, "
      "a.scope_tag, a.visibility ORDER BY 1)";
  const std::string tag_items_sums =
      "SELECT group_concat(g, ';') FROM (SELECT tag_id || ',' || library_id || ',' || hex(scope_tag) || ',' || "
      "visibility || ',' || n AS g FROM listing_tag_items WHERE n > 0 ORDER BY 1)";
  // Counts copies, not items: an item with two live copies in one folder adds two to that folder.
  // Only copies of an item's master resource take part.
  const std::string library_folders =
      "SELECT group_concat(g, ';') FROM (SELECT m.library_id || ',' || l.folder_id || ',' || hex(m.scope_tag) || ',' || "
      "m.visibility || ',' || COUNT(*) AS g FROM locations l JOIN asset_resources r ON r.id = l.resource_id AND "
      "r.deleted_hlc IS NULL JOIN assets m ON m.id = r.asset_id AND m.master_resource_id = r.id WHERE l.deleted_hlc IS "
      "NULL AND l.folder_id IS NOT NULL AND m.deleted_hlc IS NULL AND m.trashed_at_ms IS NULL GROUP BY m.library_id, "
      "l.folder_id, m.scope_tag, m.visibility ORDER BY 1)";
  const std::string library_folders_sums =
      "SELECT group_concat(g, ';') FROM (SELECT library_id || ',' || folder_id || ',' || hex(scope_tag) || ',' || "
      "visibility || ',' || n AS g FROM listing_library_folders WHERE n > 0 ORDER BY 1)";
  // Compares each listing table with a query over the rows that it summarises, then the keyword
  // search with and without the tables. It runs after each step, so the step's name in the message
  // points to the change that broke a table.
  auto check = [&](const std::string& step) {
    EXPECT_EQ(text(item_hours_sums), text(item_hours)) << step;
    EXPECT_EQ(text(tag_items_sums), text(tag_items)) << step;
    EXPECT_EQ(text(library_folders_sums), text(library_folders)) << step;
    // The comparisons above skip groups that are not above 0, so a sum driven below 0 by one
    // subtraction too many would pass unseen. The negative groups are therefore counted
    // separately.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM listing_item_hours WHERE n < 0") +
                  scalar("SELECT COUNT(*) FROM listing_tag_items WHERE n < 0") +
                  scalar("SELECT COUNT(*) FROM listing_library_folders WHERE n < 0"),
              0)
        << step;
    // The table of counted items stores NULL in place of the default library, scope and
    // visibility. The nullif calls bring the joined rows into the same form before the two are
    // compared.
    EXPECT_EQ(text("SELECT group_concat(g, ';') FROM (SELECT resource_id || ',' || asset_id || ',' || "
                   "IFNULL(library_id, '-') || ',' || IFNULL(hex(scope_tag), '-') || ',' || IFNULL(visibility, '-') "
                   "|| ',' || IFNULL(file_type, '-') AS g FROM listing_counted_items ORDER BY resource_id)"),
              text("SELECT group_concat(g, ';') FROM (SELECT r.id || ',' || a.id || ',' || IFNULL(nullif(a.library_id, "
                   "'default'), '-') || ',' || IFNULL(hex(nullif(a.scope_tag, zeroblob(16))), '-') || ',' || "
                   "IFNULL(nullif(a.visibility, 'visible'), '-') || ',' || IFNULL(r.file_type, '-') AS g FROM assets a "
                   "JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS "
                   "NULL WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL ORDER BY r.id)"))
        << step;
    EXPECT_EQ(text("SELECT group_concat(resource_id) FROM (SELECT resource_id FROM listing_resources_without_copy "
                   "ORDER BY 1)"),
              text("SELECT group_concat(id) FROM (SELECT r.id FROM asset_resources r WHERE r.deleted_hlc IS NULL AND "
                   "NOT EXISTS (SELECT 1 FROM locations l WHERE l.resource_id = r.id AND l.deleted_hlc IS NULL) "
                   "ORDER BY 1)"))
        << step;
    // The trigram tables are sound, and a keyword's phrase finds exactly the rows its LIKE does.
    for (const char* t : {"listing_name_trigrams", "listing_text_trigrams"}) {
      // FTS5 takes commands as inserts into the column named after the table. With rank 1 the
      // integrity check also compares the index with the content table, and it fails with an error
      // when the two disagree.
      exec(std::string("INSERT INTO ") + t + "(" + t + ", rank) VALUES ('integrity-check', 1)");
    }
    for (const auto& k : keywords) {
      const auto phrase = keyword_exact_query(k);
      ASSERT_TRUE(phrase) << k;
      // Returns the matching ids as one ordered string, so two result sets compare as text. The
      // value is bound rather than pasted in, because it may hold quotes.
      auto ids_where = [&](const std::string& sql, const std::string& value) {
        QueryBuilder q("SELECT group_concat(id) FROM (" + sql + " ORDER BY 1)");
        q.bind_text(value);
        auto found = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::string> {
          auto stmt = q.prepare(c);
          if (!stmt) return std::unexpected(stmt.error());
          auto row = stmt->step();
          if (!row) return std::unexpected(row.error());
          // group_concat without GROUP BY answers one row even when nothing matches, so the row
          // itself needs no check. Its NULL for no match is turned into an empty string.
          return stmt->column_optional_text(0).value_or("");
        });
        EXPECT_TRUE(found) << found.error().message;
        return found.value_or("(failed)");
      };
      // The rowid of the name table is the resource's id, and that of the text table below is the
      // item's id. This is why the first is compared with asset_resources and the second with
      // assets.
      EXPECT_EQ(ids_where("SELECT rowid AS id FROM listing_name_trigrams WHERE listing_name_trigrams MATCH ?", *phrase),
                ids_where("SELECT id FROM asset_resources WHERE file_name LIKE '%' || ? || '%'", k))
          << step << ": " << k;
      // One row of the text table covers both title and description, so the LIKE side joins the
      // two with OR. ?1 is used twice so that one bound value serves both.
      EXPECT_EQ(ids_where("SELECT rowid AS id FROM listing_text_trigrams WHERE listing_text_trigrams MATCH ?", *phrase),
                ids_where("SELECT id FROM assets WHERE title LIKE '%' || ?1 || '%' OR description LIKE '%' || ?1 || '%'", k))
          << step << ": " << k;
    }
    for (const auto& k : keywords) {
      auto req = request();
      req.filter.criteria.keywords = {k};
      req.filter.criteria.keyword_trigrams = {false};
      const auto plain = ids_of(page(req));
      // Now the same keyword is narrowed through the trigram table first. The list has to keep its
      // order as well as its contents.
      req.filter.criteria.keyword_trigrams = {true};
      EXPECT_EQ(ids_of(page(req)), plain) << step << ": " << k;
      // The count answered by the tables alone, against the count without them.
      req.filter.criteria.keyword_trigrams = {false};
      auto without = count_media_query(*db_, req.filter, std::nullopt);
      req.filter.criteria.trigram_tables = true;
      auto through = count_media_query(*db_, req.filter, std::nullopt);
      ASSERT_TRUE(without && through) << step << ": " << k;
      EXPECT_EQ(*through, *without) << step << ": " << k;
    }
  };
  // Checks the tables before a change is made, so a failure here points to the building of the
  // tables or the fixture rather than to a step.
  check("the standard library");
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // The steps run in order and each starts from the state that the earlier ones left. Moving or
  // removing one changes what the later ones exercise.
  const Step steps[] = {
      {"an item added", [&] { ids["élan.jpg"] = add_item({.name = "élan.jpg", .imported_at = 30'000}); }},
      {"a resource renamed", [&] { exec("UPDATE asset_resources SET file_name = 'renamed clip.mp4' WHERE id = " + master("clip 2.mp4")); }},
      {"a name taken away", [&] { exec("UPDATE asset_resources SET file_name = NULL WHERE id = " + master("clip 10.mp4")); }},
      {"a title and a description", [&] {
         // The new title holds two of the keywords, "sunset" and "clip", while the description is
         // cleared, so the text table gains and loses trigrams in one update.
         exec("UPDATE assets SET title = 'Sunset clip', description = NULL WHERE id = " + std::to_string(ids["photo.jpg"]));
       }},
      {"a copy tombstoned", [&] { exec("UPDATE locations SET deleted_hlc = 'x' WHERE resource_id = " + master("photo.jpg")); }},
      {"a copy brought back", [&] { exec("UPDATE locations SET deleted_hlc = NULL WHERE resource_id = " + master("photo.jpg")); }},
      {"a copy moved to another resource", [&] {
         // Two effects in one statement: missing.mp3's resource joins the table of resources
         // without a copy, and clip 2's resource gains a copy under a new name.
         exec("UPDATE locations SET resource_id = " + master("clip 2.mp4") + ", file_name = 'moved.mp4' WHERE "
              "resource_id = " + master("missing.mp3"));
       }},
      {"copies moved to another folder and out of every folder", [&] {
         exec("UPDATE locations SET folder_id = (SELECT folder_id FROM locations WHERE resource_id = " +
              master("photo.jpg") + " AND folder_id IS NOT NULL LIMIT 1) WHERE resource_id = " + master("clip 10.mp4"));
         exec("UPDATE locations SET folder_id = NULL WHERE resource_id = " + master("hidden.png"));
       }},
      {"a copy row deleted", [&] { exec("DELETE FROM locations WHERE resource_id = " + master("away.mkv")); }},
      {"a tombstoned copy added", [&] {
         // A copy that is inserted already tombstoned must not take away.mkv's resource out of the
         // table of resources without a copy, where the previous step put it.
         exec("INSERT INTO locations (uuid, resource_id, endpoint_id, file_name, storage_kind, revision_hlc, "
              "revision_actor_id, created_at_ms, updated_at_ms, deleted_hlc) SELECT 'dead-copy', " + master("away.mkv") +
              ", 1, 'dead.mkv', 'reference', revision_hlc, revision_actor_id, 1, 1, 'x' FROM assets LIMIT 1");
       }},
      {"tags added, one twice over, and one taken off", [&] {
         const std::string photo = std::to_string(ids["photo.jpg"]), clip = std::to_string(ids["clip 2.mp4"]);
         exec("INSERT INTO tags (uuid, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT 'sum-tag', "
              "revision_hlc, revision_actor_id, 1, 1 FROM assets LIMIT 1");
         // Links the tag to photo.jpg and to clip 2, which brings its live items to two.
         for (const auto& [item, uuid] : {std::pair{photo, "l1"}, std::pair{clip, "l2"}}) {
           exec("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, "
                "updated_at_ms) SELECT '" + std::string(uuid) + "', " + item + ", t.id, t.revision_hlc, "
                "t.revision_actor_id, 1, 1 FROM tags t WHERE t.uuid = 'sum-tag'");
         }
         // A second link between photo.jpg and the tag that is dead from the start, so it must not
         // be counted. The two lines after it take clip 2's live link off and move this dead one
         // to clip 2, which leaves photo.jpg as the tag's one live item.
         exec("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, "
              "updated_at_ms, deleted_hlc) SELECT 'l3', " + photo + ", t.id, t.revision_hlc, t.revision_actor_id, 1, 1, "
              "'x' FROM tags t WHERE t.uuid = 'sum-tag'");
         exec("UPDATE asset_tags SET deleted_hlc = 'x' WHERE uuid = 'l2'");
         exec("UPDATE asset_tags SET asset_id = " + clip + " WHERE uuid = 'l3'");
       }},
      {"an item hidden, moved to another library and into a vault", [&] {
         // Three items change one column each: the visibility, the library and the scope. The sums
         // are grouped by these columns, so each change has to leave one group and enter another.
         const std::string clip = std::to_string(ids["clip 2.mp4"]);
         exec("UPDATE assets SET visibility = 'hidden' WHERE id = " + clip);
         exec("UPDATE assets SET library_id = 'other' WHERE id = " + std::to_string(ids["photo.jpg"]));
         exec("UPDATE assets SET scope_tag = X'0102030405060708090a0b0c0d0e0f10' WHERE id = " +
              std::to_string(ids["clip 10.mp4"]));
       }},
      {"capture times set on an item, a resource and a content", [&] {
         // 36000000 ms is hour 10 for the item, 72000000 is hour 20 for the resource and 108000000
         // is hour 30 for the contents. The content update reaches many items but moves only those
         // without a nearer time of their own.
         exec("UPDATE assets SET captured_at_ms = 36000000 WHERE id = " + std::to_string(ids["clip 2.mp4"]));
         exec("UPDATE asset_resources SET captured_at_ms = 72000000 WHERE id = " + master("photo.jpg"));
         exec("UPDATE contents SET captured_at_ms = 108000000 WHERE id IN (SELECT content_id FROM asset_resources)");
         // An hour and a half before the epoch. SQLite's integer division truncates towards zero,
         // so -5400000 / 3600000 gives hour -1, and the stored sums have to round the same way.
         exec("UPDATE contents SET captured_at_ms = -5400000 WHERE id = (SELECT content_id FROM asset_resources WHERE "
              "id = " + master("clip 10.mp4") + ")");
       }},
      {"a master resource changed and unset", [&] {
         // away.mkv now points at a resource that belongs to clip 2, so it has no valid master and
         // leaves the sums, although the resource itself is live.
         exec("UPDATE assets SET master_resource_id = " + master("clip 2.mp4") + " WHERE id = " +
              std::to_string(ids["away.mkv"]));
         exec("UPDATE assets SET master_resource_id = NULL WHERE id = " + std::to_string(ids["missing.mp3"]));
       }},
      {"a content replaced and deleted", [&] {
         // Replaces the row with an identical one. When REPLACE removes the old row, SQLite runs
         // delete triggers only if recursive triggers are on, so the sums have to come out right
         // when an insert stands in for the delete as well.
         exec("INSERT OR REPLACE INTO contents SELECT * FROM contents WHERE id = (SELECT content_id FROM "
              "asset_resources WHERE id = " + master("clip 10.mp4") + ")");
         exec("DELETE FROM contents WHERE id = (SELECT content_id FROM asset_resources WHERE id = " +
              master("clip 2.mp4") + ")");
       }},
      {"an item trashed and restored", [&] {
         // Trashing and restoring has to bring the sums back to exactly where they were, so
         // anything subtracted but not added again shows up in the check after this step.
         exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = " + std::to_string(ids["clip 10.mp4"]));
         exec("UPDATE assets SET trashed_at_ms = NULL WHERE id = " + std::to_string(ids["clip 10.mp4"]));
       }},
      {"a resource's file type changed and taken away", [&] {
         exec("UPDATE asset_resources SET file_type = 3 WHERE id = " + master("clip 2.mp4"));
         // By now away.mkv's master is clip 2's resource, so this takes away the type that the
         // line above has just set, and the table of counted items has to follow both changes.
         exec("UPDATE asset_resources SET file_type = NULL WHERE id = " + master("away.mkv"));
       }},
      {"a master resource moved to another item and back", [&] {
         exec("UPDATE asset_resources SET asset_id = " + std::to_string(ids["away.mkv"]) + " WHERE id = " +
              master("hidden.png"));
         // An extra check in the middle of the step: moving the resource back could cancel out an
         // error made on the way, and the check at the end of the step would miss it.
         check("a master resource moved to another item");
         exec("UPDATE asset_resources SET asset_id = " + std::to_string(ids["hidden.png"]) + " WHERE id = " +
              master("hidden.png"));
       }},
      {"a resource tombstoned", [&] { exec("UPDATE asset_resources SET deleted_hlc = 'x' WHERE id = " + master("away.mkv")); }},
      {"a resource deleted", [&] {
         // The copies are deleted before their resource, so no copy is left pointing at a resource
         // that is gone.
         exec("DELETE FROM locations WHERE resource_id = " + master("hidden.png"));
         exec("DELETE FROM asset_resources WHERE id = " + master("hidden.png"));
       }},
      {"a new item's tag link, copy and resource written before the item, as a merge may", [&] {
         const std::string photo = std::to_string(ids["photo.jpg"]);
         // The foreign keys are checked at COMMIT, so the tag link, the copy and the resource can
         // be written before the item they refer to. They share the fixed id 900001 because they
         // have to name each other in advance. The triggers find no item while the first three
         // rows arrive, so the item's own insert has to bring in what they could not count.
         exec("BEGIN; PRAGMA defer_foreign_keys = ON; "
              "INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, "
              "updated_at_ms) SELECT 'early-link', 900001, t.id, t.revision_hlc, t.revision_actor_id, 1, 1 FROM tags t "
              "WHERE t.uuid = 'sum-tag'; "
              "INSERT INTO locations (id, uuid, resource_id, endpoint_id, folder_id, file_name, storage_kind, "
              "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT 900001, 'early-copy', 900001, "
              "endpoint_id, folder_id, 'early.jpg', 'reference', revision_hlc, revision_actor_id, 1, 1 FROM locations "
              "WHERE folder_id IS NOT NULL AND deleted_hlc IS NULL ORDER BY id LIMIT 1; "
              "INSERT INTO asset_resources (id, uuid, asset_id, role, file_name, revision_hlc, revision_actor_id, "
              "created_at_ms, updated_at_ms) SELECT 900001, 'early-resource', 900001, role, 'early.jpg', revision_hlc, "
              "revision_actor_id, 1, 1 FROM asset_resources WHERE id = " + master("photo.jpg") + "; "
              "INSERT INTO assets (id, master_resource_id, uuid, library_id, title, imported_at_ms, revision_hlc, "
              "revision_actor_id, created_at_ms, updated_at_ms) SELECT 900001, 900001, 'early-item', library_id, "
              "'early sunset', 1, revision_hlc, revision_actor_id, 1, 1 FROM assets WHERE id = " + photo + "; COMMIT");
         // Makes sure that the tag really has counted items after the merge. Otherwise the general
         // check could agree on two empty results.
         ASSERT_EQ(scalar("SELECT COUNT(*) FROM listing_tag_items t JOIN asset_tags at ON at.tag_id = t.tag_id "
                          "WHERE at.uuid = 'early-link' AND t.n > 0"),
                   1);
       }},
      {"an item deleted with its resources", [&] {
         exec("DELETE FROM assets WHERE id = " + std::to_string(ids["photo.jpg"]));
         exec("DELETE FROM asset_resources WHERE asset_id = " + std::to_string(ids["photo.jpg"]));
       }},
  };
  for (const auto& step : steps) {
    step.run();
    check(step.what);
  }
  // Built again from the rows at start-up, they hold the same.
  auto dropped = db_->with_connection([](sqlite::Connection& c) { return drop_listing_tables(c); });
  // The tables are dropped and then built from the rows as they stand after the steps. The same
  // check then shows that building them and keeping them by triggers lead to the same contents.
  ASSERT_TRUE(dropped) << dropped.error().message;
  auto made = db_->with_connection([](sqlite::Connection& c) { return ensure_listing_tables(c); });
  ASSERT_TRUE(made) << made.error().message;
  check("made again");
  // A second start-up changes nothing.
  const int64_t version = scalar("PRAGMA schema_version");
  made = db_->with_connection([](sqlite::Connection& c) { return ensure_listing_tables(c); });
  ASSERT_TRUE(made) << made.error().message;
  // SQLite raises schema_version on every change to the schema, so an equal number shows that
  // nothing was dropped or created the second time.
  EXPECT_EQ(scalar("PRAGMA schema_version"), version);
}

// Keywords give the same items and counts through the trigram tables as without them: case,
// accents, wildcards, short keywords, quotes, names read from a copy, titles, descriptions and
// tags. A file without the tables answers the same, and start-up makes them again.
TEST_F(MediaRepositoryTest, KeywordsFindTheSameItemsThroughTheTrigramTables) {
  // Clip 10 loses the name on its resource, so the keywords that match it have to be found through
  // the copy's name.
  exec("UPDATE asset_resources SET file_name = NULL WHERE id = (SELECT master_resource_id FROM assets WHERE id = " +
       std::to_string(ids["clip 10.mp4"]) + ")");
  const std::vector<std::string> names = {"Élan vital.jpg", "élan 2.jpg", "ÉLAN.JPG", "50% off.png", "a_b_c.png",
                                          "abxc.png", "say \"cheese\".jpg", "Straße.jpg", "STRASSE.jpg", "ǅemal.jpg",
                                          "日本語の写真.jpg"};
  for (size_t i = 0; i < names.size(); ++i) {
    add_item({.name = names[i], .imported_at = 40'000 + static_cast<int64_t>(i), .create_file = false});
  }
  add_item({.name = "untitled.jpg", .imported_at = 50'000, .title = "Harbour LIGHTS", .description = "Late ferry"});
  // LIKE reads a text up to a NUL: the tail after it is never found.
  const int64_t nul = add_item({.name = "nul.jpg", .imported_at = 50'001, .create_file = false, .title = "x",
                                .description = "Quiet"});
  // char(0) puts a NUL inside the name. LIKE sees "Night" and stops there, so "owl tail" must not
  // be found through the trigram table either, although the bytes are stored.
  exec("UPDATE asset_resources SET file_name = 'Night' || char(0) || 'owl tail.jpg' WHERE asset_id = " +
       std::to_string(nul));
  exec("UPDATE assets SET title = 'Calm' || char(0) || 'zebra walk' WHERE id = " + std::to_string(nul));
  const int64_t travel = scalar("SELECT tag_id FROM tag_names WHERE name_normalized = 'travel'");
  struct Case {
    const char* keyword;
    bool trigrams;  // long enough to narrow through the tables
  };
  // A keyword narrows when a stretch of at least three characters is left between its wildcards.
  // "50%off" has "off" and qualifies. "50% o" leaves "50" and " o", and "a_b_c" leaves single
  // letters, so these do not. "10" is simply too short, while "p 10" is long enough.
  const Case cases[] = {
      {"clip", true},       {"CLIP", true},       {"lip 1", true},      {"ip 10", true},   {"10", false},
      {"élan", true},       {"ÉLAN", true},       {"Élan", true},       {"elan", true},    {"50%", false},
      {"50% o", false},     {"50%off", true},     {"a_b", false},       {"a_b_c", false},  {"ab_c", false},
      {"abx", true},        {"%", false},         {"__", false},        {"\"cheese\"", true}, {"say \"", true},
      {"straße", true},     {"strasse", true},    {"ǆemal", true},      {"日本語", true},   {"本語の", true},
      {"harbour", true},    {"lights", true},     {"ferry", true},      {"sunset", true},  {"at the", true},
      {"travel", true},     {"beach", true},      {"xyzzy", true},      {"sea", true},     {"jpg", true},
      {"NIGHT", true},      {"owl tail", true},   {"calm", true},       {"zebra", true},   {"quiet", true},
      {"p 10", true},       {"Clip 10.MP4", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(keyword_trigram_query(c.keyword).has_value(), c.trigrams) << c.keyword;
    const std::string_view k = c.keyword;
    // An exact phrase query also needs a keyword without wildcards. "50%off" can narrow the
    // candidates, but the phrase alone would not answer it, so the LIKE test has to remain.
    EXPECT_EQ(keyword_exact_query(c.keyword).has_value(), c.trigrams && k.find_first_of("%_") == k.npos) << k;
    auto req = request();
    req.filter.criteria.keywords = {c.keyword};
    // Through the tables one candidate after another, or (a count of a keyword with too many
    // candidates) each walked item looked up among them, or without the tables.
    auto answer = [&](bool candidates_first, bool tables) {
      // Both flags are set on every call, so the calls do not influence each other although they
      // share one request.
      req.filter.criteria.keyword_trigrams = {candidates_first};
      req.filter.criteria.trigram_tables = tables;
      auto n = count_media_query(*db_, req.filter, std::nullopt);
      EXPECT_TRUE(n) << c.keyword << ": " << (n ? "" : n.error().message);
      std::vector<int64_t> out = ids_of(page(req));
      // Appends the count to the ids, so one comparison covers both the page and the count. A
      // failed count becomes -1, which differs from an honest 0.
      out.push_back(n ? *n : -1);
      // The count with a file type, and with a tag as well.
      auto typed = req;
      // Two more counts are appended: with the file type, and with the file type and a tag. A
      // keyword without matches therefore gives exactly three numbers, all 0.
      typed.filter.criteria.file_type = 2;
      for (int with_tag = 0; with_tag < 2; ++with_tag) {
        if (with_tag) typed.filter.criteria.include_tag_ids = {travel};
        auto t = count_media_query(*db_, typed.filter, std::nullopt);
        EXPECT_TRUE(t) << c.keyword << ": " << (t ? "" : t.error().message);
        out.push_back(t ? *t : -1);
      }
      return out;
    };
    // The reference uses neither the candidates nor the tables, so each item is tested by LIKE.
    const auto plain = answer(false, false);
    EXPECT_EQ(answer(true, true), plain) << c.keyword;
    if (std::string_view(c.keyword) == "zebra" || std::string_view(c.keyword) == "owl tail") {
      EXPECT_EQ(plain, (std::vector<int64_t>{0, 0, 0})) << c.keyword;  // past a NUL: no item, counts of 0
    }
    EXPECT_EQ(answer(false, true), plain) << c.keyword << ", each item looked up";
  }
  // Two keywords, both required.
  auto req = request();
  req.filter.criteria.keywords = {"lan", "vital"};
  req.filter.criteria.keyword_trigrams = {true, true};
  // "lan" is in several names, but "Élan vital.jpg" is the one that holds "vital" as well, so both
  // keywords must be applied to the same item.
  EXPECT_EQ(page(req).size(), 1u);

  // The filter resolves to the tables while they are there, and to the plain search without them.
  auto resolved = [&] {
    // Tells whether the keyword resolves to the trigram tables at the moment of the call. It is
    // called with the tables present, dropped and built again.
    MediaCriteria criteria;
    criteria.keywords = {"élan"};
    auto r = db_->with_connection([&](sqlite::Connection& c) { return apply_media_criteria(c, criteria, std::nullopt); });
    EXPECT_TRUE(r) << r.error().message;
    return r && r->keyword_trigrams == std::vector<bool>{true};
  };
  EXPECT_TRUE(resolved());
  auto dropped = db_->with_connection([](sqlite::Connection& c) { return drop_listing_tables(c); });
  ASSERT_TRUE(dropped) << dropped.error().message;
  // Without the tables the filter has to fall back on its own, with no error and no leftover flag
  // from the earlier call.
  EXPECT_FALSE(resolved());
  // Written without them (another build), then opened: start-up builds them from the rows.
  add_item({.name = "after élan.jpg", .imported_at = 60'000, .create_file = false});
  auto reopened = setup_database({dir_ / "data.db", dir_ / "installation.json", false, std::string(kFixtureDatabaseKey)});
  // The same file is opened again while the fixture's own database stays open. The next line asks
  // through the fixture's connections, so it also shows that they see the tables built by the
  // other opening.
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_TRUE(resolved());
  req = request();
  req.filter.criteria.keywords = {"élan"};
  req.filter.criteria.keyword_trigrams = {false};
  const auto plain = ids_of(page(req));
  EXPECT_EQ(plain.size(), 2u);  // "élan 2", "after élan"; "Élan"/"ÉLAN" differ in case outside ASCII
  req.filter.criteria.keyword_trigrams = {true};
  EXPECT_EQ(ids_of(page(req)), plain);

  // A keyword whose trigrams too many rows hold reads the items in order instead.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
       std::to_string(kKeywordTrigramRowsMax + 1) +
       ") INSERT INTO asset_resources (uuid, asset_id, role, file_name, revision_hlc, revision_actor_id, "
       "created_at_ms, updated_at_ms) SELECT 'crowd-' || i, " + std::to_string(ids["photo.jpg"]) +
       ", 2, 'crowd ' || i || '.jpg', revision_hlc, revision_actor_id, 1, 1 FROM n, (SELECT revision_hlc, "
       "revision_actor_id FROM assets LIMIT 1)");
  // The statement above inserts one resource more than kKeywordTrigramRowsMax with "crowd" in its
  // name, so that keyword is just over the limit.
  MediaCriteria crowd;
  crowd.keywords = {"crowd", "élan"};
  auto r = db_->with_connection([&](sqlite::Connection& c) { return apply_media_criteria(c, crowd, std::nullopt); });
  ASSERT_TRUE(r) << r.error().message;
  // The limit is applied to each keyword on its own: "crowd" reads the items in order while "élan"
  // still narrows in the same search.
  EXPECT_EQ(r->keyword_trigrams, (std::vector<bool>{false, true}));
}

// Keywords of one or two characters give the same pages and counts through the trigram tables'
// vocabularies (and the short texts' indexes) as without them, under every filter: at a name's
// start and end, names and texts of one or two characters, case, accents and other scripts,
// quotes, wildcards, a name read from a copy, a tag of that name, hidden, vault and trashed
// items, a folder, tags, the file type, every order and pages of two.
TEST_F(MediaRepositoryTest, ShortKeywordsFindTheSameItemsThroughTheVocabularies) {
  const int64_t travel = scalar("SELECT tag_id FROM tag_names WHERE name_normalized = 'travel'");
  const char* names[] = {"Harbour lights.jpg", "Zha", "haz.png", "HAWK.JPG", "ab", "Q", "xq", "Éa.jpg", "café.png",
                         "mé", "日本", "本.jpg", "50%.png", "a_b.png", "say \"hi\".jpg", "wharf ha"};
  int64_t at = 30'000;
  // The import time goes up by one with each item, so the newest-first order is settled without
  // ties.
  for (const char* n : names) add_item({.name = n, .imported_at = ++at, .create_file = false});
  // Matches by title, by description and by tag are covered here: the one-letter description "é"
  // and the two-letter title "Hi" are too short to contain a trigram.
  add_item({.name = "untitled.mov", .imported_at = ++at, .tags = {"Travel"}, .create_file = false, .title = "Hi",
            .description = "é"});
  add_item({.name = "notes.mov", .imported_at = ++at, .create_file = false, .title = "Wharf", .description = "日本の港"});
  add_item({.name = "tagged.mov", .imported_at = ++at, .tags = {"Ha"}, .create_file = false});
  add_item({.name = "hidden ha.png", .imported_at = ++at, .hidden = true, .create_file = false});
  add_item({.name = "vault ha.mov", .imported_at = ++at, .vault = true, .create_file = false});
  const int64_t trashed = add_item({.name = "trashed ha.jpg", .imported_at = ++at, .create_file = false});
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + std::to_string(trashed));
  // A resource without a name of its own is found by its copy's name; LIKE reads a name up to a
  // NUL, so what follows it is never found.
  const int64_t unnamed = add_item({.name = "copy ha.jpg", .imported_at = ++at, .create_file = false});
  exec("UPDATE asset_resources SET file_name = NULL WHERE asset_id = " + std::to_string(unnamed));
  const int64_t nul = add_item({.name = "nul.jpg", .imported_at = ++at, .create_file = false});
  // The part after the NUL holds "zq", so that keyword has to find nothing, while "xy" before the
  // NUL finds this item.
  exec("UPDATE asset_resources SET file_name = 'xy' || char(0) || 'zq.jpg' WHERE asset_id = " + std::to_string(nul));
  add_item({.name = "other folder ha.mp4", .folder = "B", .imported_at = ++at, .create_file = false});

  struct Keyword {
    const char* text;
    bool narrowed;  // through the vocabularies
    int64_t items;  // public, untrashed items of the library that hold it (-1: not counted here)
  };
  // For "ha" the ten items are Harbour lights, Zha, haz, HAWK, wharf ha, notes.mov by its title
  // Wharf, tagged.mov by its tag, hidden ha, copy ha by its copy's name, and other folder ha. The
  // vault item and the trashed one do not count. Case is folded for ASCII letters only, so "é"
  // finds three items, "É" one and "éa" none.
  const Keyword keywords[] = {
      {"ha", true, 10}, {"HA", true, 10}, {"Ha", true, 10}, {"zh", true, 1},   {"az", true, 1},  {"h", true, -1},
      {"Q", true, 2},   {"q", true, 2},   {"ab", true, 1},  {"b", true, -1},   {"é", true, 3},   {"É", true, 1},
      {"éa", true, 0},  {"日", true, 2},  {"本", true, 3},  {"日本", true, 2}, {"\"", true, 1},  {"\"h", true, 1},
      {"zq", true, 0},  {"xy", true, 1},  {"zz", true, 0},  {"g", true, -1},   {"%", false, -1}, {"_", false, -1},
      {"a%", false, -1}, {"%a", false, -1}, {"_b", false, -1}, {"0%", false, -1}, {"hi", true, 4}, {"rf", true, 2},
      // Longer keywords: their few candidates are read and sorted as well.
      {"har", true, 3}, {"Wharf", true, 2}, {"日本の", true, 1}};
  struct Filter {
    const char* label;
    // Works on the whole page request, not just on its filter, so an entry may also change the
    // sort, the direction, the offset or the limit.
    std::function<void(MediaPageRequest&)> set;
    std::optional<int32_t> file_type;
  };
  const Filter filters[] = {
      {"public items", [](MediaPageRequest&) {}, {}},
      {"the vault open", [&](MediaPageRequest& r) { r.filter.vault = VaultFilter::public_and_vault(vault_tag_); }, {}},
      {"every scope", [](MediaPageRequest& r) { r.filter.vault = VaultFilter::unrestricted(); }, {}},
      {"no protected items", [](MediaPageRequest& r) { r.filter.show_protected_items = false; }, {}},
      {"trash", [](MediaPageRequest& r) { r.filter.deleted_only = true; }, {}},
      {"a folder", [&](MediaPageRequest& r) { r.filter.scope = BrowseScope::folder_subtree({folder_id("A")}); }, {}},
      {"a tag", [&](MediaPageRequest& r) { r.filter.criteria.include_tag_ids = {travel}; }, {}},
      {"a tag left out", [&](MediaPageRequest& r) { r.filter.criteria.exclude_tag_ids = {travel}; }, {}},
      {"videos by the criteria", [](MediaPageRequest& r) { r.filter.criteria.file_type = 2; }, {}},
      {"videos", [](MediaPageRequest&) {}, 2},
      {"no offline copies", [](MediaPageRequest& r) { r.filter.criteria.exclude_states = {MediaState::Offline}; }, {}},
      {"by name, in pages of two",
       [](MediaPageRequest& r) {
         r.sort = SortField::Name;
         r.direction = SortDirection::Asc;
         r.limit = 2;
       },
       {}},
      {"by size, the second page of two",
       [](MediaPageRequest& r) {
         r.sort = SortField::Size;
         r.offset = 2;
         r.limit = 2;
       },
       {}},
      {"by capture time", [](MediaPageRequest& r) { r.sort = SortField::Captured; }, {}},
      {"by rating ascending",
       [](MediaPageRequest& r) {
         r.sort = SortField::Rating;
         r.direction = SortDirection::Asc;
       },
       {}},
  };
  for (const auto& k : keywords) {
    MediaCriteria criteria;
    criteria.keywords = {k.text};
    auto resolved =
        db_->with_connection([&](sqlite::Connection& c) { return apply_media_criteria(c, criteria, std::nullopt); });
    ASSERT_TRUE(resolved) << k.text << ": " << resolved.error().message;
    ASSERT_EQ(resolved->keyword_trigrams.size(), 1u);
    EXPECT_EQ(resolved->keyword_trigrams[0], k.narrowed) << k.text;
    // Longer keywords such as "har" are narrowed too, but through the trigrams themselves. A
    // short-keyword entry is expected just for one or two characters without wildcards.
    EXPECT_EQ(resolved->short_keywords.at(0).has_value(), k.narrowed && short_keyword_piece(k.text)) << k.text;
    // A narrowed keyword's candidates are few here: a page reads them and sorts them.
    EXPECT_EQ(resolved->keyword_candidates >= 0 && resolved->keyword_candidates <= kKeywordCandidatesFirstMax,
              k.narrowed)
        << k.text;
    // The reference starts from the same resolved criteria and then has the narrowing taken out.
    // The two searches therefore differ in their route and not in what they ask for.
    ResolvedCriteria plain = *resolved;
    plain.keyword_trigrams = {false};
    plain.short_keywords = {std::nullopt};
    plain.trigram_tables = false;
    for (const auto& f : filters) {
      const std::string what = std::string(k.text) + ", " + f.label;
      auto answer = [&](const ResolvedCriteria& c) {
        auto req = request();
        // The criteria are assigned before the filter's function runs. In the other order the
        // assignment would wipe out the tags, states or type that the function sets.
        req.filter.criteria = c;
        f.set(req);
        std::vector<int64_t> out = ids_of(page(req));
        auto n = count_media_query(*db_, req.filter, f.file_type);
        EXPECT_TRUE(n) << what << ": " << (n ? "" : n.error().message);
        out.push_back(n ? *n : -1);
        return out;
      };
      const auto expected = answer(plain);
      // The page and the count, with the count last, have to be the same with and without the
      // narrowing.
      EXPECT_EQ(answer(*resolved), expected) << what;
      if (std::string_view(f.label) == "public items" && k.items >= 0) {
        // Compares the reference with a number worked out by hand, so the two routes cannot agree
        // on a wrong answer.
        EXPECT_EQ(expected.back(), k.items) << what;
      }
    }
  }
}

// The vocabularies' queries find exactly the texts of three characters or more holding a piece
// (as LIKE finds it), their row counts bound what the queries find, and the listing stops once
// the rows pass the limit.
TEST_F(MediaRepositoryTest, ShortKeywordQueriesFindTheLongTextsHoldingThePiece) {
  for (const char* n : {"Harbour.jpg", "Zha", "ha", "HA!", "a.ha", "Éa.jpg", "日本語", "x\"y.jpg", "h"}) {
    // The title adds " title" to the name, so a name that is too short for a trigram, such as "ha"
    // or "h", still occurs in a long text. The same item can then be missing from the names and
    // present in the texts.
    add_item({.name = n, .create_file = false, .title = std::string(n) + " title"});
  }
  auto ids_where = [&](const std::string& sql, const std::string& bound) {
    auto rows = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::vector<int64_t>> {
      auto stmt = c.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      // Binds parameter 1, which serves both the MATCH statements with a single "?" and the LIKE
      // statements that use ?1 twice.
      if (auto b = stmt->bind(1, bound); !b) return std::unexpected(b.error());
      std::vector<int64_t> out;
      while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        out.push_back(stmt->column_int(0));
      }
      // Sorts the ids here, so the order in which the full-text table returns its rows does not
      // matter to the comparison.
      std::sort(out.begin(), out.end());
      return out;
    });
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
    return rows.value_or(std::vector<int64_t>{});
  };
  for (const char* k : {"ha", "HA", "a", "h", "é", "É", "日", "本", "語", "本語", "\"", "y.", "zz", "jp", "g"}) {
    const auto piece = short_keyword_piece(k);
    ASSERT_TRUE(piece) << k;
    // The limit of 1000 rows is far above what this catalogue holds, so the listing of the
    // vocabulary is not cut short for these pieces.
    auto q = db_->with_connection([&](sqlite::Connection& c) { return short_keyword_queries(c, *piece, 1'000); });
    ASSERT_TRUE(q) << k << ": " << q.error().message;
    // The outer result tells whether the query ran, and the optional inside it whether there is an
    // answer. Both are checked before the fields are read.
    ASSERT_TRUE(*q) << k;
    const std::string pattern = "%" + std::string(k) + "%";
    const auto names = ids_where("SELECT rowid FROM listing_name_trigrams WHERE listing_name_trigrams MATCH ?",
                                 (*q)->names);
    // Texts of fewer than three characters have no trigram and are excluded on the LIKE side too.
    // This is why the name "ha" is not expected here, although it holds the piece.
    EXPECT_EQ(names, ids_where("SELECT id FROM asset_resources WHERE length(file_name) >= 3 AND file_name LIKE ? "
                               "ORDER BY id",
                               pattern))
        << k;
    const auto texts = ids_where("SELECT rowid FROM listing_text_trigrams WHERE listing_text_trigrams MATCH ?",
                                 (*q)->texts);
    EXPECT_EQ(texts, ids_where("SELECT id FROM assets WHERE (length(title) >= 3 AND title LIKE ?1) OR "
                               "(length(description) >= 3 AND description LIKE ?1) ORDER BY id",
                               pattern))
        << k;
    // The estimate may be higher than the number of rows found: "Harbour.jpg" holds the letter a
    // in the trigrams "har" and "arb". It must not be lower, because it is used as an upper bound.
    EXPECT_GE((*q)->rows, static_cast<int64_t>(names.size() + texts.size())) << k;
  }
  // Past the limit: the rows so far, no queries.
  auto many = db_->with_connection([&](sqlite::Connection& c) { return short_keyword_queries(c, "a", 2); });
  ASSERT_TRUE(many) << many.error().message;
  ASSERT_TRUE(*many);
  // The listing stops as soon as the rows exceed the limit of 2, so the number returned means "too
  // many" and is not a total.
  EXPECT_GT((*many)->rows, 2);
  EXPECT_TRUE((*many)->names.empty());
  // Only keywords of one or two characters without wildcards have a piece.
  EXPECT_EQ(short_keyword_piece("HÉ"), "hÉ");
  // Refused are the empty text, three characters, the wildcards and a byte that is not valid
  // UTF-8. "日本語" is refused for its three characters, while "本語" above is accepted with six bytes,
  // so characters are counted and not bytes.
  for (const char* k : {"", "abc", "%", "a_", "\xff", "日本語"}) EXPECT_FALSE(short_keyword_piece(k)) << k;
}

// A library file written without the listing indexes (an older build, another installation)
// lists and counts the same; start-up creates them again.
TEST_F(MediaRepositoryTest, AFileWithoutTheListingIndexesListsAndGetsThemBack) {
  // Gathers the lists in three orders, whole and as a first page of three, then the count and
  // finally the histogram, so that one comparison covers them together.
  auto listing = [&] {
    std::vector<std::vector<int64_t>> out;
    for (SortField sort : {SortField::Imported, SortField::Name, SortField::Size}) {
      auto req = request();
      req.sort = sort;
      out.push_back(ids_of(page(req)));
      req.limit = 3;  // a first page the indexes choose, when present
      out.push_back(ids_of(page(req)));
    }
    auto n = count_media_query(*db_, request().filter, std::nullopt);
    EXPECT_TRUE(n);
    out.push_back({n ? *n : -1});
    auto hours = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::vector<int64_t>> {
      auto stmt = capture_histogram_statement(request().filter).prepare(c);
      if (!stmt) return std::unexpected(stmt.error());
      std::vector<int64_t> flat;
      while (stmt->step().value_or(false)) {
        // The histogram is flattened into pairs of hour and count, with -1 standing for the
        // undated items.
        flat.push_back(stmt->column_optional_int(0).value_or(-1));
        flat.push_back(stmt->column_int(1));
      }
      return flat;
    });
    EXPECT_TRUE(hours) << hours.error().message;
    out.push_back(hours.value_or(std::vector<int64_t>{}));
    return out;
  };
  const auto with_indexes = listing();
  for (const auto& [name, sql] : kListingIndexes) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_schema WHERE name = '" + std::string(name) + "'"), 1) << name;
    exec("DROP INDEX " + std::string(name));
  }
  // The indexes are gone at this point, so the same lists, count and histogram have to come from
  // other plans.
  EXPECT_EQ(listing(), with_indexes);
  // The count is the last entry but one, because the histogram is appended after it.
  EXPECT_EQ(with_indexes[with_indexes.size() - 2], std::vector<int64_t>{7});  // neither the trashed nor the vault item

  auto reopened = setup_database({dir_ / "data.db", dir_ / "installation.json", false, std::string(kFixtureDatabaseKey)});
  ASSERT_TRUE(reopened) << reopened.error();
  for (const auto& [name, sql] : kListingIndexes) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_schema WHERE name = '" + std::string(name) + "'"), 1) << name;
  }
  // Creating them again is idempotent.
  auto again = (*reopened)->with_connection([](sqlite::Connection& c) { return ensure_listing_indexes(c); });
  // Runs on the newly opened database, whose start-up has already created the indexes, so this
  // second call finds them in place.
  EXPECT_TRUE(again) << again.error().message;
  EXPECT_EQ(listing(), with_indexes);
}

// A listing index of the same name but another definition (an earlier build's) is made again at
// start-up; one already current is left alone.
TEST_F(MediaRepositoryTest, AListingIndexWithAnotherDefinitionIsMadeAgain) {
  auto req = request();
  req.sort = SortField::Name;
  req.direction = SortDirection::Asc;
  req.limit = 3;
  const auto first_page = ids_of(page(req));
  // Replaces the name-key index with a plain one on the file name under the same name. The first
  // page has to stay right even though the index found by that name is not the expected one.
  exec("DROP INDEX " + std::string(kNameKeyIndex));
  exec("CREATE INDEX " + std::string(kNameKeyIndex) + " ON asset_resources (file_name)");
  EXPECT_EQ(ids_of(page(req)), first_page);

  auto ensure = [&] {
    auto r = db_->with_connection([](sqlite::Connection& c) { return ensure_listing_indexes(c); });
    EXPECT_TRUE(r) << r.error().message;
  };
  ensure();
  for (const auto& [name, sql] : kListingIndexes) {
    // SQLite stores the text of an index from its name onwards behind a uniform "CREATE INDEX ".
    // The definition is therefore compared from the name on, which leaves out wording such as IF
    // NOT EXISTS.
    EXPECT_EQ(stored_sql(std::string(name)), "CREATE INDEX " + std::string(sql.substr(sql.find(name)))) << name;
  }
  EXPECT_EQ(ids_of(page(req)), first_page);
  // Nothing is made again when every index is current: the schema does not change.
  const int64_t version = scalar("PRAGMA schema_version");
  ensure();
  // An index that is already current must not be dropped and created again: that would raise the
  // schema version and cost a rebuild at each start-up.
  EXPECT_EQ(scalar("PRAGMA schema_version"), version);
}

// A listing table one of whose triggers is missing or was written by an earlier build is made
// again at start-up with its triggers and rows; the other objects of the schema are left alone,
// and a second start-up changes nothing.
TEST_F(MediaRepositoryTest, AListingTableWithAMissingOrChangedTriggerIsMadeAgain) {
  const std::string trigger = "listing_without_copy_copy_insert";
  auto ensure = [&] {
    auto r = db_->with_connection([](sqlite::Connection& c) { return ensure_listing_tables(c); });
    EXPECT_TRUE(r) << r.error().message;
  };
  // The trigger's text as start-up made it, kept as the reference for both repairs below.
  const std::string current = stored_sql(trigger);
  ASSERT_FALSE(current.empty());
  // A live resource whose copies are gone, so the table has a row to lose and make again.
  exec("DELETE FROM locations WHERE resource_id = (SELECT r.id FROM asset_resources r JOIN locations l ON "
       "l.resource_id = r.id WHERE r.deleted_hlc IS NULL ORDER BY r.id LIMIT 1)");
  const int64_t rows = scalar("SELECT COUNT(*) FROM listing_resources_without_copy");
  // The table must have rows to begin with, or the comparison after the repair would also hold for
  // a table that was left empty.
  ASSERT_GT(rows, 0);
  // The name index holds no text of its own: what it finds stands for its rows.
  const std::string names_found = "SELECT COUNT(*) FROM " + std::string(kNameTrigramTable) + " WHERE " +
                                  std::string(kNameTrigramTable) + " MATCH '\"mp4\" OR \"jpg\"'";
  const int64_t name_rows = scalar(names_found);
  ASSERT_GT(name_rows, 0);

  struct Case {
    std::string what;
    std::string change;
  };
  // The second case keeps the trigger's name but gives it a body that does nothing. Checking that
  // a trigger of this name exists would not notice it, so the definition has to be compared.
  const std::vector<Case> cases = {
      {"missing", "DROP TRIGGER " + trigger},
      {"another definition", "DROP TRIGGER " + trigger + "; CREATE TRIGGER " + trigger +
                                 " AFTER INSERT ON locations BEGIN SELECT 1; END"},
  };
  for (const auto& c : cases) {
    exec(c.change);
    // The rows went stale while the trigger was off: the table is made again from the catalogue.
    exec("DELETE FROM listing_resources_without_copy");
    // Read after the trigger has been changed, so a later difference comes from the repair and not
    // from the change made here.
    const int64_t before = scalar("PRAGMA schema_version");
    ensure();
    EXPECT_EQ(stored_sql(trigger), current) << c.what;
    // The rows were deleted above, so the right number can come back only if the table is filled
    // from the catalogue and not just given its trigger.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM listing_resources_without_copy"), rows) << c.what;
    // The name table belongs to another set of triggers, and what it finds must be the same after
    // the repair.
    EXPECT_EQ(scalar(names_found), name_rows) << c.what;
    EXPECT_NE(scalar("PRAGMA schema_version"), before) << c.what;
    const int64_t after = scalar("PRAGMA schema_version");
    ensure();
    EXPECT_EQ(scalar("PRAGMA schema_version"), after) << c.what;
  }
}

TEST_F(MediaRepositoryTest, CollectionListingInManualOrder) {
  const Revision rev = next_revision();
  exec("INSERT INTO collections (uuid, library_id, name, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
       "VALUES ('c1', 'default', 'Best', '" + rev.hlc + "', '" + rev.actor_id + "', 1, 1)");
  const int64_t coll = scalar("SELECT id FROM collections WHERE uuid = 'c1'");
  // Adds one entry to the collection. The entries share a revision, so position and uuid are what
  // tells them apart in the order.
  auto entry = [&](const std::string& uuid, const std::string& name, int position) {
    exec("INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, revision_actor_id, "
         "created_at_ms, updated_at_ms) VALUES ('" + uuid + "', " + std::to_string(coll) + ", " +
         std::to_string(ids.at(name)) + ", " + std::to_string(position) + ", '" + rev.hlc + "', '" + rev.actor_id +
         "', 1, 1)");
  };
  // The entries are inserted out of order, position 2 before position 1, so the expected list
  // cannot come from the insertion order.
  entry("e-b", "clip 2.mp4", 2);
  entry("e-a", "photo.jpg", 1);
  entry("e-c", "clip 2.mp4", 2);  // the same item twice; same position, uuid decides
  auto req = request();
  req.filter.scope = BrowseScope::collection(coll);
  req.sort = SortField::Manual;
  req.direction = SortDirection::Asc;
  const auto rows = page(req);
  EXPECT_EQ(ids_of(rows), (std::vector<int64_t>{ids["photo.jpg"], ids["clip 2.mp4"], ids["clip 2.mp4"]}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].entry_id);
  // Both rows show the same item, so the entry id is what lets a caller tell the two places in the
  // collection apart.
  EXPECT_NE(rows[1].entry_id, rows[2].entry_id);
  // A collection of another library lists nothing.
  req.filter.scope = BrowseScope::collection(std::nullopt);
  // A collection scope without an id has to give an empty page. If it were treated as no scope at
  // all, the whole library would be listed.
  EXPECT_TRUE(page(req).empty());
}

TEST_F(MediaRepositoryTest, ManyIdsAreReadInChunks) {
  std::vector<int64_t> ids_list;
  // Repeats the ids 1 to 20 until there are 1201. The last chunk of 201 ids still holds the full
  // cycle, so each of the three statements finds the same nine items: 3 * 9 = 27. Duplicates
  // collapse within a statement but not across statements.
  for (int64_t i = 0; i < 1201; ++i) ids_list.push_back(i % 20 + 1);
  auto items = get_media_items(*db_, ids_list);
  ASSERT_TRUE(items) << items.error().message;
  // Three statements (500, 500, 201 ids), each answering the nine live items once; vault and
  // trashed items are not filtered here.
  EXPECT_EQ(items->size(), 27u);
}

TEST_F(MediaRepositoryTest, CountsAndSingleCopySummary) {
  MediaListFilter f;
  f.library = LibraryScope{"default"};
  auto n = count_media_query(*db_, f, std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7);
  auto videos = count_media_query(*db_, f, 2);
  ASSERT_TRUE(videos);
  EXPECT_EQ(*videos, 4);  // clip 2, clip 10, away, sealed
  // The same filter is reused for the trash, so the library condition stays in force.
  f.deleted_only = true;
  EXPECT_EQ(*count_media_query(*db_, f, std::nullopt), 1);

  auto s = query_single_copy_summary(*db_, VaultFilter::public_only(), "default");
  ASSERT_TRUE(s);
  // Every public live item but clip 2 (two copies) has a single copy.
  EXPECT_EQ(s->items, 6);
  auto other = query_single_copy_summary(*db_, VaultFilter::public_only(), "another");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->items, 0);
  EXPECT_EQ(other->bytes, 0);
}

TEST_F(MediaRepositoryTest, KnownPathsAndFolderListing) {
  auto known = load_known_media_paths(*db_, "default");
  ASSERT_TRUE(known);
  // Paths are compared as full text, with the fixture's directory in front.
  EXPECT_TRUE(known->contains((dir_ / "lib/A/clip 2.mp4").string()));
  EXPECT_FALSE(known->contains((dir_ / "Volumes/Disk/media/clip 2.mp4").string()));  // a backup copy

  std::vector<int64_t> folders = {folder_id("B")};
  auto in_b = list_media_in_folders(*db_, folders, std::string("default"));
  ASSERT_TRUE(in_b);
  EXPECT_EQ(ids_of(*in_b), std::vector<int64_t>{ids["photo.jpg"]});
}

TEST_F(MediaRepositoryTest, DecodeNeedsEveryColumnButEntryId) {
  auto rows = db_->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<int> {
    // Supplies a row with an id and nothing else, so decoding fails at the first other column it
    // needs. The error has to name that column, which makes a projection that has lost a column
    // easy to trace.
    auto stmt = conn.prepare("SELECT 1 AS id");
    if (!stmt) return std::unexpected(stmt.error());
    (void)stmt->step();
    auto m = decode_media_item_row(*stmt);
    EXPECT_FALSE(m);
    if (!m) {
      EXPECT_NE(m.error().message.find("name"), std::string::npos);
    }
    // The number carries no meaning. The callback just has to return a result so that its checks
    // can run while the connection is held.
    return 0;
  });
  EXPECT_TRUE(rows);
}

TEST_F(MediaRepositoryTest, AssetFileQueries) {
  auto files = list_item_file_locations(*db_, ids["clip 2.mp4"]);
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 2u);
  // Counts the items that hold this file, so a file used by a single item gives 1.
  EXPECT_EQ((*files)[0].holders, 1);
  auto visible = list_item_files(*db_, ids["clip 2.mp4"]);
  ASSERT_TRUE(visible);
  // The full list above has both copies, while this one has a single entry, the visible copy on
  // the local root.
  ASSERT_EQ(visible->size(), 1u);
  EXPECT_EQ(visible->front().path, (dir_ / "lib/A/clip 2.mp4").string());
  auto by_path = find_files_by_path(*db_, (dir_ / "Volumes/Disk/media/clip 2.mp4").string());
  ASSERT_TRUE(by_path);
  ASSERT_EQ(by_path->size(), 1u);
  EXPECT_EQ(by_path->front().endpoint_id, disk_endpoint_);
  // The path has to match exactly: a trailing slash makes it another path and finds nothing.
  auto trailing = find_files_by_path(*db_, (dir_ / "lib/A/clip 2.mp4").string() + "/");
  ASSERT_TRUE(trailing);
  EXPECT_TRUE(trailing->empty());
  auto paths = list_live_file_paths(*db_);
  ASSERT_TRUE(paths);
  EXPECT_GE(paths->size(), 9u);
  // Not the files of a disk that is not mounted here.
  for (const auto& p : *paths) EXPECT_FALSE(p.ends_with("/away.mkv")) << p;
  auto in_folder = list_folder_files(*db_, folder_id("B"));
  ASSERT_TRUE(in_folder);
  ASSERT_EQ(in_folder->size(), 1u);
  EXPECT_TRUE(in_folder->front().is_anchor);
}

// Whether an item names a file, looked up by endpoint, folder and name, agrees with the scan of
// every copy's path: for each file the library has, on the local root and on a disk endpoint,
// trashed ones too; not for a path beside it, its folder, another library, a deleted item or a
// copy on a disk this installation never saw.
TEST_F(MediaRepositoryTest, AnItemNamesAFileExactlyWhenOneOfItsCopiesIsThere) {
  build_standard_library();
  auto paths = list_live_file_paths(*db_);
  ASSERT_TRUE(paths);
  ASSERT_GE(paths->size(), 10u);
  // Asks whether an item of the library names a file under one of the given spellings. An error is
  // recorded and answered as false.
  const auto names = [&](std::string_view library, std::vector<std::string> spellings) {
    auto r = item_names_file(*db_, library, spellings);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r && *r;
  };
  size_t on_disk = 0;
  for (const auto& path : *paths) {
    auto rows = find_files_by_path(*db_, path);
    ASSERT_TRUE(rows);
    // A copy on a disk this installation never saw mounted is nowhere here.
    const bool named = std::any_of(rows->begin(), rows->end(), [](const AssetFileRow& r) {
      return r.endpoint_id == LOCAL_ENDPOINT_ID || r.mount_path.has_value();
    });
    // The lookup by endpoint, folder and name has to agree with the result of the scan by path,
    // for files that are reachable here and for those that are not.
    EXPECT_EQ(names("default", {path}), named) << path;
    if (!named) continue;
    // Counts the files on the disk endpoint, so the check after the loop can tell that the disk
    // case was really exercised.
    if (path.starts_with((dir_ / "Volumes/Disk").string())) ++on_disk;
    EXPECT_TRUE(names("default", {"/no/such/file.mp4", path})) << path;  // one spelling is enough
    // Each of these changes one part of a path that is known to match: the library, the end of the
    // file name, the path cut back to its folder, and the folder in front of the same name.
    EXPECT_FALSE(names("another", {path})) << path;
    EXPECT_FALSE(names("default", {path + "x"})) << path;
    EXPECT_FALSE(names("default", {std::filesystem::path(path).parent_path().string()})) << path;
    EXPECT_FALSE(names("default", {(dir_ / "elsewhere" / std::filesystem::path(path).filename()).string()})) << path;
  }
  EXPECT_GE(on_disk, 1u);
  // A deleted item names nothing any more.
  const std::string first = (*paths)[0];
  auto rows = find_files_by_path(*db_, first);
  ASSERT_TRUE(rows && !rows->empty());
  // Several items may hold the same file, so each of them is deleted before the path is expected
  // to name nothing.
  for (const auto& row : *rows) exec("UPDATE assets SET deleted_hlc = 'x' WHERE id = " + std::to_string(row.asset_id));
  EXPECT_FALSE(names("default", {first}));
  // A relative path, an empty text and the bare root do not name a file in a folder, and they have
  // to be answered with false rather than an error.
  EXPECT_FALSE(names("default", {"relative/path.mp4", "", "/"}));
}

// The copies of many items read at once are, item by item, what reading each alone gives; an
// id with no copies (or no item) answers an empty list in its place.
TEST_F(MediaRepositoryTest, CopiesOfManyItemsReadAtOnceMatchEachItemRead) {
  std::vector<int64_t> item_ids;
  for (const auto& [name, id] : ids) item_ids.push_back(id);
  // Reversing the list makes sure that the answers follow the order of the request. The id
  // inserted next has no item and sits at index 1, where an answer that skips it would shift the
  // later ones.
  std::reverse(item_ids.begin(), item_ids.end());
  item_ids.insert(item_ids.begin() + 1, 999'999);
  auto at_once = db_->with_connection([&](sqlite::Connection& conn) { return list_items_file_locations(conn, item_ids); });
  ASSERT_TRUE(at_once) << at_once.error().message;
  ASSERT_EQ(at_once->size(), item_ids.size());
  size_t with_two = 0;
  for (size_t i = 0; i < item_ids.size(); ++i) {
    SCOPED_TRACE(item_ids[i]);
    auto alone = list_item_file_locations(*db_, item_ids[i]);
    ASSERT_TRUE(alone);
    const auto& got = (*at_once)[i];
    ASSERT_EQ(got.size(), alone->size());
    // Adds 1 when the item has two copies or more. The check at the end needs at least one such
    // item, because the order of copies within an item is not tested otherwise.
    with_two += got.size() >= 2;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].asset_id, item_ids[i]);
      // Compared position by position, so the copies of an item have to come in the same order
      // from both reads.
      EXPECT_EQ(got[k].location_id, (*alone)[k].location_id);
      EXPECT_EQ(got[k].path, (*alone)[k].path);
      EXPECT_EQ(got[k].is_primary, (*alone)[k].is_primary);
      EXPECT_EQ(got[k].holders, (*alone)[k].holders);
    }
  }
  EXPECT_TRUE((*at_once)[1].empty());
  EXPECT_GE(with_two, 1u) << "no item of the fixture has two copies";
}

}  // namespace
}  // namespace kz::media_lib::test
