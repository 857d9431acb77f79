// The error value library commands answer the UI with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kz::sqlite {
struct Error;
}

namespace kz::app_file {

enum class ErrorCode : uint8_t {
  InvalidParam = 0,
  FileNotFound = 1,
  PermissionDenied = 2,
  ReadOnlyFilesystem = 3,
  DatabaseError = 4,
  IoError = 5,
  InternalError = 6,
};
// "INVALID_PARAM", "FILE_NOT_FOUND", ... as the UI receives them.
std::string_view to_string(ErrorCode code);
// The code of a text; none for an unknown text.
std::optional<ErrorCode> error_code_from_string(std::string_view text);

struct ApiError {
  ErrorCode code = ErrorCode::InternalError;
  std::string message;
  std::optional<std::string> reason;  // machine reason the UI acts on, e.g. "VAULT_LOCKED"

  bool operator==(const ApiError&) const = default;
};

ApiError file_error(ErrorCode code, std::string message);
ApiError api_error_with_reason(ErrorCode code, std::string reason, std::string message);
// What a person is told of a database failure: a file whose pages do not hold together is said
// in words; anything else as the database says it.
std::string database_error_text(const sqlite::Error& error);
// {DatabaseError, `database_error_text`}.
ApiError database_error_to_api(const sqlite::Error& error);

// {"code":..., "message":...[, "reason":...]}; "reason" left out when absent. For JSON values
// use "app-file/api_error_json.hpp".
std::string to_json_text(const ApiError& error);

}  // namespace kz::app_file
