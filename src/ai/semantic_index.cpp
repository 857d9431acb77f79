#include "ai/semantic_index.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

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
uint64_t tag_of(uint64_t hash) { return hash >> (64 - kTagBits); }

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

uint64_t ContentTable::key_hash(std::string_view key) { return std::hash<std::string_view>()(key); }

ContentTable::Entry ContentTable::entry_at(uint64_t offset) const {
  const uint8_t* p = arena_.data() + offset;
  const uint32_t key_size = read_u32(p), blob_size = read_u32(p + 4);
  return {std::string_view(reinterpret_cast<const char*>(p + 8), key_size), {p + 8 + key_size, blob_size}};
}

size_t ContentTable::slot_of(std::string_view key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) return i;
    if ((s & kTagMask) == tag_of(hash) && entry_at((s >> kTagBits) - 1).key == key) return i;
  }
}

std::optional<std::span<const uint8_t>> ContentTable::find(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const uint64_t s = slots_[slot_of(key, hash)];
  if (s == 0) return std::nullopt;
  return entry_at((s >> kTagBits) - 1).blob;
}

void ContentTable::prefetch_slot(uint64_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

void ContentTable::prefetch_entry(uint64_t hash) const {
  if (slots_.empty()) return;
  const uint64_t s = slots_[hash & (slots_.size() - 1)];
  if (s != 0 && (s & kTagMask) == tag_of(hash)) __builtin_prefetch(arena_.data() + ((s >> kTagBits) - 1));
}

void ContentTable::prefetch_entry_rest(uint64_t hash) const {
  if (slots_.empty()) return;
  const uint64_t s = slots_[hash & (slots_.size() - 1)];
  if (s == 0 || (s & kTagMask) != tag_of(hash)) return;
  const uint8_t* p = arena_.data() + ((s >> kTagBits) - 1);
  const size_t size = 8 + size_t{read_u32(p)} + read_u32(p + 4);
  for (size_t at = 64; at < size + 64; at += 64) __builtin_prefetch(p + at);
}

void ContentTable::reserve(size_t count, size_t bytes) {
  arena_.reserve(arena_.size() + bytes + 8 * count);
  size_t capacity = 16;
  while (capacity * 5 < count * 8) capacity *= 2;  // at most 62.5 % full
  if (capacity > slots_.size()) grow(capacity);
}

void ContentTable::grow(size_t capacity) {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(capacity, 0);
  for (uint64_t s : old) {
    if (s == 0) continue;
    const auto key = entry_at((s >> kTagBits) - 1).key;
    slots_[slot_of(key, key_hash(key))] = s;
  }
}

void ContentTable::set(std::string_view key, std::span<const uint8_t> blob) {
  const uint64_t hash = key_hash(key);
  if ((count_ + 1) * 8 > slots_.size() * 5) grow(std::max<size_t>(16, slots_.size() * 2));
  const size_t at = slot_of(key, hash);
  if (slots_[at] != 0) {
    const auto old = entry_at((slots_[at] >> kTagBits) - 1);
    if (old.blob.size() == blob.size()) {  // same length: overwritten in place
      std::memcpy(const_cast<uint8_t*>(old.blob.data()), blob.data(), blob.size());
      return;
    }
    dead_bytes_ += 8 + old.key.size() + old.blob.size();
  } else {
    ++count_;
  }
  const uint64_t offset = arena_.size();
  const auto key_size = static_cast<uint32_t>(key.size()), blob_size = static_cast<uint32_t>(blob.size());
  arena_.resize(arena_.size() + 8 + key.size() + blob.size());
  uint8_t* p = arena_.data() + offset;
  std::memcpy(p, &key_size, 4);
  std::memcpy(p + 4, &blob_size, 4);
  std::memcpy(p + 8, key.data(), key.size());
  if (!blob.empty()) std::memcpy(p + 8 + key.size(), blob.data(), blob.size());
  slots_[at] = ((offset + 1) << kTagBits) | tag_of(hash);
  if (dead_bytes_ * 2 > arena_.size()) compact();
}

void ContentTable::compact() {
  std::vector<uint8_t> live;
  live.reserve(arena_.size() - dead_bytes_);
  for (uint64_t& s : slots_) {
    if (s == 0) continue;
    const uint64_t offset = (s >> kTagBits) - 1;
    const auto e = entry_at(offset);
    const size_t size = 8 + e.key.size() + e.blob.size();
    const uint64_t moved = live.size();
    live.insert(live.end(), arena_.begin() + static_cast<ptrdiff_t>(offset),
                arena_.begin() + static_cast<ptrdiff_t>(offset + size));
    s = ((moved + 1) << kTagBits) | (s & kTagMask);
  }
  arena_ = std::move(live);
  dead_bytes_ = 0;
}

void ContentTable::clear() {
  arena_ = {};
  slots_ = {};
  count_ = 0;
  dead_bytes_ = 0;
}

const SemanticIndex::Frames* SemanticIndex::Locked::frames_of(const std::string& hash) const {
  auto it = index_.frames_.find(hash);
  return it == index_.frames_.end() ? nullptr : &it->second;
}

std::optional<float> SemanticIndex::Locked::content_score(std::span<const float> query, const std::string& hash) const {
  auto blob = content_vector(hash);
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
  // The table is built before the lock is taken: lookups of other queries are not held up.
  ContentTable table;
  size_t bytes = 0;
  for (const auto& [hash, blob] : contents) bytes += hash.size() + blob.size();
  table.reserve(contents.size(), bytes);
  for (auto it = contents.begin(); it != contents.end(); it = contents.erase(it)) table.set(it->first, it->second);
  std::lock_guard lock(mutex_);
  if (loaded_) return false;
  contents_ = std::move(table);
  frames_ = std::move(frames);
  loaded_ = true;
  return true;
}

void SemanticIndex::insert_content(const std::string& hash, Blob blob) {
  std::lock_guard lock(mutex_);
  if (loaded_) contents_.set(hash, blob);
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
