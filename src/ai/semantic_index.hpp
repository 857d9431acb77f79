// The in-memory copy of the stored vectors that queries score against: one blob per content
// hash and the frame blobs of each video, guarded by one mutex. It starts not loaded; the first
// query loads it from the library database and the index worker keeps it current.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kz::ai {

class SemanticSearch;
struct RankError;

class SemanticIndex {
 public:
  using Blob = std::vector<uint8_t>;
  using Frames = std::vector<std::pair<int64_t, Blob>>;

  // The lookups below run while the caller holds this lock.
  class Locked {
   public:
    bool loaded() const { return index_.loaded_; }
    const Blob* content_vector(const std::string& hash) const;
    // The stored frames of a video (in stored order), none when it has no entry.
    const Frames* frames_of(const std::string& hash) const;
    std::optional<float> content_score(std::span<const float> query, const std::string& hash) const;
    // The best-scoring frame (IEEE total order; the later of equal maxima).
    std::optional<std::pair<int64_t, float>> best_frame(std::span<const float> query, const std::string& hash) const;
    size_t content_count() const { return index_.contents_.size(); }

   private:
    friend class SemanticIndex;
    explicit Locked(SemanticIndex& index) : index_(index), lock_(index.mutex_) {}
    SemanticIndex& index_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }
  bool loaded() const;
  // Stores maps unless the index was loaded meanwhile; answers whether these maps were kept.
  bool store_if_unloaded(std::unordered_map<std::string, Blob> contents, std::unordered_map<std::string, Frames> frames);
  void insert_content(const std::string& hash, Blob blob);
  void replace_frames(const std::string& hash, Frames frames);
  void clear();

 private:
  mutable std::mutex mutex_;
  bool loaded_ = false;
  std::unordered_map<std::string, Blob> contents_;
  std::unordered_map<std::string, Frames> frames_;
};

// Loads the index of `search` when it is not loaded: NotReady without an attached database,
// Failed with the statement's text.
std::expected<void, RankError> ensure_index_loaded(SemanticSearch& search);

}  // namespace kz::ai
