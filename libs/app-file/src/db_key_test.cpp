#include "app-file/db_key.hpp"

#include <gtest/gtest.h>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"

namespace kz::app_file {
namespace {

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(DbKeyTest, PragmasInOrderAfterTheCallersOwn) {
  sqlite::OpenOptions base;
  base.pragmas = {{"busy_timeout", "1000"}};
  const auto keyed = with_sqlcipher_key(base, kKey);
  ASSERT_TRUE(keyed);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"busy_timeout", "1000"}, {"cipher", "'sqlcipher'"}, {"legacy", "4"}, {"key", "\"x'" + std::string(kKey) + "'\""}};
  EXPECT_EQ(keyed->pragmas, want);
}

// Covers both length limits, 63 and 65 digits, and keys of 64 characters or more that hold
// something other than a hex digit.
TEST(DbKeyTest, MalformedKeysAreRefusedWithoutEchoingThem) {
  const std::string cases[] = {
      "",
      std::string(kKey.substr(1)),                       // 63 digits
      std::string(kKey) + "0",                           // 65 digits
      "g" + std::string(kKey.substr(1)),                 // not hex
      std::string(kKey.substr(0, 60)) + "'\";x",         // quote injection
      std::string(kKey.substr(0, 32)) + " " + std::string(kKey.substr(33)),
  };
  for (const auto& key : cases) {
    const auto r = with_sqlcipher_key({}, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().code, ErrorCode::DatabaseError);
    // Searching for an empty string succeeds at position 0, so the empty key has to be left out of
    // this check.
    if (!key.empty()) {
      EXPECT_EQ(r.error().message.find(key.substr(0, 16)), std::string::npos);
    }
  }
}

// The keyed file must fail the header probe, give its row back under the same key, and refuse
// another key.
TEST(DbKeyTest, KeyedDatabaseIsNotPlaintextAndReopens) {
  kz::testing::TempDir dir;
  const auto enc = dir.path() / "data.db";
  const auto plain = dir.path() / "plain.db";
  {
    auto opts = with_sqlcipher_key({}, kKey);
    ASSERT_TRUE(opts);
    auto db = sqlite::Connection::open(enc, *opts);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec("CREATE TABLE t(v TEXT) STRICT; INSERT INTO t VALUES('kept');"));
  }
  {
    auto db = sqlite::Connection::open(plain);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(v TEXT);"));
  }
  EXPECT_FALSE(is_plaintext_sqlite(enc));
  EXPECT_TRUE(is_plaintext_sqlite(plain));

  auto again = sqlite::Connection::open(enc, *with_sqlcipher_key({}, kKey));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->query_text("SELECT v FROM t").value_or(std::nullopt), "kept");

  // A wrong key may show when the database is opened or at the first read of a page, so either
  // failure counts as a refusal.
  auto wrong = sqlite::Connection::open(enc, *with_sqlcipher_key({}, kOtherKey));
  const bool refused = !wrong || !wrong->query_text("SELECT v FROM t");
  EXPECT_TRUE(refused);
}

TEST(DbKeyTest, PlaintextProbeOnOddFiles) {
  kz::testing::TempDir dir;
  using fs_support::testing::write_plain_file;
  write_plain_file(dir.path() / "empty", "");
  // These 15 characters are the header without its closing NUL, one byte too few for the probe.
  write_plain_file(dir.path() / "short", std::string("SQLite format 3", 15));
  // The explicit length of 16 keeps the NUL; building the string from the literal alone would stop
  // before it.
  write_plain_file(dir.path() / "exact", std::string("SQLite format 3\0", 16));
  // Long enough to fill the probe's buffer, but the 16th byte is 'X' where the header has NUL.
  write_plain_file(dir.path() / "nonul", "SQLite format 3X and more");
  EXPECT_FALSE(is_plaintext_sqlite(dir.path() / "empty"));
  EXPECT_FALSE(is_plaintext_sqlite(dir.path() / "short"));
  EXPECT_TRUE(is_plaintext_sqlite(dir.path() / "exact"));
  EXPECT_FALSE(is_plaintext_sqlite(dir.path() / "nonul"));
  EXPECT_FALSE(is_plaintext_sqlite(dir.path() / "absent"));
  // A folder can be opened for reading, but read fails on it, so the probe ends with no bytes and
  // answers false.
  EXPECT_FALSE(is_plaintext_sqlite(dir.path()));
}

}  // namespace
}  // namespace kz::app_file
