/*
 * Holds the state that queries and the index worker share, under separate locks: one mutex for the
 * database slot and the indexing flag, the wake cell's own for the wake counter, and one each for
 * the text tower and the query cache. No method here holds two of these together, so they need no
 * lock order.
 */
#include "ai/semantic_search.hpp"

#include "clip-embed/encoder.hpp"

namespace kz::ai {

SemanticSearch::SemanticSearch(std::shared_ptr<model_store::ModelPack> pack) : pack_(std::move(pack)) {}

bool SemanticSearch::attach_database(std::shared_ptr<media_lib::Database> database) {
  std::lock_guard lock(mutex_);
  if (database_) return false;
  database_ = std::move(database);
  return true;
}

std::shared_ptr<media_lib::Database> SemanticSearch::database() const {
  std::lock_guard lock(mutex_);
  return database_;
}

bool SemanticSearch::indexing() const {
  std::lock_guard lock(mutex_);
  return indexing_;
}

void SemanticSearch::set_indexing(bool value) {
  std::lock_guard lock(mutex_);
  indexing_ = value;
}

void SemanticSearch::wake() {
  {
    std::lock_guard lock(wake_cell_->mutex);
    ++wakes_;
  }
  wake_cell_->cv.notify_all();
}

uint64_t SemanticSearch::wake_count() const {
  std::lock_guard lock(wake_cell_->mutex);
  return wakes_;
}

// Compares a count, so a wake raised between wake_count() and this call is not lost: with `seen` 3
// and wakes_ already 4 the wait ends at once.
app_support::WaitStatus SemanticSearch::wait_for_wake(uint64_t seen, const app_support::CancellationToken& token,
                                                      std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(wake_cell_->mutex);
  return app_support::wait_on(wake_cell_, lock, token, app_support::deadline_after(timeout),
                              [&] { return wakes_ != seen; });
}

void SemanticSearch::clear_query_state() {
  {
    std::lock_guard lock(text_slot_.mutex);
    text_slot_.encoder.reset();
  }
  query_cache_.clear();
  index_.clear();
}

SemanticSearch::~SemanticSearch() = default;

QueryCache::Vector QueryCache::find(const std::string& text) {
  std::lock_guard lock(mutex);
  for (const auto& [t, v] : entries) {
    if (t == text) return v;
  }
  return nullptr;
}

// Evicts by insertion, not by last use, since find() does not move its hit. Equal texts may stand
// twice; find() meets the newer one first.
void QueryCache::put(std::string text, Vector vector) {
  std::lock_guard lock(mutex);
  entries.emplace_front(std::move(text), std::move(vector));
  while (entries.size() > kCapacity) entries.pop_back();
}

void QueryCache::clear() {
  std::lock_guard lock(mutex);
  entries.clear();
}

}  // namespace kz::ai
