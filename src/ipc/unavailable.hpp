// The answer of a command that the table knows but whose subsystem is not part of this build.
#pragma once

#include <string>
#include <string_view>

#include "ipc/invoke.hpp"

namespace kz::commands {

// "command <name> is not available in this build"
std::string unavailable_message(std::string_view command);

// That message in the row's error shape: an ApiError (code INTERNAL_ERROR) or a plain message.
CommandError unavailable_error(const CommandRow& row);

}  // namespace kz::commands
