// The managed state of semantic search: the semantic model pack, the library database attached
// at start-up (set once), whether the index worker is working through a pass, the wake-up the
// index worker waits on between passes (raised when a model install or import completes or new
// frame strips are published), the in-memory vector index, the text tower and its query cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ai/semantic_index.hpp"

#include "app-support/cancellation.hpp"
#include "model-store/store.hpp"

namespace kz::media_lib {
class Database;
}

namespace kz::clip_embed {
class TextEncoder;
}

namespace kz::ai {

// The loaded text tower and the instant of its last use, behind the slot's mutex.
struct TextEncoderSlot {
  std::mutex mutex;
  std::unique_ptr<clip_embed::TextEncoder> encoder;
  std::chrono::steady_clock::time_point last_use{};
};

// Text vectors of recent queries, newest first, at most 16.
struct QueryCache {
  static constexpr size_t kCapacity = 16;
  using Vector = std::shared_ptr<const std::vector<float>>;
  std::mutex mutex;
  std::deque<std::pair<std::string, Vector>> entries;

  Vector find(const std::string& text);
  void put(std::string text, Vector vector);
  void clear();
};

class SemanticSearch {
 public:
  explicit SemanticSearch(std::shared_ptr<model_store::ModelPack> pack);
  ~SemanticSearch();
  SemanticSearch(const SemanticSearch&) = delete;
  SemanticSearch& operator=(const SemanticSearch&) = delete;

  model_store::ModelPack& pack() const { return *pack_; }
  const std::shared_ptr<model_store::ModelPack>& pack_handle() const { return pack_; }

  // Fills the database slot once; a filled slot keeps its database (false then).
  bool attach_database(std::shared_ptr<media_lib::Database> database);
  std::shared_ptr<media_lib::Database> database() const;

  bool indexing() const;
  void set_indexing(bool value);

  // Raises the wake-up: a waiter returns, and the next wait of a worker that was busy returns
  // at once.
  void wake();
  // How many times the wake-up was raised.
  uint64_t wake_count() const;
  // Waits until the wake-up is raised after `seen` (a value of wake_count()), the token is
  // cancelled or the time has passed.
  app_support::WaitStatus wait_for_wake(uint64_t seen, const app_support::CancellationToken& token,
                                        std::chrono::steady_clock::duration timeout) const;

  // Forgets what queries use of the model (its text encoder, cached query vectors, the
  // in-memory index), after the model was removed.
  void clear_query_state();

  SemanticIndex& index() { return index_; }
  TextEncoderSlot& text_slot() { return text_slot_; }
  QueryCache& query_cache() { return query_cache_; }

 private:
  std::shared_ptr<model_store::ModelPack> pack_;
  mutable std::mutex mutex_;
  std::shared_ptr<media_lib::Database> database_;
  bool indexing_ = false;
  std::shared_ptr<app_support::WaitCell> wake_cell_ = std::make_shared<app_support::WaitCell>();
  uint64_t wakes_ = 0;  // guarded by wake_cell_->mutex
  SemanticIndex index_;
  TextEncoderSlot text_slot_;
  QueryCache query_cache_;
};

}  // namespace kz::ai
