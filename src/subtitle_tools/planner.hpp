// Segment planning: voice-activity segments are padded, merged across short silences and handed
// to the recognizer in chunks of at most 12 seconds as soon as they are final, while a sliding
// window keeps only the audio that a chunk may still need.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kz::subtitle_tools {

using Span = std::pair<uint64_t, uint64_t>;  // [start, end) in samples at 16 kHz

inline constexpr uint64_t kPad = 3200;            // 0.2 s around every segment
inline constexpr uint64_t kMergeGap = 7200;       // 0.45 s
inline constexpr uint64_t kMaxChunk = 192000;     // 12 s
inline constexpr uint64_t kHoldBack = 967648;     // with the merge gap, 60.928 s behind the reader

// Consecutive pieces [s, min(s + max_chunk, end)) of the span.
std::vector<Span> split_span(Span span, uint64_t max_chunk = kMaxChunk);

class SegmentPlanner {
 public:
  // One detected segment (start < end); answers the chunks to recognize now.
  std::vector<Span> push(Span segment);
  // The pending span as chunks once the reader is far enough past it.
  std::vector<Span> flush_if_due(uint64_t read);
  // What is still pending, clipped to the samples read.
  std::vector<Span> finish(uint64_t read);

  bool pending() const { return pending_; }
  uint64_t pending_start() const { return start_; }
  uint64_t pending_end() const { return end_; }

 private:
  bool pending_ = false;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
};

// The audio read so far that a chunk may still need: samples from `offset` on.
struct AudioWindow {
  std::vector<float> samples;
  uint64_t offset = 0;

  void append(std::span<const float> more) { samples.insert(samples.end(), more.begin(), more.end()); }
  // Drops what no chunk can need any more (in steps of at least one second).
  void trim(uint64_t read, const SegmentPlanner& planner);
  // The samples of [start, end) that the window holds (empty when none).
  std::span<const float> slice(Span chunk) const;
  // Where the slice of the chunk starts, in absolute samples.
  uint64_t slice_start(Span chunk) const;
};

}  // namespace kz::subtitle_tools
