// Statements on the embedding tables of the library database. Every value is bound; the model
// key too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {
class Database;
}

namespace kz::ai {

struct IndexCounts {
  uint64_t total = 0;    // public plaintext images and videos
  uint64_t missing = 0;  // those without a row for the model (a NULL-vector row counts as done)
};

// The condition that selects public, plaintext, online images and videos from the media source.
std::string public_plaintext_condition();
std::string index_counts_sql();
std::string image_candidates_sql();
std::string frame_candidates_sql();

struct IndexRows {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> contents;
  struct Frame {
    std::string hash;
    int64_t frame_index = 0;
    std::vector<uint8_t> blob;
  };
  std::vector<Frame> frames;
};
// Every non-NULL vector of the model, of both tables.
sqlite::Result<IndexRows> load_index_rows(media_lib::Database& db, std::string_view model);
// The same rows handed one by one to the sinks (the views last until the sink returns): first
// every content row, then every frame row.
using ContentRowSink = std::function<void(std::string_view hash, std::span<const uint8_t> blob)>;
using FrameRowSink = std::function<void(std::string_view hash, int64_t frame_index, std::span<const uint8_t> blob)>;
sqlite::Result<void> for_each_index_row(media_lib::Database& db, std::string_view model, const ContentRowSink& content,
                                        const FrameRowSink& frame);

// Rows of other models and rows no public content claims, in the order: contents of other
// models, contents unbacked, frames of other models, frames unbacked; answers the four counts
// added up.
sqlite::Result<uint64_t> purge_embeddings(media_lib::Database& db, std::string_view model);

struct ContentCandidate {
  std::string hash;
  std::string path;
  int64_t file_type = 0;
  std::optional<std::string> thumb_rel;
  int64_t location_id = 0;  // the copy a preview is rendered of
};
// The next public plaintext images and videos without a row for the model, newest import first.
sqlite::Result<std::vector<ContentCandidate>> image_candidates(media_lib::Database& db, std::string_view model,
                                                               int64_t limit);

struct FrameSetCandidate {
  std::string hash;
  std::string times_ms;
};
// The next public plaintext videos with a frame set and no frame rows for the model.
sqlite::Result<std::vector<FrameSetCandidate>> frame_candidates(media_lib::Database& db, std::string_view model,
                                                                int64_t limit);

sqlite::Result<IndexCounts> index_counts(media_lib::Database& db, std::string_view model);

sqlite::Result<void> upsert_content_embedding(media_lib::Database& db, std::string_view model, std::string_view hash,
                                              const std::optional<std::vector<uint8_t>>& vector, int64_t created_at_ms);
struct FrameVector {
  int64_t frame_index = 0;
  std::optional<std::vector<uint8_t>> blob;
};
// Every row of one video in one transaction.
sqlite::Result<void> upsert_frame_embeddings(media_lib::Database& db, std::string_view model, std::string_view hash,
                                             const std::vector<FrameVector>& rows, int64_t created_at_ms);

// Every model's rows of both embedding tables.
sqlite::Result<void> delete_all_embeddings(media_lib::Database& db);

}  // namespace kz::ai
