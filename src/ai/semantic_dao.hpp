// Statements on the embedding tables of the library database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

sqlite::Result<IndexCounts> index_counts(media_lib::Database& db, std::string_view model);
// Every model's rows of both embedding tables.
sqlite::Result<void> delete_all_embeddings(media_lib::Database& db);

}  // namespace kz::ai
