// The behaviour of the final schema: change-log triggers, the references that remain,
// singleton repairs, resource roles and the browse-scope fragments over a small fixture.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "media_lib/browse_scope.hpp"
#include "media_lib/media/resource_role.hpp"
#include "media_lib/migrator.hpp"
#include "media_lib/singleton_repairs.hpp"
#include "media_lib/test_support.hpp"

namespace kz::media_lib {
namespace {

using test::exec_ok;
using test::query_int;
using test::query_text;
using test::rows;

// Gives each test its own in-memory database, brought to the current schema by the migrations. The
// helpers insert minimal rows stamped with one actor, and log_seq tells where a row stands in
// change_log, which lets a test show that a write was logged or was not.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run_migrations(db_);
    ASSERT_TRUE(r) << r.error();
    // The migrations leave an installations row behind. Its id serves as revision_actor_id in the
    // inserts, because tables that declare the reference refuse an actor without such a row.
    actor_ = query_text(db_, "SELECT id FROM installations");
  }

  // Inserts an asset with the given uuid; answers its id.
  int64_t asset(std::string_view uuid, std::string_view extra_cols = "", std::string_view extra_vals = "") {
    // The extra texts are spliced in as they are, so each must begin with its own comma, such as
    // ", library_id" together with ", 'L'".
    exec_ok(db_, fmt::format("INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, "
                             "created_at_ms, updated_at_ms{}) VALUES ('{}', 1, 'r0', '{}', 1, 1{})",
                             extra_cols, uuid, actor_, extra_vals));
    return db_.last_insert_rowid();
  }
  // `hlc` becomes the revision of the row. Most callers leave the default; the poster repair test
  // sets it, because that rule compares revisions.
  int64_t resource(int64_t asset_id, std::string_view uuid, int64_t role, std::string_view hlc = "r0") {
    exec_ok(db_, fmt::format("INSERT INTO asset_resources (uuid, asset_id, role, revision_hlc, revision_actor_id, "
                             "created_at_ms, updated_at_ms) VALUES ('{}', {}, {}, '{}', '{}', 1, 1)",
                             uuid, asset_id, role, hlc, actor_));
    return db_.last_insert_rowid();
  }
  // A higher number means a later place in the log. The tests compare these numbers with each
  // other and do not expect exact values.
  int64_t log_seq(std::string_view tbl, std::string_view key) {
    return query_int(db_, fmt::format("SELECT seq FROM change_log WHERE tbl = '{}' AND row_key = '{}'", tbl, key));
  }
  void run_repairs() {
    // Runs the rules in the order in which singleton_repairs() lists them.
    for (const auto& rule : singleton_repairs()) exec_ok(db_, rule.sql);
  }

  sqlite::Connection db_ = test::memory_db();
  std::string actor_;
};

TEST_F(SchemaTest, ChangeLogKeepsOneEntryPerRowMovedToTheEnd) {
  asset("a1");
  asset("a2");
  const int64_t first = log_seq("assets", "a1");
  exec_ok(db_, "UPDATE assets SET revision_hlc = 'r1', title = 'x' WHERE uuid = 'a1'");
  const int64_t second = log_seq("assets", "a1");
  // a2 was logged after a1's insert, so passing a2 shows that the update moved a1's entry to the
  // end and did not merely rewrite it in place.
  EXPECT_GT(second, log_seq("assets", "a2"));
  exec_ok(db_, "UPDATE assets SET revision_hlc = 'r2' WHERE uuid = 'a1'");
  EXPECT_GT(log_seq("assets", "a1"), second);
  EXPECT_GT(second, first);
  // Two inserts and two updates leave two entries: a new revision replaces the row's entry instead
  // of adding another.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM change_log WHERE tbl = 'assets'"), 2);

  // A tombstone stamps a revision and so moves the entry too.
  const int64_t live = log_seq("assets", "a2");
  exec_ok(db_, "UPDATE assets SET revision_hlc = 'r9', deleted_hlc = 'r9' WHERE uuid = 'a2'");
  EXPECT_GT(log_seq("assets", "a2"), live);

  // A cache write (no new revision) is not logged.
  const int64_t before = query_int(db_, "SELECT MAX(seq) FROM change_log");
  exec_ok(db_, "UPDATE assets SET rating = 5 WHERE uuid = 'a2'");
  EXPECT_EQ(query_int(db_, "SELECT MAX(seq) FROM change_log"), before);

  // Moving the newest entry gives it a number never issued before.
  const int64_t top = log_seq("assets", "a1");
  exec_ok(db_, "UPDATE assets SET revision_hlc = 'r3' WHERE uuid = 'a1'");
  EXPECT_GT(log_seq("assets", "a1"), top);

  // An outer INSERT OR IGNORE still logs a new row.
  exec_ok(db_, fmt::format("INSERT OR IGNORE INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, "
                           "created_at_ms, updated_at_ms) VALUES ('a3', 1, 'r0', '{}', 1, 1)",
                           actor_));
  // In SQLite the conflict clause of the outer statement overrides those inside the triggers it
  // fires. A trigger that relied on its own OR REPLACE would therefore act as OR IGNORE here, and
  // the row must still get its entry.
  EXPECT_GT(log_seq("assets", "a3"), 0);
}

// The contents row is inserted without a revision, so its entry has to follow chosen columns: a
// change of `data` moves it, while thumb_rel and probe_state leave it where it is.
TEST_F(SchemaTest, ChangeLogOfContentsWatchesItsFacts) {
  exec_ok(db_, "INSERT INTO contents (hash, created_at_ms, updated_at_ms) VALUES ('h1', 1, 1)");
  // The log key of a content is 32 digits, a colon and the hash, so a lookup by the hash alone
  // would find no entry.
  const std::string key = "00000000000000000000000000000000:h1";
  const int64_t first = log_seq("contents", key);
  ASSERT_GT(first, 0);
  exec_ok(db_, "UPDATE contents SET thumb_rel = 'ab/cd/x.jpg', probe_state = 'done' WHERE hash = 'h1'");
  EXPECT_EQ(log_seq("contents", key), first);
  exec_ok(db_, "UPDATE contents SET data = '{\"width\":1}' WHERE hash = 'h1'");
  EXPECT_GT(log_seq("contents", key), first);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM change_log WHERE tbl = 'contents'"), 1);

  // Installations: label and key changes only; libraries and collections by revision.
  const int64_t inst = log_seq("installations", actor_);
  exec_ok(db_, "UPDATE installations SET updated_at_ms = 99");
  EXPECT_EQ(log_seq("installations", actor_), inst);
  exec_ok(db_, "UPDATE installations SET label = 'renamed'");
  EXPECT_GT(log_seq("installations", actor_), inst);
  // One exec runs all three inserts. collection_id 1 is the collection added just before, while
  // asset 1 does not exist in this test; the insert passes because that column declares no
  // reference.
  exec_ok(db_, fmt::format("INSERT INTO libraries (id, name, revision_hlc, revision_actor_id, created_at_ms, "
                           "updated_at_ms) VALUES ('lib-1', 'Films', 'r0', '{0}', 1, 1);"
                           "INSERT INTO collections (uuid, library_id, name, revision_hlc, revision_actor_id, "
                           "created_at_ms, updated_at_ms) VALUES ('c-1', 'lib-1', 'Best', 'r0', '{0}', 1, 1);"
                           "INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                           "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('ci-1', 1, 1, 65536, 'r0', "
                           "'{0}', 1, 1)",
                           actor_));
  EXPECT_GT(log_seq("libraries", "lib-1"), 0);
  EXPECT_GT(log_seq("collections", "c-1"), 0);
  EXPECT_GT(log_seq("collection_items", "ci-1"), 0);
}

TEST_F(SchemaTest, RemainingReferencesAreEnforced) {
  // An endpoint whose actor has no installations row.
  auto bad = db_.exec("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, revision_hlc, "
                      "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('e2', 'filesystem', 'x', 'removable', "
                      "'r', 'nobody', 1, 1)");
  ASSERT_FALSE(bad);
  // The message is checked as well, so that a failure of some other constraint cannot pass for the
  // missing actor.
  EXPECT_NE(bad.error().message.find("FOREIGN KEY"), std::string::npos);

  // An installation named by an endpoint cannot go; once no endpoint names it, its
  // bindings and observations go with it, and a deleted location takes its observations.
  exec_ok(db_, "INSERT INTO installations (id, label, created_at_ms, updated_at_ms) VALUES ('other', '', 0, 0)");
  const int64_t a = asset("a1");
  const int64_t r = resource(a, "r1", 1);
  // Endpoint 1 is already there after the migrations. Location 1 is observed by 'other' alone and
  // location 2 by both installations, so the deletes below leave different rows behind and each
  // effect can be told apart.
  exec_ok(db_, fmt::format("INSERT INTO locations (uuid, resource_id, endpoint_id, file_name, storage_kind, "
                           "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES "
                           "('l1', {0}, 1, 'f', 'reference', 'r', '{1}', 1, 1), "
                           "('l2', {0}, 1, 'g', 'reference', 'r', '{1}', 1, 1);"
                           "INSERT INTO location_observations (location_id, installation_id, availability, "
                           "observed_at_ms) VALUES (1, 'other', 'online', 1), (2, '{1}', 'online', 1), "
                           "(2, 'other', 'offline', 1);"
                           "INSERT INTO endpoint_bindings (endpoint_id, installation_id, mount_path) VALUES (1, "
                           "'other', '/Volumes/x')",
                           r, actor_));
  // This installation is the actor of an endpoint, so its delete is refused. 'other' has only a
  // binding and observations, which do not hold it back and are removed along with it.
  EXPECT_FALSE(db_.exec(fmt::format("DELETE FROM installations WHERE id = '{}'", actor_)));
  exec_ok(db_, "DELETE FROM installations WHERE id = 'other'");
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM endpoint_bindings WHERE installation_id = 'other'"), 0);
  // Two of the three observations belonged to 'other', so the one left is that of location 2 by
  // this installation.
  EXPECT_EQ(rows(db_, "SELECT location_id, installation_id FROM location_observations"),
            (std::vector<std::string>{"2|" + actor_}));
  // The last observation belongs to l2, so deleting that location must leave the table empty.
  exec_ok(db_, "DELETE FROM locations WHERE uuid = 'l2'");
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM location_observations"), 0);
  // Catalogue tables have no declared references: a resource of a missing item is kept.
  resource(9999, "orphan", 1);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM asset_resources WHERE uuid = 'orphan'"), 1);
}

TEST_F(SchemaTest, SingletonRepairsRestoreOnePrimaryPosterAndCanonicalName) {
  // Stops the test when the count is off, because the lines below index the list directly.
  ASSERT_EQ(singleton_repairs().size(), 3u);
  EXPECT_EQ(singleton_repairs()[0].name, "primary.repair");
  EXPECT_EQ(singleton_repairs()[1].name, "poster.demote");
  EXPECT_EQ(singleton_repairs()[2].name, "canonical.demote");
  // The rule texts carry role numbers as literals: 1 and 2 can represent an item and 3 is a
  // sidecar. A renumbering of ResourceRole would have to change these texts too.
  EXPECT_NE(singleton_repairs()[0].sql.find("r.role IN (1, 2)"), std::string::npos);
  EXPECT_TRUE(singleton_repairs()[1].sql.starts_with("UPDATE asset_resources SET role = 3 WHERE"));

  // Item 1: its shown resource was tombstoned; two live alternates.
  const int64_t a1 = asset("a1");
  const int64_t gone = resource(a1, "r-gone", 1);
  resource(a1, "r-zz", 1);
  const int64_t smaller = resource(a1, "r-aa", 2);
  exec_ok(db_, fmt::format("UPDATE asset_resources SET deleted_hlc = 'x' WHERE id = {0};"
                           "UPDATE assets SET master_resource_id = {0} WHERE id = {1}",
                           gone, a1));
  // Item 2: only sidecars; keeps its dangling pointer.
  const int64_t a2 = asset("a2");
  resource(a2, "s1", 3);
  exec_ok(db_, fmt::format("UPDATE assets SET master_resource_id = 777 WHERE id = {}", a2));
  // Item 3: two posters from two devices, and a third with an equal stamp.
  const int64_t a3 = asset("a3");
  resource(a3, "p-old", 4, "0000000000001-00000-a");
  resource(a3, "p-new-a", 4, "0000000000002-00000-a");
  resource(a3, "p-new-b", 4, "0000000000002-00000-a");
  // A tag with three canonical names.
  exec_ok(db_, fmt::format("INSERT INTO tags (uuid, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
                           "VALUES ('t', 'r', '{0}', 1, 1);"
                           "INSERT INTO tag_names (uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, "
                           "revision_actor_id, created_at_ms, updated_at_ms) VALUES "
                           "('n1', 1, 'A', 'a', 1, 'r1', '{0}', 1, 1), ('n2', 1, 'B', 'b', 1, 'r3', '{0}', 1, 1), "
                           "('n3', 1, 'C', 'c', 1, 'r2', '{0}', 1, 1)",
                           actor_));

  // Read after the whole setup, whose own inserts are logged, so that only the repairs could raise
  // it.
  const int64_t before = query_int(db_, "SELECT MAX(seq) FROM change_log");
  run_repairs();
  // r-aa wins over r-zz as the smaller uuid, although its role number is higher and it was
  // inserted later. The tombstoned r-gone is no candidate.
  EXPECT_EQ(query_int(db_, fmt::format("SELECT master_resource_id FROM assets WHERE id = {}", a1)), smaller);
  // Item 2 has no resource of role 1 or 2 to point at, so the rule leaves 777 in place and does
  // not clear it.
  EXPECT_EQ(query_int(db_, fmt::format("SELECT master_resource_id FROM assets WHERE id = {}", a2)), 777);
  // One poster remains. p-old loses by its lower revision, and the equal revisions of the other
  // two are settled in favour of p-new-b. The losers become sidecars, role 3, and are not deleted.
  EXPECT_EQ(rows(db_, fmt::format("SELECT uuid, role FROM asset_resources WHERE asset_id = {} ORDER BY uuid", a3)),
            (std::vector<std::string>{"p-new-a|3", "p-new-b|4", "p-old|3"}));
  // n2 has the highest revision, r3. n3 was inserted later but carries r2, so the order of
  // insertion does not decide.
  EXPECT_EQ(rows(db_, "SELECT uuid FROM tag_names WHERE is_canonical = 1"), (std::vector<std::string>{"n2"}));
  // Repairs stamp nothing, so nothing travels.
  EXPECT_EQ(query_int(db_, "SELECT MAX(seq) FROM change_log"), before);
}

TEST(ResourceRoleTest, StoredNumbersNamesAndUnknowns) {
  // `stored` is the number read from the database and `written` the one the role gives back. They
  // differ only where the role cannot hold the number.
  struct Case {
    int64_t stored;
    ResourceRole::Kind kind;
    std::string_view name;
    int64_t written;
    bool primary;
  };
  // Numbers without a known role keep their value, so 7 and -3 are written back unchanged by a
  // program that does not know them. 2^40 lies beyond 32 bits and comes back as 0.
  const Case cases[] = {
      {1, ResourceRole::Kind::Alternate, "alternate", 1, true},
      {2, ResourceRole::Kind::Derived, "derived", 2, true},
      {3, ResourceRole::Kind::Sidecar, "sidecar", 3, false},
      {4, ResourceRole::Kind::Poster, "poster", 4, false},
      {0, ResourceRole::Kind::Unknown, "unknown", 0, false},
      {7, ResourceRole::Kind::Unknown, "unknown", 7, false},
      {-3, ResourceRole::Kind::Unknown, "unknown", -3, false},
      {int64_t{1} << 40, ResourceRole::Kind::Unknown, "unknown", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto role = ResourceRole::from_stored(c.stored);
    EXPECT_EQ(role.kind(), c.kind);
    EXPECT_EQ(serialize_resource_role(role), c.name);
    EXPECT_EQ(role.stored(), c.written);
    EXPECT_EQ(role_can_represent_item(role), c.primary);
  }
  EXPECT_EQ(ResourceRole::from_name("poster"), ResourceRole::poster());
  // "unknown" is a name for output only and does not parse back into a role. Parsing is also
  // case-sensitive, which the next check covers.
  EXPECT_FALSE(ResourceRole::from_name("unknown"));
  EXPECT_FALSE(ResourceRole::from_name("Poster"));
}

TEST(ResourceRoleTest, DecodesTheRoleColumn) {
  auto db = test::memory_db();
  struct Case {
    const char* sql;
    bool ok;
    int64_t stored;
    const char* error;
  };
  // The column is found by the name role and must hold an INTEGER. An oversized number is accepted
  // and becomes 0, while text, NULL and a missing column are errors with these exact messages.
  const Case cases[] = {
      {"SELECT 7 AS role", true, 7, ""},
      {"SELECT 2 AS role", true, 2, ""},
      {"SELECT 9999999999 AS role", true, 0, ""},
      {"SELECT 'poster' AS role", false, 0, "error occurred while decoding column \"role\": expected INTEGER, found TEXT"},
      {"SELECT NULL AS role", false, 0, "error occurred while decoding column \"role\": expected INTEGER, found NULL"},
      {"SELECT 1 AS kind", false, 0, "no column found for name: role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stmt = db.prepare(c.sql);
    ASSERT_TRUE(stmt);
    // A column can be read only once the statement stands on a row.
    ASSERT_TRUE(*stmt->step());
    auto role = ResourceRole::decode(*stmt);
    // Must stop the case on a mismatch, since the branches below read the value or the error
    // without a further check.
    ASSERT_EQ(role.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(role->stored(), c.stored);
    } else {
      EXPECT_EQ(role.error().message, c.error);
    }
  }
}

// Folders: 1 (root, library L imported it) > 2 > 3 (trashed) > 4; 5 empty, imported by L;
// 6 tombstoned under 1; 7 in no library. Items of L and of M live in 2 and 4.
class BrowseScopeTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    // The folder ids are written out because expected texts below, such as IN (1,2,3,4), name
    // them.
    exec_ok(db_, fmt::format(
                     "INSERT INTO folders (id, uuid, parent_id, name, endpoint_id, rel_path, trashed_at_ms, "
                     "revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms, import_library_id) "
                     "VALUES "
                     "(1, 'f1', NULL, 'root', 1, 'root', NULL, 'r', '{0}', NULL, 1, 1, 'L'),"
                     "(2, 'f2', 1, 'a', 1, 'root/a', NULL, 'r', '{0}', NULL, 1, 1, NULL),"
                     "(3, 'f3', 2, 'b', 1, 'root/a/b', 5, 'r', '{0}', NULL, 1, 1, NULL),"
                     "(4, 'f4', 3, 'c', 1, 'root/a/b/c', NULL, 'r', '{0}', NULL, 1, 1, NULL),"
                     "(5, 'f5', NULL, 'empty', 1, 'empty', NULL, 'r', '{0}', NULL, 1, 1, 'L'),"
                     "(6, 'f6', 1, 'gone', 1, 'root/gone', NULL, 'r', '{0}', 'x', 1, 1, 'L'),"
                     "(7, 'f7', NULL, 'other', 1, 'other', NULL, 'r', '{0}', NULL, 1, 1, 'M')",
                     actor_));
    item("in-2", "L", 2);
    // Folder 4 is itself live but lies under the trashed folder 3, so this item shows how far
    // trashing reaches.
    item("in-4", "L", 4);
    item("m-in-7", "M", 7);
    // One collection that L may browse and two that must be refused, one for its library and one
    // for its tombstone.
    exec_ok(db_, fmt::format("INSERT INTO collections (id, uuid, library_id, name, revision_hlc, revision_actor_id, "
                             "created_at_ms, updated_at_ms, deleted_hlc) VALUES "
                             "(10, 'c10', 'L', 'live', 'r', '{0}', 1, 1, NULL), "
                             "(11, 'c11', 'M', 'other lib', 'r', '{0}', 1, 1, NULL), "
                             "(12, 'c12', 'L', 'deleted', 'r', '{0}', 1, 1, 'x')",
                             actor_));
  }

  // Builds the chain that the browse queries follow: an asset in the library, an alternate
  // resource, a location in the folder, and master_resource_id pointing at that resource. Without
  // that last update the join in items_in would find no location and the item would be absent from
  // each answer.
  void item(std::string_view uuid, std::string_view library, int64_t folder) {
    const int64_t a = asset(uuid, ", library_id", fmt::format(", '{}'", library));
    const int64_t r = resource(a, fmt::format("r-{}", uuid), 1);
    exec_ok(db_, fmt::format("INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, "
                             "storage_kind, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES "
                             "('l-{0}', {1}, 1, {2}, '{0}.jpg', 'reference', 'r', '{3}', 1, 1);"
                             "UPDATE assets SET master_resource_id = {1} WHERE id = {4}",
                             uuid, r, folder, actor_, a));
  }

  // Collects the first column of each row. Failures are recorded with EXPECT because GoogleTest's
  // ASSERT macros cannot be used in a function that returns a value; the caller then gets the rows
  // read so far.
  std::vector<std::string> run(const QueryBuilder& q) {
    std::vector<std::string> out;
    auto stmt = q.prepare(db_);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message) << "\n" << q.sql();
    if (!stmt) return out;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row);
      // Leaves the loop on an error as well as at the end of the rows, so a failing step cannot
      // repeat forever.
      if (!row || !*row) break;
      out.push_back(stmt->column_string(0));
    }
    return out;
  }

  // Item uuids of library L in a scope, through the visible copy `l`.
  std::vector<std::string> items_in(const BrowseScope& scope, const VaultFilter& filter) {
    // The pieces go in SQL order. The scope's JOIN has to precede WHERE, and the filters begin
    // with AND, so they need the deleted_hlc condition before them. Values are bound in the order
    // of the pushes, which must match the order of the placeholders. The fragments expect the
    // aliases `a` for assets and `l` for locations.
    QueryBuilder q("SELECT a.uuid FROM assets a");
    q.push(browse_scope_join(scope));
    q.push(" JOIN locations l ON l.resource_id = a.master_resource_id WHERE a.deleted_hlc IS NULL");
    push_library_filter("L", q, "a.");
    push_vault_scope_filter(filter, q, "a.");
    push_id_list(scope, q);
    q.push(" ORDER BY a.uuid");
    return run(q);
  }
};

TEST_F(BrowseScopeTest, ResolvesContainersAndCollections) {
  struct Case {
    const char* what;
    std::optional<int64_t> container;
    std::optional<int64_t> collection;
    std::string join;
    std::string where;
  };
  // Absent ids give no restriction, but an id that cannot be used gives AND 0, which is false for
  // every row: a wrong id shows nothing and never falls back to the whole library. Folder 1
  // resolves to 1, 2, 3 and 4, since the trashed 3 does not cut off its child, while the
  // tombstoned 6 is left out.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, "", ""},
      {"folder with live descendants (trashed ones count)", 1, std::nullopt, "", " AND l.folder_id IN (1,2,3,4)"},
      {"tombstoned folder", 6, std::nullopt, "", " AND 0"},
      {"unknown folder", 99, std::nullopt, "", " AND 0"},
      {"live collection", std::nullopt, 10,
       " JOIN collection_items ci ON ci.asset_id = a.id AND ci.collection_id = 10 AND ci.deleted_hlc IS NULL", ""},
      {"collection of another library", std::nullopt, 11, "", " AND 0"},
      {"deleted collection", std::nullopt, 12, "", " AND 0"},
      {"collection wins over container", 1, 11, "", " AND 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the last case folder 1 alone would give the IN list, but the refused collection 11
    // decides.
    auto scope = resolve_browse_scope(db_, c.container, c.collection, "L");
    ASSERT_TRUE(scope) << scope.error().message;
    EXPECT_EQ(browse_scope_join(*scope), c.join);
    QueryBuilder q;
    push_id_list(*scope, q);
    EXPECT_EQ(q.sql(), c.where);
    // Folder and collection ids are written into the text as numbers, so there is nothing to bind.
    EXPECT_TRUE(q.values().empty());
  }
}

TEST_F(BrowseScopeTest, FiltersRunAgainstTheFixture) {
  auto everything = resolve_browse_scope(db_, std::nullopt, std::nullopt, "L");
  ASSERT_TRUE(everything);
  EXPECT_EQ(items_in(*everything, VaultFilter::public_only()), (std::vector<std::string>{"in-2", "in-4"}));

  // Folder 3 holds no item itself; the answer comes from its child, folder 4.
  auto subtree = resolve_browse_scope(db_, 3, std::nullopt, "L");
  ASSERT_TRUE(subtree);
  EXPECT_EQ(items_in(*subtree, VaultFilter::public_only()), (std::vector<std::string>{"in-4"}));

  // An item in a vault shows only while that vault is open.
  ScopeTag vault{};
  // Fills the tag with the same 16 bytes that the blob literal below stores on the asset.
  vault.fill(0xAB);
  exec_ok(db_, "UPDATE assets SET scope_tag = X'ABABABABABABABABABABABABABABABAB' WHERE uuid = 'in-4'");
  EXPECT_EQ(items_in(*everything, VaultFilter::public_only()), (std::vector<std::string>{"in-2"}));
  EXPECT_EQ(items_in(*everything, VaultFilter::public_and_vault(vault)), (std::vector<std::string>{"in-2", "in-4"}));
  ScopeTag other{};
  other.fill(0x01);
  // Another vault's tag does not reveal in-4, and the public in-2 stays in view whichever vault is
  // open.
  EXPECT_EQ(items_in(*everything, VaultFilter::public_and_vault(other)), (std::vector<std::string>{"in-2"}));
  EXPECT_EQ(items_in(*everything, VaultFilter::unrestricted()), (std::vector<std::string>{"in-2", "in-4"}));
}

TEST_F(BrowseScopeTest, FragmentTexts) {
  EXPECT_EQ(public_visible_predicate("a"),
            "a.visibility = 'visible' AND a.scope_tag = X'00000000000000000000000000000000'");
  // One X, two quotes and 32 hex digits for 16 bytes make 1 + 2 + 32 = 35.
  EXPECT_EQ(kPublicScopeLiteral.size(), 35u);
  QueryBuilder q;
  push_vault_scope_filter(VaultFilter::public_only(), q, "m.");
  EXPECT_EQ(q.sql(), " AND m.scope_tag = X'00000000000000000000000000000000'");
  EXPECT_TRUE(q.values().empty());
  QueryBuilder v;
  push_vault_scope_filter(VaultFilter::public_and_vault(ScopeTag{}), v, "a.");
  // The public tag stands in the text as a literal and only the vault's tag is bound, hence one
  // placeholder and one 16-byte value.
  EXPECT_EQ(v.sql(), " AND a.scope_tag IN (X'00000000000000000000000000000000', ?)");
  ASSERT_EQ(v.values().size(), 1u);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(v.values()[0]).size(), 16u);
  QueryBuilder l;
  // The id contains a quote and an SQL comment marker. It must come through unchanged as a bound
  // value, with nothing but a placeholder in the text.
  LibraryScope{"lib'; --"}.push(l, "a.");
  EXPECT_EQ(l.sql(), " AND a.library_id = ?");
  EXPECT_EQ(std::get<std::string>(l.values()[0]), "lib'; --");
}

TEST_F(BrowseScopeTest, LibraryFolderSet) {
  // Puts the folder CTE first and a select on it behind, as WITH requires. `hide` asks for the set
  // without hidden items and without folders outside the public scope.
  auto folders_of = [&](std::string_view library, bool hide) {
    QueryBuilder q;
    push_library_folders_cte(q, library, hide);
    q.push("SELECT id FROM library_folders ORDER BY id");
    EXPECT_EQ(q.values().size(), 2u);
    return run(q);
  };
  // Anchors 2 and 4 (items) and 1, 5 (imported, 5 empty); 4's ancestors stop at the
  // trashed 3; the tombstoned 6 and M's 7 are out.
  EXPECT_EQ(folders_of("L", false), (std::vector<std::string>{"1", "2", "4", "5"}));
  EXPECT_EQ(folders_of("M", false), (std::vector<std::string>{"7"}));
  exec_ok(db_, "UPDATE assets SET visibility = 'hidden' WHERE uuid = 'in-2';"
               "UPDATE folders SET scope_tag = X'01010101010101010101010101010101' WHERE id = 5");
  // in-2 was the only item in folder 2, so hiding it removes that anchor, and in-4 does not bring
  // 2 back because the climb from 4 stops at the trashed 3. Folder 5 drops out through its new
  // scope tag. 1 stays as an imported folder and 4 through in-4.
  EXPECT_EQ(folders_of("L", true), (std::vector<std::string>{"1", "4"}));
  // The same data without the flag gives the first answer again, so the difference comes from
  // `hide` alone.
  EXPECT_EQ(folders_of("L", false), (std::vector<std::string>{"1", "2", "4", "5"}));
}

TEST(VaultFilterTest, DegradesToPublicOnly) {
  ScopeTag tag{};
  tag.fill(7);
  // Builds a session view from three callbacks: the active id, the key, which is held for "s1"
  // only, and the tag derived from a key. A vault filter needs all three links, and each failing
  // case below breaks one of them.
  auto view = [&](std::optional<std::string> id, std::optional<std::vector<uint8_t>> key, bool derive) {
    VaultSessionView v;
    v.active_session_id = [id] { return id; };
    v.session_key = [key](std::string_view s) -> std::optional<std::vector<uint8_t>> {
      return s == "s1" ? key : std::nullopt;
    };
    // `tag` is used by reference, which holds because the filter is computed before this test's
    // locals go away. The id and the key are copied into their callbacks.
    v.scope_tag_for_key = [&, derive](std::span<const uint8_t>) -> std::optional<ScopeTag> {
      return derive ? std::optional<ScopeTag>(tag) : std::nullopt;
    };
    return vault_filter_for_session(v);
  };
  const std::vector<uint8_t> key(32, 1);
  EXPECT_EQ(view("s1", key, true), VaultFilter::public_and_vault(tag));
  // The key callback matches "s1" exactly, so this passes only if the blanks around the id are
  // trimmed first.
  EXPECT_EQ(view("  s1 ", key, true), VaultFilter::public_and_vault(tag));
  EXPECT_EQ(view(std::nullopt, key, true), VaultFilter::public_only());
  EXPECT_EQ(view("  ", key, true), VaultFilter::public_only());
  EXPECT_EQ(view("s2", key, true), VaultFilter::public_only());  // expired or unknown
  // One byte short of the 32 used above. The derive callback would still yield a tag, so the
  // refusal must come from the length of the key.
  EXPECT_EQ(view("s1", std::vector<uint8_t>(31, 1), true), VaultFilter::public_only());
  EXPECT_EQ(view("s1", key, false), VaultFilter::public_only());
  // A view with no callbacks assigned must also end in the public filter.
  EXPECT_EQ(vault_filter_for_session(VaultSessionView{}), VaultFilter::public_only());
}

}  // namespace
}  // namespace kz::media_lib
