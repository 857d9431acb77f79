/*
 * Checks which library is chosen at startup for different contents of libraries.json and the
 * libraries table, and that the record can be written and read back. The fixture sets up a
 * database in a temporary directory for each test. A test then inserts rows, writes the file and
 * calls resolve(), comparing both the returned id and the warnings logged on the way.
 */
#include "libraries/last_opened.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "libraries/library_dao.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::libraries {
namespace {

namespace fs = std::filesystem;

// Test key only; the application's key comes from its configuration.
constexpr std::string_view kKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class StartupLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before setup and again in TearDown, so that identity and clock state held by the
    // process doesn't carry over from one test to the next.
    media_lib::test_hooks::reset_process_identity_and_clock();
    auto db = media_lib::setup_database({dir_ / "data.db", dir_ / "installation.json", true, std::string(kKey)});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so resolve() doesn't run with
    // a null db_.
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
  }
  void TearDown() override {
    db_.reset();
    media_lib::test_hooks::reset_process_identity_and_clock();
  }

  // A libraries row stamped by this installation.
  void insert_library(std::string_view id, std::string_view name, std::optional<std::string_view> hidden_by,
                      bool tombstoned) {
    auto done = db_->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto stmt = conn.prepare(
          "INSERT INTO libraries (id, name, hidden_by, revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, "
          "updated_at_ms) VALUES (?, ?, ?, '0000000000001-0000', (SELECT id FROM installations LIMIT 1), ?, 5, 5)");
      if (!stmt) return std::unexpected(stmt.error());
      std::optional<std::string> hidden = hidden_by ? std::optional<std::string>(*hidden_by) : std::nullopt;
      // A tombstone is a non-null deleted_hlc, here one step after the row's fixed revision
      // 0000000000001-0000; a live row binds NULL instead.
      std::optional<std::string> deleted = tombstoned ? std::optional<std::string>("0000000000002-0000") : std::nullopt;
      if (auto b = stmt->bind_all(std::string(id), std::string(name), hidden, deleted); !b) return b;
      return stmt->run();
    });
    ASSERT_TRUE(done) << done.error().message;
  }

  std::string resolve() { return resolve_startup_library(file(), *db_); }
  fs::path file() const { return dir_ / "libraries.json"; }

  // Declared before db_ because members are destroyed in reverse order: the directory object has
  // to outlive the database whose files lie in it.
  testing::TempDir dir_;
  std::shared_ptr<media_lib::Database> db_;
};

TEST_F(StartupLibraryTest, AFreshDatabaseListsOnlyTheImplicitDefaultLibrary) {
  auto rows = list_libraries(*db_);
  ASSERT_TRUE(rows);
  // Nothing was inserted, so this one row has to be there from setup or be supplied by the listing
  // itself.
  EXPECT_EQ(*rows, (std::vector<LibraryRow>{{"default", "My Library", std::nullopt, 0}}));
}

TEST_F(StartupLibraryTest, RemembersTheLastLibraryWhileItExists) {
  // One plain, one hidden and one tombstoned library; the cases below name each of them by id.
  insert_library("6f1c1d2e-2b33-4c8e-9a55-0d7d1b0c1a11", "Films", std::nullopt, false);
  insert_library("0b0b4f2e-8d7c-4f6a-a1f4-5f3e9b7f2c22", "Hidden", std::string(32, 'a'), false);
  insert_library("9a8b7c6d-1111-4222-8333-444455556666", "Gone", std::nullopt, true);
  testing::LogCapture logs;

  struct Case {
    std::optional<std::string> file_text;  // none: no file
    std::string expected;
    std::string warning;  // empty: nothing logged
  };
  // For {"current": "default"} the returned id would be the same whether or not the list held it;
  // the empty warning is what shows that it was found.
  const std::vector<Case> cases = {
      {std::nullopt, "default", ""},
      {R"({"current": null})", "default", ""},
      {R"({"other": 1})", "default", ""},
      {R"({"current": "6f1c1d2e-2b33-4c8e-9a55-0d7d1b0c1a11"})", "6f1c1d2e-2b33-4c8e-9a55-0d7d1b0c1a11", ""},
      // A library hidden by a vault opens all the same.
      {R"({"current": "0b0b4f2e-8d7c-4f6a-a1f4-5f3e9b7f2c22"})", "0b0b4f2e-8d7c-4f6a-a1f4-5f3e9b7f2c22", ""},
      {R"({"current": "default"})", "default", ""},
      {R"({"current": "9a8b7c6d-1111-4222-8333-444455556666"})", "default",
       "[libraries] library 9a8b7c6d-1111-4222-8333-444455556666 no longer exists; opening the default library"},
      {"not json", "default", "[libraries] unreadable libraries.json, opening the default library: "},
      {R"({"current": 7})", "default", "[libraries] unreadable libraries.json, opening the default library: "},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts without a file, so the case with no text doesn't read one left by another.
    // The error code overload keeps an already missing file from throwing.
    fs::remove(file(), ec);
    if (c.file_text) write_text(file(), *c.file_text);
    // The capture keeps growing over the whole loop, so only records from this index on belong to
    // the current case.
    const size_t before = logs.records().size();
    EXPECT_EQ(resolve(), c.expected) << (c.file_text ? *c.file_text : "<no file>");
    const auto records = logs.records();
    std::vector<std::string> warnings;
    for (size_t i = before; i < records.size(); ++i) {
      if (records[i].level == obs::Level::Warn) warnings.push_back(records[i].message);
    }
    if (c.warning.empty()) {
      // The message is evaluated only when the check fails, that is when warnings has an element,
      // so front() is valid there.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      // Must be fatal, since the next line reads warnings[0].
      ASSERT_EQ(warnings.size(), 1u);
      // Compares a prefix because the parser's own error text follows the fixed part for
      // unreadable files.
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    }
    // The file is only read.
    if (c.file_text) {
      std::ifstream in(file(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.file_text);
    }
  }
}

TEST(LastOpenedTest, WritesNullForTheDefaultLibraryAndReadsItBack) {
  testing::TempDir dir;
  ASSERT_TRUE(write_last_opened(dir / "libraries.json", LastOpened{}));
  std::ifstream in(dir / "libraries.json", std::ios::binary);
  // Compares the exact bytes: two blanks of indent, the key kept with null, and no newline at the
  // end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"current\": null\n}");
  // Covers the case with an id set, in memory only: "abc" goes through the text and comes back as
  // an equal record.
  EXPECT_EQ(parse_last_opened(last_opened_text({"abc"})), LastOpened{"abc"});
}

}  // namespace
}  // namespace kz::libraries
