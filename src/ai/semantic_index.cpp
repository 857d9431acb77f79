/*
 * Keeps the stored vectors in memory and answers lookups by content hash. A key is hashed and
 * probed through the slot table to its arena entry, which yields a row number; the row leads to a
 * matrix row, a blob kept apart or a list of frames. SemanticIndex puts one such table behind its
 * mutex and accepts updates only after a load. ensure_index_loaded builds a table from the
 * database without holding that mutex, then hands it over, and the first table stored wins.
 */
#include "ai/semantic_index.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include <sys/mman.h>

#include "ai/semantic_catalog.hpp"
#include "ai/semantic_dao.hpp"
#include "ai/semantic_ranker.hpp"
#include "ai/semantic_search.hpp"
#include "clip-embed/vector.hpp"

namespace kz::ai {

namespace vec = clip_embed::vector;

namespace {

constexpr uint64_t kTagBits = 24;
constexpr uint64_t kTagMask = (uint64_t{1} << kTagBits) - 1;
// Slots are picked by the low bits, so the tag takes the top ones: keys that collide in a slot can
// still differ in their tags.
uint64_t tag_of(uint64_t hash) { return hash >> (64 - kTagBits); }

// Copied rather than cast, because entries follow each other without padding and may start at any
// address.
uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

namespace {

// The high and low halves of a 128-bit product folded together.
uint64_t fold_product(uint64_t a, uint64_t b) {
  // With a = b = 2^32 the low half is 0 and the high half 1, so the result is 1; the low half
  // alone would lose the input.
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

}  // namespace

// Eight bytes at a time, each word folded in by a multiplication; a 64-character key costs a
// few nanoseconds. Only this process's tables use it.
namespace {
constexpr size_t kHugePage = size_t{2} << 20;
std::atomic<size_t> large_in_use{0};
}  // namespace

size_t large_bytes_in_use() { return large_in_use.load(std::memory_order_relaxed); }

void* allocate_large(size_t bytes) {
  // release_large makes the same choice from its own byte count, so both must be given an equal
  // one.
  if (bytes < kHugePage) return ::operator new(bytes);
  // Mapped with a huge page of room and trimmed to a 2 MiB boundary at both ends.
  const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* mapped = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  // For 3 MiB, rounded is 4 MiB and 6 MiB are mapped. A start at 5 MiB aligns to 6: 1 MiB goes at
  // the head, and the tail is 5 + 4 + 2 - (6 + 4) = 1 MiB.
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  if (const size_t tail = start + rounded + kHugePage - (aligned + rounded); tail > 0) {
    munmap(reinterpret_cast<void*>(aligned + rounded), tail);
  }
  // Only advice: without huge pages the block is used as it is.
  (void)madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
  large_in_use.fetch_add(rounded, std::memory_order_relaxed);
  return reinterpret_cast<void*>(aligned);
}

void release_large(void* p, size_t bytes) {
  if (bytes < kHugePage) {
    ::operator delete(p);
  } else {
    const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    munmap(p, rounded);
    large_in_use.fetch_sub(rounded, std::memory_order_relaxed);
  }
}

uint64_t ContentTable::key_hash(std::string_view key) {
  constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull, kWord = 0xA0761D6478BD642Full, kLast = 0xE7037ED1A0B428DBull;
  // The length goes into the seed because the last word is padded with zeros: without it, a key
  // and the same key followed by a zero byte could hash alike.
  uint64_t h = kSeed ^ key.size();
  size_t at = 0;
  for (; at + 8 <= key.size(); at += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + at, 8);
    h = fold_product(h ^ w, kWord);
  }
  if (at < key.size()) {
    uint64_t w = 0;
    std::memcpy(&w, key.data() + at, key.size() - at);
    h = fold_product(h ^ w, kWord);
  }
  return fold_product(h, kLast);
}

std::string_view ContentTable::key_at(uint64_t offset) const {
  const uint8_t* p = keys_.data() + offset;
  return {reinterpret_cast<const char*>(p + 8), read_u32(p + 4)};
}

// Linear probing from the hash's low bits. It needs a power-of-two size and at least one empty
// slot, or a search for an absent key would not end; add_row grows the table before it gets that
// full.
size_t ContentTable::slot_of(std::string_view key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) return i;
    // An unequal tag settles the slot without touching the arena; an equal one may be chance, so
    // the key's bytes decide.
    if ((s & kTagMask) == tag_of(hash) && key_at((s >> kTagBits) - 1) == key) return i;
  }
}

uint32_t ContentTable::row_of(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return kNoRow;
  const uint64_t s = slots_[slot_of(key, hash)];
  if (s == 0) return kNoRow;
  return read_u32(keys_.data() + ((s >> kTagBits) - 1));
}

std::optional<std::span<const uint8_t>> ContentTable::blob_at(uint32_t row) const {
  if (row >= kinds_.size()) return std::nullopt;
  switch (kinds_[row]) {
    case kInMatrix: return std::span<const uint8_t>(matrix_row(row), stride_);
    case kApart: return std::span<const uint8_t>(apart_.at(row));
    default: return std::nullopt;
  }
}

const Frames* ContentTable::frames_at(uint32_t row) const {
  if (row >= frame_refs_.size() || frame_refs_[row] == kNoRow) return nullptr;
  return &frames_[frame_refs_[row]];
}

void ContentTable::prefetch_slot(uint64_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

void ContentTable::prefetch_key(uint64_t hash) const {
  if (slots_.empty()) return;
  // Looks at the first slot alone: a key pushed further along gets no hint, which costs time but
  // changes no result.
  const uint64_t s = slots_[hash & (slots_.size() - 1)];
  if (s == 0 || (s & kTagMask) != tag_of(hash)) return;
  const uint8_t* p = keys_.data() + ((s >> kTagBits) - 1);
  __builtin_prefetch(p);
  __builtin_prefetch(p + 8 + 63);  // a 64-character key ends on the next line
}

void ContentTable::prefetch_row(uint32_t row) const {
  if (row >= kinds_.size() || kinds_[row] != kInMatrix) return;
  const uint8_t* p = matrix_row(row);
  for (size_t at = 0; at < stride_; at += 64) __builtin_prefetch(p + at);
  // A 41-byte row that starts 41 bytes into a 64-byte cache line ends on the next one, which the
  // loop's single step misses.
  __builtin_prefetch(p + stride_ - 1);
}

void ContentTable::reserve(size_t count, size_t key_bytes, size_t blob_size) {
  keys_.reserve(keys_.size() + key_bytes + 8 * count);
  kinds_.reserve(kinds_.size() + count);
  frame_refs_.reserve(frame_refs_.size() + count);
  if (stride_ == 0 && blob_size > 0) stride_ = blob_size;
  // For 4096 keys the right side is 32768, so 4096 slots (20480) are too few and 8192 (40960) are
  // taken.
  size_t capacity = 16;
  while (capacity * 5 < (kinds_.size() + count) * 8) capacity *= 2;  // at most 62.5 % full
  if (capacity > slots_.size()) grow(capacity);
}

void ContentTable::grow(size_t capacity) {
  LargeVector<uint64_t> old = std::move(slots_);
  slots_.assign(capacity, 0);
  // A slot keeps only 24 bits of the hash, so the place is computed anew from the key; the slot's
  // value stays as it was, since arena offsets do not change.
  for (uint64_t s : old) {
    if (s == 0) continue;
    const auto key = key_at((s >> kTagBits) - 1);
    slots_[slot_of(key, key_hash(key))] = s;
  }
}

uint32_t ContentTable::add_row(std::string_view key, uint64_t hash) {
  // Growth comes before the search, because it moves slots and would make the found place stale.
  // Sixteen slots take ten keys (80 against 80); the eleventh gives 88 and doubles the table.
  if ((kinds_.size() + 1) * 8 > slots_.size() * 5) grow(std::max<size_t>(16, slots_.size() * 2));
  const size_t at = slot_of(key, hash);
  if (slots_[at] != 0) return read_u32(keys_.data() + ((slots_[at] >> kTagBits) - 1));
  const auto row = static_cast<uint32_t>(kinds_.size());
  // The key must not view this arena: the resize may move it before the bytes are copied.
  const uint64_t offset = keys_.size();
  const auto key_size = static_cast<uint32_t>(key.size());
  keys_.resize(keys_.size() + 8 + key.size());
  uint8_t* p = keys_.data() + offset;
  std::memcpy(p, &row, 4);
  std::memcpy(p + 4, &key_size, 4);
  if (!key.empty()) std::memcpy(p + 8, key.data(), key.size());
  // One is added to the offset so that the first entry, at offset 0, cannot look like an empty
  // slot.
  slots_[at] = ((offset + 1) << kTagBits) | tag_of(hash);
  kinds_.push_back(kFramesOnly);
  frame_refs_.push_back(kNoRow);
  return row;
}

void ContentTable::set(std::string_view key, std::span<const uint8_t> blob) {
  const uint32_t row = add_row(key, key_hash(key));
  if (stride_ == 0) stride_ = blob.size();
  // Replacing a blob leaves the count as it is; a new row, or one with only frames, gains its
  // first.
  if (kinds_[row] == kFramesOnly) ++blobs_;
  if (stride_ > 0 && blob.size() == stride_) {
    // The place follows from the row number alone: row 40000 is row 7232 of chunk 1. Rows kept
    // apart or with only frames leave their place unused.
    const size_t chunk = row >> kChunkShift;
    if (chunks_.size() <= chunk) chunks_.resize(chunk + 1);
    // Left uninitialised: only rows that are written are ever read.
    if (!chunks_[chunk]) {
      const size_t bytes = size_t{kChunkRows} * stride_;
      chunks_[chunk] = {static_cast<uint8_t*>(allocate_large(bytes)), ChunkRelease{bytes}};
    }
    std::memcpy(matrix_row(row), blob.data(), stride_);
    if (kinds_[row] == kApart) apart_.erase(row);
    kinds_[row] = kInMatrix;
  } else {
    // An older copy in the matrix may stay behind; the kind keeps blob_at from reading it.
    apart_[row].assign(blob.begin(), blob.end());
    kinds_[row] = kApart;
  }
}

void ContentTable::set_frames(std::string_view key, Frames frames) {
  const uint32_t row = add_row(key, key_hash(key));
  if (frame_refs_[row] == kNoRow) {
    frame_refs_[row] = static_cast<uint32_t>(frames_.size());
    frames_.push_back(std::move(frames));
  } else {
    frames_[frame_refs_[row]] = std::move(frames);
  }
}

void ContentTable::append_frame(std::string_view key, int64_t frame_index, std::span<const uint8_t> blob) {
  const uint32_t row = add_row(key, key_hash(key));
  if (frame_refs_[row] == kNoRow) {
    frame_refs_[row] = static_cast<uint32_t>(frames_.size());
    frames_.emplace_back();
  }
  frames_[frame_refs_[row]].emplace_back(frame_index, Blob(blob.begin(), blob.end()));
}

// A fresh table also drops the stride, so the next first blob sets it again.
void ContentTable::clear() { *this = ContentTable(); }

std::optional<float> SemanticIndex::Locked::content_score(std::span<const float> query, const std::string& hash) const {
  auto blob = content_vector(hash);
  if (!blob) return std::nullopt;
  return vec::quantized_score(query, *blob);
}

std::optional<std::pair<int64_t, float>> best_frame_of(const Frames& frames, std::span<const float> query) {
  std::optional<std::pair<int64_t, float>> best;
  for (const auto& [index, blob] : frames) {
    auto score = vec::quantized_score(query, blob);
    if (!score) continue;
    // Not less means greater or equal, so a later frame with the same score takes over.
    if (!best || !vec::total_order_less(*score, best->second)) best = std::make_pair(index, *score);
  }
  return best;
}

std::optional<std::pair<int64_t, float>> SemanticIndex::Locked::best_frame(std::span<const float> query,
                                                                           const std::string& hash) const {
  const Frames* frames = frames_of(hash);
  if (!frames) return std::nullopt;
  return best_frame_of(*frames, query);
}

namespace {

// The most frequent blob size: the stride of the table's matrix.
template <class Sizes>
size_t common_size(const Sizes& sizes) {
  std::unordered_map<size_t, size_t> counts;
  for (size_t size : sizes) ++counts[size];
  size_t best = 0, best_count = 0;
  for (const auto& [size, count] : counts) {
    // A tie goes to the smaller size, so the result does not hang on the map's order. No sizes
    // give 0, which leaves the stride open in reserve.
    if (count > best_count || (count == best_count && size < best)) {
      best = size;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

bool SemanticIndex::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

bool SemanticIndex::store_if_unloaded(std::unordered_map<std::string, Blob> contents,
                                      std::unordered_map<std::string, Frames> frames) {
  ContentTable table;
  size_t bytes = 0;
  std::vector<size_t> sizes;
  sizes.reserve(contents.size());
  for (const auto& [hash, blob] : contents) {
    bytes += hash.size();
    sizes.push_back(blob.size());
  }
  table.reserve(contents.size() + frames.size(), bytes, common_size(sizes));
  // Each entry is erased once copied, so the map shrinks while the table fills.
  for (auto it = contents.begin(); it != contents.end(); it = contents.erase(it)) table.set(it->first, it->second);
  for (auto& [hash, list] : frames) table.set_frames(hash, std::move(list));
  return store_if_unloaded(std::move(table));
}

bool SemanticIndex::store_if_unloaded(ContentTable table) {
  // The table is built before the lock is taken: lookups of other queries are not held up.
  std::lock_guard lock(mutex_);
  if (loaded_) return false;
  contents_ = std::move(table);
  loaded_ = true;
  return true;
}

void SemanticIndex::insert_content(const std::string& hash, Blob blob) {
  std::lock_guard lock(mutex_);
  // Before a load an update is dropped: the table stored later replaces the contents as a whole.
  if (loaded_) contents_.set(hash, blob);
}

void SemanticIndex::replace_frames(const std::string& hash, Frames frames) {
  std::lock_guard lock(mutex_);
  if (loaded_) contents_.set_frames(hash, std::move(frames));
}

void SemanticIndex::clear() {
  std::lock_guard lock(mutex_);
  loaded_ = false;
  contents_.clear();
}

std::expected<void, RankError> ensure_index_loaded(SemanticSearch& search) {
  SemanticIndex& index = search.index();
  // Several threads may pass this check and each read the rows; store_if_unloaded keeps one table.
  if (index.loaded()) return {};
  auto db = search.database();
  if (!db) return std::unexpected(RankError{RankError::Kind::NotReady, {}});
  // The rows go straight into the table, in the order they are read (a later duplicate hash
  // replaces an earlier one); the first 4096 blob sizes pick the matrix's stride.
  ContentTable table;
  std::vector<size_t> first_sizes;
  std::vector<std::pair<std::string, Blob>> waiting;
  auto settle = [&] {
    table.reserve(waiting.size(), 0, common_size(first_sizes));
    for (auto& [hash, blob] : waiting) table.set(hash, blob);
    waiting.clear();
    first_sizes.clear();
  };
  bool settled = false;
  auto read = for_each_index_row(
      *db, kModelKey,
      [&](std::string_view hash, std::span<const uint8_t> blob) {
        if (settled) return table.set(hash, blob);
        first_sizes.push_back(blob.size());
        waiting.emplace_back(std::string(hash), Blob(blob.begin(), blob.end()));
        if (waiting.size() == 4096) {
          settle();
          settled = true;
        }
      },
      [&](std::string_view hash, int64_t frame_index, std::span<const uint8_t> blob) {
        // With fewer than 4096 vectors the first frame row ends the wait, so the waiting vectors
        // get their rows ahead of it.
        if (!settled) {
          settle();
          settled = true;
        }
        table.append_frame(hash, frame_index, blob);
      });
  if (!read) return std::unexpected(RankError{RankError::Kind::Failed, read.error().text()});
  if (!settled) settle();
  index.store_if_unloaded(std::move(table));
  return {};
}

}  // namespace kz::ai
