/*
 * Checks the SQL fragments for picking and joining locations, both as text and by running them.
 * The fixture builds a small in-memory database holding one live resource; each test on it adds
 * location, observation and binding rows, then runs a fragment for the installation 'me'. The last
 * test instead installs a process-wide identity and compares the cached fragments with freshly
 * built ones.
 */
#include "media_lib/location_sql.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "media_lib/sync/revision.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {
namespace {

TEST(PrimaryLocation, UsesTheAliasEverywhere) {
  // The exact text matters: the outer parentheses keep the ORs together inside a larger condition,
  // and IS yields false rather than NULL for a vault row whose crypto_location is NULL.
  EXPECT_EQ(primary_location_sql("lx"),
            "(lx.storage_kind = 'reference' OR lx.endpoint_id = 1 OR (lx.storage_kind = 'vault' AND "
            "lx.crypto_location IS 'in_place'))");
}

// The fragments run against the tables they name (only the columns they read).
class LocationFragments : public ::testing::Test {
 protected:
  // Tests insert locations by position, so the column order here must stay in step with their
  // VALUES lists. Endpoint 1 has to be the managed one, because the own-copy predicate names that
  // id.
  void SetUp() override {
    auto conn = sqlite::Connection::open_memory();
    ASSERT_TRUE(conn) << conn.error().message;
    db = std::move(*conn);
    ASSERT_TRUE(db.exec(R"(
      CREATE TABLE assets (id INTEGER PRIMARY KEY);
      CREATE TABLE asset_resources (id INTEGER PRIMARY KEY, asset_id INTEGER, content_id INTEGER, deleted_hlc TEXT);
      CREATE TABLE contents (id INTEGER PRIMARY KEY);
      CREATE TABLE folders (id INTEGER PRIMARY KEY, path TEXT);
      CREATE TABLE storage_endpoints (id INTEGER PRIMARY KEY, kind TEXT);
      CREATE TABLE endpoint_bindings (endpoint_id INTEGER, installation_id TEXT, availability TEXT);
      CREATE TABLE locations (id INTEGER PRIMARY KEY, resource_id INTEGER, endpoint_id INTEGER, folder_id INTEGER,
                              storage_kind TEXT, crypto_location TEXT, crypto_scheme TEXT, deleted_hlc TEXT);
      CREATE TABLE location_observations (location_id INTEGER, installation_id TEXT, availability TEXT);
      INSERT INTO storage_endpoints VALUES (1, 'managed'), (2, 'network'), (3, 'vault'), (4, 'removable'),
                                           (5, 'cloud');
      INSERT INTO assets VALUES (1);
      INSERT INTO asset_resources VALUES (1, 1, NULL, NULL);
    )"));
  }

  // The fragment refers to the outer row r, hence the alias. EXPECT is used because ASSERT returns
  // without a value and cannot compile in a function that returns one; a failed query therefore
  // ends as nullopt.
  std::optional<std::int64_t> visible() {
    auto id = db.query_int("SELECT " + build_visible_location_subselect("'me'") + " FROM asset_resources r WHERE r.id = 1");
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : std::nullopt;
  }

  sqlite::Connection db;
};

TEST_F(LocationFragments, OwnEncryptedCopyWinsOverAnOnlinePlaintextCopy) {
  ASSERT_TRUE(db.exec(R"(
    INSERT INTO locations VALUES (10, 1, 2, NULL, 'copy', NULL, NULL, NULL);
    INSERT INTO locations VALUES (11, 1, 3, NULL, 'vault', 'in_place', 'kzib1', NULL);
    INSERT INTO location_observations VALUES (10, 'me', 'online'), (11, 'me', 'offline');
  )"));
  // No binding is inserted, so the online observation alone does not make copy 10 win; 11 is the
  // own copy through 'vault' with 'in_place'.
  EXPECT_EQ(visible(), 11);
}

TEST_F(LocationFragments, WithoutAnOwnCopyOnlineAndEndpointKindDecide) {
  ASSERT_TRUE(db.exec(R"(
    INSERT INTO locations VALUES (20, 1, 5, NULL, 'copy', NULL, NULL, NULL);
    INSERT INTO locations VALUES (21, 1, 2, NULL, 'copy', NULL, NULL, NULL);
    INSERT INTO locations VALUES (22, 1, 4, NULL, 'copy', NULL, NULL, NULL);
    INSERT INTO locations VALUES (23, 1, 4, NULL, 'copy', NULL, NULL, '1-deleted');
    INSERT INTO location_observations VALUES (22, 'me', 'offline'), (21, 'other', 'offline');
    INSERT INTO endpoint_bindings VALUES (2, 'me', 'online'), (4, 'me', 'online'), (2, 'other', 'offline');
  )"));
  // 22 is offline here; 21 (network, never observed here, so online) beats 20 (cloud); 23 is deleted.
  EXPECT_EQ(visible(), 21);
  // The share not mounted here (offline, or never seen here): its copy is not there to be read.
  ASSERT_TRUE(db.exec("UPDATE endpoint_bindings SET availability = 'offline' WHERE endpoint_id = 2 AND installation_id = 'me'"));
  EXPECT_EQ(visible(), 20);
  ASSERT_TRUE(db.exec("DELETE FROM endpoint_bindings WHERE endpoint_id = 2 AND installation_id = 'me'"));
  // A missing binding row counts the same as an offline one, so 20 still wins over 21.
  EXPECT_EQ(visible(), 20);
}

TEST_F(LocationFragments, FromClauseJoinsLiveRows) {
  ASSERT_TRUE(db.exec(R"(
    INSERT INTO locations VALUES (30, 1, 1, NULL, 'managed', NULL, NULL, NULL);
    INSERT INTO locations VALUES (31, 1, 2, NULL, 'copy', NULL, NULL, 'gone');
  )"));
  auto count = db.query_int("SELECT COUNT(*) " + build_asset_locations_from_clause("'me'"));
  ASSERT_TRUE(count) << count.error().message;
  // Row 30 has no content, folder, binding or observation, so inner joins on those would give 0;
  // row 31 drops out through its deleted_hlc.
  EXPECT_EQ(*count, 1);
}

TEST(LocationFragmentCache, UsesTheInstalledLocalIdentity) {
  ASSERT_TRUE(install_local_identity("0f3c2a7e-1b2c-4d5e-8f90-123456789abc"));
  const std::string literal = "'0f3c2a7e-1b2c-4d5e-8f90-123456789abc'";
  EXPECT_EQ(visible_location_subselect(), build_visible_location_subselect(literal));
  EXPECT_EQ(asset_locations_from_clause(), build_asset_locations_from_clause(literal));
  // Compares addresses, not text: a second call must return the same string object.
  EXPECT_EQ(&visible_location_subselect(), &visible_location_subselect());  // built once
}

}  // namespace
}  // namespace kz::media_lib
