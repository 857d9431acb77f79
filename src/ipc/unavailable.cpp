/*
 * Words the refusal once and wraps it in the error shape that the command's row declares, so both
 * shapes carry identical text.
 */
#include "ipc/unavailable.hpp"

#include <fmt/core.h>

namespace kz::commands {

std::string unavailable_message(std::string_view command) {
  return fmt::format("command {} is not available in this build", command);
}

CommandError unavailable_error(const CommandRow& row) {
  // Every kind other than ApiError, including one added later, falls through to the plain message.
  if (row.error_kind() == ErrorKind::ApiError) {
    return CommandError::api(app_file::file_error(app_file::ErrorCode::InternalError, unavailable_message(row.name())));
  }
  return CommandError::message(unavailable_message(row.name()));
}

}  // namespace kz::commands
