// The semantic model pack's IPC commands: status, install, cancel, import and removal.
#pragma once

#include "commands/invoke.hpp"

namespace kz::media_lib {
class Database;
}

namespace kz::ai {

class SemanticSearch;

void register_semantic_commands(commands::Dispatcher& dispatcher);

// The answer of `ai_semantic_status`, built from the state and the library database.
std::expected<commands::Json, app_file::ApiError> semantic_status(SemanticSearch& search,
                                                                  media_lib::Database& db);

}  // namespace kz::ai
