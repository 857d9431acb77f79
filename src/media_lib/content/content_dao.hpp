// The public content rows: what is known about one distinct file content (its hash), shared by
// every copy and item that holds the same bytes; and the UUID some file names carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media_lib/browse_scope.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

struct ProbedMediaFacts {
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<double> duration_seconds;
};

struct ContentCaptureFacts {
  std::optional<int64_t> offset_minutes;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
};

// The facts of one content, as an import knows them.
struct ContentFacts {
  std::string hash;
  int64_t byte_size = 0;
  std::optional<int64_t> mime_code;
  std::optional<int64_t> file_type;
  std::optional<int64_t> captured_at_ms;
  std::optional<ProbedMediaFacts> probe;  // present when the file was probed
  ContentCaptureFacts capture;
};

// {"width", "height", "duration_ms"} with the values that are present ("{}" when none is).
std::string probe_data_json(std::optional<int64_t> width, std::optional<int64_t> height,
                            std::optional<int64_t> duration_ms);

// The `data` text a content row gets from these facts: the probed facts (duration in whole
// milliseconds, truncated) and the capture facts; none when nothing is known.
std::optional<std::string> content_data_json(const ContentFacts& facts);

// Inserts the public content row of the hash, or completes the existing one: set columns keep
// their values, `data` is merged (new keys win), the probe version never goes down.
sqlite::Result<void> upsert_public_content(sqlite::Connection& conn, const ContentFacts& facts);
// upsert_public_content for several contents (the same hash may come again), in one statement
// and with one time of writing.
sqlite::Result<void> upsert_public_contents(sqlite::Connection& conn, std::span<const ContentFacts> facts,
                                            int64_t now_ms);

sqlite::Result<std::optional<int64_t>> find_content_id(sqlite::Connection& conn, const ScopeTag& scope_tag,
                                                       std::string_view hash);

// The 36-character UUID (8-4-4-4-12 hex digits, either case) at `offset` of the name, or none.
std::optional<std::string> uuid_in_file_name(std::string_view name, size_t offset);

}  // namespace kz::media_lib
