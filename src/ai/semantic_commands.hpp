// The semantic IPC commands: the model pack's status, install, cancel, import and removal, and
// the frame hits of a text search.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/invoke.hpp"
#include "media_lib/query_builder.hpp"

namespace kz::media_lib {
class Database;
}

namespace kz::ai {

class SemanticSearch;

void register_semantic_commands(commands::Dispatcher& dispatcher);

struct FrameHit {
  int64_t id = 0;
  std::string rel;
  int64_t time_ms = 0;
};
// The statements of the frame-hit rows of `ids`, one per chunk of at most 500.
std::vector<media_lib::QueryBuilder> frame_hit_statements(std::span<const int64_t> ids);
// The videos among `ids` whose best preview frame matches `query` better than their cover.
// `run_blocking` runs the scoring (the blocking pool in the application).
std::expected<std::vector<FrameHit>, app_file::ApiError> semantic_frame_hits(
    SemanticSearch& search, media_lib::Database& db, std::string_view query, std::span<const int64_t> ids,
    const std::function<std::expected<std::vector<std::pair<std::string, int64_t>>, std::string>(
        std::function<std::expected<std::vector<std::pair<std::string, int64_t>>, std::string>()>)>& run_blocking);

// The answer of `ai_semantic_status`, built from the state and the library database.
std::expected<commands::Json, app_file::ApiError> semantic_status(SemanticSearch& search,
                                                                  media_lib::Database& db);

}  // namespace kz::ai
