#include "subtitle_tools/planner.hpp"

#include <gtest/gtest.h>

#include <random>

#include "sherpa-asr-testing/test_engine.hpp"
#include "subtitle_tools/recognize.hpp"

namespace kz::subtitle_tools {
namespace {

TEST(PlannerTest, PaddingMergingSplittingAndFlushing) {
  {
    SCOPED_TRACE("silence of 13600 samples merges");
    SegmentPlanner p;
    EXPECT_TRUE(p.push({16000, 32000}).empty());
    EXPECT_TRUE(p.push({32000 + 13600, 60000}).empty());
    EXPECT_EQ(p.finish(1'000'000), (std::vector<Span>{{12800, 63200}}));
  }
  {
    SCOPED_TRACE("silence of 13601 samples does not");
    SegmentPlanner p;
    EXPECT_TRUE(p.push({16000, 32000}).empty());
    EXPECT_EQ(p.push({32000 + 13601, 60000}), (std::vector<Span>{{12800, 35200}}));
    EXPECT_EQ(p.finish(1'000'000), (std::vector<Span>{{42401, 63200}}));
  }
  {
    SCOPED_TRACE("a start before 0.2 s is clamped at 0");
    SegmentPlanner p;
    p.push({1000, 5000});
    EXPECT_EQ(p.finish(100000), (std::vector<Span>{{0, 8200}}));
    EXPECT_FALSE(p.pending());
    EXPECT_TRUE(p.finish(100000).empty());
  }
  {
    SCOPED_TRACE("30 s become 12, 12 and 6 s");
    EXPECT_EQ(split_span({0, 480000}), (std::vector<Span>{{0, 192000}, {192000, 384000}, {384000, 480000}}));
    SegmentPlanner p;
    p.push({3200, 476800});
    EXPECT_EQ(p.finish(480000).size(), 3u);
    EXPECT_TRUE(split_span({5, 5}).empty());
  }
  {
    SCOPED_TRACE("flushed only when the reader is 60.928 s past the end");
    SegmentPlanner p;
    p.push({100000, 116800});  // pending (96800, 120000)
    const uint64_t due = 120000 + 7200 + 967648;
    EXPECT_EQ(due - 120000, 974848u);  // 60.928 s
    EXPECT_TRUE(p.flush_if_due(due).empty());
    EXPECT_EQ(p.flush_if_due(due + 1), (std::vector<Span>{{96800, 120000}}));
    EXPECT_FALSE(p.pending());
  }
  {
    SCOPED_TRACE("clipped to the samples read at the end");
    SegmentPlanner p;
    p.push({3300, 50000});
    EXPECT_EQ(p.finish(30000), (std::vector<Span>{{100, 30000}}));
    p.push({50000, 60000});
    EXPECT_TRUE(p.finish(40000).empty());  // nothing of it was read: an empty span gives no chunk
  }
}

// Random segment streams through the planner and the sliding window: every chunk's samples are
// those a whole buffer of the audio gives, while the window stays bounded.
TEST(PlannerTest, TheSlidingWindowHoldsEverySampleAChunkNeeds) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const uint64_t total = 16000ull * (60 + rng() % 240);  // 1 to 5 minutes
    std::vector<float> whole(total);
    for (uint64_t i = 0; i < total; ++i) whole[i] = static_cast<float>(i % 9973) + 0.25f;

    // Segments: speech of 0.3 to 15 s, silences of 0 to 90 s.
    std::vector<Span> segments;
    for (uint64_t at = rng() % 32000; at < total;) {
      const uint64_t len = 4800 + rng() % 240000;
      const uint64_t end = std::min(at + len, total);
      segments.emplace_back(at, end);
      at = end + (rng() % 4 == 0 ? rng() % 1'440'000 : rng() % 20000) + 1;
    }

    SegmentPlanner planner;
    AudioWindow window;
    size_t next_segment = 0;
    size_t chunks = 0;
    size_t largest_window = 0;
    auto check = [&](const std::vector<Span>& planned) {
      for (auto chunk : planned) {
        ++chunks;
        auto got = window.slice(chunk);
        const uint64_t end = std::min(chunk.second, total);
        ASSERT_EQ(window.slice_start(chunk), chunk.first);
        ASSERT_EQ(got.size(), end - chunk.first);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + static_cast<std::ptrdiff_t>(chunk.first)));
        ASSERT_LE(chunk.second - chunk.first, kMaxChunk);
      }
    };
    uint64_t read = 0;
    while (read < total) {
      const uint64_t n = std::min<uint64_t>(512, total - read);
      window.append(std::span<const float>(whole.data() + read, n));
      read += n;
      // Segments become known once the reader is past their end (as a detector reports them).
      while (next_segment < segments.size() && segments[next_segment].second <= read) {
        check(planner.push(segments[next_segment++]));
      }
      check(planner.flush_if_due(read));
      window.trim(read, planner);
      largest_window = std::max(largest_window, window.samples.size());
    }
    check(planner.finish(read));
    EXPECT_GT(chunks, 0u);
    // About 61 s behind the reader plus a pending span (at most a few merged segments).
    EXPECT_LT(largest_window, 16000u * 61 + 16000 + 2 * kPad + 16000u * 300);
  }
}

TEST(PlannerTest, AChunkOutsideTheWindowIsNotRecognized) {
  sherpa_asr::testing::TestRecognizer recognizer;
  AudioWindow window;
  window.offset = 32000;
  window.samples.assign(16000, 0.5f);
  std::vector<Cue> cues;
  recognize_chunk(recognizer, window, {0, 16000}, cues);
  recognize_chunk(recognizer, window, {48000, 64000}, cues);
  EXPECT_TRUE(recognizer.chunks().empty());
  EXPECT_TRUE(cues.empty());

  // A chunk reaching into the window is clipped to it and timed from its first held sample.
  recognize_chunk(recognizer, window, {24000, 40000}, cues);
  EXPECT_EQ(recognizer.chunks(), std::vector<size_t>{8000});
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_DOUBLE_EQ(cues[0].start, 2.0);
  EXPECT_EQ(cues[0].text, "chunk 1 lasts 0.50 seconds.");
}

}  // namespace
}  // namespace kz::subtitle_tools
