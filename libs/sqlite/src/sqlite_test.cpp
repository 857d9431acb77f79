/*
 * Tests the SQLite wrapper against real databases. The fixture tests use files in a temporary
 * directory, since locking, snapshots and encryption need a file that several connections can open
 * or that can be read as raw bytes. The later tests work in memory and follow compiled statements
 * through the connection's cache by comparing handles and idle counts. Inner blocks are part of
 * the checks throughout: leaving one drops its statements, transactions or connections, and the
 * lines after it examine the result.
 */
#include "sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test-support/env.hpp"

namespace kz::sqlite {
namespace {

namespace fs = std::filesystem;

// `dir_` is initialized from `tmp_`, so it has to stay declared after it.
class SqliteTest : public ::testing::Test {
 protected:
  static OpenOptions keyed(std::string_view hex) {
    OpenOptions o;
    o.pragmas = {{"cipher", "'sqlcipher'"}, {"legacy", "4"}, {"key", "\"x'" + std::string(hex) + "'\""}};
    return o;
  }

  kz::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

std::string first_bytes(const fs::path& p, size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  // Cut to the number of bytes really read, so a short file gives a short string and not one
  // padded with NULs.
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// Sends a value of each column type through bind and back. The fourth argument of `bind_all` is
// only a placeholder NULL, replaced by the following `bind_blob` at index 4.
TEST_F(SqliteTest, BindStepAndColumnsRoundTrip) {
  auto db = Connection::open(dir_ / "plain.db");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n TEXT) STRICT"));
  auto ins = db->prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins);
  std::array<uint8_t, 3> blob{0, 1, 255};
  // The integer is 2^53 + 1, which a double cannot hold, so a detour through floating point would
  // change it. The explicit length 8 keeps the NUL and the `x` after it in the string.
  ASSERT_TRUE(ins->bind_all(int64_t{9007199254740993}, 1.5, std::string("h\xc3\xa9llo\0x", 8),
                            std::nullopt, std::optional<std::string>{}));
  ASSERT_TRUE(ins->bind_blob(4, blob));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db->changes(), 1);

  auto sel = db->prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(sel);
  auto row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->column_int(0), 9007199254740993);
  EXPECT_DOUBLE_EQ(sel->column_double(1), 1.5);
  EXPECT_EQ(sel->column_text(2), std::string_view("h\xc3\xa9llo\0x", 8));  // embedded NUL kept
  auto b = sel->column_blob(3);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), std::vector<uint8_t>(blob.begin(), blob.end()));
  EXPECT_TRUE(sel->is_null(4));
  EXPECT_EQ(sel->column_optional_text(4), std::nullopt);
  EXPECT_EQ(sel->column_name(0), "i");
  auto done = sel->step();
  // The step must succeed and answer false: checking both separates the end of the rows from an
  // error.
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

// An empty text is a text, never NULL, whatever its view points at (a default view has no data).
TEST_F(SqliteTest, EmptyTextBindsAsEmptyTextNotNull) {
  auto db = Connection::open(dir_ / "empty.db");
  ASSERT_TRUE(db) << db.error().message;
  // NOT NULL makes the insert itself fail if the empty view were bound as NULL.
  ASSERT_TRUE(db->exec("CREATE TABLE t(s TEXT NOT NULL)"));
  auto ins = db->prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, std::string_view{}));
  auto ran = ins->run();
  ASSERT_TRUE(ran) << ran.error().message;
  auto sel = db->prepare("SELECT typeof(s), length(s) FROM t");
  ASSERT_TRUE(sel);
  auto row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->column_text(0), "text");
  EXPECT_EQ(sel->column_int(1), 0);
}

TEST_F(SqliteTest, ErrorsAreValuesWithCodes) {
  auto db = Connection::open(dir_ / "e.db");
  ASSERT_TRUE(db);
  auto bad = db->prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);

  ASSERT_TRUE(db->exec("CREATE TABLE u(x INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db->exec("INSERT INTO u VALUES (1)"));
  // SQLite reports an extended code for the duplicate key; `is_constraint` holds because only its
  // low byte is compared.
  auto dup = db->exec("INSERT INTO u VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is_constraint());

  EXPECT_FALSE(db->pragma("x; DROP TABLE u", "1"));  // a pragma name is never SQL
  EXPECT_TRUE(db->query_int("SELECT count(*) FROM u").value() == 1);

  // SQLite can create a missing file but not the missing directory around it.
  auto missing = Connection::open(dir_ / "nope" / "x.db");
  EXPECT_FALSE(missing);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = Connection::open(dir_ / "tx.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(x)"));
  {
    // The transaction is left without a commit, so its destructor at the end of the block has to
    // undo the insert.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db->in_transaction());
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(db->query_int("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    // After a successful commit the object has let go of its connection, so a second one answers
    // an error instead of sending COMMIT again.
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(db->query_int("SELECT count(*) FROM t").value(), 1);
}

TEST_F(SqliteTest, ImmediateTransactionTakesTheWriteLock) {
  const auto path = dir_ / "lock.db";
  OpenOptions fast;
  // With the default of 5000 ms the second BEGIN would wait that long before reporting busy.
  fast.busy_timeout_ms = 1;
  auto a = Connection::open(path, fast);
  auto b = Connection::open(path, fast);
  ASSERT_TRUE(a && b);
  // WAL mode is stored in the file, so it holds for `b` too. It still allows just one writer at a
  // time, which is what the second `begin` runs into.
  ASSERT_TRUE(a->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"));
  auto tx = Transaction::begin(*a);
  ASSERT_TRUE(tx);
  auto other = Transaction::begin(*b);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is_busy());
}

TEST_F(SqliteTest, AReadSnapshotSeesOneStateWhileAnotherConnectionWrites) {
  const auto path = dir_ / "snapshot.db";
  auto reader = Connection::open(path);
  auto writer = Connection::open(path);
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(writer->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  // Answers -1 for an error as well as for a missing value, so a failed query cannot pass for a
  // count.
  const auto count = [&] { return reader->query_int("SELECT COUNT(*) FROM t").value_or(std::nullopt).value_or(-1); };
  {
    auto snapshot = ReadSnapshot::begin(*reader);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // This read matters: BEGIN DEFERRED takes no snapshot by itself, the first query does. Without
    // it the count after the insert would be 2.
    EXPECT_EQ(count(), 1);
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (2)"));  // the writer is not held up
    EXPECT_EQ(count(), 1);
    // Inside a caller's transaction a snapshot begins and ends nothing of its own.
    auto inner = ReadSnapshot::begin(*reader);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->end());
    // Ending the inner snapshot must leave the outer transaction open, and the next count must
    // still be 1.
    EXPECT_TRUE(reader->in_transaction());
    EXPECT_EQ(count(), 1);
  }
  EXPECT_FALSE(reader->in_transaction());
  // With the outer snapshot gone, a new read sees the row committed meanwhile.
  EXPECT_EQ(count(), 2);
  auto ended = ReadSnapshot::begin(*reader);
  ASSERT_TRUE(ended);
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(ended->end());
  EXPECT_FALSE(reader->in_transaction());
}

TEST_F(SqliteTest, RawKeyedFileIsNotPlaintextAndReopensOnlyWithItsKey) {
  const auto path = dir_ / "enc.db";
  {
    auto db = Connection::open(path, keyed(kKey));
    ASSERT_TRUE(db) << db.error().message;
    // WAL is used here, and closing the last connection at the end of the block moves its content
    // into the main file, which is then read as raw bytes.
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE s(v TEXT) STRICT;"
                         "INSERT INTO s VALUES ('secret-marker-text')"));
  }
  auto head = first_bytes(path, 16);
  // Checked first, since a short or missing file would also differ from the header below and pass
  // for an encrypted one.
  ASSERT_EQ(head.size(), 16u);
  // An unencrypted database starts with these 15 characters and a NUL; the explicit length 16
  // includes that NUL.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));

  std::ifstream whole(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(whole)), {});
  EXPECT_EQ(all.find("secret-marker-text"), std::string::npos);

  {
    auto db = Connection::open(path, keyed(kKey));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->query_text("SELECT v FROM s").value(), "secret-marker-text");
  }
  {
    auto db = Connection::open(path, keyed(kOtherKey));
    ASSERT_TRUE(db);  // the key is only checked when the first page is read
    auto r = db->query_text("SELECT v FROM s");
    ASSERT_FALSE(r);
    // A wrong key turns the first page into bytes SQLite does not recognize, so the error is "not
    // a database" and not one about the key.
    EXPECT_TRUE(r.error().is_not_a_database());
  }
  {
    // Without a key the open succeeds as well, and the failure comes with the first query.
    auto db = Connection::open(path);
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->query_text("SELECT v FROM s"));
  }
}

// Checks features that depend on how the library was built: JSON functions, FTS5 and the math
// functions `floor` and `power`, here 2^10 = 1024.
TEST_F(SqliteTest, BuildHasJsonFts5MathAndCollations) {
  auto db = Connection::open_memory();
  ASSERT_TRUE(db);
  EXPECT_GE(std::string(library_version()), std::string("3.45"));
  // JSON array indices start at 0, so `[1]` picks the 2; it is an integer in SQL and is converted
  // to text on reading.
  EXPECT_EQ(db->query_text("SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')").value(), "2");
  EXPECT_EQ(db->query_int("SELECT CAST(floor(power(2, 10)) AS INTEGER)").value(), 1024);
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE f USING fts5(body); INSERT INTO f VALUES ('hello world')"));
  EXPECT_EQ(db->query_int("SELECT count(*) FROM f WHERE f MATCH 'world'").value(), 1);

  ASSERT_TRUE(db->create_collation("BYLEN", [](std::string_view a, std::string_view b) {
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }));
  // The comparator sees lengths 3, 1 and 2 and puts them in the order 1, 2, 3. Without the
  // registration the query would not compile, as BYLEN would be unknown.
  EXPECT_EQ(db->query_text("SELECT group_concat(column1, ',') FROM (SELECT column1 FROM (VALUES ('ccc'),('a'),('bb')) "
                           "ORDER BY column1 COLLATE BYLEN)").value(),
            "a,bb,ccc");
}

}  // namespace
}  // namespace kz::sqlite

namespace kz::sqlite {
namespace {

// Statements dropped by their users come back for the same text, reset and without values.
TEST(StatementCacheTest, ADroppedStatementIsAnsweredAgainResetAndUnbound) {
  auto db = Connection::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(i INTEGER, s TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  const std::string select = "SELECT i FROM t WHERE i >= ? ORDER BY i";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto sel = db->prepare(select);
    ASSERT_TRUE(sel);
    // Kept only for comparison: the same address later shows that the statement was reused and not
    // compiled again.
    first_handle = sel->handle();
    ASSERT_TRUE(sel->bind(1, 2));
    auto row = sel->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(sel->column_int(0), 2);  // dropped in the middle of its rows
  }
  // Only the SELECT is counted: `exec` does not go through the cache.
  EXPECT_EQ(db->cached_statements(), 1u);
  {
    auto again = db->prepare(select);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), first_handle);
    // A statement in use is not in the cache, so the count falls to 0 until it is dropped.
    EXPECT_EQ(db->cached_statements(), 0u);
    // Unbound: `i >= NULL` holds for no row; reset: nothing of the earlier rows is left.
    auto row = again->step();
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
    // SQLite refuses to bind to a statement that has been stepped and not reset, even when it has
    // reached its end.
    again->reset();
    ASSERT_TRUE(again->bind(1, 1));
    std::vector<int64_t> all;
    // An error ends this loop as well as the last row does; the comparison of `all` then fails for
    // the missing values.
    while (auto r = again->step()) {
      if (!*r) break;
      all.push_back(again->column_int(0));
    }
    EXPECT_EQ(all, (std::vector<int64_t>{1, 2, 3}));

    // The same text while the first is in use: a statement of its own.
    auto nested = db->prepare(select);
    ASSERT_TRUE(nested);
    EXPECT_NE(nested->handle(), again->handle());
  }
  // Both were given back, so the cache can hold two entries with the same text.
  EXPECT_EQ(db->cached_statements(), 2u);

  // The schema changes under a kept statement: it is recompiled on its next step.
  ASSERT_TRUE(db->exec("ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 7"));
  {
    auto star = db->prepare("SELECT * FROM t ORDER BY i LIMIT 1");
    ASSERT_TRUE(star);
    ASSERT_TRUE(star->step());
    // Columns `i`, `s` and `extra`; dropping this statement leaves it in the cache, compiled for
    // three columns.
    EXPECT_EQ(star->column_count(), 3);
  }
  ASSERT_TRUE(db->exec("ALTER TABLE t ADD COLUMN more INTEGER DEFAULT 8"));
  auto star = db->prepare("SELECT * FROM t ORDER BY i LIMIT 1");
  ASSERT_TRUE(star);
  // The step comes before the column count because SQLite notices the changed schema and
  // recompiles while stepping. Then there are 4 columns, and index 3 is `more` with its default 8.
  ASSERT_TRUE(star->step());
  EXPECT_EQ(star->column_count(), 4);
  EXPECT_EQ(star->column_int(3), 8);
}

TEST(StatementCacheTest, OnlyWholeTextsAreKeptUpToTheLimit) {
  auto db = Connection::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(i INTEGER)"));
  {
    // A text of two statements: only the first is compiled, and it is not kept under the text.
    auto two = db->prepare("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
    ASSERT_TRUE(two);
    ASSERT_TRUE(two->run());
  }
  // The stored text ends at the first semicolon and so differs from the text asked for; the
  // statement was finalized.
  EXPECT_EQ(db->cached_statements(), 0u);
  // Prepares 42 different texts, each dropped at the end of its round: 32 stay, and `SELECT 0` to
  // `SELECT 9` are pushed out.
  for (size_t i = 0; i < Connection::kStatementCacheSize + 10; ++i) {
    auto s = db->prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(s);
  }
  EXPECT_EQ(db->cached_statements(), Connection::kStatementCacheSize);
  // The oldest went first: the newest is still there.
  const std::string newest = "SELECT " + std::to_string(Connection::kStatementCacheSize + 9);
  sqlite3_stmt* handle = nullptr;
  {
    auto s = db->prepare(newest);
    handle = s->handle();
  }
  // Taking the statement out and giving it back leaves the count at 32; nothing else was evicted.
  EXPECT_EQ(db->cached_statements(), Connection::kStatementCacheSize);
  auto s = db->prepare(newest);
  EXPECT_EQ(s->handle(), handle);
}

TEST(StatementCacheTest, AStatementMayOutliveItsConnection) {
  std::optional<Statement> kept;
  {
    auto db = Connection::open_memory();
    ASSERT_TRUE(db);
    auto idle = db->prepare("SELECT 1");
    ASSERT_TRUE(idle);
    auto s = db->prepare("SELECT 2");
    ASSERT_TRUE(s);
    // The handle moves to `kept` outside the block and leaves `s` empty, so `SELECT 2` is still in
    // use when the connection closes.
    kept.emplace(std::move(*s));
    // Moving the connection carries its kept statements along.
    { auto dropped = std::move(idle); }
    Connection moved = std::move(*db);
    // Only `SELECT 1` is idle. Moving passes on the same shared cache object, so statements handed
    // out earlier still return to the right place.
    EXPECT_EQ(moved.cached_statements(), 1u);
  }
  // The Statement's share keeps the closed cache alive; the cache sees that it is closed and
  // finalizes the handle, which lets SQLite free the database.
  kept.reset();  // finalized, not kept: the connection is gone
  SUCCEED();
}

TEST(StatementCacheTest, TransactionsCommitAndRollBackThroughKeptStatements) {
  auto db = Connection::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(i INTEGER)"));
  // From the second round on, BEGIN and the INSERT come from the cache, still usable after a
  // commit or a rollback.
  for (int i = 0; i < 3; ++i) {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    auto ins = db->prepare("INSERT INTO t VALUES (?)");
    // `ins` is declared after `tx` and so is dropped first: the insert is reset before the
    // transaction rolls back.
    ASSERT_TRUE(ins && ins->bind(1, i) && ins->run());
    if (i != 1) ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(db->in_transaction());
  // The round with `i` = 1 was never committed, so its row is gone and 0 and 2 remain.
  EXPECT_EQ(db->query_text("SELECT group_concat(i) FROM t").value(), "0,2");
}

}  // namespace
}  // namespace kz::sqlite
