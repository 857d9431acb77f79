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
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kz::ai {

class SemanticSearch;
struct RankError;

// The stored vectors by content hash in one contiguous arena: each entry is its hash text
// followed by its blob, found through an open-addressing table of 8-byte slots (the entry's
// place and a tag of the key's hash). A replaced entry is appended anew; the arena is compacted
// once more than half of it is dead.
class ContentTable {
 public:
  static uint64_t key_hash(std::string_view key);
  std::optional<std::span<const uint8_t>> find(std::string_view key, uint64_t hash) const;
  std::optional<std::span<const uint8_t>> find(std::string_view key) const { return find(key, key_hash(key)); }
  // Hints for a lookup coming soon, in three steps each a little later: the slot, the entry's
  // first line (once the slot is likely cached), the rest of the entry (once its length is).
  void prefetch_slot(uint64_t hash) const;
  void prefetch_entry(uint64_t hash) const;
  void prefetch_entry_rest(uint64_t hash) const;
  void set(std::string_view key, std::span<const uint8_t> blob);
  // Room for `count` entries holding `bytes` of keys and blobs together.
  void reserve(size_t count, size_t bytes = 0);
  void clear();
  size_t size() const { return count_; }

 private:
  struct Entry {
    std::string_view key;
    std::span<const uint8_t> blob;
  };
  Entry entry_at(uint64_t offset) const;
  size_t slot_of(std::string_view key, uint64_t hash) const;  // the match or the empty slot
  void grow(size_t capacity);
  void compact();
  std::vector<uint8_t> arena_;
  std::vector<uint64_t> slots_;  // 0 empty, else (offset + 1) << 24 | tag
  size_t count_ = 0;
  size_t dead_bytes_ = 0;
};

class SemanticIndex {
 public:
  using Blob = std::vector<uint8_t>;
  using Frames = std::vector<std::pair<int64_t, Blob>>;

  // The lookups below run while the caller holds this lock.
  class Locked {
   public:
    bool loaded() const { return index_.loaded_; }
    std::optional<std::span<const uint8_t>> content_vector(std::string_view hash) const {
      return index_.contents_.find(hash);
    }
    const ContentTable& contents() const { return index_.contents_; }
    // The stored frames of a video (in stored order), none when it has no entry.
    const Frames* frames_of(const std::string& hash) const;
    bool has_frames() const { return !index_.frames_.empty(); }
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
  ContentTable contents_;
  std::unordered_map<std::string, Frames> frames_;
};

// Loads the index of `search` when it is not loaded: NotReady without an attached database,
// Failed with the statement's text.
std::expected<void, RankError> ensure_index_loaded(SemanticSearch& search);

}  // namespace kz::ai
