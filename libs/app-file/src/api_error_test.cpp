#include "app-file/api_error.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "app-file/api_error_json.hpp"
#include "app-file/file_util.hpp"
#include "test-support/env.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::app_file {
namespace {

TEST(ApiErrorTest, CodeTexts) {
  const std::pair<ErrorCode, const char*> cases[] = {
      {ErrorCode::InvalidParam, "INVALID_PARAM"},       {ErrorCode::FileNotFound, "FILE_NOT_FOUND"},
      {ErrorCode::PermissionDenied, "PERMISSION_DENIED"}, {ErrorCode::ReadOnlyFilesystem, "READ_ONLY_FILESYSTEM"},
      {ErrorCode::DatabaseError, "DATABASE_ERROR"},     {ErrorCode::IoError, "IO_ERROR"},
      {ErrorCode::InternalError, "INTERNAL_ERROR"},
  };
  uint8_t value = 0;
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(static_cast<uint8_t>(code), value++);
    EXPECT_EQ(to_string(code), text);
    EXPECT_EQ(error_code_from_string(text), code);
  }
  EXPECT_EQ(error_code_from_string("invalid_param"), std::nullopt);
}

TEST(ApiErrorTest, JsonFormLeavesOutAbsentReason) {
  const ApiError locked = api_error_with_reason(ErrorCode::PermissionDenied, "VAULT_LOCKED",
                                                "vault must be unlocked to change media privacy");
  EXPECT_EQ(to_json_text(locked),
            R"({"code":"PERMISSION_DENIED","message":"vault must be unlocked to change media privacy","reason":"VAULT_LOCKED"})");
  const ApiError plain = file_error(ErrorCode::FileNotFound, "no \"such\" file");
  EXPECT_FALSE(plain.reason);
  EXPECT_EQ(to_json_text(plain), R"({"code":"FILE_NOT_FOUND","message":"no \"such\" file"})");

  // The nlohmann conversions round-trip and read unknown codes as internal errors.
  const nlohmann::json j = locked;
  EXPECT_EQ(j.get<ApiError>(), locked);
  const nlohmann::ordered_json o = plain;
  EXPECT_EQ(o.dump(), to_json_text(plain));
  EXPECT_EQ(nlohmann::json::parse(R"({"code":"NOPE","message":"m"})").get<ApiError>(),
            file_error(ErrorCode::InternalError, "m"));
}

// A message may carry a path that is not UTF-8 (a file name on disk): the JSON form still comes
// out, with the bad bytes replaced, instead of an exception.
TEST(ApiErrorTest, JsonFormOfAMessageThatIsNotUtf8) {
  const ApiError e = file_error(ErrorCode::ReadOnlyFilesystem, "/mnt/a\xff.mp4 is on a read-only volume");
  std::string text;
  EXPECT_NO_THROW(text = to_json_text(e));
  EXPECT_EQ(text, "{\"code\":\"READ_ONLY_FILESYSTEM\",\"message\":\"/mnt/a\xef\xbf\xbd.mp4 is on a read-only volume\"}");
}

TEST(ApiErrorTest, DatabaseErrorsPassTheirText) {
  auto conn = sqlite::Connection::open_memory();
  ASSERT_TRUE(conn);
  const auto bad = conn->exec("SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  const ApiError e = database_error_to_api(bad.error());
  EXPECT_EQ(e.code, ErrorCode::DatabaseError);
  EXPECT_EQ(e.message, bad.error().text());
  EXPECT_NE(e.message.find("missing_table"), std::string::npos);
  EXPECT_FALSE(e.reason);
}

// A database file that is damaged (a page of it overwritten) or is no database at all is said in
// words on both roads a failure takes to a person (the answer of a command and the file
// operations' error), never in the database's own text; any other failure keeps its text.
TEST(ApiErrorTest, ADamagedDatabaseFileIsSaidInWords) {
  kz::testing::TempDir dir;
  const std::string damaged = "A part of the library's database file is damaged and cannot be read.";
  // Fails as a real file fails; answers the failure.
  const auto failure = [](const std::filesystem::path& file, const std::function<void()>& spoil, std::string_view sql) {
    {
      auto conn = sqlite::Connection::open(file);
      EXPECT_TRUE(conn);
      if (conn) {
        EXPECT_TRUE(conn->exec("PRAGMA page_size = 4096; CREATE TABLE t (v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 "
                               "UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO t SELECT hex(randomblob(100)) "
                               "FROM n"));
      }
    }
    spoil();
    auto conn = sqlite::Connection::open(file);
    if (!conn) return conn.error();
    auto ran = conn->exec(sql);
    EXPECT_FALSE(ran) << sql;
    return ran ? sqlite::Error{} : ran.error();
  };
  const auto overwrite = [](const std::filesystem::path& file, std::streamoff at, size_t count) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    const std::string junk(count, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    std::string_view sql;
    bool said_in_words;
  };
  const Case cases[] = {
      {"a page in the middle overwritten", [&](const auto& f) { overwrite(f, 4096 * 20, 4096); },
       "SELECT count(*), max(length(v)) FROM t", true},
      {"no database at all", [&](const auto& f) { overwrite(f, 0, 4096 * 2); }, "SELECT count(*) FROM t", true},
      {"a table that is not there", [](const auto&) {}, "SELECT * FROM missing_table", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / ("db" + std::to_string(++n) + ".sqlite");
    const sqlite::Error e = failure(file, [&] { c.spoil(file); }, c.sql);
    const std::string expected = c.said_in_words ? damaged : e.text();
    EXPECT_EQ(database_error_to_api(e).message, expected);
    EXPECT_EQ(file_error_to_api(FileUtilError::db(e)).message, expected);
    EXPECT_EQ(database_error_to_api(e).code, ErrorCode::DatabaseError);
    if (!c.said_in_words) {
      EXPECT_NE(e.text().find("missing_table"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kz::app_file
