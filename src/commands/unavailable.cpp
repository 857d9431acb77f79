#include "commands/unavailable.hpp"

#include <fmt/core.h>

namespace kz::commands {

std::string unavailable_message(std::string_view command) {
  return fmt::format("command {} is not available in this build", command);
}

CommandError unavailable_error(const CommandRow& row) {
  // TEMP until app-file lands: both shapes as a message.
  return CommandError::message(unavailable_message(row.name()));
}

}  // namespace kz::commands
