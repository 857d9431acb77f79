/*
 * Checks the library database from outside, on files in a temporary directory. Some tests go
 * through setup_database and so cover the key, the migrations, the identity and the clock; others
 * open the pool directly, from options they make or alter, so that limits and timeouts suit the
 * case. Identity and clock belong to the process, so a test plays a second start by forgetting
 * them and opening the same file again: what is still known then came from data.db or
 * installation.json. Where threads meet, latches fix the order of events instead of sleeps.
 */
#include "media_lib/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <fmt/core.h>

#include "app-file/db_key.hpp"
#include "media_lib/migrator.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/test_support.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::exec_ok;
using test::query_int;
using test::query_text;
using test::rows;

// Test keys only; the application's key comes from its configuration.
constexpr std::string_view kKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
// Shaped like kKey (64 hexadecimal digits), so it passes as a key and the failure comes from
// reading the file with it, not from its form.
constexpr std::string_view kOtherKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Binary mode keeps every byte, so two reads can be compared to show that a file was left
// untouched. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream closes on return, so the text is in the file before the
// caller's next step reads it.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// GoogleTest builds a new fixture for each test, so the directory starts empty, but the identity
// and clock outlive it in the process. They are reset on both sides: before, so that nothing from
// an earlier test leaks in, and after, so that nothing leaks out.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { test_hooks::reset_process_identity_and_clock(); }
  void TearDown() override { test_hooks::reset_process_identity_and_clock(); }

  // `is_new` is the test's claim about the start and is not looked up on disk, so the caller must
  // pass what fits the files it prepared.
  DatabaseSetup setup_for(bool is_new, std::string_view key = kKey) const {
    return DatabaseSetup{db_path(), json_path(), is_new, std::string(key)};
  }
  fs::path db_path() const { return dir_.path() / "data.db"; }
  fs::path json_path() const { return dir_.path() / "installation.json"; }

  // A failed start is recorded as a test failure and answered with nullptr, without ending the
  // test, so callers check the pointer with ASSERT_TRUE before they use it.
  std::shared_ptr<Database> open_ok(bool is_new) {
    auto db = setup_database(setup_for(is_new));
    EXPECT_TRUE(db) << db.error();
    return db ? *db : nullptr;
  }

  // A second process start: the identity and clock of this process are forgotten.
  std::shared_ptr<Database> restart() {
    // Must come before the open: an id still held in memory would hide whether start-up can find
    // it in the files again.
    test_hooks::reset_process_identity_and_clock();
    return open_ok(false);
  }

  // A keyed connection outside the pool, for preparing files.
  sqlite::Connection raw_connection() const {
    sqlite::OpenOptions o;
    auto keyed = app_file::with_sqlcipher_key(o, kKey);
    EXPECT_TRUE(keyed);
    keyed->pragmas.emplace_back("foreign_keys", "ON");
    auto conn = sqlite::Connection::open(db_path(), *keyed);
    EXPECT_TRUE(conn) << conn.error().message;
    return std::move(*conn);
  }

  ::kz::testing::TempDir dir_;
};

// Lets a test return a plain value where with_connection demands a sqlite::Result: the value
// leaves through `out`, and the job itself answers success. `f` must return something, as an
// optional cannot hold void; that is why lambdas with nothing to report end in `return 0`. They
// also use EXPECT rather than ASSERT, whose bare `return` does not compile in a function that
// returns a value.
template <class F>
auto on(Database& db, F&& f) {
  std::optional<std::invoke_result_t<F&, sqlite::Connection&>> out;
  auto r = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    out.emplace(f(conn));
    return {};
  });
  EXPECT_TRUE(r) << r.error().message;
  return *out;
}

TEST_F(DatabaseTest, FirstStartCreatesAKeyedMigratedDatabaseAndItsIdentity) {
  auto db = open_ok(true);
  ASSERT_TRUE(db);

  // The file is encrypted, not a plain SQLite file.
  EXPECT_FALSE(app_file::is_plaintext_sqlite(db_path()));
  // The header of a plain SQLite file starts with these 15 characters and a zero byte; the zero is
  // left out of the comparison.
  EXPECT_NE(read_file(db_path()).substr(0, 15), "SQLite format 3");

  // installation.json holds the seed installation's id, written as specified.
  const std::string id = local_installation_id();
  // Compared byte for byte, so a change of indentation or an added newline at the end fails here.
  EXPECT_EQ(read_file(json_path()), "{\n  \"installationId\": \"" + id + "\"\n}");
  // 32 hexadecimal digits and four hyphens, the full length of a uuid.
  EXPECT_EQ(id.size(), 36u);

  on(*db, [&](sqlite::Connection& conn) {
    EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(conn, "PRAGMA synchronous"), 1);  // NORMAL
    // One connection open: it holds the whole page cache budget.
    EXPECT_EQ(query_int(conn, "PRAGMA cache_size"), -kLibraryPageCacheBudgetKib);
    EXPECT_EQ(query_int(conn, "SELECT MAX(version) FROM schema_migrations"), kSchemaVersion);
    EXPECT_EQ(rows(conn, "SELECT id, label FROM installations"), (std::vector<std::string>{id + "|local"}));
    // `rows` joins the columns of a row with '|', so this one string checks both the stable key,
    // "installation:" plus the id, and the actor id after the bar.
    EXPECT_EQ(rows(conn, "SELECT stable_key, revision_actor_id FROM storage_endpoints WHERE id = 1"),
              (std::vector<std::string>{"installation:" + id + "|" + id}));
    EXPECT_EQ(rows(conn, "SELECT installation_id, mount_path FROM endpoint_bindings"),
              (std::vector<std::string>{id + "|/"}));
    // Bytewise order would give B2, b1, b10, and ignoring case alone would give b1, b10, B2. Only
    // ignoring case and comparing digits as numbers (2 before 10) gives the order expected here.
    EXPECT_EQ(rows(conn, "SELECT 'b10' AS n UNION ALL SELECT 'B2' UNION ALL SELECT 'b1' ORDER BY n COLLATE NATURAL_ORDER"),
              (std::vector<std::string>{"b1", "B2", "b10"}));
    return 0;
  });
}

TEST_F(DatabaseTest, ConnectionSettingsComeInTheirOrder) {
  auto options = library_pool_options(setup_for(true));
  ASSERT_TRUE(options) << options.error();
  std::vector<std::string> names;
  for (const auto& [name, value] : options->open.pragmas) names.push_back(name);
  // The order matters as much as the names: the cipher settings decide how the key is used, and
  // the key must be set before journal_mode, which has to read the database file.
  EXPECT_EQ(names, (std::vector<std::string>{"cipher", "legacy", "key", "journal_mode", "foreign_keys", "synchronous"}));
  EXPECT_EQ(options->page_cache_budget_kib, kLibraryPageCacheBudgetKib);
  EXPECT_EQ(options->open.pragmas[2].second, "\"x'" + std::string(kKey) + "'\"");
  EXPECT_EQ(options->open.busy_timeout_ms, 5000);
  ASSERT_EQ(options->collations.size(), 1u);
  EXPECT_EQ(options->collations[0].first, "NATURAL_ORDER");
  EXPECT_EQ(options->max_connections, 5u);
  EXPECT_EQ(options->acquire_timeout, std::chrono::seconds(30));
  EXPECT_EQ(options->idle_timeout, std::chrono::seconds(600));
  EXPECT_EQ(options->max_lifetime, std::chrono::seconds(1800));
}

TEST_F(DatabaseTest, ReopensWithTheSameIdentityAndChangesNothing) {
  auto first = open_ok(true);
  ASSERT_TRUE(first);
  const std::string id = local_installation_id();
  // Takes the revision and the update time along with the key, so a second start that rewrote the
  // row with the same key would still be noticed.
  const std::string endpoint = on(*first, [](sqlite::Connection& c) {
    return rows(c, "SELECT stable_key, revision_hlc, updated_at_ms FROM storage_endpoints");
  })[0];
  // Lets go of the database before the second start, so that start opens the file anew rather than
  // beside a pool that is still running.
  first.reset();

  auto again = restart();
  ASSERT_TRUE(again);
  EXPECT_EQ(local_installation_id(), id);
  on(*again, [&](sqlite::Connection& c) {
    EXPECT_EQ(rows(c, "SELECT stable_key, revision_hlc, updated_at_ms FROM storage_endpoints")[0], endpoint);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM installations"), 1);
    return 0;
  });
}

TEST_F(DatabaseTest, WrongKeyFailsAndLeavesTheFileIntact) {
  // The returned pointer is a temporary that ends with this statement, so the pool is gone before
  // the next line records the file's bytes.
  ASSERT_TRUE(open_ok(true));
  const std::string before = read_file(db_path());
  test_hooks::reset_process_identity_and_clock();

  auto db = setup_database(setup_for(false, kOtherKey));
  ASSERT_FALSE(db);
  // The database's own text, with nothing of the statement that met it.
  EXPECT_EQ(db.error(), "Failed to initialize database: file is not a database");
  EXPECT_EQ(db.error().find(kOtherKey), std::string::npos);
  EXPECT_EQ(read_file(db_path()), before);

  auto malformed = setup_database(setup_for(false, "not-a-key"));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().starts_with("Failed to initialize database: "));
  EXPECT_EQ(read_file(db_path()), before);

  // The reason beside the text: the key opens no database in the file, which a malformed key
  // (refused before the file is read) is not.
  auto refused = setup_database_explained(setup_for(false, kOtherKey));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Failed to initialize database: file is not a database");
  EXPECT_TRUE(refused.error().key_refused);
  auto unusable = setup_database_explained(setup_for(false, "not-a-key"));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().text, malformed.error());
  EXPECT_FALSE(unusable.error().key_refused);
  EXPECT_EQ(read_file(db_path()), before);
}

TEST_F(DatabaseTest, DeletedDatabaseKeepsTheIdOfInstallationJson) {
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The doubled backslash puts the JSON escape \n into the file, so the parsed value has two
  // blanks before the id and a line break after it, and matches only once trimmed.
  write_text(json_path(), "{\"installationId\": \"  " + id + "\\n\"}");
  auto db = open_ok(true);
  ASSERT_TRUE(db);
  EXPECT_EQ(local_installation_id(), id);
  on(*db, [&](sqlite::Connection& c) {
    // The seed installation was retired and its references moved to this Mac's id.
    EXPECT_EQ(rows(c, "SELECT id FROM installations"), (std::vector<std::string>{id}));
    EXPECT_EQ(rows(c, "SELECT installation_id, mount_path FROM endpoint_bindings"),
              (std::vector<std::string>{id + "|/"}));
    EXPECT_EQ(query_text(c, "SELECT revision_actor_id FROM storage_endpoints WHERE id = 1"), id);
    // The change log names rows by key, so it too must carry the id from the file; an entry under
    // the seed's id would point to a row that is gone.
    EXPECT_EQ(rows(c, "SELECT row_key FROM change_log WHERE tbl = 'installations'"),
              (std::vector<std::string>{id}));
    return 0;
  });
  // Nothing was written over the file's (untrimmed) text.
  EXPECT_EQ(read_file(json_path()), "{\"installationId\": \"  " + id + "\\n\"}");
}

TEST_F(DatabaseTest, LegacyDatabaseKeepsItsSelfInstallationId) {
  std::string self;
  {
    auto conn = raw_connection();
    // Stops at version 3, where installations still has the is_self column, to build the kind of
    // file the later migrations must carry over. The block then closes this connection before the
    // pool opens the file.
    auto r = run_migrations(conn, 3);
    ASSERT_TRUE(r) << r.error();
    self = query_text(conn, "SELECT id FROM installations WHERE is_self = 1");
    // Another installation known to the old roster.
    exec_ok(conn, "INSERT INTO installations (id, label, is_self, created_at_ms, updated_at_ms) "
                  "VALUES ('00000000-0000-4000-8000-000000000000', 'other', 0, 0, 0)");
  }
  auto db = open_ok(false);
  ASSERT_TRUE(db);
  EXPECT_EQ(local_installation_id(), self);
  EXPECT_EQ(read_installation_file(json_path()), self);
  on(*db, [](sqlite::Connection& c) {
    // With the column gone, the table no longer marks which row is this installation, so the
    // answer has to be settled during this start; the check above finds it in installation.json.
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM pragma_table_info('installations') WHERE name = 'is_self'"), 0);
    return 0;
  });
}

TEST_F(DatabaseTest, LostInstallationJsonNeverAdoptsAnotherInstallationsRow) {
  std::string own;
  {
    auto db = open_ok(true);
    ASSERT_TRUE(db);
    own = local_installation_id();
    // A merge brought in a placeholder for another writer: older than every real row.
    on(*db, [](sqlite::Connection& c) {
      exec_ok(c, "INSERT INTO installations (id, label, created_at_ms, updated_at_ms) "
                 "VALUES ('00000000-0000-4000-8000-000000000001', '', 0, 0)");
      return 0;
    });
  }
  // With the file removed here and the memory cleared by restart(), the database is the only place
  // left from which the id can be recovered.
  fs::remove(json_path());
  auto db = restart();
  ASSERT_TRUE(db);
  EXPECT_EQ(local_installation_id(), own);
  EXPECT_EQ(read_installation_file(json_path()), own);
}

TEST_F(DatabaseTest, ReadsInstallationFileByItsRules) {
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<std::string> id;
  };
  // The accepted rows show how loose the shape is: hexadecimal digits of either case and hyphens,
  // with no fixed length or grouping, so "abc-1" passes while the g in "abcg" and the underscore
  // in "ab_c" do not. Blanks alone trim to nothing and give no id. The nullptr row is a missing
  // file, the "" row an existing but empty one.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"{\"installationId\": \"ABCDEF01-23\"}", "ABCDEF01-23"},
      {"{\"installationId\": \" \\t abc-1 \\n\"}", "abc-1"},
      {"{\"installationId\": \"abcg\"}", std::nullopt},
      {"{\"installationId\": \"ab_c\"}", std::nullopt},
      {"{\"installationId\": \"   \"}", std::nullopt},
      {"{\"installationId\": 12}", std::nullopt},
      {"{\"other\": \"abc\"}", std::nullopt},
      {"[\"abc\"]", std::nullopt},
      {"{\"installationId\": \"abc\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "<missing>");
    // Clears the text of the case before, which a missing-file case would otherwise read. Removing
    // a file that is not there is no error.
    fs::remove(json_path());
    if (c.text) write_text(json_path(), c.text);
    EXPECT_EQ(read_installation_file(json_path()), c.id);
  }
  auto refused = write_installation_file(json_path(), "x'); DROP TABLE assets; --");
  EXPECT_FALSE(refused);
}

TEST_F(DatabaseTest, ClockIsSeededFromTheDatabaseAcrossRestarts) {
  std::string latest;
  {
    auto db = open_ok(true);
    ASSERT_TRUE(db);
    // A row written an hour ahead of the wall clock (by a peer whose clock runs fast).
    const Revision r = next_revision();
    // Keeps the current time's format but adds 3'600'000 ms, one hour. A clock started from wall
    // time alone would answer about an hour less than this after the restart.
    latest = format_revision_hlc(parse_revision_hlc(r.hlc)->ms + 3'600'000, 7, "ffffffff");
    on(*db, [&](sqlite::Connection& c) {
      // Written with plain SQL, so the revision reaches the clock by way of the table, when the
      // next start seeds it.
      auto stmt = c.prepare(
          "INSERT INTO tags (uuid, kind, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
          "VALUES ('t1', 'user', ?, ?, 0, 0)");
      EXPECT_TRUE(stmt);
      EXPECT_TRUE(stmt->bind_all(latest, local_installation_id()));
      EXPECT_TRUE(stmt->run());
      return 0;
    });
  }
  auto db = restart();
  ASSERT_TRUE(db);
  // Compares the revisions as text, so this also relies on their text sorting in the order of
  // their time.
  EXPECT_GT(next_revision().hlc, latest);
}

TEST_F(DatabaseTest, RealignsTheLocalRootMount) {
  {
    auto db = open_ok(true);
    ASSERT_TRUE(db);
    on(*db, [](sqlite::Connection& c) {
      // Blanks the mount path of the binding, a state the next start must repair without being
      // told.
      exec_ok(c, "UPDATE endpoint_bindings SET mount_path = NULL");
      return 0;
    });
  }
  auto db = restart();
  ASSERT_TRUE(db);
  on(*db, [](sqlite::Connection& c) {
    EXPECT_EQ(query_text(c, "SELECT mount_path FROM endpoint_bindings WHERE endpoint_id = 1"), "/");
    return 0;
  });
}

TEST_F(DatabaseTest, MigrationRefusalReachesTheCaller) {
  {
    auto db = open_ok(true);
    ASSERT_TRUE(db);
    on(*db, [](sqlite::Connection& c) {
      // A recorded migration that this build does not know, as a library last opened by a newer
      // build would hold.
      exec_ok(c, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                 "VALUES (20, 'newer', TRUE, X'00', 0)");
      return 0;
    });
  }
  test_hooks::reset_process_identity_and_clock();
  // Calls setup_database itself, since restart() would count the expected refusal as a test
  // failure. The prefix tells this step's failure from one in opening the file.
  auto db = setup_database(setup_for(false));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(),
            "Failed to run migrations: migration 20 was previously applied but is missing in the resolved migrations");
}

TEST_F(DatabaseTest, PoolServesConcurrentReadersAndWriters) {
  auto db = open_ok(true);
  ASSERT_TRUE(db);
  on(*db, [](sqlite::Connection& c) {
    exec_ok(c, "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0)");
    return 0;
  });
  // 8 threads with 40 increments each must leave the counter at 320. More threads than the pool's
  // 5 connections means some have to wait for one.
  constexpr int kThreads = 8;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) {
          // The read and the write form one step because BEGIN IMMEDIATE takes the write lock
          // before the SELECT. With a lock taken only at the UPDATE, two threads could both read 7
          // and both write 8, losing one increment.
          auto w = db->transaction([](sqlite::Connection& c) -> sqlite::Result<int64_t> {
            // query_int answers a result around an optional: the first star opens the result, the
            // second the value of the row.
            auto n = c.query_int("SELECT n FROM counter");
            if (!n) return std::unexpected(n.error());
            if (auto r = c.exec(fmt::format("UPDATE counter SET n = {}", **n + 1)); !r) return std::unexpected(r.error());
            return **n + 1;
          });
          auto r = db->with_connection([](sqlite::Connection& c) { return c.query_int("SELECT n FROM counter"); });
          if (!w || !r) failures.fetch_add(1);
        }
      });
    }
  }
  // The block above has joined its threads by now, so the count is final.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(db->open_connections(), 5u);
  EXPECT_EQ(on(*db, [](sqlite::Connection& c) { return query_int(c, "SELECT n FROM counter"); }), kThreads * kWrites);
}

TEST_F(DatabaseTest, PoolWaitsForAFreeConnectionUntilItsTimeout) {
  PoolOptions options;
  options.path = dir_.path() / "plain.db";
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(200);
  auto db = Database::open(options);
  ASSERT_TRUE(db) << db.error().message;
  // `holding` shows that the job has the only connection before the second call asks for one;
  // `release` keeps it there until that call has timed out. Both are declared before the thread,
  // so they outlive it.
  std::latch holding(1);
  std::latch release(1);
  std::jthread holder([&] {
    (void)(*db)->with_connection([&](sqlite::Connection&) -> sqlite::Result<void> {
      holding.count_down();
      release.wait();
      return {};
    });
  });
  holding.wait();
  auto r = (*db)->with_connection([](sqlite::Connection& c) { return c.query_int("SELECT 1"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pool timed out while waiting for an open connection");
  release.count_down();
  // Waits until the holder's call has returned, so the next call finds the connection free instead
  // of racing it against the 200 ms limit.
  holder.join();
  auto after = (*db)->with_connection([](sqlite::Connection& c) { return c.query_int("SELECT 1"); });
  ASSERT_TRUE(after);
  EXPECT_EQ(**after, 1);
}

// The page cache is one budget for the pool: each open connection takes an even share before
// its next job, so more connections never mean more cached pages in all.
TEST_F(DatabaseTest, PageCacheIsOneBudgetSharedByTheOpenConnections) {
  PoolOptions options;
  options.path = dir_.path() / "plain.db";
  options.max_connections = 4;
  options.page_cache_budget_kib = 16 * 1024;
  auto db = Database::open(options);
  ASSERT_TRUE(db) << db.error().message;
  auto cache_kib = [&] {
    auto n = (*db)->with_connection([](sqlite::Connection& c) { return c.query_int("PRAGMA cache_size"); });
    EXPECT_TRUE(n);
    return n && *n ? -**n : 0;
  };
  EXPECT_EQ((*db)->open_connections(), 1u);
  EXPECT_EQ(cache_kib(), 16 * 1024);

  // Four jobs at once open four connections and hold them; each reads its own cache size.
  auto four_at_once = [&] {
    // No job can finish before `release`, and `release` falls only after four have arrived, so the
    // pool cannot serve two of them with one connection and has to open four.
    std::latch inside(4);
    std::latch release(1);
    std::vector<int64_t> seen(4, 0);
    {
      std::vector<std::jthread> jobs;
      for (int i = 0; i < 4; ++i) {
        jobs.emplace_back([&, i] {
          (void)(*db)->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
            inside.count_down();
            release.wait();
            auto n = c.query_int("PRAGMA cache_size");
            // Each job writes its own element, so no lock is needed; the vector is read after the
            // inner block has joined the threads.
            seen[static_cast<size_t>(i)] = n && *n ? -**n : 0;
            return {};
          });
        });
      }
      inside.wait();
      EXPECT_EQ((*db)->open_connections(), 4u);
      release.count_down();
    }
    return seen;
  };
  // The first round's connections took their shares as they opened (the first ones more);
  // from then on each of the four holds a quarter.
  for (int64_t kib : four_at_once()) {
    EXPECT_GE(kib, 4 * 1024);
    EXPECT_LE(kib, 16 * 1024);
  }
  EXPECT_EQ((*db)->page_cache_share_kib(), 4 * 1024);
  // All four connections exist before this round begins, so every share is 16384 / 4 = 4096 KiB
  // and the check can be exact.
  EXPECT_EQ(four_at_once(), std::vector<int64_t>(4, 4 * 1024));

  // A tiny budget still leaves each connection a useful floor.
  options.path = dir_.path() / "tiny.db";
  options.page_cache_budget_kib = 1024;
  auto tiny = Database::open(options);
  ASSERT_TRUE(tiny) << tiny.error().message;
  // The one open connection would get 1024 KiB, but the floor of 2048 wins, even though that is
  // more than the budget.
  EXPECT_EQ((*tiny)->page_cache_share_kib(), 2048);
}

TEST_F(DatabaseTest, AJobNeverLeavesATransactionOpen) {
  PoolOptions options;
  options.path = dir_.path() / "plain.db";
  // With a single connection, each job meets whatever the job before it left behind.
  options.max_connections = 1;
  auto db = Database::open(options);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->with_connection([](sqlite::Connection& c) { return c.exec("CREATE TABLE t (x)"); }));
  // The insert succeeds and the job then answers an error, so the row disappears only if the
  // failure rolls the transaction back.
  auto failed = (*db)->transaction([](sqlite::Connection& c) -> sqlite::Result<void> {
    if (auto r = c.exec("INSERT INTO t VALUES (1)"); !r) return r;
    return std::unexpected(sqlite::Error{1, 1, "refused"});
  });
  ASSERT_FALSE(failed);
  (void)(*db)->with_connection([](sqlite::Connection& c) { return c.exec("BEGIN; INSERT INTO t VALUES (2)"); });
  // The job just before began a transaction by hand and never ended it. A count of 0 shows that
  // neither its row 2 nor the refused row 1 was kept.
  auto count = (*db)->with_connection([](sqlite::Connection& c) -> sqlite::Result<std::optional<int64_t>> {
    EXPECT_FALSE(c.in_transaction());
    return c.query_int("SELECT COUNT(*) FROM t");
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(**count, 0);
}

// Writes about `pages` pages into the log on a connection that copies nothing back itself
// (and gives the connection back as it came).
void grow_log(Database& db, int pages) {
  auto r = db.with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
    auto threshold = c.query_int("PRAGMA wal_autocheckpoint");
    if (!threshold) return std::unexpected(threshold.error());
    // SQLite normally copies the log back by itself once a commit leaves it long enough; switched
    // off, the frames stay there for the test to find.
    if (auto off = c.exec("PRAGMA wal_autocheckpoint = 0"); !off) return off;
    // Two blobs of 3000 bytes do not fit in a page of SQLite's default 4096 bytes, so each row
    // takes about a page of its own. The recursion yields exactly `pages` rows, which callers
    // count on, and IF NOT EXISTS allows a second call on the same file.
    auto wrote = c.exec(fmt::format(
        "CREATE TABLE IF NOT EXISTS filler (b BLOB NOT NULL); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + "
        "1 FROM n WHERE i < {}) INSERT INTO filler SELECT randomblob(3000) FROM n",
        pages));
    // Restored before the outcome of the write is looked at, so a failed write also gives the
    // connection back with its old threshold.
    if (auto on = c.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", threshold->value_or(1000))); !on) return on;
    return wrote;
  });
  ASSERT_TRUE(r) << r.error().message;
}

// A copy of the log asked for in the background runs on another connection of the pool and
// copies the log back whole; the totals count it.
TEST_F(DatabaseTest, TheLogIsCopiedBackInTheBackground) {
  auto db = open_ok(true);
  ASSERT_TRUE(db);
  // Nothing asked yet: the wait answers at once.
  auto none = db->wait_log_copied(Clock::now() + std::chrono::minutes(2));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->done);
  grow_log(*db, 600);
  const uint64_t ticket = db->copy_log_back_soon();
  const auto copy = db->wait_log_copied(ticket, Clock::now() + std::chrono::minutes(2));
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->done);
  EXPECT_GE(copy->log_frames, 600);
  // No reader holds on to older frames here, so the passive copy can reach the end of the log.
  EXPECT_EQ(copy->copied_frames, copy->log_frames);
  const auto totals = db->log_copy_totals();
  // The wait at the top asked for nothing, so it must not appear in the totals.
  EXPECT_EQ(totals.copies, 1u);
  EXPECT_EQ(totals.frames_copied, static_cast<uint64_t>(copy->copied_frames));
  EXPECT_EQ(totals.peak_log_frames, copy->log_frames);
  // The copy took a connection of its own: the caller's stays warm for its next job.
  EXPECT_EQ(db->open_connections(), 2u);
}

// However the database is closed while a background copy is asked for or running (closed for
// good, or dropped), the close waits for the running copy or stops the pending one: nothing is
// lost, the file reopens whole, and no failure is logged for a copy the close refused.
TEST_F(DatabaseTest, ClosingTheDatabaseWhileTheLogIsCopiedBackLosesNothing) {
  enum class Close { ForGood, Dropped, ForGoodWhileTheCopyWaitsForAConnection };
  for (const Close how : {Close::ForGood, Close::Dropped, Close::ForGoodWhileTheCopyWaitsForAConnection}) {
    SCOPED_TRACE(static_cast<int>(how));
    // The rounds share one fixture and so one directory; emptying it makes each begin with a new
    // database and no leftover log.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    test_hooks::reset_process_identity_and_clock();
    int64_t rows_written = 0;
    {
      auto db = open_ok(true);
      ASSERT_TRUE(db);
      grow_log(*db, 3000);
      rows_written = on(*db, [](sqlite::Connection& c) { return query_int(c, "SELECT COUNT(*) FROM filler"); });
    }
    test_hooks::reset_process_identity_and_clock();
    // Starts after the preparation, so the search at the end sees only what was logged from this
    // round's opening on.
    kz::testing::LogCapture logs;
    {
      auto options = library_pool_options(setup_for(false));
      ASSERT_TRUE(options) << options.error();
      std::latch holding(1);
      std::latch release(1);
      std::optional<std::jthread> holder;
      if (how == Close::ForGoodWhileTheCopyWaitsForAConnection) {
        // The only connection is busy, and a wait for it would last an hour.
        options->max_connections = 1;
        // Far longer than the two-minute deadlines below, so an answer within those cannot come
        // from the acquire timeout running out.
        options->acquire_timeout = std::chrono::hours(1);
      }
      auto opened = Database::open(*options);
      ASSERT_TRUE(opened) << opened.error().message;
      std::shared_ptr<Database> db = *opened;
      // Runs before the holder starts, because with one connection it would otherwise wait for the
      // holder's job to end.
      grow_log(*db, 2000);
      rows_written += 2000;
      if (how == Close::ForGoodWhileTheCopyWaitsForAConnection) {
        holder.emplace([&] {
          (void)db->with_connection([&](sqlite::Connection&) -> sqlite::Result<void> {
            holding.count_down();
            release.wait();
            return {};
          });
        });
        holding.wait();
      }
      const uint64_t ticket = db->copy_log_back_soon();
      if (how == Close::Dropped) {
        db.reset();
      } else {
        // Runs on a thread of its own because the close waits for the holder's job, which this
        // thread ends further down; called directly here, it would never return.
        auto closing = std::async(std::launch::async, [&] { db->close_for_good("closed for the test"); });
        if (holder) {
          // The copy gives up its wait at once; the close waits for the holder's job alone.
          const auto answered = db->wait_log_copied(ticket, Clock::now() + std::chrono::minutes(2));
          ASSERT_TRUE(answered);
          release.count_down();
          holder.reset();
        }
        ASSERT_EQ(closing.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        // Nothing is copied any more, and waiting for it answers at once.
        const auto after = db->wait_log_copied(db->copy_log_back_soon(), Clock::now() + std::chrono::minutes(2));
        ASSERT_TRUE(after);
        EXPECT_FALSE(after->done);
        auto refused = db->with_connection([](sqlite::Connection& c) { return c.query_int("SELECT 1"); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "closed for the test");
      }
    }
    EXPECT_TRUE(logs.find(obs::Level::Warn, "log copy-back failed").empty());
    auto reopened = restart();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(on(*reopened, [](sqlite::Connection& c) { return query_text(c, "PRAGMA quick_check"); }), "ok");
    // 3000 rows from the preparation and 2000 from this round, 5000 in all, whether they had
    // reached data.db or were still in the log when the database closed.
    EXPECT_EQ(on(*reopened, [](sqlite::Connection& c) { return query_int(c, "SELECT COUNT(*) FROM filler"); }),
              rows_written);
  }
}

}  // namespace
}  // namespace kz::media_lib
