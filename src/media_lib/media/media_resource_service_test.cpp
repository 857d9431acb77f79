/*
 * Runs role changes, primary switching, format removal, merging and splitting against a fixture
 * database. The tests build items and formats through the fixture helpers, force states such as
 * trashed, tombstoned or hidden with direct UPDATEs, then call the services. Results are checked
 * twice over: in the item the service answers and in rows read back with plain SQL, so a right
 * answer over a wrong table still fails. Steps within a test share one database, so a later
 * expectation often rests on what an earlier call wrote.
 */
#include "media_lib/media/media_resource_service.hpp"

#include <fmt/core.h>

#include "media_lib/media/resource_removal_service.hpp"
#include "media_lib/media/resource_test_support.hpp"

namespace kz::media_lib::test {
namespace {

using app_file::FileUtilError;

// Refusals meant for the user come back bare, while another kind of error is wrapped in angle
// brackets. A database failure therefore cannot pass for an expected refusal, even if its message
// has the same words.
std::string refusal_text(const auto& r) {
  if (r) return "<ok>";
  return r.error().kind == FileUtilError::Kind::InvalidInput ? r.error().message : "<" + r.error().message + ">";
}

class PrimaryTest : public ResourceFixture {};

TEST_F(PrimaryTest, RoleArgumentsAndThePrimarysRefusals) {
  const int64_t item = add_item({.name = "clip.mp4"});
  const int64_t other = add_format(item, {.name = "clip.mov"});
  const int64_t primary = primary_of(item);
  struct Case {
    int64_t resource;
    std::string role;
    std::string expected;  // refusal text, or "<ok>"
  };
  // The cases run in this order on the same two rows, so a success sets the starting role for the
  // next one. The primary is already derived when sidecar and poster are refused. "Poster" shows
  // that role names are matched with their case.
  const Case cases[] = {
      {other, "alternate", "<ok>"},
      {other, "derived", "<ok>"},
      {other, "sidecar", "<ok>"},
      {other, "poster", "<ok>"},
      {other, "Poster", "unknown role"},
      {other, "unknown", "unknown role"},
      {other, "", "unknown role"},
      {primary, "alternate", "<ok>"},
      {primary, "derived", "<ok>"},
      {primary, "sidecar", "the displayed format cannot become an attachment"},
      {primary, "poster", "the displayed format cannot become an attachment"},
      {999'999, "alternate", "resource not found"},
  };
  for (const auto& c : cases) {
    // The empty refresh callback is deliberate: the poster case has to succeed with no thumbnail
    // renderer supplied.
    auto r = update_media_resource_role(*db_, c.resource, c.role, {});
    EXPECT_EQ(refusal_text(r), c.expected) << c.resource << " " << c.role;
    if (r) {
      EXPECT_EQ(r->id, item);
      // The role name is parsed again only after a success, because dereferencing the result for a
      // refused name such as "Poster" would have no value behind it.
      EXPECT_EQ(text(fmt::format("SELECT role FROM asset_resources WHERE id = {}", c.resource)),
                std::to_string(ResourceRole::from_name(c.role)->stored()));
    }
  }
}

TEST_F(PrimaryTest, ASecondPosterDemotesTheFirstAndTheThumbnailFollowsIt) {
  const int64_t item = add_item({.name = "song.mp3"});
  const int64_t cover1 = add_format(item, {.name = "front.jpg"});
  const int64_t cover2 = add_format(item, {.name = "back.jpg"});
  std::vector<std::pair<int64_t, std::string>> refreshed;
  // Notes the calls in order and hands the item back as it came, so nothing is rendered.
  const ThumbnailRefresh record = [&](const MediaItem& m, ResourceRole role) {
    refreshed.emplace_back(m.id, std::string(serialize_resource_role(role)));
    return m;
  };
  ASSERT_TRUE(update_media_resource_role(*db_, cover1, "poster", record));
  ASSERT_TRUE(update_media_resource_role(*db_, cover2, "poster", record));
  EXPECT_EQ(live_posters(item), 1);
  // The first cover falls back to sidecar, stored as 3, when the second takes over as poster,
  // stored as 4.
  EXPECT_EQ(scalar(fmt::format("SELECT role FROM asset_resources WHERE id = {}", cover1)), 3);
  EXPECT_EQ(scalar(fmt::format("SELECT role FROM asset_resources WHERE id = {}", cover2)), 4);
  // Two entries, not three: demoting the first cover does not trigger a refresh of its own.
  EXPECT_EQ(refreshed, (std::vector<std::pair<int64_t, std::string>>{{item, "poster"}, {item, "poster"}}));
}

TEST_F(PrimaryTest, SetPrimaryMovesFolderCountsAndWritesNothingForTheCurrentPrimary) {
  const int64_t item = add_item({.name = "a.mp4", .folder = "A"});
  const int64_t in_b = add_format(item, {.name = "b.mp4", .folder = "B"});
  const int64_t side = add_format(item, {.name = "a.srt", .role = ResourceRole::kSidecar});
  // The item's revision is the witness for a write: choosing the format that is already primary
  // must leave it as it was.
  const std::string before = text(fmt::format("SELECT revision_hlc FROM assets WHERE id = {}", item));

  auto same = set_primary_media_resource(*db_, primary_of(item));
  ASSERT_TRUE(same);
  EXPECT_EQ(text(fmt::format("SELECT revision_hlc FROM assets WHERE id = {}", item)), before);
  EXPECT_EQ(refusal_text(set_primary_media_resource(*db_, side)), "this format cannot represent the item");
  EXPECT_EQ(refusal_text(set_primary_media_resource(*db_, 424242)), "resource not found");

  set_folder_count("A", 0);  // never below 0
  // The move takes one from A and gives one to B: A stays at 0 instead of reaching -1, and B goes
  // from 3 to 4.
  set_folder_count("B", 3);
  auto moved = set_primary_media_resource(*db_, in_b);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(primary_of(item), in_b);
  // The item's folder follows its primary, so switching to the format in B moves the item there
  // too.
  EXPECT_EQ(moved->parent_id, folder_id("B"));
  EXPECT_EQ(folder_count("A"), 0);
  EXPECT_EQ(folder_count("B"), 4);
  EXPECT_NE(text(fmt::format("SELECT revision_hlc FROM asset_resources WHERE id = {}", in_b)), before);
}

TEST_F(PrimaryTest, TheLastPresentableFormatLeavesAPlaceholderUnderTheFilesName) {
  struct Case {
    std::optional<std::string> title;
    std::string expected;
  };
  // A missing title and one made of spaces both take the stem of IMG_0001.HEIC, while a real title
  // survives the loss of the file.
  const Case cases[] = {{std::nullopt, "IMG_0001"}, {"   ", "IMG_0001"}, {"My trip", "My trip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const int64_t item = add_item({.name = "IMG_0001.HEIC", .file_type = 1, .title = c.title});
    const int64_t primary = primary_of(item);
    auto left = remove_resource_from_item(*db_, primary);
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_NE(primary_of(item), primary);
    EXPECT_TRUE(has_placeholder_primary(item));
    EXPECT_EQ(left->title, c.expected);
    // The placeholder keeps the file type of the format that left, here 1.
    EXPECT_EQ(scalar(fmt::format("SELECT file_type FROM asset_resources WHERE id = {}", primary_of(item))), 1);
    // A placeholder can be neither removed nor split off, as it has no file and exists just to
    // keep the item in the grid.
    EXPECT_EQ(refusal_text(remove_resource_from_item(*db_, primary_of(item))), "this item has no file to remove");
    EXPECT_EQ(refusal_text(split_media_resource(*db_, primary_of(item))), "this item has no file to remove");
  }
}

// ---- Merging ----------------------------------------------------------------------------

class MergeTest : public ResourceFixture {
 protected:
  // The first call creates the collection and later calls reuse it, so entries for different items
  // land in the same one. The merge test needs this to end up with one item listed twice.
  int64_t add_collection_entry(int64_t item, int64_t position) {
    if (collection_ == 0) {
      exec("INSERT INTO collections (uuid, name, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES "
           "('c1', 'Trip', 'h', 'a', 1, 1)");
      collection_ = scalar("SELECT max(id) FROM collections");
    }
    // The uuid is drawn at random per row, so repeated calls give distinct entries.
    exec(fmt::format("INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) VALUES (lower(hex(randomblob(16))), {}, {}, {}, "
                     "'h', 'a', 1, 1)",
                     collection_, item, position));
    return collection_;
  }
  // Zero means the collection has not been created yet.
  int64_t collection_ = 0;
};

TEST_F(MergeTest, RefusalsInTheirOrder) {
  const int64_t a = add_item({.name = "a.jpg", .imported_at = 10});
  const int64_t b = add_item({.name = "b.jpg", .imported_at = 20});
  const int64_t trashed = add_item({.name = "t.jpg", .imported_at = 30});
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 5 WHERE id = {}", trashed));
  const int64_t tomb = add_item({.name = "x.jpg", .imported_at = 40});
  // Any non-null deleted_hlc makes a tombstone, so the value itself does not matter. Such an item
  // is refused like an id that was never there.
  exec(fmt::format("UPDATE assets SET deleted_hlc = 'x' WHERE id = {}", tomb));
  const int64_t vault = add_item({.name = "v.jpg", .imported_at = 50, .vault = true});
  const int64_t other_lib = add_item({.name = "o.jpg", .imported_at = 60});
  exec(fmt::format("UPDATE assets SET library_id = 'lib-2' WHERE id = {}", other_lib));
  struct Case {
    std::vector<int64_t> ids;
    std::string expected;
  };
  // The usable item a is paired with one unusable partner at a time, so the message points to a
  // single cause. {a, a} shows that repeated ids are dropped before the items are counted.
  const Case cases[] = {
      {{a, a}, "merging needs at least two items"},
      {{a}, "merging needs at least two items"},
      {{a, 777777}, "some items could not be found"},
      {{a, tomb}, "some items could not be found"},
      {{a, trashed}, "items in the trash cannot be merged"},
      {{a, vault}, "items from different vaults cannot be merged"},
      {{a, other_lib}, "items from different libraries cannot be merged"},
  };
  // Joins the revisions of all items into one string, so a stamp on any of them during the refused
  // merges would show.
  const std::string before = text("SELECT group_concat(revision_hlc) FROM assets");
  for (const auto& c : cases) EXPECT_EQ(refusal_text(merge_media_items(*db_, c.ids)), c.expected);
  EXPECT_EQ(text("SELECT group_concat(revision_hlc) FROM assets"), before);  // nothing written
  // Three ids with b repeated still make two distinct items, which is enough. This has to follow
  // the revision check, because it does write.
  EXPECT_EQ(refusal_text(merge_media_items(*db_, std::vector<int64_t>{b, a, b})), "<ok>");
}

TEST_F(MergeTest, HostByImportTimeThenIdAndWhatItGains) {
  // Imported at 100, 50, 50: the earliest with the smaller id hosts, whatever the order asked.
  const int64_t x = add_item({.name = "x.jpg", .folder = "B", .imported_at = 100, .rating = 20, .tags = {"beach"},
                              .title = "Holiday", .description = "sea"});
  // The blank title counts as none, which lets the host take one from another item.
  const int64_t host = add_item({.name = "h.jpg", .folder = "A", .imported_at = 50, .rating = 60,
                                 .tags = {"beach", "sun"}, .title = "  "});
  const int64_t y = add_item({.name = "y.jpg", .folder = "B", .imported_at = 50, .rating = 80, .title = "Later"});
  // The tie at import time 50 is decided by id, so the test holds only if the host was given the
  // smaller one.
  ASSERT_LT(host, y);
  add_format(host, {.name = "host-cover.jpg", .role = ResourceRole::kPoster});
  const int64_t arriving_cover = add_format(x, {.name = "x-cover.jpg", .role = ResourceRole::kPoster});
  add_collection_entry(host, 1);
  add_collection_entry(x, 2);
  set_folder_count("A", 5);
  set_folder_count("B", 1);  // two items leave B: never below 0
  // Counted before the merge: two formats of x, two of the host and one of y, so the host must end
  // with all 5.
  const int64_t resources = scalar(fmt::format(
      "SELECT COUNT(*) FROM asset_resources WHERE deleted_hlc IS NULL AND asset_id IN ({}, {}, {})", x, host, y));

  auto merged = merge_media_items(*db_, std::vector<int64_t>{x, y, host});
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->id, host);
  EXPECT_EQ(merged->title, "Holiday");  // the first other in request order with a title
  EXPECT_EQ(merged->description, "sea");
  // The highest of 20, 60 and 80 wins, whereas the title goes by request order: x comes before y,
  // so "Later" loses.
  EXPECT_EQ(merged->rating, 80);
  EXPECT_EQ(merged->resource_count, resources);
  EXPECT_EQ(live_posters(host), 1);
  // The host already has a poster, so the arriving one becomes a sidecar (3) and a single live
  // poster remains.
  EXPECT_EQ(scalar(fmt::format("SELECT role FROM asset_resources WHERE id = {}", arriving_cover)), 3);
  // "beach" is on both items and must not double: the union is beach and sun.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM asset_tags WHERE asset_id = {} AND deleted_hlc IS NULL", host)), 2);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM collection_items WHERE asset_id = {} AND deleted_hlc IS NULL",
                               host)),
            2);  // the collection holds the host twice
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM assets WHERE id IN ({}, {}) AND deleted_hlc IS NOT NULL", x, y)), 2);
  EXPECT_EQ(folder_count("A"), 5);
  EXPECT_EQ(folder_count("B"), 0);
}

TEST_F(MergeTest, AHostRatedHigherKeepsItsRatingAndAPlaceholderPrimaryIsDropped) {
  const int64_t host = add_item({.name = "h.jpg", .imported_at = 1, .rating = 80});
  const int64_t other = add_item({.name = "o.jpg", .imported_at = 2, .rating = 20});
  // Removing its sole format is how the host gets a placeholder before the merge.
  ASSERT_TRUE(remove_resource_from_item(*db_, primary_of(host)));  // the host now has a placeholder
  ASSERT_TRUE(has_placeholder_primary(host));
  const int64_t other_primary = primary_of(other);
  auto merged = merge_media_items(*db_, std::vector<int64_t>{other, host});
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->rating, 80);
  // The format that arrives from the other item replaces the placeholder as primary.
  EXPECT_EQ(primary_of(host), other_primary);
  EXPECT_EQ(merged->resource_count, 1);  // 1 + 1 less the dropped placeholder
}

// ---- Splitting --------------------------------------------------------------------------

TEST_F(MergeTest, SplitMakesAnItemOfItsOwnWithTheHostsFacts) {
  const int64_t host = add_item({.name = "clip.mp4", .folder = "A", .imported_at = 77, .tags = {"trip"}});
  exec(fmt::format("UPDATE assets SET visibility = 'hidden', captured_at_ms = 1234 WHERE id = {}", host));
  const int64_t alt = add_format(host, {.name = "clip.mov", .folder = "B"});
  exec(fmt::format("UPDATE asset_resources SET title = 'Cut', rating = 40 WHERE id = {}", alt));
  const int64_t side = add_format(host, {.name = "clip.srt", .role = ResourceRole::kSidecar});
  const int64_t poster = add_format(host, {.name = "cover.jpg", .role = ResourceRole::kPoster});
  add_collection_entry(host, 1);
  // The split item is counted in the folder of the format it takes along, so B goes from 2 to 3.
  set_folder_count("B", 2);

  // Sidecars and posters cannot be primary, and a split format has to be the primary of its new
  // item.
  EXPECT_EQ(refusal_text(split_media_resource(*db_, side)), "this format cannot stand on its own");
  EXPECT_EQ(refusal_text(split_media_resource(*db_, poster)), "this format cannot stand on its own");
  auto split = split_media_resource(*db_, alt);
  ASSERT_TRUE(split) << split.error().message;
  EXPECT_NE(split->id, host);
  EXPECT_EQ(primary_of(split->id), alt);
  // Title and rating come from the format's own row; visibility, dates and tags come from the
  // host.
  EXPECT_EQ(split->title, "Cut");
  EXPECT_EQ(split->rating, 40);
  EXPECT_TRUE(split->is_hidden);
  EXPECT_EQ(split->created_at, 77);
  EXPECT_EQ(scalar(fmt::format("SELECT captured_at_ms FROM assets WHERE id = {}", split->id)), 1234);
  EXPECT_EQ(split->tags.find("trip") != std::string::npos, true) << split->tags;
  // Collection entries stay with the host; the new item joins none.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM collection_items WHERE asset_id = {}", split->id)), 0);
  // A split leaves no link back to the item it came from.
  EXPECT_EQ(scalar(fmt::format("SELECT detached_from_uuid IS NULL FROM assets WHERE id = {}", split->id)), 1);
  EXPECT_EQ(folder_count("B"), 3);

  // Splitting the primary of a two-format item leaves the other presentable format as primary.
  const int64_t two = add_item({.name = "p.jpg", .file_type = 1});
  const int64_t second = add_format(two, {.name = "p.heic"});
  ASSERT_TRUE(split_media_resource(*db_, primary_of(two)));
  EXPECT_EQ(primary_of(two), second);

  exec(fmt::format("UPDATE assets SET trashed_at_ms = 1 WHERE id = {}", host));
  // The same sidecar was refused above for its role; now the trash message comes instead, so the
  // trash check runs first.
  EXPECT_EQ(refusal_text(split_media_resource(*db_, side)), "items in the trash cannot change their resources");
}

}  // namespace
}  // namespace kz::media_lib::test
