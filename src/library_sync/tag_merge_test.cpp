// The merge rules of tags, tag names, item tags, collections and collection items.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "library_sync/merge_test_support.hpp"
#include "media_lib/migrator.hpp"
#include "test-support/log_capture.hpp"

namespace kz::library_sync {
namespace {

using media_lib::test::exec_ok;
using media_lib::test::query_int;
using media_lib::test::query_text;
using media_lib::test::rows;
using test::stamp;
using Strings = std::vector<std::string>;

constexpr const char* kPublic = "zeroblob(16)";
constexpr const char* kVault = "x'0102030405060708090a0b0c0d0e0f10'";

class TagMergeTest : public test::MergeTest {
 protected:
  void SetUp() override {
    MergeTest::SetUp();
    // Every row below is stamped by one writer, so a stamp wins by its time alone and equal
    // times are ties. One item both libraries know.
    for (auto* c : {&a_, &b_}) item(*c, "shared-item", t_);
  }
  void item(sqlite::Connection& c, const std::string& uuid, int64_t at) {
    exec_ok(c, fmt::format("INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, "
                           "updated_at_ms) VALUES ('{}', 1, '{}', '{}', 1, 1)",
                           uuid, stamp(at, ours_.id), ours_.id));
  }
  void tag(sqlite::Connection& c, const std::string& uuid, const char* scope, int64_t at,
           const std::string& deleted = "NULL") {
    exec_ok(c, fmt::format("INSERT INTO tags (uuid, scope_tag, kind, revision_hlc, revision_actor_id, deleted_hlc, "
                           "created_at_ms, updated_at_ms) VALUES ('{}', {}, 'user', '{}', '{}', {}, 1, 1)",
                           uuid, scope, stamp(at, ours_.id), ours_.id, deleted));
  }
  void name(sqlite::Connection& c, const std::string& uuid, const std::string& tag_uuid, const std::string& text,
            bool canonical, int64_t at, const std::string& deleted = "NULL") {
    exec_ok(c, fmt::format("INSERT INTO tag_names (uuid, scope_tag, tag_id, name, name_normalized, is_canonical, "
                           "revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) SELECT '{}', "
                           "scope_tag, id, '{}', lower('{}'), {}, '{}', '{}', {}, 1, 1 FROM tags WHERE uuid = '{}'",
                           uuid, text, text, canonical ? 1 : 0, stamp(at, ours_.id), ours_.id, deleted,
                           tag_uuid));
  }
  void link(sqlite::Connection& c, const std::string& uuid, const std::string& item_uuid, const std::string& tag_uuid,
            int64_t at, const std::string& deleted = "NULL") {
    exec_ok(c, fmt::format("INSERT INTO asset_tags (uuid, scope_tag, asset_id, tag_id, revision_hlc, "
                           "revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) SELECT '{}', t.scope_tag, "
                           "a.id, t.id, '{}', '{}', {}, 1, 1 FROM assets a, tags t WHERE a.uuid = '{}' AND t.uuid = "
                           "'{}'",
                           uuid, stamp(at, ours_.id), ours_.id, deleted, item_uuid, tag_uuid));
  }
  // The uuid of the local tag the local row `name_uuid` names.
  std::string tag_of_name(const std::string& name_uuid) {
    return query_text(a_, fmt::format("SELECT t.uuid FROM tag_names n JOIN tags t ON t.id = n.tag_id WHERE n.uuid = '{}'",
                                      name_uuid));
  }
  int64_t t_ = 2'000'000'000'000;
};

TEST_F(TagMergeTest, TagsAndNamesAreAdoptedByCanonicalNameWithinTheirScopeOnly) {
  ::kz::testing::LogCapture log;
  tag(a_, "ours-travel", kPublic, t_);
  name(a_, "ours-travel-name", "ours-travel", "Travel", true, t_);

  // Their "travel" under another uuid, with an alias, and the same name in a vault.
  tag(b_, "their-travel", kPublic, t_ + 1);
  name(b_, "their-travel-name", "their-travel", "Travel", true, t_ + 1);
  name(b_, "their-trip", "their-travel", "Trip", false, t_ + 1);
  tag(b_, "vault-travel", kVault, t_ + 1);
  name(b_, "vault-travel-name", "vault-travel", "Travel", true, t_ + 1);
  // Two of their tags with one canonical name that we do not have.
  tag(b_, "beach-1", kPublic, t_ + 1);
  name(b_, "beach-1-name", "beach-1", "Beach", true, t_ + 1);
  tag(b_, "beach-2", kPublic, t_ + 1);
  name(b_, "beach-2-name", "beach-2", "Beach", true, t_ + 1);
  name(b_, "beach-2-alias", "beach-2", "Seaside", false, t_ + 1);
  // A tombstoned tag with our canonical name stays a tag of its own.
  tag(b_, "dead-travel", kPublic, t_ + 2, "'gone'");
  name(b_, "dead-travel-name", "dead-travel", "Travel", true, t_ + 2, "'gone'");
  // A tag whose row does not read, and its name that then has no tag.
  tag(b_, "unread", kPublic, t_ + 1);
  exec_ok(b_, "UPDATE tags SET created_at_ms = 'soon' WHERE uuid = 'unread'");
  name(b_, "unread-name", "unread", "Odd", true, t_ + 1);
  // A name whose tag row their file lacks is never loaded.
  exec_ok(b_, fmt::format("INSERT INTO tag_names (uuid, scope_tag, tag_id, name, name_normalized, is_canonical, "
                          "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES ('no-tag', "
                          "zeroblob(16), 999, 'x', 'x', 1, '{}', '{}', 1, 1)",
                          stamp(t_, theirs_.id), theirs_.id));

  const auto report = merge_ok();
  // Tags: vault-travel, beach-1 and dead-travel are new; their-travel and beach-2 adopted.
  EXPECT_EQ(entry(report, "tags").inserted, 3u);
  // Names: trip, vault travel, beach-1's, seaside and the tombstone; their-travel-name and
  // beach-2-name adopted by their normalised forms.
  EXPECT_EQ(entry(report, "tag_names").inserted, 5u);
  EXPECT_EQ(rows(a_, "SELECT uuid, hex(scope_tag) = '00000000000000000000000000000000', deleted_hlc IS NOT NULL, "
                     "parent_id IS NULL FROM tags ORDER BY uuid"),
            (Strings{"beach-1|1|0|1", "dead-travel|1|1|1", "ours-travel|1|0|1", "vault-travel|0|0|1"}));
  EXPECT_EQ(tag_of_name("their-trip"), "ours-travel");
  EXPECT_EQ(tag_of_name("beach-1-name"), "beach-1");
  EXPECT_EQ(tag_of_name("beach-2-alias"), "beach-1");
  EXPECT_EQ(tag_of_name("vault-travel-name"), "vault-travel");
  EXPECT_EQ(tag_of_name("dead-travel-name"), "dead-travel");
  EXPECT_EQ(query_int(a_, "SELECT COUNT(*) FROM tag_names WHERE uuid IN ('their-travel-name', 'beach-2-name', "
                          "'no-tag', 'unread-name')"),
            0);
  EXPECT_EQ(log.find(obs::Level::Warn, "[library-sync] could not read tags unread: ").size(), 1u);
  EXPECT_EQ(log.find(obs::Level::Warn, "[library-sync] skipped tag_names unread-name: a required reference did not "
                                       "resolve")
                .size(),
            1u);
  EXPECT_TRUE(log.find(obs::Level::Warn, "no-tag").empty());

  // The same file again maps every row and writes nothing.
  const auto again = merge_ok();
  EXPECT_EQ(entry(again, "tags").inserted + entry(again, "tags").updated, 0u);
  EXPECT_EQ(entry(again, "tag_names").inserted + entry(again, "tag_names").updated, 0u);
}

TEST_F(TagMergeTest, NewerStampsWinAndAMovedNameFollowsItsTag) {
  for (auto* c : {&a_, &b_}) {
    tag(*c, "t1", kPublic, t_);
    tag(*c, "t2", kPublic, t_);
    name(*c, "n", "t1", "Name", false, t_);
    name(*c, "tie", "t1", "Tie", false, t_);
  }
  exec_ok(b_, fmt::format("UPDATE tags SET color = 'red', kind = 'smart', revision_hlc = '{0}' WHERE uuid = 't1'; "
                          "UPDATE tag_names SET tag_id = (SELECT id FROM tags WHERE uuid = 't2'), name = 'Renamed', "
                          "name_normalized = 'renamed', revision_hlc = '{0}' WHERE uuid = 'n'; "
                          "UPDATE tag_names SET name = 'theirs' WHERE uuid = 'tie'",
                          stamp(t_ + 1, theirs_.id)));
  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "tags").updated, 1u);
  EXPECT_EQ(entry(report, "tag_names").updated, 1u);
  EXPECT_EQ(rows(a_, "SELECT uuid, kind, quote(color) FROM tags ORDER BY uuid"), (Strings{"t1|smart|'red'", "t2|user|NULL"}));
  EXPECT_EQ(rows(a_, "SELECT n.uuid, n.name, t.uuid FROM tag_names n JOIN tags t ON t.id = n.tag_id ORDER BY n.uuid"),
            (Strings{"n|Renamed|t2", "tie|Tie|t1"}));
}

TEST_F(TagMergeTest, ItemTagsAreMatchedByItemAndTagAndFollowTheirStamps) {
  tag(a_, "travel", kPublic, t_);
  name(a_, "travel-name", "travel", "Travel", true, t_);
  tag(a_, "tie", kPublic, t_);
  tag(a_, "old-dead", kPublic, t_);
  link(a_, "ours-link", "shared-item", "travel", t_);
  link(a_, "ours-tie", "shared-item", "tie", t_ + 3);
  link(a_, "ours-dead", "shared-item", "old-dead", t_, "'x'");

  tag(b_, "their-travel", kPublic, t_);  // adopted onto "travel" by its canonical name
  name(b_, "their-travel-name", "their-travel", "Travel", true, t_);
  tag(b_, "tie", kPublic, t_);
  tag(b_, "old-dead", kPublic, t_);
  item(b_, "their-item", t_);
  // A newer tombstone of our live link under another uuid; an equal stamp; a newer
  // tombstone over our older one; a new link; a link to an item we never merged.
  link(b_, "their-link", "shared-item", "their-travel", t_ + 5, "'removed'");
  link(b_, "their-tie", "shared-item", "tie", t_ + 3);
  link(b_, "their-dead", "shared-item", "old-dead", t_ + 6, "'again'");
  link(b_, "their-new", "their-item", "tie", t_ + 1);
  item(b_, "unread-item", t_);
  exec_ok(b_, "UPDATE assets SET imported_at_ms = 'never' WHERE uuid = 'unread-item'");
  link(b_, "their-orphan", "unread-item", "tie", t_);

  ::kz::testing::LogCapture log;
  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "asset_tags").inserted, 1u);
  EXPECT_EQ(entry(report, "asset_tags").updated, 2u);
  EXPECT_EQ(rows(a_, "SELECT x.uuid, a.uuid, t.uuid, quote(x.deleted_hlc), x.revision_hlc = '" +
                         stamp(t_ + 5, ours_.id) + "' FROM asset_tags x JOIN assets a ON a.id = x.asset_id JOIN tags "
                                                     "t ON t.id = x.tag_id ORDER BY x.uuid"),
            (Strings{"ours-dead|shared-item|old-dead|'again'|0", "ours-link|shared-item|travel|'removed'|1",
                     "ours-tie|shared-item|tie|NULL|0", "their-new|their-item|tie|NULL|0"}));
  EXPECT_EQ(log.find(obs::Level::Warn, "[library-sync] skipped asset_tags their-orphan").size(), 1u);

  const auto again = merge_ok();
  EXPECT_EQ(entry(again, "asset_tags").inserted + entry(again, "asset_tags").updated, 0u);
}

TEST_F(TagMergeTest, AFailureInTheTagsRollsBackEveryTableBeforeIt) {
  const std::string ghost = "44444444-0000-4000-8000-00000000000c";
  exec_ok(b_, fmt::format("INSERT INTO libraries (id, name, revision_hlc, revision_actor_id, created_at_ms, "
                          "updated_at_ms) VALUES ('lib-1', 'x', '{0}', '{1}', 1, 1); INSERT INTO tags (uuid, kind, "
                          "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES ('boom', 'user', "
                          "'{0}', '{1}', 1, 1)",
                          stamp(t_, ghost), ghost));
  item(b_, "their-item", t_);
  exec_ok(a_, "CREATE TRIGGER fail_boom BEFORE INSERT ON tags WHEN NEW.uuid = 'boom' BEGIN SELECT RAISE(ABORT, "
              "'disk says no'); END");
  auto dump = [&] {
    return rows(a_, "SELECT id FROM installations UNION ALL SELECT id FROM libraries UNION ALL SELECT uuid FROM "
                    "storage_endpoints UNION ALL SELECT uuid FROM assets UNION ALL SELECT uuid FROM tags ORDER BY 1");
  };
  const auto before = dump();
  auto report = merge();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "Import failed while merging tags: disk says no");
  EXPECT_EQ(dump(), before);
}

// A tag renamed there while another tag took its old name is two tags here too, whichever of the
// two the merge meets first: the new tag never takes the local tag whose own name row the merge
// still has to rename.
TEST_F(TagMergeTest, ATagRenamedThereAndAnotherGivenItsOldNameAreTwoTagsHere) {
  for (const bool old_first : {true, false}) {
    SCOPED_TRACE(old_first ? "the renamed tag first" : "the new tag first");
    const std::string old_tag = old_first ? "a-old" : "z-old";
    const std::string new_tag = old_first ? "z-new" : "a-new";
    const std::string word = old_first ? "Travel" : "Holiday";
    for (auto* c : {&a_, &b_}) {
      tag(*c, old_tag, kPublic, t_);
      name(*c, old_tag + "-name", old_tag, word, true, t_);
    }
    exec_ok(b_, fmt::format("UPDATE tag_names SET name = '{0} old', name_normalized = lower('{0} old'), revision_hlc = "
                            "'{1}' WHERE uuid = '{2}-name'",
                            word, stamp(t_ + 1, ours_.id), old_tag));
    tag(b_, new_tag, kPublic, t_ + 1);
    name(b_, new_tag + "-name", new_tag, word, true, t_ + 1);
    link(b_, new_tag + "-link", "shared-item", new_tag, t_ + 1);
  }
  merge_ok();
  for (const bool old_first : {true, false}) {
    SCOPED_TRACE(old_first ? "the renamed tag first" : "the new tag first");
    const std::string old_tag = old_first ? "a-old" : "z-old";
    const std::string new_tag = old_first ? "z-new" : "a-new";
    const std::string word = old_first ? "Travel" : "Holiday";
    EXPECT_EQ(rows(a_, fmt::format("SELECT t.uuid, n.name FROM tags t LEFT JOIN tag_names n ON n.tag_id = t.id AND "
                                   "n.deleted_hlc IS NULL WHERE t.uuid IN ('{}', '{}') ORDER BY t.uuid = '{}', n.name",
                                   old_tag, new_tag, new_tag)),
              (Strings{old_tag + "|" + word + " old", new_tag + "|" + word}));
    EXPECT_EQ(rows(a_, fmt::format("SELECT t.uuid FROM asset_tags x JOIN tags t ON t.id = x.tag_id WHERE x.uuid = '{}-link'",
                                   new_tag)),
              (Strings{new_tag}));
  }
}

class CollectionMergeTest : public TagMergeTest {
 protected:
  void collection(sqlite::Connection& c, const std::string& uuid, const std::string& name_text, int64_t at,
                  const std::string& deleted = "NULL") {
    exec_ok(c, fmt::format("INSERT INTO collections (uuid, library_id, name, revision_hlc, revision_actor_id, "
                           "deleted_hlc, created_at_ms, updated_at_ms) VALUES ('{}', 'default', '{}', '{}', '{}', {}, "
                           "1, 1)",
                           uuid, name_text, stamp(at, ours_.id), ours_.id, deleted));
  }
  void entry_row(sqlite::Connection& c, const std::string& uuid, const std::string& collection_uuid,
                 const std::string& item_uuid, int64_t position, int64_t at, const std::string& deleted = "NULL") {
    exec_ok(c, fmt::format("INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                           "revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) SELECT '{}', c.id, a.id, {}, "
                           "'{}', '{}', {}, 1, 1 FROM collections c, assets a WHERE c.uuid = '{}' AND a.uuid = '{}'",
                           uuid, position, stamp(at, ours_.id), ours_.id, deleted, collection_uuid, item_uuid));
  }
};

TEST_F(CollectionMergeTest, CollectionsAndItemsMatchByUuidOnlyAndFollowTheirStamps) {
  ::kz::testing::LogCapture log;
  for (auto* c : {&a_, &b_}) {
    collection(*c, "trip", "Trip", t_);
    item(*c, "other-item", t_);
    entry_row(*c, "moving", "trip", "shared-item", 1, t_);
    entry_row(*c, "tie", "trip", "other-item", 2, t_);
  }
  collection(a_, "ours-best", "Best", t_);
  collection(b_, "their-best", "Best", t_);  // the same name is another collection
  collection(b_, "unread", "Odd", t_);
  exec_ok(b_, "UPDATE collections SET updated_at_ms = 'later' WHERE uuid = 'unread'");
  entry_row(b_, "in-unread", "unread", "shared-item", 1, t_);
  // Their newer item points at another item and place; their tie keeps ours.
  exec_ok(b_, fmt::format("UPDATE collection_items SET asset_id = (SELECT id FROM assets WHERE uuid = 'other-item'), "
                          "position = 9, revision_hlc = '{}' WHERE uuid = 'moving'; UPDATE collection_items SET "
                          "position = 7 WHERE uuid = 'tie'",
                          stamp(t_ + 1, theirs_.id)));
  // A tombstone we never saw is kept as one, so an older live copy cannot bring it back.
  entry_row(b_, "gone", "trip", "shared-item", 3, t_ + 2, "'removed'");

  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "collections").inserted, 1u);
  EXPECT_EQ(entry(report, "collection_items").inserted, 1u);
  EXPECT_EQ(entry(report, "collection_items").updated, 1u);
  EXPECT_EQ(rows(a_, "SELECT uuid, name FROM collections ORDER BY uuid"),
            (Strings{"ours-best|Best", "their-best|Best", "trip|Trip"}));
  EXPECT_EQ(rows(a_, "SELECT x.uuid, c.uuid, a.uuid, x.position, x.deleted_hlc IS NOT NULL FROM collection_items x "
                     "JOIN collections c ON c.id = x.collection_id JOIN assets a ON a.id = x.asset_id ORDER BY x.uuid"),
            (Strings{"gone|trip|shared-item|3|1", "moving|trip|other-item|9|0", "tie|trip|other-item|2|0"}));
  EXPECT_EQ(log.find(obs::Level::Warn, "[library-sync] skipped collection_items in-unread: a required reference did "
                                       "not resolve")
                .size(),
            1u);

  // An older live copy of the tombstone, under the same uuid, stays deleted.
  exec_ok(b_, fmt::format("UPDATE collection_items SET deleted_hlc = NULL, revision_hlc = '{}' WHERE uuid = 'gone'",
                          stamp(t_ + 1, theirs_.id)));
  const auto again = merge_ok();
  EXPECT_EQ(entry(again, "collections").inserted + entry(again, "collections").updated, 0u);
  EXPECT_EQ(entry(again, "collection_items").inserted + entry(again, "collection_items").updated, 0u);
  EXPECT_EQ(query_int(a_, "SELECT deleted_hlc IS NOT NULL FROM collection_items WHERE uuid = 'gone'"), 1);
}

TEST_F(CollectionMergeTest, SnapshotsMadeBeforeCollectionsExistedMergeWithoutThem) {
  // A library file our migrator left at the version before collections.
  const auto old_file = ours_.dir / "older.db";
  {
    sqlite::OpenOptions o;
    auto with_key = app_file::with_sqlcipher_key(o, test::kKey);
    ASSERT_TRUE(with_key);
    auto conn = sqlite::Connection::open(old_file, *with_key);
    ASSERT_TRUE(conn) << conn.error().message;
    auto migrated = media_lib::run_migrations(*conn, 13);
    ASSERT_TRUE(migrated) << migrated.error();
    ASSERT_EQ(query_int(*conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'collections'"), 0);
    exec_ok(*conn, fmt::format("INSERT INTO tags (uuid, kind, revision_hlc, revision_actor_id, created_at_ms, "
                               "updated_at_ms) VALUES ('old-tag', 'user', '{}', '{}', 1, 1)",
                               stamp(t_, theirs_.id), theirs_.id));
  }
  const auto report = merge_ok_from(old_file);
  EXPECT_EQ(entry(report, "tags").inserted, 1u);
  for (const auto& t : report.tables) {
    EXPECT_NE(t.table, "collections");
    EXPECT_NE(t.table, "collection_items");
  }
}

}  // namespace
}  // namespace kz::library_sync
