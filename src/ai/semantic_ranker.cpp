#include "ai/semantic_ranker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "ai/semantic_encoders.hpp"
#include "ai/semantic_search.hpp"
#include "clip-embed/vector.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "observability/log.hpp"

namespace kz::ai {
namespace {

constexpr const char* kTarget = "kelmo_zib_lib::ai::semantic";
namespace vec = clip_embed::vector;

// The larger of two scores, a NaN side ignored.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

std::string RankError::text() const {
  switch (kind) {
    case Kind::NotReady: return "smart search is not set up on this computer";
    case Kind::NotIndexed: return "this item has not been indexed for smart search yet";
    case Kind::Failed: return "smart search failed: " + message;
  }
  return message;
}

namespace {

// The exact score of a row: the larger of its own vector's and its best frame's (a NaN side
// ignored); none without either.
std::optional<float> exact_score(const ContentTable& table, std::span<const float> query, uint32_t row) {
  std::optional<float> cover;
  if (auto blob = table.blob_at(row)) cover = vec::quantized_score(query, *blob);
  std::optional<std::pair<int64_t, float>> frame;
  if (const Frames* frames = table.frames_at(row)) frame = best_frame_of(*frames, query);
  if (cover && frame) return max_ignoring_nan(*cover, frame->second);
  if (cover) return *cover;
  if (frame) return frame->second;
  return std::nullopt;
}

// Sorts the exactly scored pairs and keeps the best that pass the cut.
std::vector<std::string> cut_ranking(std::vector<std::pair<float, const std::string*>>& scored,
                                     const RankConstants& constants) {
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return vec::total_order_less(b.first, a.first); });
  if (scored.empty()) return {};
  const float best = scored.front().first;
  const float cut = max_ignoring_nan(constants.floor, best - constants.margin);
  size_t passing = 0;
  while (passing < scored.size() && scored[passing].first >= cut) ++passing;
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(constants.limit, passing));
  if (obs::enabled(obs::Level::Debug, kTarget)) {
    std::string window;
    const size_t from = kept > 5 ? kept - 5 : 0;
    const size_t to = std::min(scored.size(), kept + 5);
    for (size_t i = from; i < to; ++i) {
      if (i > from) window += ", ";
      window += fmt::format("{:.3f}", scored[i].first);
    }
    KZ_DEBUG(kTarget, "[semantic] {} candidates, best {:.3f}, cut at {:.3f} (floor {}, margin {}), kept {}; around the cut: [{}]",
             scored.size(), best, cut, constants.floor, constants.margin, kept, window);
  }
  std::vector<std::string> out;
  out.reserve(kept);
  for (size_t i = 0; i < kept; ++i) out.push_back(*scored[i].second);
  return out;
}

// Interval of a candidate's score from the quick integer scores: [low, high]. `certain` is false
// where a side has no proven interval (a NaN score), so the candidate is always scored exactly.
struct Bounded {
  double low = 0.0;
  double high = 0.0;
  bool certain = true;
};

std::optional<Bounded> bound_row(const ContentTable& table, const vec::PreparedQuery& query, uint32_t row) {
  Bounded out;
  bool any = false;
  // The score is the maximum of the sides, so its interval is the maximum of theirs.
  auto merge = [&](const vec::ScoreBounds& b) {
    if (std::isnan(b.low) || std::isnan(b.high)) {
      out.certain = false;
    } else if (!any) {
      out.low = b.low;
      out.high = b.high;
    } else {
      out.low = std::max(out.low, b.low);
      out.high = std::max(out.high, b.high);
    }
    any = true;
  };
  if (auto blob = table.blob_at(row)) {
    if (auto b = vec::score_bounds(query, *blob)) merge(*b);
  }
  if (const Frames* frames = table.frames_at(row)) {
    for (const auto& frame : *frames) {
      if (auto b = vec::score_bounds(query, frame.second)) merge(*b);
    }
  }
  if (!any) return std::nullopt;
  return out;
}

// A candidate found in the table: its row and its place in the candidate list.
struct Visit {
  uint32_t row = 0;
  uint32_t at = 0;
};

// The rows of the candidates (kNoRow where absent). The lookups are random reads of the key
// table: the slot of a candidate a little ahead and the key of a nearer one are fetched while
// the current one is compared.
std::vector<uint32_t> rows_of(const ContentTable& table, std::span<const std::string> candidates) {
  const size_t n = candidates.size();
  constexpr size_t kSlotAhead = 16, kKeyAhead = 8;
  std::vector<uint64_t> key_hashes(n);
  for (size_t i = 0; i < std::min(n, kSlotAhead); ++i) key_hashes[i] = ContentTable::key_hash(candidates[i]);
  std::vector<uint32_t> rows(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kSlotAhead < n) {
      key_hashes[i + kSlotAhead] = ContentTable::key_hash(candidates[i + kSlotAhead]);
      table.prefetch_slot(key_hashes[i + kSlotAhead]);
    }
    if (i + kKeyAhead < n) table.prefetch_key(key_hashes[i + kKeyAhead]);
    rows[i] = table.row_of(candidates[i], key_hashes[i]);
  }
  return rows;
}

// The found candidates in row order, so that the matrix is read front to back. A list that
// covers a fair part of the table is ordered by noting each row's first candidate (a candidate
// listed twice is visited again at the end); a short one is sorted.
std::vector<Visit> in_row_order(const std::vector<uint32_t>& rows, size_t table_rows) {
  std::vector<Visit> visits;
  size_t found = 0;
  for (uint32_t row : rows) found += row != ContentTable::kNoRow;
  visits.reserve(found);
  if (found * 16 < table_rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] != ContentTable::kNoRow) visits.push_back({rows[i], static_cast<uint32_t>(i)});
    }
    std::sort(visits.begin(), visits.end(), [](const Visit& a, const Visit& b) { return a.row < b.row; });
    return visits;
  }
  std::vector<uint32_t> first(table_rows, ContentTable::kNoRow);
  std::vector<Visit> again;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == ContentTable::kNoRow) continue;
    uint32_t& slot = first[rows[i]];
    if (slot == ContentTable::kNoRow) {
      slot = static_cast<uint32_t>(i);
    } else {
      again.push_back({rows[i], static_cast<uint32_t>(i)});
    }
  }
  for (size_t r = 0; r < first.size(); ++r) {
    if (first[r] != ContentTable::kNoRow) visits.push_back({static_cast<uint32_t>(r), first[r]});
  }
  visits.insert(visits.end(), again.begin(), again.end());
  return visits;
}

}  // namespace

std::vector<std::string> rank_candidates_exactly(const SemanticIndex::Locked& index, std::span<const float> query,
                                                 const RankConstants& constants,
                                                 std::span<const std::string> candidates) {
  if (!index.loaded()) return {};
  const ContentTable& table = index.contents();
  std::vector<std::pair<float, const std::string*>> scored;
  scored.reserve(candidates.size());
  for (const auto& hash : candidates) {
    auto score = exact_score(table, query, table.row_of(hash));
    // A broken stored vector (a NaN score) would sort above every number and empty the result:
    // it is left out instead.
    if (!score || std::isnan(*score)) continue;
    scored.emplace_back(*score, &hash);
  }
  return cut_ranking(scored, constants);
}

std::vector<std::string> rank_candidates(const SemanticIndex::Locked& index, std::span<const float> query,
                                         const RankConstants& constants, std::span<const std::string> candidates) {
  if (!index.loaded()) return {};
  // The debug line shows scores beyond the kept ones: those come from the exact pass.
  if (constants.limit == 0 || obs::enabled(obs::Level::Debug, kTarget)) {
    return rank_candidates_exactly(index, query, constants, candidates);
  }
  // First an interval for every candidate from exact integer dot products. A candidate whose
  // highest possible score is below the lowest possible scores of `limit` others, or below the
  // lowest the cut can be, cannot be among the kept ones: only the rest are scored exactly, in
  // their given order, and ranked as before. The result is the same as scoring all exactly.
  const auto prepared = vec::prepare_query(query);
  const ContentTable& table = index.contents();

  const std::vector<uint32_t> rows = rows_of(table, candidates);
  const std::vector<Visit> visits = in_row_order(rows, table.rows());

  // The intervals, in visiting order. The lowest ends of the certain intervals are kept in a
  // heap of the `limit` largest.
  enum : uint8_t { kNoScore, kCertain, kUncertain };
  std::vector<uint8_t> states(visits.size(), kNoScore);
  std::vector<double> highs(visits.size());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const uint64_t limit = constants.limit;
  std::vector<double> heap;  // a min-heap of at most `limit` lows
  heap.reserve(static_cast<size_t>(std::min<uint64_t>(limit, visits.size())));
  double best_low = -kInf;
  constexpr size_t kRowAhead = 4;
  for (size_t k = 0; k < visits.size(); ++k) {
    if (k + kRowAhead < visits.size()) table.prefetch_row(visits[k + kRowAhead].row);
    auto b = bound_row(table, prepared, visits[k].row);
    if (!b) continue;
    if (!b->certain) {
      states[k] = kUncertain;
      continue;
    }
    states[k] = kCertain;
    highs[k] = b->high;
    best_low = std::max(best_low, b->low);
    if (heap.size() < limit) {
      heap.push_back(b->low);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    } else if (b->low > heap.front()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      heap.back() = b->low;
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  }
  const double nth_low = heap.size() == limit ? heap.front() : -kInf;
  // cut = max(floor, best - margin) in floats, best >= best_low; the float subtraction may round
  // down by half a unit.
  double cut_low = constants.floor;
  if (best_low > -kInf) {
    const double y = best_low - static_cast<double>(constants.margin);
    cut_low = std::max(cut_low, y - std::fabs(y) * std::ldexp(1.0, -22) - 1.0e-44);
  }
  // The candidates that can still be kept, scored exactly in their given order.
  std::vector<uint32_t> kept;
  for (size_t k = 0; k < visits.size(); ++k) {
    if (states[k] == kNoScore) continue;
    if (states[k] == kCertain && (highs[k] < nth_low || highs[k] < cut_low)) continue;
    kept.push_back(visits[k].at);
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::pair<float, const std::string*>> scored;
  scored.reserve(kept.size());
  for (uint32_t i : kept) {
    auto score = exact_score(table, query, rows[i]);
    if (!score || std::isnan(*score)) continue;
    scored.emplace_back(*score, &candidates[i]);
  }
  return cut_ranking(scored, constants);
}

std::expected<std::vector<std::string>, RankError> rank(SemanticSearch& search, const SemanticQuery& query,
                                                        std::span<const std::string> candidates) {
  if (!semantic_ready(search) || !model_files(search)) return std::unexpected(RankError{RankError::Kind::NotReady, {}});
  if (auto loaded = ensure_index_loaded(search); !loaded) return std::unexpected(loaded.error());
  std::vector<float> query_vector;
  RankConstants constants;
  if (query.kind == SemanticQuery::Kind::Text) {
    auto v = embed_text(search, query.value);
    if (!v) return std::unexpected(RankError{RankError::Kind::Failed, v.error().text()});
    query_vector = **v;
    constants = kTextRanking;
  } else {
    auto locked = search.index().lock();
    auto blob = locked.loaded() ? locked.content_vector(query.value) : std::nullopt;
    if (!blob || blob->size() < 4) return std::unexpected(RankError{RankError::Kind::NotIndexed, {}});
    query_vector = vec::dequantize_vector(*blob);
    constants = kSimilarRanking;
  }
  auto locked = search.index().lock();
  return rank_candidates(locked, query_vector, constants, candidates);
}

std::expected<std::vector<std::pair<std::string, int64_t>>, RankError> frame_hits(SemanticSearch& search,
                                                                                 std::string_view query,
                                                                                 std::span<const std::string> hashes) {
  if (!semantic_ready(search) || !model_files(search)) return std::unexpected(RankError{RankError::Kind::NotReady, {}});
  if (auto loaded = ensure_index_loaded(search); !loaded) return std::unexpected(loaded.error());
  auto v = embed_text(search, query);
  if (!v) return std::unexpected(RankError{RankError::Kind::Failed, v.error().text()});
  const std::vector<float>& q = **v;
  std::vector<std::pair<std::string, int64_t>> out;
  auto locked = search.index().lock();
  if (!locked.loaded()) return out;
  for (const auto& hash : hashes) {
    auto best = locked.best_frame(q, hash);
    if (!best) continue;
    auto cover = locked.content_score(q, hash);
    // A NaN frame score never beats the cover; comparisons with NaN are false.
    if (!cover || best->second > *cover) out.emplace_back(hash, best->first);
  }
  return out;
}

std::shared_ptr<media_lib::SemanticSearch> semantic_ranker(std::shared_ptr<SemanticSearch> search) {
  auto state = std::make_shared<media_lib::SemanticSearch>();
  state->rank = [search = std::move(search)](const media_lib::SemanticRankQuery& q, const std::vector<std::string>& candidates)
      -> std::expected<std::vector<std::string>, media_lib::SemanticSearchError> {
    SemanticQuery query{q.is_text ? SemanticQuery::Kind::Text : SemanticQuery::Kind::SimilarTo, q.text_or_hash};
    auto ranked = rank(*search, query, candidates);
    if (ranked) return std::move(*ranked);
    using K = media_lib::SemanticSearchError::Kind;
    switch (ranked.error().kind) {
      case RankError::Kind::NotReady: return std::unexpected(media_lib::SemanticSearchError{K::NotReady, {}});
      case RankError::Kind::NotIndexed: return std::unexpected(media_lib::SemanticSearchError{K::NotIndexed, {}});
      case RankError::Kind::Failed: break;
    }
    return std::unexpected(media_lib::SemanticSearchError{K::Failed, ranked.error().message});
  };
  return state;
}

}  // namespace kz::ai
