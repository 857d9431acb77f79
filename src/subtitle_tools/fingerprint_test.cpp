/*
 * Pins how cue times and cue texts are read and how far two fingerprints may differ and still
 * match. Two of the tests start from the same two-cue SRT sample, one to compare it with a WebVTT
 * twin and one to shift its times.
 */
#include "subtitle_tools/fingerprint.hpp"

#include <gtest/gtest.h>

namespace kz::subtitle_tools {
namespace {

TEST(FingerprintTest, CueTimes) {
  struct Case {
    std::string text;
    std::optional<uint64_t> ms;
  };
  // "00:00:01,2345" loses its fourth digit and gives 1234. "62.5" has too few parts and "1:2:3:4"
  // too many; the other refused texts fail on a part that is not all digits or on having no colon.
  const Case cases[] = {
      {"00:01:02,500", 62500}, {"01:02.5", 62500},   {"1:02.500", 62500}, {"1:02", 62000},
      {"10:00:00.000", 36000000}, {"00:00:01,2345", 1234}, {"62.5", std::nullopt}, {"1:2:3:4", std::nullopt},
      {"a:02.5", std::nullopt}, {"00:-1:00", std::nullopt}, {"00:01:0x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cue_time(c.text), c.ms) << c.text;
}

const char* kSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nHello world.\n\n"
    "2\n00:00:03,000 --> 00:00:05,000\nline one\nline two\n\n";

TEST(FingerprintTest, SrtAndWebVttWithTheSameCuesAreTheSame) {
  auto srt = subtitle_fingerprint(kSrt);
  ASSERT_TRUE(srt);
  EXPECT_EQ(*srt, (SubtitleFingerprint{{1000, 2500, "Hello world."}, {3000, 5000, "line one\nline two"}}));
  // Says the same as kSrt despite a byte order mark, a header, CRLF line ends, a time without
  // hours, cue settings, a cue name, padding around a line and no blank line at the end.
  auto vtt = subtitle_fingerprint(
      "\xEF\xBB\xBFWEBVTT\r\n\r\n00:01.000 --> 00:02.500 align:start position:10%\r\nHello world.\r\n\r\n"
      "intro\r\n00:00:03.000 --> 00:00:05.000\r\n  line one  \r\nline two\r\n");
  ASSERT_TRUE(vtt);
  EXPECT_TRUE(same_subtitles(*srt, *vtt));
}

TEST(FingerprintTest, TimingShiftsUpTo200MsAreTheSame) {
  auto base = *subtitle_fingerprint(kSrt);
  // Works on a copy and moves start and end alike, leaving the texts equal so that only the times
  // can decide.
  auto shifted = [&](uint64_t ms) {
    auto out = base;
    for (auto& c : out) {
      c.start_ms += ms;
      c.end_ms += ms;
    }
    return out;
  };
  // The shifted list stands once on each side, so the difference is taken in both directions. 200
  // is the limit itself and still matches.
  EXPECT_TRUE(same_subtitles(base, shifted(150)));
  EXPECT_TRUE(same_subtitles(shifted(200), base));
  EXPECT_FALSE(same_subtitles(base, shifted(250)));
  auto other_text = base;
  other_text[1].text = "line one\nline 2";
  EXPECT_FALSE(same_subtitles(base, other_text));
  EXPECT_FALSE(same_subtitles(base, SubtitleFingerprint(base.begin(), base.begin() + 1)));
}

TEST(FingerprintTest, TextsWithoutCues) {
  EXPECT_FALSE(subtitle_fingerprint(""));
  EXPECT_FALSE(subtitle_fingerprint("WEBVTT\n\nNOTE nothing here\n"));
  // The start time cannot be read, so no cue opens and the text line after it belongs to nothing.
  EXPECT_FALSE(subtitle_fingerprint("1\nxx:yy --> 00:00:01,000\nbad timing\n"));
  // A timing line without text still makes a cue, with no lines.
  EXPECT_EQ(subtitle_fingerprint("00:00:01,000 --> 00:00:02,000"),
            (SubtitleFingerprint{{1000, 2000, ""}}));
}

}  // namespace
}  // namespace kz::subtitle_tools
