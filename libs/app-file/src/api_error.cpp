/*
 * Maps error codes to their wire names and back through one table, builds ApiError values with or
 * without a reason, and renders them as JSON. Database failures take their message from
 * database_error_text, which puts plain words in place of the engine's own text when the file is
 * damaged.
 */
#include "app-file/api_error.hpp"

#include "app-file/api_error_json.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::app_file {
namespace {

constexpr std::pair<ErrorCode, std::string_view> kCodes[] = {
    {ErrorCode::InvalidParam, "INVALID_PARAM"},   {ErrorCode::FileNotFound, "FILE_NOT_FOUND"},
    {ErrorCode::PermissionDenied, "PERMISSION_DENIED"}, {ErrorCode::ReadOnlyFilesystem, "READ_ONLY_FILESYSTEM"},
    {ErrorCode::DatabaseError, "DATABASE_ERROR"}, {ErrorCode::IoError, "IO_ERROR"},
    {ErrorCode::InternalError, "INTERNAL_ERROR"},
};

}  // namespace

// A code that is not in the table reads as INTERNAL_ERROR, so a caller always gets a usable name.
std::string_view to_string(ErrorCode code) {
  for (const auto& [c, text] : kCodes)
    if (c == code) return text;
  return "INTERNAL_ERROR";
}

// The match is exact and case-sensitive: "invalid_param" gives nullopt, and the fallback is left
// to the caller.
std::optional<ErrorCode> error_code_from_string(std::string_view text) {
  for (const auto& [c, t] : kCodes)
    if (t == text) return c;
  return std::nullopt;
}

ApiError file_error(ErrorCode code, std::string message) { return ApiError{code, std::move(message), std::nullopt}; }

ApiError api_error_with_reason(ErrorCode code, std::string reason, std::string message) {
  return ApiError{code, std::move(message), std::move(reason)};
}

std::string database_error_text(const sqlite::Error& error) {
  if (error.is_corrupt() || error.is_not_a_database()) {
    return "A part of the library's database file is damaged and cannot be read.";
  }
  return error.text();
}

ApiError database_error_to_api(const sqlite::Error& error) {
  return ApiError{ErrorCode::DatabaseError, database_error_text(error), std::nullopt};
}

std::string to_json_text(const ApiError& error) {
  // ordered_json keeps the keys in the order they are inserted, where plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json j = error;
  // Messages can carry file names that are not UTF-8; they are replaced, never thrown on.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kz::app_file
