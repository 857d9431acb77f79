// Ranking of a catalogue query's candidate contents by a text or by likeness to a medium: every
// candidate is scored by its own vector and its best preview frame, sorted, and cut near the
// best score.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/semantic_index.hpp"

namespace kz::media_lib {
struct SemanticSearch;
}

namespace kz::ai {

class SemanticSearch;

struct RankError {
  enum class Kind : uint8_t { NotReady, NotIndexed, Failed };
  Kind kind = Kind::NotReady;
  std::string message;  // Failed
  // "smart search is not set up on this computer", "this item has not been indexed for smart search
  // yet", "smart search failed: " + message.
  std::string text() const;
};

struct SemanticQuery {
  enum class Kind : uint8_t { Text, SimilarTo };
  Kind kind = Kind::Text;
  std::string value;  // the text as typed, or the reference content hash
};

struct RankConstants {
  uint64_t limit = 0;
  float floor = 0.0f;
  float margin = 0.0f;
};
inline constexpr RankConstants kTextRanking{300, 0.07f, 0.045f};
inline constexpr RankConstants kSimilarRanking{120, 0.6f, 0.3f};

// Scores the candidates (in order) against the locked index and keeps the best that pass the
// cut: max(floor, best - margin), at most `limit`. Only the candidates that can be kept are
// scored exactly; the others are ruled out by proven intervals of quick integer scores.
std::vector<std::string> rank_candidates(const SemanticIndex::Locked& index, std::span<const float> query,
                                         const RankConstants& constants, std::span<const std::string> candidates);
// The same ranking with every candidate scored exactly (the reference the quick one must equal).
std::vector<std::string> rank_candidates_exactly(const SemanticIndex::Locked& index, std::span<const float> query,
                                                 const RankConstants& constants,
                                                 std::span<const std::string> candidates);

// The ranked hashes, best first. Blocking: may load the index and the text tower.
std::expected<std::vector<std::string>, RankError> rank(SemanticSearch& search, const SemanticQuery& query,
                                                        std::span<const std::string> candidates);

// (hash, frame index) of every hash whose best frame scores strictly above its own vector (or
// that has no own vector), in the given order. Blocking.
std::expected<std::vector<std::pair<std::string, int64_t>>, RankError> frame_hits(SemanticSearch& search,
                                                                                 std::string_view query,
                                                                                 std::span<const std::string> hashes);

// The media list's view of semantic search with `rank` as its ranking.
std::shared_ptr<media_lib::SemanticSearch> semantic_ranker(std::shared_ptr<SemanticSearch> search);

}  // namespace kz::ai
