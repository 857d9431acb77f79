/*
 * Decides which stretches of audio are recognized together and which samples must stay in memory.
 * The planner pads each segment and holds it as pending while close neighbours merge into it, then
 * releases it in limited chunks. All positions are absolute sample counts; the window turns them
 * into local indexes through its offset.
 */
#include "subtitle_tools/planner.hpp"

#include <algorithm>

namespace kz::subtitle_tools {

std::vector<Span> split_span(Span span, uint64_t max_chunk) {
  std::vector<Span> out;
  // With a limit of 10, the span 0–25 gives 0–10, 10–20 and 20–25; an empty span gives nothing.
  for (uint64_t s = span.first; s < span.second; s += max_chunk) out.emplace_back(s, std::min(s + max_chunk, span.second));
  return out;
}

std::vector<Span> SegmentPlanner::push(Span segment) {
  // Positions are unsigned, so a segment near the start is clamped to 0 to avoid wrapping.
  const uint64_t padded_start = segment.first < kPad ? 0 : segment.first - kPad;
  const uint64_t padded_end = segment.second + kPad;
  if (!pending_) {
    pending_ = true;
    start_ = padded_start;
    end_ = padded_end;
    return {};
  }
  if (padded_start <= end_ + kMergeGap) {
    end_ = std::max(end_, padded_end);
    return {};
  }
  auto chunks = split_span({start_, end_});
  // The old span is released and the new segment takes its place, so pending_ stays true.
  start_ = padded_start;
  end_ = padded_end;
  return chunks;
}

std::vector<Span> SegmentPlanner::flush_if_due(uint64_t read) {
  // Waits until reading is past the point where a new segment could still merge, plus the
  // hold-back.
  if (!pending_ || end_ + kMergeGap + kHoldBack >= read) return {};
  pending_ = false;
  return split_span({start_, end_});
}

std::vector<Span> SegmentPlanner::finish(uint64_t read) {
  if (!pending_) return {};
  pending_ = false;
  // The end padding can reach past the last sample read, so both ends are clamped.
  return split_span({std::min(read, start_), std::min(read, end_)});
}

void AudioWindow::trim(uint64_t read, const SegmentPlanner& planner) {
  uint64_t keep = read < kPad + kHoldBack ? 0 : read - kPad - kHoldBack;
  // Pending speech is still to be recognized, so its samples must stay.
  if (planner.pending() && planner.pending_start() < keep) keep = planner.pending_start();
  uint64_t droppable = keep < offset ? 0 : keep - offset;
  droppable = std::min<uint64_t>(droppable, samples.size());
  // Erasing from the front moves everything behind it, so it's done only in steps of at least
  // 16000 samples.
  if (droppable >= 16000) {
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(droppable));
    offset += droppable;
  }
}

uint64_t AudioWindow::slice_start(Span chunk) const { return std::max(chunk.first, offset); }

std::span<const float> AudioWindow::slice(Span chunk) const {
  const uint64_t local_start = chunk.first < offset ? 0 : chunk.first - offset;
  const uint64_t local_end = chunk.second < offset ? 0 : std::min<uint64_t>(samples.size(), chunk.second - offset);
  if (local_start >= local_end) return {};
  return std::span<const float>(samples.data() + local_start, local_end - local_start);
}

}  // namespace kz::subtitle_tools
