/*
 * Runs the tag repository against the fixture's database: name forms, look-ups, rename and merge,
 * counts, folder tags of an import, link copying, tombstoning and concurrent creation. Most tests
 * build items, tags and aliases through the fixture helpers and the alias calls of the tag
 * service, run one repository function, then read the rows back. Tombstones, link ids and
 * revisions do not show in the look-ups, so those are read with raw SQL. Later blocks of a test
 * build on the rows that earlier blocks left, so their order matters.
 */
#include "media_lib/tags/tag_repository.hpp"

#include <latch>
#include <thread>

#include <fmt/core.h>

#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/tags/tag_service.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib::test {
namespace {

// The two look-up helpers normalise their argument, so a test may pass any spelling. A database
// error fails the test at once and then reads as "not found".
class TagRepositoryTest : public MediaLibraryFixture {
 protected:
  std::optional<TagRow> by_canonical(std::string_view name) {
    auto r = db_->with_connection([&](sqlite::Connection& c) { return find_tag_by_name(c, normalize_tag_name(name)); });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }
  std::optional<int64_t> by_any_name(std::string_view name) {
    auto r = db_->with_connection([&](sqlite::Connection& c) { return find_tag_id_by_name(c, normalize_tag_name(name)); });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }
  // Renders each tag as "name:count" and keeps the list's order, so one vector comparison checks
  // names, numbers and sorting together.
  std::vector<std::string> counts(bool show_protected, VaultFilter vault = VaultFilter::public_only()) {
    auto r = list_tags_with_counts(*db_, show_protected, vault);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> out;
    for (const auto& t : r.value_or(std::vector<TagWithCount>{})) out.push_back(t.name + ":" + std::to_string(t.count));
    return out;
  }
  // Counts link rows rather than distinct items, so a doubled link of one pair would show here as
  // 2.
  int64_t live_links(int64_t tag) {
    return scalar("SELECT COUNT(*) FROM asset_tags WHERE deleted_hlc IS NULL AND tag_id = " + std::to_string(tag));
  }
  // The highest revision in the three tag tables. Every write stamps its rows with its revision,
  // so an unchanged value after a call shows that it wrote nothing.
  std::string max_revision() {
    return text("SELECT MAX(r) FROM (SELECT MAX(revision_hlc) AS r FROM tags UNION ALL SELECT MAX(revision_hlc) FROM "
                "tag_names UNION ALL SELECT MAX(revision_hlc) FROM asset_tags)");
  }
};

TEST(TagNames, NormalisedAndReservedForms) {
  struct Case {
    std::string_view in;
    std::string_view normalized;
    bool reserved;
  };
  // Each case holds the input, its normalised form and whether it is reserved. "hidden2" and
  // "encrypted tag" show that only the whole trimmed text is reserved, not a prefix, and "ÇA"
  // shows that lower-casing goes beyond ASCII.
  for (const Case& c : std::initializer_list<Case>{
           {"  Ünïcode Tag \t", "ünïcode tag", false},
           {"   ", "", false},
           {"\u00a0Dog\u3000", "dog", false},  // Unicode blanks are trimmed too
           {" Hidden ", "hidden", true},
           {"ENCRYPTED", "encrypted", true},
           {"hidden", "hidden", true},
           {"hidden2", "hidden2", false},
           {"encrypted tag", "encrypted tag", false},
           {"ÇA", "ça", false},
       }) {
    EXPECT_EQ(normalize_tag_name(c.in), c.normalized) << c.in;
    EXPECT_EQ(is_system_tag_name(c.in), c.reserved) << c.in;
  }
}

TEST_F(TagRepositoryTest, CanonicalNamesAndAliasesFindTheirTags) {
  const int64_t dog = ensure_tag("Dog");
  const int64_t cat = ensure_tag("Cat");
  ASSERT_TRUE(add_tag_alias(*db_, "Dog", " Pup "));
  ASSERT_TRUE(add_tag_alias(*db_, "Cat", "pet"));
  // Accepted although "pet" is already an alias of Cat: add_tag_alias refuses only a text that is
  // some tag's canonical name.
  ASSERT_TRUE(add_tag_alias(*db_, "Dog", "PET"));  // one alias text on two tags

  EXPECT_EQ(by_canonical(" DOG ")->id, dog);
  EXPECT_EQ(by_canonical("dog")->name, "Dog");
  EXPECT_FALSE(by_canonical("pup"));  // an alias does not find its tag canonically
  EXPECT_EQ(by_any_name("pup"), dog);
  EXPECT_EQ(by_any_name("Dog"), dog);
  EXPECT_FALSE(by_any_name("wolf"));
  // Several tags share a name: the lowest id wins, and the criteria see all of them.
  EXPECT_EQ(by_any_name("pet"), std::min(dog, cat));
  // The function compares the text as given, so it must be passed in normalised form already.
  auto all = db_->with_connection([&](sqlite::Connection& c) { return find_tag_ids_by_name(c, "pet"); });
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<int64_t>{std::min(dog, cat), std::max(dog, cat)}));
  // A tombstoned name finds nothing.
  ASSERT_TRUE(remove_tag_alias(*db_, "pup"));
  EXPECT_FALSE(by_any_name("pup"));
}

TEST_F(TagRepositoryTest, RenameMergeAndNoOp) {
  const int64_t a1 = add_item({.name = "a1.mp4", .tags = {"A"}});
  const int64_t a2 = add_item({.name = "a2.mp4", .tags = {"A", "B"}});
  const int64_t a = *by_any_name("A");
  const int64_t b = *by_any_name("B");
  ASSERT_TRUE(add_tag_alias(*db_, "A", "alpha"));

  // No-ops write nothing at all.
  const std::string before = max_revision();
  // Three ways to change nothing: both names normalise to "a", no tag is called "Nobody", and
  // "alpha" is only an alias, while the source is looked up by canonical name.
  for (auto [from, to] : {std::pair{"A", " a "}, std::pair{"Nobody", "B"}, std::pair{"alpha", "C"}}) {
    auto n = rename_or_merge_tag(*db_, from, to);
    ASSERT_TRUE(n) << from;
    EXPECT_EQ(*n, 0) << from << " -> " << to;
  }
  EXPECT_EQ(max_revision(), before);

  // Merge: A into B; only a1 gains B, a2 keeps its own B link.
  const int64_t b_link_of_a2 =
      scalar(fmt::format("SELECT id FROM asset_tags WHERE asset_id = {} AND tag_id = {} AND deleted_hlc IS NULL", a2, b));
  auto merged = rename_or_merge_tag(*db_, "a", "b");
  ASSERT_TRUE(merged);
  // A was on two items, but the answer counts only the links copied: a2 already had B, so it is 1
  // and not 2.
  EXPECT_EQ(*merged, 1);
  EXPECT_EQ(live_links(a), 0);
  // One live B link for each of the two items; copying to a2 as well would make it 3.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM asset_tags WHERE tag_id = {} AND deleted_hlc IS NULL AND asset_id "
                               "IN ({}, {})",
                               b, a1, a2)),
            2);
  // The same row id as before the merge shows that the existing link was kept, not tombstoned and
  // replaced.
  EXPECT_EQ(scalar(fmt::format("SELECT id FROM asset_tags WHERE asset_id = {} AND tag_id = {} AND deleted_hlc IS NULL",
                               a2, b)),
            b_link_of_a2);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM tag_names WHERE tag_id = {} AND deleted_hlc IS NULL", a)), 0);
  EXPECT_EQ(scalar(fmt::format("SELECT deleted_hlc IS NOT NULL FROM tags WHERE id = {}", a)), 1);
  EXPECT_FALSE(by_any_name("alpha"));  // the source's aliases go with it
  // The copied link is a new row with a 32-hex-digit identity.
  EXPECT_EQ(scalar(fmt::format("SELECT length(uuid) FROM asset_tags WHERE asset_id = {} AND tag_id = {} AND "
                               "deleted_hlc IS NULL",
                               a1, b)),
            32);

  // Rename: B to a free name keeps its id and links; the answer is its link count.
  auto renamed = rename_or_merge_tag(*db_, " B ", " Best ");
  ASSERT_TRUE(renamed);
  // After the merge both a1 and a2 carry B, hence 2.
  EXPECT_EQ(*renamed, 2);
  // The unchanged id shows that the tag was renamed in place; a new tag would have left the links
  // behind.
  EXPECT_EQ(by_canonical("best")->id, b);
  EXPECT_EQ(by_canonical("best")->name, "Best");
  EXPECT_FALSE(by_canonical("b"));
  EXPECT_EQ(live_links(b), 2);
}

TEST_F(TagRepositoryTest, CountsTakeLiveUntrashedItemsInsideTheVaultFilter) {
  const int64_t first = add_item({.name = "1.mp4", .tags = {"Travel", "Beach"}});
  add_item({.name = "2.mp4", .tags = {"travel"}});
  // A second live link of one pair (as a peer's sync could leave) still counts the item once.
  exec(fmt::format("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, "
                   "updated_at_ms) SELECT 'twin', asset_id, tag_id, revision_hlc, revision_actor_id, 1, 1 FROM "
                   "asset_tags WHERE asset_id = {} AND tag_id = {}",
                   first, *by_any_name("travel")));
  add_item({.name = "h.mp4", .tags = {"Private", "Travel"}, .hidden = true});
  add_item({.name = "v.mp4", .tags = {"Secret"}, .vault = true});
  const int64_t trashed = add_item({.name = "t.mp4", .tags = {"Old"}});
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + std::to_string(trashed));
  ensure_tag("Unused");
  // An item whose shown resource is gone still carries its tags.
  const int64_t bare = add_item({.name = "bare.mp4", .tags = {"Bare"}});
  // list_tags_with_counts must count from the links without needing a master resource, or Bare
  // would drop to 0. list_tag_facets differs here, as it joins on that resource.
  exec("UPDATE assets SET master_resource_id = NULL WHERE id = " + std::to_string(bare));

  // Travel is on items 1, 2 and h, which gives 3 with the twin row ignored. Old is only on a
  // trashed item, Secret only on one outside the vault filter, and Unused on none, so they show 0.
  // Equal counts are sorted by normalised name.
  EXPECT_EQ(counts(true), (std::vector<std::string>{"Travel:3", "Bare:1", "Beach:1", "Private:1", "Old:0", "Secret:0",
                                                    "Unused:0"}));
  // Without protected items Travel loses the hidden item and falls to 2. Private loses its only
  // item and is left out, as are the tags that had 0.
  EXPECT_EQ(counts(false), (std::vector<std::string>{"Travel:2", "Bare:1", "Beach:1"}));
  // Opening the vault filter alone does not bring Secret back: the protected items must be asked
  // for as well.
  EXPECT_EQ(counts(false, VaultFilter::public_and_vault(vault_tag_)),
            (std::vector<std::string>{"Travel:2", "Bare:1", "Beach:1"}));
  auto open = counts(true, VaultFilter::public_and_vault(vault_tag_));
  EXPECT_NE(std::find(open.begin(), open.end(), "Secret:1"), open.end());
}

TEST_F(TagRepositoryTest, ImportIndexTurnsFoldersIntoTags) {
  const int64_t trip = ensure_tag("Trip");  // an existing tag is reused, not duplicated
  ImportTagIndex index{"/Volumes/Disk/Photos", {}};
  // Each call is a transaction of its own, while the index passed in lives on and carries its
  // known ids from one call to the next.
  auto run = [&](ImportTagIndex& idx, const std::string& dir) {
    auto r = db_->transaction([&](sqlite::Connection& c) { return ensure_user_tag(idx, c, dir); });
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(std::vector<int64_t>{});
  };
  const auto ids = run(index, "/Volumes/Disk/Photos/2023/Trip");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], *by_any_name("photos"));
  EXPECT_EQ(by_canonical("photos")->name, "Photos");
  EXPECT_EQ(ids[1], *by_any_name("2023"));
  EXPECT_EQ(ids[2], trip);

  // The folders below are already known, reserved or outside the root, so none may add a tag row.
  // The count includes tombstoned rows.
  const int64_t tags_before = scalar("SELECT COUNT(*) FROM tags");
  EXPECT_EQ(run(index, "/Volumes/Disk/Photos"), (std::vector<int64_t>{ids[0]}));
  // The trailing slash must not yield an empty folder name, and "trip" finds the tag named "Trip".
  EXPECT_EQ(run(index, "/Volumes/Disk/Photos/trip/"), (std::vector<int64_t>{ids[0], trip}));
  // Both folders below the root have reserved names and are skipped, which leaves the root's tag
  // alone.
  EXPECT_EQ(run(index, "/Volumes/Disk/Photos/Hidden/Encrypted"), (std::vector<int64_t>{ids[0]}));
  // The result is not freed of duplicates: a folder named like the root yields the root's id a
  // second time.
  EXPECT_EQ(run(index, "/Volumes/Disk/Photos/PHOTOS"), (std::vector<int64_t>{ids[0], ids[0]}));
  EXPECT_TRUE(run(index, "/Volumes/Disk/Other").empty());
  EXPECT_TRUE(run(index, "/Volumes/Disk/Photos2/x").empty());  // whole components only
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), tags_before);

  ImportTagIndex at_root{"/", {}};
  EXPECT_TRUE(run(at_root, "/Volumes/Disk/Photos").empty());

  // Folder names are stored as they are (not trimmed).
  ImportTagIndex spaced{"/data/ Odd Name ", {}};
  ASSERT_EQ(run(spaced, "/data/ Odd Name ").size(), 1u);
  EXPECT_EQ(by_canonical("odd name")->name, " Odd Name ");
}

TEST_F(TagRepositoryTest, CopyingTagsToAHostAddsOnlyWhatItLacks) {
  const int64_t source = add_item({.name = "s.mp4", .tags = {"A", "B"}, .vault = true});
  const int64_t host = add_item({.name = "h.mp4", .tags = {"B"}});
  auto copy = [&] {
    return db_->transaction([&](sqlite::Connection& c) {
      return copy_asset_tags_to_host(c, host, source, next_revision(), static_cast<int64_t>(util::now_ms()));
    });
  };
  auto first = copy();
  ASSERT_TRUE(first);
  // The source has A and B and the host has B, so only A is added.
  EXPECT_EQ(*first, 1);
  auto second = copy();
  ASSERT_TRUE(second);
  // The host now lacks nothing, so repeating the copy adds no second link.
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM asset_tags WHERE asset_id = {} AND deleted_hlc IS NULL", host)), 2);
  // The new link keeps the source link's scope tag; the source keeps its links.
  EXPECT_EQ(text(fmt::format("SELECT hex(scope_tag) FROM asset_tags WHERE asset_id = {} AND tag_id = {}", host,
                             *by_any_name("A"))),
            "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A");
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM asset_tags WHERE asset_id = {} AND deleted_hlc IS NULL", source)),
            2);
}

TEST_F(TagRepositoryTest, DeletingATagTombstonesItsRows) {
  add_item({.name = "1.mp4", .tags = {"Gone", "Kept"}});
  const int64_t gone = *by_any_name("Gone");
  ASSERT_TRUE(add_tag_alias(*db_, "Gone", "vanished"));
  ASSERT_TRUE(delete_tag_rows(*db_, gone));
  EXPECT_EQ(live_links(gone), 0);
  EXPECT_FALSE(by_any_name("gone"));
  EXPECT_FALSE(by_any_name("vanished"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags WHERE deleted_hlc IS NULL AND id = " + std::to_string(gone)), 0);
  // Tombstones carry the revision they were written with.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tag_names WHERE tag_id = " + std::to_string(gone) +
                   " AND deleted_hlc <> revision_hlc"),
            0);
  // The other tag of the same item keeps its link.
  EXPECT_EQ(live_links(*by_any_name("kept")), 1);
}

TEST_F(TagRepositoryTest, ConcurrentCreatorsOfOneNameLeaveOneTag) {
  constexpr int kTasks = 8;
  std::latch start(kTasks);
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<sqlite::Result<int64_t>> got(kTasks, sqlite::Result<int64_t>(0));
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all eight have arrived, so that the calls really compete.
      start.arrive_and_wait();
      // Both spellings normalise to "sunset". Whichever thread comes first decides the canonical
      // name, so the test checks ids and row counts but not the spelling.
      got[i] = ensure_tag_id(*db_, i % 2 ? "Sunset" : " sunset ", "sunset");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, *got[0]);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tag_names WHERE name_normalized = 'sunset' AND deleted_hlc IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags WHERE deleted_hlc IS NULL"), 1);
}

}  // namespace
}  // namespace kz::media_lib::test
