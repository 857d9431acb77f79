/*
 * Checks which items list_media_merge_candidates offers for a starting item, and which scope tags
 * list_item_scope_tags reads. Each test gets its own fixture, whose SetUp adds one item per rule:
 * some that must be listed from start_, and some that must not. The tests reach the listing
 * through candidates(), which keeps the error, or through names(), which reduces the answer to
 * file names in list order. Tests that need more items add them after SetUp, so the position of
 * those additions inside a test matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media_lib/media/media_resource_service.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/row_reader.hpp"

namespace kz::media_lib {
namespace {

using app_file::ErrorCode;
using test::ItemSpec;

// SetUp leaves exactly six candidates for start_. Adding or renaming an item here changes the
// expected lists and counts in the tests below.
class MergeCandidatesTest : public test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    // The starting item is no candidate of its own: start.jpg is in none of the expected lists.
    start_ = add_item({.name = "start.jpg", .file_type = 1});
    add_item({.name = "img_0001.jpg", .file_type = 1});
    // Nothing in this file name matches "IMG", so that query can find the item only by its title.
    add_item({.name = "trip.jpg", .file_type = 1, .title = "Img trip"});
    add_item({.name = "abc.jpg", .file_type = 1});
    add_item({.name = "B.jpg", .file_type = 1});
    add_item({.name = "a.jpg", .file_type = 1});
    add_item({.name = "hidden.jpg", .file_type = 1, .hidden = true});  // hidden items are merge candidates
    // The items to be left out are named img_ too, so the "IMG" query would show any of them that
    // slipped through, as the unfiltered one would.
    trashed_ = add_item({.name = "img_trashed.jpg", .file_type = 1});
    exec(fmt::format("UPDATE assets SET trashed_at_ms = 5 WHERE id = {}", trashed_));
    other_library_ = add_item({.name = "img_other.jpg", .file_type = 1});
    exec(fmt::format("UPDATE assets SET library_id = 'elsewhere' WHERE id = {}", other_library_));
    vault_ = add_item({.name = "img_vault.jpg", .file_type = 1, .vault = true});
    const int64_t gone = add_item({.name = "img_gone.jpg", .file_type = 1});
    // Only the copy is marked deleted, not the item's own row, so this covers an item that exists
    // but has no live copy.
    exec(fmt::format("UPDATE locations SET deleted_hlc = 'x' WHERE resource_id = (SELECT master_resource_id FROM "
                     "assets WHERE id = {})",
                     gone));
  }

  std::expected<std::vector<MediaItem>, app_file::ApiError> candidates(int64_t item,
                                                                       std::optional<std::string_view> query,
                                                                       int64_t limit) {
    return list_media_merge_candidates(*db_, item, query, limit);
  }

  std::vector<std::string> names(int64_t item, std::optional<std::string_view> query, int64_t limit) {
    auto found = candidates(item, query, limit);
    // EXPECT rather than ASSERT, which gtest allows only in functions returning void. A failed
    // call is reported here and then gives an empty list.
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    std::vector<std::string> out;
    if (found) {
      for (const auto& m : *found) out.push_back(m.name);
    }
    return out;
  }

  int64_t start_ = 0;
  int64_t trashed_ = 0;
  int64_t other_library_ = 0;
  int64_t vault_ = 0;
};

TEST_F(MergeCandidatesTest, QueriesLimitsAndOrder) {
  using Names = std::vector<std::string>;
  struct Case {
    std::optional<std::string_view> query;
    int64_t limit;
    Names expected;
  };
  // Order by character code: "B" comes before "a", and "a.jpg" before "abc.jpg" because "." comes
  // before "b". A listing that ignored case would put B.jpg after abc.jpg.
  const Names all = {"B.jpg", "a.jpg", "abc.jpg", "hidden.jpg", "img_0001.jpg", "trip.jpg"};
  const std::vector<Case> cases = {
      {std::nullopt, 50, all},
      {"   ", 50, all},  // blanks only: no filter
      {"IMG", 50, {"img_0001.jpg", "trip.jpg"}},  // the file name or the title
      {"a_c", 50, {"abc.jpg"}},                   // "_" is any one character
      {"b.JPG", 50, {"B.jpg"}},
      {std::nullopt, 0, {"B.jpg"}},
      {std::nullopt, -3, {"B.jpg"}},
      {std::nullopt, 2, {"B.jpg", "a.jpg"}},
  };
  // The limits 0 and -3 both expect one name, so a limit below 1 counts as 1 and is neither an
  // error nor "no limit".
  for (const auto& c : cases) {
    EXPECT_EQ(names(start_, c.query, c.limit), c.expected) << c.query.value_or("<none>") << " " << c.limit;
  }
}

TEST_F(MergeCandidatesTest, AtMostTwoHundred) {
  // With the six candidates from SetUp this makes 211, and the limit asked for is 1000, so a
  // result of 200 can only come from the listing's own maximum.
  for (int i = 0; i < 205; ++i) {
    add_item({.name = fmt::format("bulk_{:03}.jpg", i), .file_type = 1, .create_file = false});
  }
  EXPECT_EQ(names(start_, std::nullopt, 1000).size(), 200u);
}

TEST_F(MergeCandidatesTest, TheStartingItemDecides) {
  // In the app trash: no candidates, no failure.
  auto from_trash = candidates(trashed_, std::nullopt, 10);
  ASSERT_TRUE(from_trash);
  EXPECT_TRUE(from_trash->empty());

  // The starting item is loaded whatever its library or vault; an id without a live item is
  // the load's row-not-found failure.
  auto unknown = candidates(999'999, std::nullopt, 10);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            (app_file::ApiError{ErrorCode::DatabaseError, std::string(kRowNotFoundText), std::nullopt}));
  // Must run before the additions below: here each of the two items is still the only one in its
  // scope, hence the empty answers.
  for (int64_t id : {other_library_, vault_}) {
    auto alone = candidates(id, std::nullopt, 10);
    ASSERT_TRUE(alone) << id << ": " << alone.error().message;
    EXPECT_TRUE(alone->empty()) << id;
  }

  // From the vault item, with or without its vault open: only items of the same scope.
  add_item({.name = "img_vault_2.jpg", .file_type = 1, .vault = true});
  auto in_vault = candidates(vault_, std::nullopt, 10);
  ASSERT_TRUE(in_vault) << in_vault.error().message;
  ASSERT_EQ(in_vault->size(), 1u);
  EXPECT_EQ((*in_vault)[0].name, "img_vault_2.jpg");

  // From the other library's item, whichever library is open: its own library only.
  const int64_t neighbour = add_item({.name = "img_other_2.jpg", .file_type = 1});
  // The item has to be moved by hand to the library of other_library_; only then do the two share
  // a scope.
  exec(fmt::format("UPDATE assets SET library_id = 'elsewhere' WHERE id = {}", neighbour));
  auto there = candidates(other_library_, std::nullopt, 10);
  ASSERT_TRUE(there);
  ASSERT_EQ(there->size(), 1u);
  EXPECT_EQ((*there)[0].id, neighbour);
}

TEST_F(MergeCandidatesTest, ScopeTagsOfItemsInListOrderWhateverTheirState) {
  // Three of the four ids exist. The unknown 424242 adds no tag and causes no failure, while the
  // trashed item still gives its tag, so three are expected.
  const int64_t ids[] = {vault_, trashed_, 424242, start_};
  auto tags = db_->with_connection([&](sqlite::Connection& c) { return list_item_scope_tags(c, ids); });
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 3u);
  for (const auto& t : *tags) EXPECT_EQ(t.size(), 16u);
  EXPECT_EQ(std::count(tags->begin(), tags->end(), std::vector<uint8_t>(vault_tag_.begin(), vault_tag_.end())), 1);
  EXPECT_EQ(std::count(tags->begin(), tags->end(), std::vector<uint8_t>(16, 0)), 2);
}

}  // namespace
}  // namespace kz::media_lib
