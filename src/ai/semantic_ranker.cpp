#include "ai/semantic_ranker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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
    case Kind::NotReady: return "smart search is not set up on this Mac";
    case Kind::NotIndexed: return "this item has not been indexed for smart search yet";
    case Kind::Failed: return "smart search failed: " + message;
  }
  return message;
}

std::vector<std::string> rank_candidates(const SemanticIndex::Locked& index, std::span<const float> query,
                                         const RankConstants& constants, std::span<const std::string> candidates) {
  if (!index.loaded()) return {};
  std::vector<std::pair<float, const std::string*>> scored;
  scored.reserve(candidates.size());
  for (const auto& hash : candidates) {
    auto cover = index.content_score(query, hash);
    auto frame = index.best_frame(query, hash);
    float score = 0.0f;
    if (cover && frame) {
      score = max_ignoring_nan(*cover, frame->second);
    } else if (cover) {
      score = *cover;
    } else if (frame) {
      score = frame->second;
    } else {
      continue;
    }
    // A broken stored vector (a NaN score) would sort above every number and empty the result:
    // it is left out instead.
    if (std::isnan(score)) continue;
    scored.emplace_back(score, &hash);
  }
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
    const auto* blob = locked.loaded() ? locked.content_vector(query.value) : nullptr;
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
