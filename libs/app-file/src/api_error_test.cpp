#include "app-file/api_error.hpp"

#include <gtest/gtest.h>

#include "app-file/api_error_json.hpp"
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

}  // namespace
}  // namespace kz::app_file
