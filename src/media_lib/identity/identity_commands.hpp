// The two commands of the media identity strategy and the write of identity-config.json.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app-file/api_error.hpp"
#include "app_state/identity_config.hpp"
#include "ipc/invoke.hpp"

namespace kz::media_lib {

// {"strategy": "<name>"} pretty-printed with an indent of two blanks.
std::string identity_config_text(app::IdentityStrategy strategy);

// Puts the strategy in force for this run and writes it to `file` (creating its folder)
// atomically; answers the strategy in force. Writers are serialised, so the file ends with the
// value memory holds. A failed write answers IO_ERROR "failed to write identity config: ..."
// while the new value stays in force until the next start.
std::expected<app::IdentityStrategy, app_file::ApiError> set_identity_strategy(app::IdentityStore& store,
                                                                               const std::filesystem::path& file,
                                                                               app::IdentityStrategy strategy);

void register_identity_commands(commands::Dispatcher& dispatcher);

commands::Outcome media_identity_get_strategy_body(commands::Call& call);
commands::Outcome media_identity_set_strategy_body(commands::Call& call);

}  // namespace kz::media_lib
