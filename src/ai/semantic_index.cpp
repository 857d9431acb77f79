#include "ai/semantic_index.hpp"

#include "ai/semantic_catalog.hpp"
#include "ai/semantic_dao.hpp"
#include "ai/semantic_ranker.hpp"
#include "ai/semantic_search.hpp"
#include "clip-embed/vector.hpp"

namespace kz::ai {

namespace vec = clip_embed::vector;

const SemanticIndex::Blob* SemanticIndex::Locked::content_vector(const std::string& hash) const {
  auto it = index_.contents_.find(hash);
  return it == index_.contents_.end() ? nullptr : &it->second;
}

const SemanticIndex::Frames* SemanticIndex::Locked::frames_of(const std::string& hash) const {
  auto it = index_.frames_.find(hash);
  return it == index_.frames_.end() ? nullptr : &it->second;
}

std::optional<float> SemanticIndex::Locked::content_score(std::span<const float> query, const std::string& hash) const {
  const Blob* blob = content_vector(hash);
  if (!blob) return std::nullopt;
  return vec::quantized_score(query, *blob);
}

std::optional<std::pair<int64_t, float>> SemanticIndex::Locked::best_frame(std::span<const float> query,
                                                                           const std::string& hash) const {
  auto it = index_.frames_.find(hash);
  if (it == index_.frames_.end()) return std::nullopt;
  std::optional<std::pair<int64_t, float>> best;
  for (const auto& [index, blob] : it->second) {
    auto score = vec::quantized_score(query, blob);
    if (!score) continue;
    if (!best || !vec::total_order_less(*score, best->second)) best = std::make_pair(index, *score);
  }
  return best;
}

bool SemanticIndex::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

bool SemanticIndex::store_if_unloaded(std::unordered_map<std::string, Blob> contents,
                                      std::unordered_map<std::string, Frames> frames) {
  std::lock_guard lock(mutex_);
  if (loaded_) return false;
  contents_ = std::move(contents);
  frames_ = std::move(frames);
  loaded_ = true;
  return true;
}

void SemanticIndex::insert_content(const std::string& hash, Blob blob) {
  std::lock_guard lock(mutex_);
  if (loaded_) contents_[hash] = std::move(blob);
}

void SemanticIndex::replace_frames(const std::string& hash, Frames frames) {
  std::lock_guard lock(mutex_);
  if (loaded_) frames_[hash] = std::move(frames);
}

void SemanticIndex::clear() {
  std::lock_guard lock(mutex_);
  loaded_ = false;
  contents_.clear();
  frames_.clear();
}

std::expected<void, RankError> ensure_index_loaded(SemanticSearch& search) {
  SemanticIndex& index = search.index();
  if (index.loaded()) return {};
  auto db = search.database();
  if (!db) return std::unexpected(RankError{RankError::Kind::NotReady, {}});
  auto rows = load_index_rows(*db, kModelKey);
  if (!rows) return std::unexpected(RankError{RankError::Kind::Failed, rows.error().text()});
  std::unordered_map<std::string, SemanticIndex::Blob> contents;
  contents.reserve(rows->contents.size());
  for (auto& [hash, blob] : rows->contents) contents[hash] = std::move(blob);
  std::unordered_map<std::string, SemanticIndex::Frames> frames;
  for (auto& f : rows->frames) frames[f.hash].emplace_back(f.frame_index, std::move(f.blob));
  index.store_if_unloaded(std::move(contents), std::move(frames));
  return {};
}

}  // namespace kz::ai
