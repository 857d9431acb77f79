// The in-memory copy of the stored vectors that queries score against: one blob per content
// hash and the frame blobs of each video, guarded by one mutex. It starts not loaded; the first
// query loads it from the library database and the index worker keeps it current.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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

// Storage for the index's large arrays: blocks of 2 MiB and more are aligned to 2 MiB and
// offered huge pages, so that random reads over them miss the address translation cache less.
void* allocate_large(size_t bytes);
void release_large(void* p, size_t bytes);
// Bytes of the 2 MiB blocks held now (they are mapped apart from the heap).
size_t large_bytes_in_use();
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { release_large(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const { return true; }
};
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

using Blob = std::vector<uint8_t>;
// The frames of a video: (frame index, blob), in stored order.
using Frames = std::vector<std::pair<int64_t, Blob>>;

// The stored vectors by content hash. Every hash with a vector or with frames has a row; rows are
// numbered in the order their hashes arrive and never move, so that a ranking can visit its
// candidates in row order and read the vectors front to back. The blobs of the common size (the
// first size set, or the one given to `reserve`) lie in one matrix of fixed-stride rows, held in
// chunks of 32768 rows so that growth never copies it; a blob of another size is kept apart. The
// keys lie in an arena of their own (each entry its row, its length and its bytes), found through
// an open-addressing table of 8-byte slots (the entry's place and a tag of the key's hash).
class ContentTable {
 public:
  static constexpr uint32_t kNoRow = 0xFFFFFFFFu;
  static uint64_t key_hash(std::string_view key);
  uint32_t row_of(std::string_view key, uint64_t hash) const;
  uint32_t row_of(std::string_view key) const { return row_of(key, key_hash(key)); }
  std::optional<std::span<const uint8_t>> find(std::string_view key, uint64_t hash) const {
    return blob_at(row_of(key, hash));
  }
  std::optional<std::span<const uint8_t>> find(std::string_view key) const { return find(key, key_hash(key)); }
  // The blob of a row; none for kNoRow or a row that only has frames.
  std::optional<std::span<const uint8_t>> blob_at(uint32_t row) const;
  // The frames of a row; none for kNoRow or a row without frames.
  const Frames* frames_at(uint32_t row) const;
  // Hints for a lookup coming soon, in two steps each a little later: the slot, then the key's
  // entry (once the slot is likely cached); and for a row about to be read, its matrix row.
  void prefetch_slot(uint64_t hash) const;
  void prefetch_key(uint64_t hash) const;
  void prefetch_row(uint32_t row) const;
  void set(std::string_view key, std::span<const uint8_t> blob);
  void set_frames(std::string_view key, Frames frames);
  // One more frame at the end of the key's frames.
  void append_frame(std::string_view key, int64_t frame_index, std::span<const uint8_t> blob);
  // Room for `count` keys of `key_bytes` together, with blobs of `blob_size` bytes in the matrix
  // (when no blob was set yet).
  void reserve(size_t count, size_t key_bytes = 0, size_t blob_size = 0);
  void clear();
  size_t size() const { return blobs_; }  // rows with a blob
  size_t rows() const { return kinds_.size(); }
  bool has_frames() const { return !frames_.empty(); }

 private:
  enum Kind : uint8_t { kFramesOnly, kInMatrix, kApart };
  // 32768 rows: a chunk of 768-component rows is 25 MiB, so that the last of its huge pages,
  // partly used, wastes little.
  static constexpr uint32_t kChunkShift = 15;
  static constexpr uint32_t kChunkRows = uint32_t{1} << kChunkShift;
  std::string_view key_at(uint64_t offset) const;
  size_t slot_of(std::string_view key, uint64_t hash) const;  // the match or the empty slot
  uint32_t add_row(std::string_view key, uint64_t hash);      // the row of the key, made if new
  uint8_t* matrix_row(uint32_t row) const {
    return chunks_[row >> kChunkShift].get() + size_t{row & (kChunkRows - 1)} * stride_;
  }
  void grow(size_t capacity);
  LargeVector<uint8_t> keys_;
  LargeVector<uint64_t> slots_;  // 0 empty, else (key offset + 1) << 24 | tag
  std::vector<uint8_t> kinds_;   // per row
  std::vector<uint32_t> frame_refs_;  // per row: index into frames_, or kNoRow
  struct ChunkRelease {
    size_t bytes = 0;
    void operator()(uint8_t* p) const { release_large(p, bytes); }
  };
  std::vector<std::unique_ptr<uint8_t[], ChunkRelease>> chunks_;
  size_t stride_ = 0;  // 0 until the first blob
  std::unordered_map<uint32_t, Blob> apart_;
  std::vector<Frames> frames_;
  size_t blobs_ = 0;
};

// The best-scoring frame of a list (IEEE total order; the later of equal maxima); none when no
// frame has a score.
std::optional<std::pair<int64_t, float>> best_frame_of(const Frames& frames, std::span<const float> query);

class SemanticIndex {
 public:
  using Blob = ai::Blob;
  using Frames = ai::Frames;

  // The lookups below run while the caller holds this lock.
  class Locked {
   public:
    bool loaded() const { return index_.loaded_; }
    std::optional<std::span<const uint8_t>> content_vector(std::string_view hash) const {
      return index_.contents_.find(hash);
    }
    const ContentTable& contents() const { return index_.contents_; }
    // The stored frames of a video (in stored order), none when it has no entry.
    const Frames* frames_of(const std::string& hash) const {
      return index_.contents_.frames_at(index_.contents_.row_of(hash));
    }
    bool has_frames() const { return index_.contents_.has_frames(); }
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
  // The same with a table built by the caller.
  bool store_if_unloaded(ContentTable table);
  void insert_content(const std::string& hash, Blob blob);
  void replace_frames(const std::string& hash, Frames frames);
  void clear();

 private:
  mutable std::mutex mutex_;
  bool loaded_ = false;
  ContentTable contents_;  // the blobs and the frames
};

// Loads the index of `search` when it is not loaded: NotReady without an attached database,
// Failed with the statement's text.
std::expected<void, RankError> ensure_index_loaded(SemanticSearch& search);

}  // namespace kz::ai
