// The managed state of semantic search: the semantic model pack, the library database attached
// at start-up (set once), whether the index worker is working through a pass, and the wake-up
// the index worker waits on between passes (raised when a model install or import completes).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app-support/cancellation.hpp"
#include "model-store/store.hpp"

namespace kz::media_lib {
class Database;
}

namespace kz::ai {

class SemanticSearch {
 public:
  explicit SemanticSearch(std::shared_ptr<model_store::ModelPack> pack);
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

 private:
  std::shared_ptr<model_store::ModelPack> pack_;
  mutable std::mutex mutex_;
  std::shared_ptr<media_lib::Database> database_;
  bool indexing_ = false;
  std::shared_ptr<app_support::WaitCell> wake_cell_ = std::make_shared<app_support::WaitCell>();
  uint64_t wakes_ = 0;  // guarded by wake_cell_->mutex
};

}  // namespace kz::ai
