/*
 * Checks the shipped migrations from three sides: the list itself, how the runner records, skips
 * and refuses them, and what schema and data they leave behind. A test that needs a database takes
 * its own from memory_db, brings it to a chosen version with migrate_ok, and then reads the result
 * back through SQL. Upgrade tests stop at an early version with `up_to`, add or tamper with rows
 * there, and run again to the newest version. Expected rows are plain strings: `rows` joins the
 * columns of a row with "|" and prints NULL as "<null>".
 */
#include "media_lib/migrator.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fmt/core.h>

#include "media_lib/test_support.hpp"

namespace kz::media_lib {
namespace {

using test::exec_ok;
using test::memory_db;
using test::query_int;
using test::query_text;
using test::rows;

// Sorting by type and name makes two dumps comparable whatever order the objects were created in.
// The stored CREATE text is part of each row, so a difference in a column, constraint or trigger
// body shows up, not just a missing object.
std::vector<std::string> schema_dump(sqlite::Connection& conn) {
  return rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
}

// Joins the column names with commas in `cid` order, the order of declaration, so moving a column
// changes the string. A table that does not exist yields no rows and therefore an empty string.
// The name is pasted into the SQL text, so pass plain table names without quotes.
std::string columns_of(sqlite::Connection& conn, std::string_view table) {
  std::string out;
  for (const auto& name : rows(conn, fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table))) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves just this helper: the
// calling test records the failure but carries on with its next statement.
void migrate_ok(sqlite::Connection& conn, std::optional<int64_t> up_to = std::nullopt) {
  auto r = run_migrations(conn, up_to);
  ASSERT_TRUE(r) << r.error();
}

TEST(MigratorTest, ShipsNineteenNumberedMigrationsWithTheirDescriptions) {
  auto list = migrations();
  ASSERT_EQ(list.size(), 19u);
  for (size_t i = 0; i < list.size(); ++i) {
    // Versions must run from 1 without gaps, so index 0 holds version 1 and index 18 holds version
    // 19. The tests below rely on this when they count pending migrations or use 20 as an unknown
    // version.
    EXPECT_EQ(list[i].version, static_cast<int64_t>(i + 1));
    EXPECT_FALSE(list[i].sql.empty());
    EXPECT_EQ(list[i].checksum, migration_checksum(list[i].sql));
  }
  EXPECT_EQ(list[0].description, "init");
  EXPECT_EQ(list[5].description, "change log");
  EXPECT_EQ(list[17].description, "video frame requests");
  EXPECT_EQ(list[18].description, "chosen places");
  // SHA-384 of "abc" (FIPS 180-2 test vector), to pin the digest in use.
  auto abc = migration_checksum("abc");
  // The first two bytes and the last one are enough to tell a different algorithm or a shortened
  // digest; index 47 is the end of the 48-byte array.
  EXPECT_EQ(abc[0], 0xcb);
  EXPECT_EQ(abc[1], 0x00);
  EXPECT_EQ(abc[47], 0xa7);
}

TEST(MigratorTest, FreshDatabaseRecordsEveryVersionWithItsChecksum) {
  auto db = memory_db();
  migrate_ok(db);
  // The run time differs from run to run, so the query reduces it to the comparison
  // `execution_time >= 0`, which prints as 1. The first row thus reads "1|init|1|<96 hex
  // digits>|1".
  auto recorded = rows(db, "SELECT version, description, success, hex(checksum), execution_time >= 0 "
                           "FROM schema_migrations ORDER BY version");
  ASSERT_EQ(recorded.size(), 19u);
  auto list = migrations();
  for (size_t i = 0; i < list.size(); ++i) {
    std::string hex;
    // SQLite's hex() writes upper-case digits, so the expected text needs `X`; the width of 2
    // keeps the leading zero of bytes below 0x10.
    for (uint8_t b : list[i].checksum) hex += fmt::format("{:02X}", b);
    EXPECT_EQ(recorded[i], fmt::format("{}|{}|1|{}|1", list[i].version, list[i].description, hex));
  }
  auto version = recorded_schema_version(db);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 19);

  // A second run changes nothing.
  auto before = schema_dump(db);
  // The dump catches schema changes and the row count catches a version recorded twice.
  migrate_ok(db);
  EXPECT_EQ(schema_dump(db), before);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM schema_migrations"), 19);
}

TEST(MigratorTest, EveryEarlierVersionReachesTheSameSchemaAsAFreshDatabase) {
  auto fresh = memory_db();
  migrate_ok(fresh);
  const auto expected = schema_dump(fresh);
  // Both ends matter. With k = 0 the first run applies nothing and the recorded version is 0; with
  // k = 19 the second run finds nothing left to do.
  for (int64_t k = 0; k <= kSchemaVersion; ++k) {
    SCOPED_TRACE(fmt::format("from version {}", k));
    auto db = memory_db();
    migrate_ok(db, k);
    auto at_k = recorded_schema_version(db);
    ASSERT_TRUE(at_k);
    EXPECT_EQ(*at_k, k);
    migrate_ok(db);
    // The dump holds the stored SQL, so splitting the migrations over two runs must give the same
    // definitions as one run, not merely equivalent tables.
    EXPECT_EQ(schema_dump(db), expected);
    // On a sound database integrity_check returns the single row "ok", so counting the other rows
    // gives 0. The foreign key check returns one row per violation and needs no filter.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  }
}

TEST(MigratorTest, UpgradeFromVersionTenLeavesEarlierRecordsUntouched) {
  auto db = memory_db();
  migrate_ok(db, 10);
  // The installation time and run time are read along with the checksum, so a second run that
  // rewrote an old record would be noticed even if it stored the same checksum.
  auto early = rows(db, "SELECT version, installed_on, hex(checksum), execution_time FROM schema_migrations");
  migrate_ok(db);
  auto after = rows(db, "SELECT version, installed_on, hex(checksum), execution_time FROM schema_migrations "
                        "WHERE version <= 10");
  EXPECT_EQ(after, early);
  // Versions 11 to 19 are the nine that the second run had to add.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version > 10"), 9);
}

TEST(MigratorTest, RefusesAChangedUnknownOrHalfAppliedMigration) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* message;
  };
  // Each case breaks the records in one way and names the exact error. Version 20 is one past the
  // newest shipped version. The half-applied case marks both 5 and 7 and expects 5, so the lowest
  // such version is the one reported.
  const Case cases[] = {
      {"changed checksum", "UPDATE schema_migrations SET checksum = X'00' WHERE version = 4",
       "migration 4 was previously applied but has been modified"},
      {"unknown version",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (20, 'from a newer build', TRUE, X'00', 1)",
       "migration 20 was previously applied but is missing in the resolved migrations"},
      {"half applied", "UPDATE schema_migrations SET success = FALSE WHERE version IN (5, 7)",
       "migration 5 is partially applied; fix and remove row from `schema_migrations` table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = memory_db();
    // Stopping at 10 leaves nine migrations pending. Without pending work the checks after the
    // refusal could not tell a run that stopped at once from one that applied migrations first and
    // complained later.
    migrate_ok(db, 10);
    exec_ok(db, c.tamper);
    auto r = run_migrations(db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    // Nothing further was applied.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version BETWEEN 11 AND 19"), 0);
    // The table `libraries` arrives with a migration after version 10. Looking for it as well as
    // for the records catches a migration that ran without being recorded.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'libraries'"), 0);
  }
}

TEST(MigratorTest, AFailingMigrationLeavesNothingBehindAndIsRetried) {
  auto db = memory_db();
  const std::string good = "CREATE TABLE a (x INTEGER);";
  // The first two statements succeed and the third fails, so there is both a schema change and a
  // data change to undo. The insert goes into the table made by migration 1, which has to survive.
  std::string bad = "CREATE TABLE b (x INTEGER); INSERT INTO a VALUES (1); SELECT * FROM missing_table;";
  // Migration keeps a string_view of its SQL, so the strings must outlive the list; passing
  // temporaries here would leave the views dangling.
  std::vector<Migration> list = {{1, "one", good, migration_checksum(good)}, {2, "two", bad, migration_checksum(bad)}};
  auto r = run_migrations(db, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "while executing migration 2: no such table: missing_table");
  // Table `b` is gone and `a` is empty again, yet version 1 is still recorded. A failure therefore
  // undoes the failing migration and keeps the ones before it.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'b'"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM a"), 0);
  EXPECT_EQ(query_int(db, "SELECT MAX(version) FROM schema_migrations"), 1);

  const std::string fixed = "CREATE TABLE b (x INTEGER);";
  // Version 2 was not recorded, so its text and checksum may change before the retry. Version 1 is
  // recorded and keeps its old text; were it run again, creating table `a` a second time would
  // fail.
  list[1] = {2, "two", fixed, migration_checksum(fixed)};
  auto again = run_migrations(db, list);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(query_int(db, "SELECT MAX(version) FROM schema_migrations"), 2);
}

TEST(MigratorTest, FinalTablesHaveTheirColumnsInOrder) {
  auto db = memory_db();
  migrate_ok(db);
  // The order of the tables here is free, since the map sorts them by name, but the order of the
  // columns inside each string is checked. A migration that adds a table or column needs a
  // matching change here.
  const std::map<std::string, std::string> expected = {
      {"installations", "id,label,public_key,created_at_ms,updated_at_ms"},
      {"storage_endpoints",
       "id,uuid,provider,stable_key,kind,label,data,revision_hlc,revision_actor_id,deleted_hlc,created_at_ms,"
       "updated_at_ms"},
      {"endpoint_bindings",
       "endpoint_id,installation_id,mount_path,credential_ref,availability,data,last_checked_at_ms"},
      {"contents",
       "id,scope_tag,hash,byte_size,mime_type,file_type,captured_at_ms,thumb_rel,data,probe_state,probe_version,"
       "created_at_ms,updated_at_ms"},
      {"folders",
       "id,uuid,parent_id,name,endpoint_id,rel_path,item_count_cache,trashed_at_ms,revision_hlc,revision_actor_id,"
       "deleted_hlc,created_at_ms,updated_at_ms,scope_tag,import_library_id"},
      {"assets",
       "id,uuid,title,rating,visibility,captured_at_ms,imported_at_ms,trashed_at_ms,revision_hlc,revision_actor_id,"
       "deleted_hlc,created_at_ms,updated_at_ms,scope_tag,master_resource_id,library_id,detached_from_uuid,"
       "description"},
      {"asset_resources",
       "id,uuid,asset_id,content_id,role,parent_resource_id,title,rating,file_name,original_format_code,thumb_rel,"
       "mime_type,file_type,data,revision_hlc,revision_actor_id,deleted_hlc,created_at_ms,updated_at_ms,"
       "captured_at_ms,scope_tag"},
      {"locations",
       "id,uuid,resource_id,endpoint_id,folder_id,file_name,blob_key,storage_kind,crypto_scheme,crypto_key_id,"
       "crypto_key_version,ciphertext_hash,crypto_location,plaintext_source_path,source_handling,byte_size,"
       "last_modified_ms,remote_revision,revision_hlc,revision_actor_id,deleted_hlc,created_at_ms,updated_at_ms,"
       "scope_tag"},
      {"location_observations", "location_id,installation_id,availability,device_id,inode,data,observed_at_ms"},
      {"tags", "id,uuid,parent_id,kind,color,revision_hlc,revision_actor_id,deleted_hlc,created_at_ms,updated_at_ms,"
               "scope_tag"},
      {"tag_names",
       "id,uuid,tag_id,name,name_normalized,is_canonical,revision_hlc,revision_actor_id,deleted_hlc,created_at_ms,"
       "updated_at_ms,scope_tag"},
      {"asset_tags",
       "id,uuid,asset_id,tag_id,revision_hlc,revision_actor_id,deleted_hlc,created_at_ms,updated_at_ms,scope_tag"},
      {"change_log", "seq,tbl,row_key"},
      {"change_log_meta", "log_id"},
      {"sync_peers", "peer_id,log_id,cursor,last_pulled_at_ms,skipped_in_version"},
      {"libraries", "id,name,hidden_by,revision_hlc,revision_actor_id,deleted_hlc,created_at_ms,updated_at_ms"},
      {"collections",
       "id,uuid,library_id,name,revision_hlc,revision_actor_id,deleted_hlc,created_at_ms,updated_at_ms"},
      {"collection_items",
       "id,uuid,collection_id,asset_id,position,revision_hlc,revision_actor_id,deleted_hlc,created_at_ms,"
       "updated_at_ms"},
      {"playback_positions", "asset_id,position_ms,duration_ms,updated_at_ms"},
      {"install_markers", "key,value,updated_at_ms"},
      {"content_embeddings", "model,hash,vector,created_at_ms"},
      {"video_frame_sets", "hash,times_ms,created_at_ms"},
      {"content_frame_embeddings", "model,hash,frame_index,vector,created_at_ms"},
      {"video_frame_requests", "hash,requested_at_ms"},
      {"chosen_places", "id,endpoint_id,rel_path,disk,disk_path,chosen_at_ms,seal"},
      {"schema_migrations", "version,description,installed_on,success,checksum,execution_time"},
  };
  std::map<std::string, std::string> actual;
  // Leaves out the tables SQLite keeps for itself, such as sqlite_sequence. Everything else is
  // collected from the database instead of being looked up from the expected list, so a leftover
  // table fails the comparison just as a missing one does.
  for (const auto& name : rows(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    actual[name] = columns_of(db, name);
  }
  EXPECT_EQ(actual, expected);

  // Without-rowid tables of this Mac's caches, keyed as their readers expect.
  for (const char* t : {"content_embeddings", "video_frame_sets", "content_frame_embeddings", "video_frame_requests"}) {
    // The stored CREATE text is searched because it keeps the WITHOUT ROWID clause as written.
    EXPECT_NE(query_text(db, fmt::format("SELECT sql FROM sqlite_schema WHERE name = '{}'", t)).find("WITHOUT ROWID"),
              std::string::npos)
        << t;
  }
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_table_info('content_frame_embeddings') WHERE pk > 0 ORDER BY pk"),
            (std::vector<std::string>{"model", "hash", "frame_index"}));
}

TEST(MigratorTest, FinalIndexesTriggersAndConstraints) {
  auto db = memory_db();
  migrate_ok(db);
  // Indexes that SQLite creates by itself for PRIMARY KEY and UNIQUE constraints have a NULL
  // `sql`, so the filter leaves the ones made by CREATE INDEX.
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{
                "asset_tags_by_tag", "asset_tags_edge", "assets_listing", "assets_rating_listing", "assets_revision",
                "assets_trashed", "collection_items_by_asset", "collection_items_order", "collection_items_revision",
                "collections_by_library", "collections_revision", "contents_identity", "contents_probe",
                "folders_parent", "folders_path", "folders_revision", "locations_blob", "locations_folder",
                "locations_fs", "locations_resource", "locations_revision", "locations_scope_ep", "resources_asset",
                "resources_content", "resources_one_poster", "resources_rating", "resources_revision",
                "storage_endpoints_revision", "tag_names_canonical", "tag_names_unique", "tags_revision"}));
  // Deduplication keys are decided in code: the only declared unique index is the
  // contents identity.
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql LIKE 'CREATE UNIQUE%'"),
            (std::vector<std::string>{"contents_identity"}));
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_xinfo('assets_listing') WHERE key = 1 ORDER BY seqno"),
            (std::vector<std::string>{"library_id", "imported_at_ms", "id"}));
  // Despite its name, this index does not enforce uniqueness, as the check above shows:
  // `contents_identity` is the one index declared UNIQUE. Two equal names in a scope would not be
  // stopped by it.
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_xinfo('tag_names_unique') WHERE key = 1 ORDER BY seqno"),
            (std::vector<std::string>{"scope_tag", "name_normalized"}));

  // Thirteen logged tables with two triggers each make 26. Together with the loop below, which
  // finds both for each table, the total leaves no room for a trigger under another name.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"), 26);
  for (const char* t : {"storage_endpoints", "folders", "assets", "asset_resources", "locations", "tags", "tag_names",
                        "asset_tags", "contents", "installations", "libraries", "collections", "collection_items"}) {
    // Checking `tbl_name` as well as the name catches a trigger that is named after one table but
    // attached to another, which could happen when a table is rebuilt.
    EXPECT_EQ(query_int(db, fmt::format("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND name IN "
                                        "('{0}_log_insert', '{0}_log_update') AND tbl_name = '{0}'",
                                        t)),
              2)
        << t;
  }

  // References and checks are gone from the rewritten catalogue tables; the tables that
  // were never rewritten keep theirs.
  for (const char* t : {"installations", "folders", "assets", "asset_resources", "locations", "tags", "tag_names",
                        "asset_tags", "contents"}) {
    EXPECT_EQ(query_int(db, fmt::format("SELECT COUNT(*) FROM pragma_foreign_key_list('{}')", t)), 0) << t;
    auto sql = query_text(db, fmt::format("SELECT sql FROM sqlite_schema WHERE name = '{}'", t));
    EXPECT_EQ(sql.find("CHECK"), std::string::npos) << t;
    EXPECT_EQ(sql.find("REFERENCES"), std::string::npos) << t;
  }
  // `table` is an SQL keyword and has to be quoted to be read as a column name. CASCADE means that
  // deleting an installation or an endpoint also deletes its bindings while foreign keys are
  // enforced.
  EXPECT_EQ(rows(db, "SELECT \"table\", on_delete FROM pragma_foreign_key_list('endpoint_bindings') ORDER BY id"),
            (std::vector<std::string>{"installations|CASCADE", "storage_endpoints|CASCADE"}));
  EXPECT_EQ(rows(db, "SELECT \"table\", on_delete FROM pragma_foreign_key_list('location_observations') ORDER BY id"),
            (std::vector<std::string>{"installations|CASCADE", "locations|CASCADE"}));
  EXPECT_EQ(rows(db, "SELECT \"table\", \"from\" FROM pragma_foreign_key_list('storage_endpoints')"),
            (std::vector<std::string>{"installations|revision_actor_id"}));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM change_log_meta"), 1);
  // This table still exists at version 2, where the tests below insert into it, and must be gone
  // at the end, its tags having moved into the `scope_tag` columns.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'security_scopes'"), 0);
}

TEST(MigratorTest, SeedRowsOfTheFirstMigration) {
  auto db = memory_db();
  migrate_ok(db);
  ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM installations"), 1);
  const std::string seed = query_text(db, "SELECT id FROM installations");
  // The id has the text form of a version 4 UUID: 36 characters, the version digit 4 at index 14,
  // and one of 8, 9, a or b at index 19 for the variant.
  EXPECT_EQ(seed.size(), 36u);
  EXPECT_EQ(seed[14], '4');
  EXPECT_NE(std::string("89ab").find(seed[19]), std::string::npos);
  EXPECT_EQ(query_text(db, "SELECT label FROM installations"), "local");
  // The creation time is stored in milliseconds but taken in whole seconds, so its last three
  // digits are zero.
  EXPECT_EQ(query_int(db, "SELECT created_at_ms % 1000 FROM installations"), 0);

  auto endpoint = rows(db, "SELECT id, provider, stable_key, kind, label, revision_actor_id FROM storage_endpoints");
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_EQ(endpoint[0], "1|filesystem|/|local|Local|" + seed);
  const std::string created = query_text(db, "SELECT created_at_ms FROM installations");
  // The revision is the time padded to 13 digits, a zero counter of five digits and the first
  // eight characters of the installation id. A time of 1700000000000 and an id starting "1a2b3c4d"
  // give "1700000000000-00000-1a2b3c4d". The fixed widths let revisions sort by time as plain
  // text.
  EXPECT_EQ(query_text(db, "SELECT revision_hlc FROM storage_endpoints"),
            fmt::format("{:0>13}-00000-{}", created, seed.substr(0, 8)));
  EXPECT_EQ(rows(db, "SELECT endpoint_id, installation_id, mount_path, availability, last_checked_at_ms "
                     "FROM endpoint_bindings"),
            (std::vector<std::string>{"1|" + seed + "|/|online|" + created}));
  // The seed rows entered the change log when it was created.
  EXPECT_EQ(rows(db, "SELECT tbl FROM change_log ORDER BY seq"),
            (std::vector<std::string>{"installations", "storage_endpoints"}));
}

// Rows written by an old build are carried through the rewrites: role texts become
// numbers, vault scopes become scope tags, the shown resource becomes a pointer, copies in
// this Mac's data directory move to the local root, and every row enters the change log.
TEST(MigratorTest, OldRowsAreCarriedForward) {
  auto db = memory_db();
  // Version 2 still has `scope_id`, text roles and `is_primary_presentation`, which the inserts
  // below use; a later stopping point might lack them.
  migrate_ok(db, 2);
  const std::string seed = query_text(db, "SELECT id FROM installations");
  // Scope 2 carries a recognisable 16-byte tag. Rows inserted below with `scope_id` 2 must end up
  // with exactly these bytes in `scope_tag`.
  exec_ok(db, "INSERT INTO security_scopes (id, uuid, kind, opaque_tag, created_at_ms) "
              "VALUES (2, 'vault-scope', 'vault', X'0102030405060708090A0B0C0D0E0F10', 1)");
  // Asset 1 has a master, a flagged alternate and a sidecar; asset 2 has a derived resource alone;
  // asset 3 has two unflagged alternates, with `r3-b` inserted before `r3-a` so that id order and
  // uuid order disagree. The four locations start on endpoint 2, so a move to endpoint 1 is
  // visible. `{0}` is the seeded installation, the revision actor of these rows.
  exec_ok(db, fmt::format(
                  "INSERT INTO storage_endpoints (id, uuid, provider, stable_key, kind, label, revision_hlc, "
                  "revision_actor_id, created_at_ms, updated_at_ms) VALUES (2, 'ep2', 'filesystem', 'vol', "
                  "'removable', 'Vol', '0000000000001-00000-x', '{0}', 1, 1);"
                  "INSERT INTO contents (id, scope_id, hash, created_at_ms, updated_at_ms) VALUES "
                  "(1, 1, 'h-public', 1, 1), (2, 2, 'h-vault', 1, 1);"
                  "INSERT INTO assets (id, uuid, scope_id, imported_at_ms, revision_hlc, revision_actor_id, "
                  "created_at_ms, updated_at_ms) VALUES "
                  "(1, 'a1', 1, 1, '0000000000002-00000-x', '{0}', 1, 1),"
                  "(2, 'a2', 2, 1, '0000000000003-00000-x', '{0}', 1, 1),"
                  "(3, 'a3', 1, 1, '0000000000004-00000-x', '{0}', 1, 1);"
                  "INSERT INTO asset_resources (id, uuid, scope_id, asset_id, content_id, role, "
                  "is_primary_presentation, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES "
                  "(1, 'r1-master', 1, 1, 1, 'master', 0, '0000000000002-00000-x', '{0}', 1, 1),"
                  "(2, 'r1-alt', 1, 1, NULL, 'alternate', 1, '0000000000002-00001-x', '{0}', 1, 1),"
                  "(3, 'r1-side', 1, 1, NULL, 'sidecar', 0, '0000000000002-00002-x', '{0}', 1, 1),"
                  "(4, 'r2-derived', 2, 2, 2, 'derived', 0, '0000000000003-00000-x', '{0}', 1, 1),"
                  "(5, 'r3-b', 1, 3, NULL, 'alternate', 0, '0000000000004-00000-x', '{0}', 1, 1),"
                  "(6, 'r3-a', 1, 3, NULL, 'alternate', 0, '0000000000004-00001-x', '{0}', 1, 1);"
                  "INSERT INTO locations (id, uuid, scope_id, resource_id, endpoint_id, file_name, blob_key, "
                  "storage_kind, crypto_location, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
                  "VALUES "
                  "(1, 'l-appdata', 2, 4, 2, 'x.kze', 'Users/me/data/x.kze', 'vault', 'app_data', 'z', '{0}', 1, 1),"
                  "(2, 'l-trash', 1, 1, 2, 'y.jpg', 'Users/me/data/.trash/y.jpg', 'reference', NULL, 'z', '{0}', 1, 1),"
                  "(3, 'l-managed', 1, 2, 2, 'h', 'ab/cd/h/.trash/h', 'managed', NULL, 'z', '{0}', 1, 1),"
                  "(4, 'l-plain', 1, 5, 2, 'p.jpg', NULL, 'reference', NULL, 'z', '{0}', 1, 1);",
                  seed));
  migrate_ok(db);

  // Master and alternate both become 1, derived becomes 2 and sidecar 3. Since the number no
  // longer tells a master from an alternate, the choice has to survive in `master_resource_id`,
  // checked further down.
  EXPECT_EQ(rows(db, "SELECT uuid, role FROM asset_resources ORDER BY id"),
            (std::vector<std::string>{"r1-master|1", "r1-alt|1", "r1-side|3", "r2-derived|2", "r3-b|1", "r3-a|1"}));
  EXPECT_EQ(rows(db, "SELECT uuid, hex(scope_tag) FROM assets ORDER BY id"),
            (std::vector<std::string>{"a1|00000000000000000000000000000000", "a2|0102030405060708090A0B0C0D0E0F10",
                                      "a3|00000000000000000000000000000000"}));
  EXPECT_EQ(rows(db, "SELECT id, hash, hex(scope_tag) FROM contents ORDER BY id"),
            (std::vector<std::string>{"1|h-public|00000000000000000000000000000000",
                                      "2|h-vault|0102030405060708090A0B0C0D0E0F10"}));
  EXPECT_EQ(query_text(db, "SELECT hex(scope_tag) FROM asset_resources WHERE uuid = 'r2-derived'"),
            "0102030405060708090A0B0C0D0E0F10");
  // The primary-presentation flag wins; without one, the first alternate by uuid.
  EXPECT_EQ(rows(db, "SELECT uuid, master_resource_id FROM assets ORDER BY id"),
            (std::vector<std::string>{"a1|2", "a2|<null>", "a3|6"}));
  // The first two rows have keys below the data directory and move to endpoint 1. `l-managed` also
  // has `/.trash/` in its key but is a managed copy and stays, and so does `l-plain`, which has no
  // key at all.
  EXPECT_EQ(rows(db, "SELECT uuid, endpoint_id FROM locations ORDER BY id"),
            (std::vector<std::string>{"l-appdata|1", "l-trash|1", "l-managed|2", "l-plain|2"}));
  EXPECT_EQ(rows(db, "SELECT DISTINCT library_id FROM assets"), (std::vector<std::string>{"default"}));
  // Backfill order: installations, endpoints, folders, contents, then the item tables,
  // each by (revision, id).
  EXPECT_EQ(rows(db, "SELECT tbl || ':' || row_key FROM change_log ORDER BY seq"),
            (std::vector<std::string>{
                "installations:" + seed, "storage_endpoints:ep2",
                "storage_endpoints:" + query_text(db, "SELECT uuid FROM storage_endpoints WHERE id = 1"), "contents:00000000000000000000000000000000:h-public",
                "contents:0102030405060708090a0b0c0d0e0f10:h-vault", "assets:a1", "assets:a2", "assets:a3",
                "asset_resources:r1-master", "asset_resources:r1-alt", "asset_resources:r1-side",
                "asset_resources:r2-derived", "asset_resources:r3-b", "asset_resources:r3-a", "locations:l-appdata",
                "locations:l-trash", "locations:l-managed", "locations:l-plain"}));
}

TEST(MigratorTest, UnknownRoleTextBecomesTheSentinel) {
  auto db = memory_db();
  migrate_ok(db, 2);
  const std::string seed = query_text(db, "SELECT id FROM installations");
  // An old build's value outside the check (written with checks off).
  exec_ok(db, "PRAGMA ignore_check_constraints = ON");
  // One resource has a known role and serves as the control; the other has "thumbnail", which has
  // no number of its own.
  exec_ok(db, fmt::format("INSERT INTO assets (id, uuid, scope_id, imported_at_ms, revision_hlc, revision_actor_id, "
                          "created_at_ms, updated_at_ms) VALUES (1, 'a', 1, 1, 'r', '{0}', 1, 1);"
                          "INSERT INTO asset_resources (uuid, scope_id, asset_id, role, revision_hlc, "
                          "revision_actor_id, created_at_ms, updated_at_ms) VALUES "
                          "('m', 1, 1, 'master', 'r', '{0}', 1, 1), ('o', 1, 1, 'thumbnail', 'r', '{0}', 1, 1)",
                          seed));
  // Checks are enforced again before the upgrade, so the migrations themselves must cope with the
  // odd row while constraints apply.
  exec_ok(db, "PRAGMA ignore_check_constraints = OFF");
  migrate_ok(db);
  // An unknown role becomes 0 and its row is kept, not dropped or refused. typeof is needed
  // because the text "0" and the number 0 would look the same in the joined string.
  EXPECT_EQ(rows(db, "SELECT uuid, role, typeof(role) FROM asset_resources ORDER BY uuid"),
            (std::vector<std::string>{"m|1|integer", "o|0|integer"}));
}

}  // namespace
}  // namespace kz::media_lib
