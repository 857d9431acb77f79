/*
 * Checks how generated files are numbered and how the one-job queue behaves from start to end
 * phase. The queue test subscribes to a real bus before the job starts, runs and cancels the job,
 * then drains the events and compares them with the fractions that should have passed the 0.01
 * step.
 */
#include "subtitle_tools/generation_queue.hpp"

#include <gtest/gtest.h>

#include "app-support/event_bus.hpp"

namespace kz::subtitle_tools {
namespace {

TEST(GeneratedNameTest, NumbersAndReplacedResources) {
  // Ids 5 to 7 must never count: another stem, a number one above the 32-bit maximum, and a number
  // that isn't digits. Id 3 has the older name form, which carries no number but is still
  // replaced.
  const std::vector<NamedResource> item = {
      {1, "clip.mp4"}, {2, "clip.gen-1.srt"}, {3, "clip.generated.srt"}, {4, "clip.en.srt"},
      {5, "other.gen-7.srt"}, {6, "clip.gen-4294967296.srt"}, {7, "clip.gen-x.srt"}};
  struct Case {
    const char* name;
    bool replace;
    std::vector<std::string> in_folder;
    std::string expected;
    std::vector<int64_t> replaced;
  };
  // In the last case the item's largest number is 1, so the search starts at 2, finds 2 and 3 in
  // the folder and settles on 4.
  const Case cases[] = {
      {"replace: nothing kept counts", true, {}, "clip.gen-1.srt", {2, 3}},
      {"keep: one more than the largest", false, {}, "clip.gen-2.srt", {}},
      {"a foreign file in the folder takes the name", true, {"clip.gen-1.srt"}, "clip.gen-2.srt", {2, 3}},
      {"several foreign files", false, {"clip.gen-2.srt", "clip.gen-3.srt"}, "clip.gen-4.srt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = [&](const std::string& name) {
      return std::find(c.in_folder.begin(), c.in_folder.end(), name) != c.in_folder.end();
    };
    auto out = generated_subtitle_name("clip", item, c.replace, taken);
    EXPECT_EQ(out.file_name, c.expected);
    EXPECT_EQ(out.replaced_ids, c.replaced);
  }
  // Without a folder to look into (a managed copy, a read-only volume) only the item counts.
  EXPECT_EQ(generated_subtitle_name("video", {{9, "video.gen-41.srt"}}, false, nullptr).file_name, "video.gen-42.srt");
}

GenerationProgress progress(GenerationPhase phase, float fraction = 0) {
  GenerationProgress p;
  p.media_id = 7;
  p.resource_id = 8;
  p.file_name = "clip.mp4";
  p.phase = phase;
  p.fraction = fraction;
  return p;
}

TEST(GenerationQueueTest, OneJobAtATimeWithItsProgress) {
  GenerationQueue queue;
  auto bus = app_support::make_bus_state();
  auto events = app_support::subscribe(*bus);
  EXPECT_FALSE(queue.status());
  queue.cancel();  // nothing runs: nothing happens
  app_support::CancellationToken token;
  ASSERT_TRUE(queue.try_start(progress(GenerationPhase::Loading), token));
  // The refused start must leave the first job's progress and token in place; the cancel further
  // down proves that the token is still the first one.
  EXPECT_FALSE(queue.try_start(progress(GenerationPhase::Loading), app_support::CancellationToken()));
  EXPECT_EQ(queue.running_file(), "clip.mp4");

  FractionReporter report(queue, bus.get(), progress(GenerationPhase::Transcribing), token,
                          app_support::CancellationToken());
  // 0.004, 0.015 and 0.505 lie less than 0.01 above the last published value, and 0.0 equals the
  // starting value, so four of the eight are published.
  const float fractions[] = {0.0f, 0.004f, 0.01f, 0.015f, 0.02f, 0.5f, 0.505f, 0.99f};
  for (float f : fractions) EXPECT_TRUE(report(f));
  ASSERT_TRUE(queue.status());
  EXPECT_EQ(queue.status()->phase, GenerationPhase::Transcribing);
  EXPECT_FLOAT_EQ(queue.status()->fraction, 0.99f);

  queue.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(report(0.995f));

  // Cancelling alone didn't free the slot; this end phase does, which lets the next try_start
  // succeed.
  queue.publish_progress(progress(GenerationPhase::Cancelled), bus.get());
  EXPECT_FALSE(queue.status());
  EXPECT_TRUE(queue.try_start(progress(GenerationPhase::Loading), app_support::CancellationToken()));

  // The events: each published fraction moved by at least 0.01, then the end phase.
  std::vector<float> published;
  std::optional<GenerationPhase> last;
  // try_start posts no event itself, so no Loading event is expected here. The loop ends when the
  // subscription has nothing left.
  for (auto e = events.try_recv(); e.value; e = events.try_recv()) {
    auto* p = std::get_if<app_support::WebviewEvent::SubtitleGenerateProgress>(&e.value->value);
    ASSERT_NE(p, nullptr);
    last = p->payload.phase;
    if (p->payload.phase == GenerationPhase::Transcribing) published.push_back(p->payload.fraction);
  }
  EXPECT_EQ(published, (std::vector<float>{0.01f, 0.02f, 0.5f, 0.99f}));
  EXPECT_EQ(last, GenerationPhase::Cancelled);
}

}  // namespace
}  // namespace kz::subtitle_tools
