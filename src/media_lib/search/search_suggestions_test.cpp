/*
 * Checks tag and folder suggestions against a fixture database: which names are offered, their
 * counts, their order and their JSON form. The helpers write folder and alias rows with plain SQL,
 * ask for suggestions as library "default" and flatten answers to short strings for comparison.
 * Many tests first add items in a normal state and then update their rows to trashed, tombstoned
 * or moved to another library. Two tests ask the same queries with the listing tables present and
 * again after dropping them, then rebuild the tables, so both ways of answering must agree.
 */
#include "media_lib/search/search_suggestions.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {
namespace {

using test::ItemSpec;
using Kind = SearchSuggestion::Kind;

// Requests name "default" as the open library, so a row whose library is set to 'elsewhere' plays
// the part of another library's.
class SearchSuggestionsTest : public test::MediaLibraryFixture {
 protected:
  // A folder of its own; `import_library` none leaves it unclaimed, so only items make it part
  // of a library's tree.
  int64_t add_folder(const std::string& name, std::optional<std::string> import_library) {
    const Revision rev = next_revision();
    // A missing import_library has to reach SQL as a bare NULL and not as quoted text, so the
    // quotes are added together with the value.
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', '{}', 1, 'elsewhere/{}', '{}', "
                     "'{}', 1, 1, {})",
                     util::new_uuid(), name, name, rev.hlc, rev.actor_id,
                     import_library ? "'" + *import_library + "'" : std::string("NULL")));
    // Relies on the newest folder having the highest id, so nothing may insert another folder
    // between the two statements.
    const int64_t id = scalar("SELECT max(id) FROM folders");
    // Kept by name: adding a second folder with the same name would replace the id stored for the
    // first.
    folders_[name] = id;
    return id;
  }

  // Takes the tag id and revision from the tag's canonical row, so the tag must already exist
  // under that name; otherwise the SELECT yields no row and no alias is added. With is_canonical 0
  // the new name can be matched, while the label still comes from the canonical row.
  void add_alias(const std::string& tag, const std::string& alias) {
    exec(fmt::format("INSERT INTO tag_names (uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) SELECT '{}', tag_id, '{}', '{}', 0, "
                     "revision_hlc, revision_actor_id, 1, 1 FROM tag_names WHERE name = '{}' AND is_canonical = 1",
                     util::new_uuid_simple(), alias, alias, tag));
  }

  // A failed search is reported as a test failure and then returned as an empty list, so the
  // caller goes on to its own checks.
  std::vector<SearchSuggestion> suggest(std::string query, bool show_protected = true,
                                        VaultFilter vault = VaultFilter::public_only()) {
    // The request is filled by position, so these values must follow the field order of
    // SuggestionRequest: query, protected flag, library, vault filter.
    auto found = search_suggestions(*db_, {std::move(query), show_protected, "default", vault});
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    return found ? *found : std::vector<SearchSuggestion>{};
  }

  // "label:count" for tags, "label" for folders, in answer order.
  static std::vector<std::string> labels(const std::vector<SearchSuggestion>& list, Kind kind) {
    std::vector<std::string> out;
    for (const auto& s : list) {
      if (s.kind != kind) continue;
      // A tag that lost its count would read "label:-1", which differs from a real count of 0.
      out.push_back(kind == Kind::Tag ? s.label + ":" + std::to_string(s.count.value_or(-1)) : s.label);
    }
    return out;
  }

  // Admits public items and those of the fixture's vault, as when that vault is unlocked.
  VaultFilter vault_open() const { return VaultFilter::public_and_vault(vault_tag_); }
};

TEST_F(SearchSuggestionsTest, ABlankQueryAnswersNothing) {
  // Gives an untrimmed query something to find: an empty text would make the pattern "%%", which
  // LIKE matches with every name.
  add_item({.name = "a.jpg", .tags = {"beach"}});
  // U+3000 is the ideographic space, so trimming has to know Unicode blanks as well as ASCII ones.
  for (const char* q : {"", "   ", "\t\u3000 "}) EXPECT_TRUE(suggest(q).empty()) << q;
}

TEST_F(SearchSuggestionsTest, TagCountsFollowProtectedItemsAndTheVaultFilter) {
  // This first spelling gives the tag its canonical name. The later "beach" items join the same
  // tag, so the expected label is "Beach" throughout.
  add_item({.name = "pub.jpg", .tags = {"Beach"}});
  add_item({.name = "hidden.jpg", .tags = {"beach"}, .hidden = true});
  add_item({.name = "vault.jpg", .tags = {"beach"}, .vault = true});
  const int64_t trashed = add_item({.name = "trashed.jpg", .tags = {"beach"}});
  // Trashed after it was tagged: the link stays live, yet the item must not add to a count.
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 5 WHERE id = {}", trashed));
  const int64_t other = add_item({.name = "other.jpg", .tags = {"beach"}});
  exec(fmt::format("UPDATE assets SET library_id = 'elsewhere' WHERE id = {}", other));
  add_item({.name = "secret.jpg", .tags = {"beach secrets"}, .vault = true});
  // With no live link the tag passes the NOT EXISTS part of the vault check, so it is offered with
  // 0 even while the vault is locked.
  ensure_tag("beach towel");  // on no item at all

  struct Case {
    bool show_protected;
    bool vault;
    std::vector<std::string> tags;
  };
  // Beach counts pub and hidden (2), pub alone when protected items are off (1), and pub, hidden
  // and vault with the vault open (3). In the last case "beach secrets" is offered with 0: the
  // open vault admits its item, but the protected flag keeps that item out of the count.
  const std::vector<Case> cases = {
      // A locked vault's items never count, and a tag only they use is not offered.
      {true, false, {"Beach:2", "beach towel:0"}},
      {false, false, {"Beach:1", "beach towel:0"}},
      {true, true, {"Beach:3", "beach secrets:1", "beach towel:0"}},
      {false, true, {"Beach:1", "beach secrets:0", "beach towel:0"}},
  };
  for (const auto& c : cases) {
    // The upper case query also shows that matching ignores case.
    const auto found = suggest("BEACH", c.show_protected, c.vault ? vault_open() : VaultFilter::public_only());
    EXPECT_EQ(labels(found, Kind::Tag), c.tags) << "protected " << c.show_protected << " vault " << c.vault;
  }
}

TEST_F(SearchSuggestionsTest, AnAliasMatchIsOneSuggestionUnderTheCanonicalName) {
  add_item({.name = "a.jpg", .tags = {"Sea"}});
  add_alias("Sea", "Seaside");
  add_alias("Sea", "Ocean");
  // Both "Sea" and "Seaside" match here; the DISTINCT over tag ids keeps the tag to one
  // suggestion.
  EXPECT_EQ(labels(suggest("sea"), Kind::Tag), std::vector<std::string>{"Sea:1"});
  const auto found = suggest("ocean");
  ASSERT_EQ(found.size(), 1u);
  // Only the alias matches "ocean", yet label and tag name are both the canonical "Sea".
  EXPECT_EQ(found[0], (SearchSuggestion{Kind::Tag, "Sea", "Sea", std::nullopt, 1}));
  EXPECT_EQ(search_suggestion_to_json(found[0]).dump(), R"({"kind":"tag","label":"Sea","tagName":"Sea","count":1})");
}

// "trip f" is on three items, b, c and e on one each, a and d on none. Equal counts fall back to
// name order, so the limit of five cuts "trip d".
TEST_F(SearchSuggestionsTest, SixMatchingTagsGiveFiveByCountThenName) {
  add_item({.name = "1.jpg", .tags = {"trip f", "trip b"}});
  add_item({.name = "2.jpg", .tags = {"trip f", "trip e"}});
  add_item({.name = "3.jpg", .tags = {"trip f", "trip c"}});
  ensure_tag("trip a");
  ensure_tag("trip d");
  EXPECT_EQ(labels(suggest("trip"), Kind::Tag),
            (std::vector<std::string>{"trip f:3", "trip b:1", "trip c:1", "trip e:1", "trip a:0"}));
}

TEST_F(SearchSuggestionsTest, CountsHoldWhenAShortQueryMatchesMostTags) {
  // More than two hundred matching tags are counted in one pass over every item tag; fewer,
  // tag by tag. Both answer the same.
  for (int i = 0; i < 250; ++i) ensure_tag(fmt::format("common {:03}", i));
  add_item({.name = "1.jpg", .tags = {"common 007", "common 009", "rare one"}});
  add_item({.name = "2.jpg", .tags = {"common 007", "rare two"}});
  add_item({.name = "3.jpg", .tags = {"common 009", "rare one"}, .hidden = true});
  // The only item with "common 000" and "rare zero": both tags can be offered only when the vault
  // filter admits it.
  add_item({.name = "4.jpg", .tags = {"common 000", "rare zero"}, .vault = true});
  const int64_t other = add_item({.name = "5.jpg", .tags = {"common 001", "rare one"}});
  exec(fmt::format("UPDATE assets SET library_id = 'elsewhere' WHERE id = {}", other));

  // The letter "o" is in every "common" tag and in all three "rare" ones, 253 in all. "common 000"
  // is missing because its one item is in the locked vault, while "common 001" is offered with 0
  // because its item is public but in another library.
  EXPECT_EQ(labels(suggest("o"), Kind::Tag),
            (std::vector<std::string>{"common 007:2", "common 009:2", "rare one:2", "rare two:1", "common 001:0"}));
  // Without the hidden third item, "common 009" and "rare one" drop from 2 to 1.
  EXPECT_EQ(labels(suggest("o", false), Kind::Tag),
            (std::vector<std::string>{"common 007:2", "common 009:1", "rare one:1", "rare two:1", "common 001:0"}));
  // Now "common 000", "rare two" and "rare zero" all have 1. By name "rare zero" comes sixth, so
  // the limit drops it.
  EXPECT_EQ(labels(suggest("o", true, vault_open()), Kind::Tag),
            (std::vector<std::string>{"common 007:2", "common 009:2", "rare one:2", "common 000:1", "rare two:1"}));
  // Just three tags match here, far below the two hundred mark, and "rare zero" is left out with
  // its vault item.
  EXPECT_EQ(labels(suggest("rare"), Kind::Tag), (std::vector<std::string>{"rare one:2", "rare two:1"}));
  EXPECT_EQ(labels(suggest("rare", true, vault_open()), Kind::Tag),
            (std::vector<std::string>{"rare one:2", "rare two:1", "rare zero:1"}));
}

// Tag counts come from the tag sums listing table when it is there; without it the links are
// counted. Both answer the same for every query, protected-items flag and vault filter,
// trashed items, other libraries, tombstoned links and tombstoned items included.
TEST_F(SearchSuggestionsTest, TagCountsFromTheSumsAgreeWithCountingTheLinks) {
  // Makes the query "a" match over 200 tags (these 210, "sea" and "sand"), while "many 00" matches
  // ten. Once the tables are dropped, the first is counted in one pass and the second tag by tag.
  for (int i = 0; i < 210; ++i) ensure_tag(fmt::format("many {:03}", i));
  add_item({.name = "1.jpg", .tags = {"many 007", "many 009", "sea"}});
  add_item({.name = "2.jpg", .tags = {"many 007", "sand"}});
  add_item({.name = "3.jpg", .tags = {"many 009", "sea"}, .hidden = true});
  add_item({.name = "4.jpg", .tags = {"many 000", "sea"}, .vault = true});
  add_item({.name = "5.jpg", .tags = {"many 000", "sand"}, .hidden = true, .vault = true});
  const int64_t other = add_item({.name = "6.jpg", .tags = {"many 001", "sea"}});
  const int64_t trashed = add_item({.name = "7.jpg", .tags = {"many 002", "sand"}});
  const int64_t gone = add_item({.name = "8.jpg", .tags = {"many 003", "sea"}});
  const int64_t unlinked = add_item({.name = "9.jpg", .tags = {"many 004", "sea"}});
  exec(fmt::format("UPDATE assets SET library_id = 'elsewhere' WHERE id = {}", other));
  // The vault check looks at tombstones but not at trash, so "many 002" can still be offered, with
  // 0.
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 1 WHERE id = {}", trashed));
  // Only the item is tombstoned and its links stay live, so "many 003" counts as used by no
  // admitted item and a restricted filter does not offer it.
  exec(fmt::format("UPDATE assets SET deleted_hlc = 'x' WHERE id = {}", gone));
  // The reverse case: the item lives on but its links are gone, which leaves "many 004" as a tag
  // on no item, offered with 0.
  exec(fmt::format("UPDATE asset_tags SET deleted_hlc = 'x' WHERE asset_id = {}", unlinked));
  add_alias("sand", "strand");

  struct Case {
    const char* query;
    bool show_protected;
    VaultFilter vault;
  };
  const std::vector<Case> cases = {
      {"a", true, VaultFilter::public_only()},    {"a", false, VaultFilter::public_only()},
      {"a", true, vault_open()},                  {"a", false, vault_open()},
      {"a", true, VaultFilter::unrestricted()},   {"many 00", true, VaultFilter::public_only()},
      {"many 00", true, vault_open()},            {"many 00", false, VaultFilter::unrestricted()},
      {"se", true, VaultFilter::public_only()},   {"s_a", true, vault_open()},
      {"strand", true, VaultFilter::unrestricted()}, {"nothing", true, VaultFilter::public_only()},
  };
  std::vector<std::vector<SearchSuggestion>> from_sums;
  // These answers must be gathered before the tables are dropped, as they are what the second
  // round is compared with.
  for (const auto& c : cases) from_sums.push_back(suggest(c.query, c.show_protected, c.vault));
  // From here on has_listing_table finds no sums, so the same requests count the links.
  auto dropped = db_->with_connection([](sqlite::Connection& conn) { return drop_listing_tables(conn); });
  ASSERT_TRUE(dropped) << dropped.error().message;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Whole suggestions are compared, so order, counts and any folders must agree as well as the
    // labels.
    EXPECT_EQ(suggest(cases[i].query, cases[i].show_protected, cases[i].vault), from_sums[i])
        << cases[i].query << ", protected " << cases[i].show_protected;
  }
  // Pins one answer to known numbers, as two equal lists could both be wrong. For "a" without
  // protected items only 1.jpg and 2.jpg count: "many 007" is on both, the next three tags are on
  // one each, and "many 000" is missing because only vault items use it.
  EXPECT_EQ(labels(from_sums[1], Kind::Tag),
            (std::vector<std::string>{"many 007:2", "many 009:1", "sand:1", "sea:1", "many 001:0"}));
  // The rebuild must also succeed over trashed, tombstoned and other libraries' rows.
  auto made = db_->with_connection([](sqlite::Connection& conn) { return ensure_listing_tables(conn); });
  ASSERT_TRUE(made) << made.error().message;
}

TEST_F(SearchSuggestionsTest, PercentAndUnderscoreKeepTheirLikeMeaning) {
  ensure_tag("beach");
  ensure_tag("bench");
  ensure_tag("b_x");
  // The underscore stands for the "a" of beach and the "n" of bench.
  EXPECT_EQ(labels(suggest("be_ch"), Kind::Tag), (std::vector<std::string>{"beach:0", "bench:0"}));
  EXPECT_EQ(labels(suggest("b%h"), Kind::Tag), (std::vector<std::string>{"beach:0", "bench:0"}));
  // All three names have a character after the "b". "b_x" comes first because "_" sorts before
  // "e".
  EXPECT_EQ(labels(suggest("b_"), Kind::Tag), (std::vector<std::string>{"b_x:0", "beach:0", "bench:0"}));
}

TEST_F(SearchSuggestionsTest, FoldersComeFromTheLibraryTreeTheVaultFilterAdmits) {
  add_folder("Holiday empty", "default");       // imported by the library, no item: offered
  add_folder("Holiday vault", std::nullopt);    // reached only through a vault item
  add_folder("Holiday public", std::nullopt);   // reached through a public item
  add_folder("Holiday other", "elsewhere");     // another library's
  const int64_t trashed = add_folder("Holiday trashed", "default");
  // The library imported this folder, so without the trash mark it would be offered like "Holiday
  // empty".
  exec(fmt::format("UPDATE folders SET trashed_at_ms = 7 WHERE id = {}", trashed));
  add_item({.name = "v.jpg", .folder = "Holiday vault", .vault = true, .create_file = false});
  // The item is hidden but public, which is enough to bring its folder into the tree.
  add_item({.name = "p.jpg", .folder = "Holiday public", .hidden = true, .create_file = false});

  EXPECT_EQ(labels(suggest("holiday"), Kind::Folder), (std::vector<std::string>{"Holiday empty", "Holiday public"}));
  // "showProtectedItems" does not narrow the folder tree.
  EXPECT_EQ(labels(suggest("holiday", false), Kind::Folder),
            (std::vector<std::string>{"Holiday empty", "Holiday public"}));
  // Opening the vault adds the one folder that only a vault item reaches.
  EXPECT_EQ(labels(suggest("HOLIDAY", true, vault_open()), Kind::Folder),
            (std::vector<std::string>{"Holiday empty", "Holiday public", "Holiday vault"}));

  const auto found = suggest("empty");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].container_id, folder_id("Holiday empty"));
  // Doubled braces are fmt's way to write a literal one. A folder has neither tag name nor count,
  // so both members are left out.
  EXPECT_EQ(search_suggestion_to_json(found[0]).dump(),
            fmt::format(R"({{"kind":"folder","label":"Holiday empty","containerId":{}}})", folder_id("Holiday empty")));
}

// The folder tree read from the library folders table gives the same folders as the one built
// from every copy: nested folders, items of other libraries, hidden, vault, trashed and gone
// items, copies of a resource that is not the item's master and tombstoned copies; and it keeps
// doing so as items move, are trashed and come back.
TEST_F(SearchSuggestionsTest, FolderSuggestionsFromTheTableAgreeWithTheCopies) {
  const int64_t top = add_folder("Trip top", std::nullopt);
  const int64_t middle = add_folder("Trip middle", std::nullopt);
  const int64_t leaf = add_folder("Trip leaf", std::nullopt);
  // Builds the chain top, middle, leaf. Only the leaf gets an item, so the two above it can be
  // offered only as its ancestors.
  exec(fmt::format("UPDATE folders SET parent_id = {} WHERE id = {}", top, middle));
  exec(fmt::format("UPDATE folders SET parent_id = {} WHERE id = {}", middle, leaf));
  for (const char* name : {"Trip vault", "Trip hidden", "Trip other", "Trip trashed", "Trip gone", "Trip second",
                           "Trip tombstone", "Trip moved"}) {
    add_folder(name, std::nullopt);
  }
  // Belongs to the library by import alone, with no item in it.
  add_folder("Trip imported", "default");
  add_item({.name = "leaf.jpg", .folder = "Trip leaf", .create_file = false});
  add_item({.name = "vault.jpg", .folder = "Trip vault", .vault = true, .create_file = false});
  add_item({.name = "hidden.jpg", .folder = "Trip hidden", .hidden = true, .create_file = false});
  const int64_t other = add_item({.name = "other.jpg", .folder = "Trip other", .create_file = false});
  const int64_t trashed = add_item({.name = "trashed.jpg", .folder = "Trip trashed", .create_file = false});
  const int64_t gone = add_item({.name = "gone.jpg", .folder = "Trip gone", .create_file = false});
  const int64_t second = add_item({.name = "second.jpg", .folder = "Trip second", .create_file = false});
  const int64_t tombstone = add_item({.name = "tombstone.jpg", .folder = "Trip tombstone", .create_file = false});
  const int64_t moved = add_item({.name = "moved.jpg", .folder = "Trip moved", .create_file = false});
  exec(fmt::format("UPDATE assets SET library_id = 'elsewhere' WHERE id = {}", other));
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 1 WHERE id = {}", trashed));
  exec(fmt::format("UPDATE assets SET deleted_hlc = 'x' WHERE id = {}", gone));
  // The second item's copy now belongs to a resource that is not its master.
  exec(fmt::format("INSERT INTO asset_resources (uuid, asset_id, role, file_name, revision_hlc, revision_actor_id, "
                   "created_at_ms, updated_at_ms) SELECT 'second-master', id, 1, 'other.jpg', revision_hlc, "
                   "revision_actor_id, 1, 1 FROM assets WHERE id = {}",
                   second));
  // The new master gets no location, so "Trip second" holds only a copy that no longer stands for
  // the item and drops out of the tree.
  exec(fmt::format("UPDATE assets SET master_resource_id = (SELECT id FROM asset_resources WHERE uuid = "
                   "'second-master') WHERE id = {}",
                   second));
  // The item stays live, but its only copy is tombstoned, so "Trip tombstone" must not be offered.
  exec(fmt::format("UPDATE locations SET deleted_hlc = 'x' WHERE resource_id = (SELECT master_resource_id FROM assets "
                   "WHERE id = {})",
                   tombstone));

  struct Case {
    const char* query;
    VaultFilter vault;
  };
  // "t_ip m" narrows the answer to "Trip middle" and "Trip moved", and "op" to "Trip top", so
  // folders that the limit of five cuts from the "trip" answers are seen too.
  const std::vector<Case> cases = {
      {"trip", VaultFilter::public_only()}, {"trip", vault_open()}, {"trip", VaultFilter::unrestricted()},
      {"TRIP", VaultFilter::public_only()}, {"t_ip m", vault_open()}, {"op", VaultFilter::unrestricted()},
  };
  auto suggested = [&](const Case& c) {
    return labels(suggest(c.query, true, c.vault), Kind::Folder);
  };
  // Needs the listing tables on entry and rebuilds them before it returns, so it can run again
  // after the data has changed. It returns the answers read with the tables in place.
  auto check = [&](const std::string& step) {
    std::vector<std::vector<std::string>> from_table;
    for (const auto& c : cases) from_table.push_back(suggested(c));
    auto dropped = db_->with_connection([](sqlite::Connection& conn) { return drop_listing_tables(conn); });
    // EXPECT and not ASSERT: a gtest ASSERT leaves through a bare return, which a lambda that
    // returns a value cannot have.
    EXPECT_TRUE(dropped) << step;
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(suggested(cases[i]), from_table[i]) << step << ": " << i;
    auto made = db_->with_connection([](sqlite::Connection& conn) { return ensure_listing_tables(conn); });
    EXPECT_TRUE(made) << step;
    return from_table;
  };
  // Five folders at most per answer: the tree's folders in name order.
  const auto first = check("as built");
  // Six folders qualify, and "Trip top" is the sixth by name, so the limit cuts it.
  EXPECT_EQ(first[0], (std::vector<std::string>{"Trip hidden", "Trip imported", "Trip leaf", "Trip middle", "Trip moved"}));
  // The open vault adds "Trip vault", but it sorts after "Trip top", so the first five stay the
  // same.
  EXPECT_EQ(first[1], (std::vector<std::string>{"Trip hidden", "Trip imported", "Trip leaf", "Trip middle", "Trip moved"}));
  EXPECT_EQ(first[4], (std::vector<std::string>{"Trip middle", "Trip moved"}));
  // Offered although no item lies directly in it: the item in "Trip leaf" brings in its ancestors.
  EXPECT_EQ(first[5], (std::vector<std::string>{"Trip top"}));

  // Puts a public item into "Trip vault", which makes that folder visible to the public filter
  // too, and leaves "Trip moved" empty. The tables were rebuilt before these updates, so the next
  // check shows whether they follow changes.
  exec(fmt::format("UPDATE locations SET folder_id = {} WHERE resource_id = (SELECT master_resource_id FROM assets "
                   "WHERE id = {})",
                   folder_id("Trip vault"), moved));
  exec(fmt::format("UPDATE assets SET trashed_at_ms = NULL WHERE id = {}", trashed));
  // Trashing the leaf's one item takes leaf, middle and top out of the tree together.
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 2 WHERE id = (SELECT asset_id FROM asset_resources WHERE "
                   "file_name = 'leaf.jpg')"));
  const auto after = check("after moves");
  // Four names are below the limit, so this is the whole tree: the second, tombstone, other and
  // gone folders are shown to be absent, not just cut off.
  EXPECT_EQ(after[0], (std::vector<std::string>{"Trip hidden", "Trip imported", "Trip trashed", "Trip vault"}));
  // "Trip top" was the one match for "op" and left the tree with the leaf's item.
  EXPECT_EQ(after[5], std::vector<std::string>{});
}

// Seven tags and seven folders match, and each kind has its own limit, so the answer holds ten and
// neither kind takes room from the other.
TEST_F(SearchSuggestionsTest, TagsComeBeforeFoldersFiveOfEach) {
  for (int i = 0; i < 7; ++i) {
    ensure_tag(fmt::format("sun {}", i));
    add_folder(fmt::format("Sun {}", i), "default");
  }
  const auto found = suggest("sun");
  ASSERT_EQ(found.size(), 10u);
  // The first five places must be tags, even though all of them have a count of 0.
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].kind, i < 5 ? Kind::Tag : Kind::Folder) << i;
  EXPECT_EQ(labels(found, Kind::Folder), (std::vector<std::string>{"Sun 0", "Sun 1", "Sun 2", "Sun 3", "Sun 4"}));
}

}  // namespace
}  // namespace kz::media_lib
