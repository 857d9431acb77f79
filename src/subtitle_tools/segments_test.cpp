/*
 * Checks transcript assembly from the outside: a test builds a small recognizer output, passes it
 * to append_chunk_cues and compares the text and times of the cues that come back. word_tokens
 * makes evenly timed tokens, cues_of wraps them in a ChunkInput, and texts reduces the cues to
 * their strings for tests that only look at the cutting. Tests that need uneven times, one token
 * per character or no tokens fill the ChunkInput themselves. The word, width, line split and SRT
 * functions are also called directly.
 */
#include "subtitle_tools/segments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kz::subtitle_tools {
namespace {

// A recognizer's output for a text: one token per space-separated word ("▁" marks the word
// start), word i starting at i × step seconds.
struct Tokens {
  std::vector<std::string> texts;
  std::vector<float> starts;
};
Tokens word_tokens(const std::string& text, float step = 0.5f) {
  Tokens t;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    // The start must be pushed before the text: the size of `texts` is still the index of this
    // word, so the first word starts at 0.
    t.starts.push_back(step * static_cast<float>(t.texts.size()));
    t.texts.push_back("\xE2\x96\x81" + word);
  }
  return t;
}

// ChunkInput only views the text and points at the token vectors, so `t` has to stay alive until
// append_chunk_cues returns. The arguments here run duration then chunk_start, the reverse of the
// field order in ChunkInput.
std::vector<Cue> cues_of(const std::string& text, double duration = 10, double chunk_start = 0) {
  auto t = word_tokens(text);
  std::vector<Cue> cues;
  append_chunk_cues({text, &t.texts, &t.starts, nullptr, chunk_start, duration}, cues);
  return cues;
}

std::vector<std::string> texts(const std::vector<Cue>& cues) {
  std::vector<std::string> out;
  for (const auto& c : cues) out.push_back(c.text);
  return out;
}

TEST(SegmentsTest, SentenceEndsCutCues) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Besides plain ends, the cases pin that a title such as "Mr." does not cut, that a closing
  // quote or bracket stays with its sentence, that outer spaces are dropped, and that trailing
  // text without punctuation still becomes a cue.
  const Case cases[] = {
      {"Hello world. How are you?", {"Hello world.", "How are you?"}},
      {"Mr. Smith arrived. He left.", {"Mr. Smith arrived.", "He left."}},
      {"He said \xE2\x80\x9Cno.\xE2\x80\x9D Then he left.", {"He said \xE2\x80\x9Cno.\xE2\x80\x9D", "Then he left."}},
      {"  spaced out words  ", {"spaced out words"}},
      {"Dr. Who? (Yes!) Fine", {"Dr. Who?", "(Yes!)", "Fine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(texts(cues_of(c.text)), c.expected);
  }
}

TEST(SegmentsTest, CueTimesComeFromTheTokens) {
  // Words start every 0.5 s: "Hello"=0, "world."=0.5, "How"=1.0, "are"=1.5, "you?"=2.0.
  auto cues = cues_of("Hello world. How are you?", 10, 100);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_DOUBLE_EQ(cues[0].start, 100.0);
  EXPECT_DOUBLE_EQ(cues[0].end, 101.0);  // "world." ends where "How" starts
  EXPECT_DOUBLE_EQ(cues[1].start, 101.0);
  EXPECT_DOUBLE_EQ(cues[1].end, 110.0);  // the last token lasts to the chunk's end
}

TEST(SegmentsTest, AShortCueIsShownForAtLeastEightTenths) {
  std::vector<std::string> tokens{"\xE2\x96\x81Yes."};
  // The token runs from 5.2 to 5.3 s, only 0.1 s, so the end moves to 5.2 + 0.8 = 6.0, still
  // inside the chunk that ends at 8.0. Neither 0.2f nor 0.1f is exact in binary, hence the
  // tolerance below.
  std::vector<float> starts{0.2f}, durations{0.1f};
  std::vector<Cue> cues;
  append_chunk_cues({"Yes.", &tokens, &starts, &durations, 5.0, 3.0}, cues);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_NEAR(cues[0].start, 5.2, 1e-6);
  EXPECT_NEAR(cues[0].end, 6.0, 1e-6);
}

TEST(SegmentsTest, LongCuesGoOnTwoBalancedLines) {
  // 60 columns, no punctuation.
  const std::string sixty = "alpha bravo charlie delta echo foxtrot golf hotel india juli";
  ASSERT_EQ(display_width(sixty), 60u);
  auto cues = cues_of(sixty);
  ASSERT_EQ(cues.size(), 1u);
  const auto nl = cues[0].text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = cues[0].text.substr(0, nl), second = cues[0].text.substr(nl + 1);
  EXPECT_EQ(first, "alpha bravo charlie delta echo");  // 30 + 29: the narrowest widest line
  EXPECT_EQ(second, "foxtrot golf hotel india juli");

  // Two layouts with the same widest line: the one whose first line is not the wider wins.
  const std::string a = "aaaaaaa bbbbbbb ccccccc dddd", b = "eeeeeee fffffff ggggggg hhhh";
  // The text is 28 + 3 + 28 = 59 columns. Breaking before "x" gives lines of 28 and 30, breaking
  // after it 30 and 28, so the widest line is 30 either way and only the tie rule decides.
  auto even = cues_of(a + " x " + b);
  ASSERT_EQ(even.size(), 1u);
  EXPECT_EQ(even[0].text, a + "\nx " + b);

  const std::string forty_two(42, 'x');
  // The pair sits on both sides of the limit: 20 + 1 + 21 = 42 columns stay on one line, and one
  // more letter forces the break at the only space.
  const std::string two_words_42 = "aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbb";
  const std::string two_words_43 = "aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbb";
  ASSERT_EQ(display_width(two_words_42), 42u);
  EXPECT_EQ(texts(cues_of(two_words_42)), std::vector<std::string>{two_words_42});
  EXPECT_EQ(texts(cues_of(two_words_43)),
            std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaa\nbbbbbbbbbbbbbbbbbbbbbb"});
}

TEST(SegmentsTest, TextBeyondTwoLinesStartsANewCue) {
  // 4 × 29 columns: no two-line layout holds it, so cues close before the word that overflows.
  const std::string text =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen "
      "eighteen nineteen twenty";
  auto cues = cues_of(text, 20);
  ASSERT_GE(cues.size(), 2u);
  std::string joined;
  for (const auto& c : cues) {
    // Visits the first line and then the second. Without a newline the second view is empty and
    // has width 0; taking substr(npos + 1) instead would wrap to 0 and measure the first line
    // again.
    for (std::string_view line : {std::string_view(c.text).substr(0, c.text.find('\n')),
                                  c.text.find('\n') == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(c.text).substr(c.text.find('\n') + 1)}) {
      EXPECT_LE(display_width(line), 42u) << c.text;
    }
    std::string flat = c.text;
    // With line breaks turned back into spaces, the joined cues must equal the input, which shows
    // that no word was lost, repeated or moved at a cut.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    joined += (joined.empty() ? "" : " ") + flat;
  }
  EXPECT_EQ(joined, text);
  for (size_t i = 1; i < cues.size(); ++i) EXPECT_LE(cues[i - 1].start, cues[i].start);
}

TEST(SegmentsTest, ChineseBreaksBetweenIdeographs) {
  // 30 ideographs (60 columns), one token per character.
  std::string han;
  // Steps through 30 code points from 0x4E00 to 0x5231, all of which take three bytes in UTF-8,
  // and encodes them by hand. The first one becomes E4 B8 80.
  for (char32_t c = 0x4E00; c < 0x4E00 + 30 * 37; c += 37) {
    han += static_cast<char>(0xE0 | (c >> 12));
    han += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    han += static_cast<char>(0x80 | (c & 0x3F));
  }
  ASSERT_EQ(display_width(han), 60u);
  std::vector<std::string> tokens;
  std::vector<float> starts;
  // Three bytes are one character here, so each slice is a whole character. The start uses size()
  // - 1 because the token has already been pushed.
  for (size_t i = 0; i < han.size(); i += 3) {
    tokens.push_back(han.substr(i, 3));
    starts.push_back(0.2f * static_cast<float>(tokens.size() - 1));
  }
  std::vector<Cue> cues;
  append_chunk_cues({han, &tokens, &starts, nullptr, 0, 6}, cues);
  ASSERT_EQ(cues.size(), 1u);
  const auto nl = cues[0].text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(display_width(cues[0].text.substr(0, nl)), 30u);
  EXPECT_EQ(display_width(cues[0].text.substr(nl + 1)), 30u);

  // "，" after at least 42 columns closes a cue: 22 ideographs + "，" + 5 more.
  const std::string clause = han.substr(0, 22 * 3) + "\xEF\xBC\x8C" + han.substr(22 * 3, 5 * 3);
  // The 22 ideographs and the comma make 46 columns, enough for the comma to close the cue. Its
  // lines can be 22 and 24 or 24 and 22 columns wide; the layout whose first line is not the wider
  // is expected, so 11 ideographs come first.
  std::vector<Cue> two;
  append_chunk_cues({clause, nullptr, nullptr, nullptr, 0, 6}, two);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].text, han.substr(0, 11 * 3) + "\n" + han.substr(11 * 3, 11 * 3) + "\xEF\xBC\x8C");
  EXPECT_EQ(two[1].text, han.substr(22 * 3, 5 * 3));
}

TEST(SegmentsTest, ATokenMissingFromTheTextLeavesItsNeighboursTimed) {
  // The token "qqq" is not in the text: it gets no character, and the sentence after it still
  // takes its times from its own token.
  std::vector<std::string> tokens{"\xE2\x96\x81the", "\xE2\x96\x81qqq", "\xE2\x96\x81" "end.", "\xE2\x96\x81Sky."};
  std::vector<float> starts{1.0f, 2.0f, 2.5f, 3.0f};
  std::vector<Cue> cues;
  append_chunk_cues({"The end. Sky.", &tokens, &starts, nullptr, 0, 4}, cues);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_DOUBLE_EQ(cues[0].start, 1.0);
  EXPECT_DOUBLE_EQ(cues[0].end, 3.0);  // "end." lasts until "Sky." starts
  EXPECT_DOUBLE_EQ(cues[1].start, 3.0);
  EXPECT_DOUBLE_EQ(cues[1].end, 4.0);

  // Without token times the characters spread evenly over the chunk.
  std::vector<Cue> even;
  // Seven characters over 7 s give one second each, counted from the chunk start at 10. The tokens
  // are passed without timestamps, so they must not affect the times.
  append_chunk_cues({"Hi. Yo.", &tokens, nullptr, nullptr, 10, 7}, even);
  ASSERT_EQ(even.size(), 2u);
  EXPECT_DOUBLE_EQ(even[0].start, 10.0);
  EXPECT_DOUBLE_EQ(even[1].start, 14.0);  // "Y" is character 4 of 7
  EXPECT_DOUBLE_EQ(even[1].end, 17.0);
}

TEST(SegmentsTest, EmptyTextGivesNoCue) {
  std::vector<Cue> cues;
  // Text of nothing but whitespace counts as empty, and the null token pointers must be accepted
  // along with it.
  append_chunk_cues({" \t\n", nullptr, nullptr, nullptr, 0, 1}, cues);
  EXPECT_TRUE(cues.empty());
}

TEST(SegmentsTest, WordTests) {
  struct Case {
    std::string word;
    bool sentence_end;
    bool clause_break;
  };
  // An opening quote before "Mrs." must not hide the abbreviation, and a colon is neither kind of
  // break. A lone quote and the empty word leave nothing to judge, so both answers are false.
  const Case cases[] = {
      {"world.", true, false},    {"Mr.", false, false},  {"\xE2\x80\x9CMrs.", false, false},
      {"vs.", false, false},      {"no.\xE2\x80\x9D", true, false}, {"(yes!)", true, false},
      {"so,", false, true},       {"wait;", false, true}, {"note:", false, false},
      {"\xE5\xA5\xBD\xEF\xBC\x8C", false, true},         {"\xE5\xA5\xBD\xE3\x80\x82", true, false},
      {"\"", false, false},       {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(is_sentence_end(c.word), c.sentence_end);
    EXPECT_EQ(is_clause_break(c.word), c.clause_break);
  }
  // Two narrow letters and two wide characters give 1 + 1 + 2 + 2 columns, although the string is
  // eight bytes long.
  EXPECT_EQ(display_width("ab\xE4\xBD\xA0\xEF\xBC\x81"), 6u);
  EXPECT_TRUE(is_wide(0x20000));
  EXPECT_FALSE(is_wide(0x303F));
}

TEST(SegmentsTest, BestLineSplitPrefersPunctuationThenBalance) {
  const std::string text = "first part, and the second part of it";
  // The breaks are byte positions of word starts, plus both ends of the text, which must not be
  // chosen. Position 12 gives lines of 11 and 25 columns, position 20 gives 19 and 17.
  const std::vector<size_t> breaks{0, 6, 12, 16, 20, 27, 32, 35, text.size()};
  auto split = best_line_split(text, 0, text.size(), breaks);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->position, 12u);  // after "part," though "first part, and the" would balance better
  EXPECT_TRUE(split->fits);
  // The span [0, 6) has breaks only on its two borders, none strictly inside, so there is no split
  // to return.
  EXPECT_FALSE(best_line_split(text, 0, 6, breaks));
}

TEST(SegmentsTest, SrtTimesAndText) {
  struct Case {
    double seconds;
    std::string expected;
  };
  // Milliseconds are rounded, not cut off: 0.0005 s becomes 1 ms, while 59.9994 s stays just below
  // the minute. Hours run past 24 and may take three digits.
  const Case cases[] = {{3725.4567, "01:02:05,457"}, {-1, "00:00:00,000"},  {0.0005, "00:00:00,001"},
                        {59.9994, "00:00:59,999"},   {90000, "25:00:00,000"}, {360000.5, "100:00:00,500"}};
  for (const auto& c : cases) EXPECT_EQ(format_srt_time(c.seconds), c.expected) << c.seconds;
  // The second cue ends before it starts, and its end is written as its start, 3.0 s. A blank line
  // follows the last cue too.
  EXPECT_EQ(srt_text({{"Hello world.", 1.0, 2.5}, {"line one\nline two", 3.0, 2.0}}),
            "1\n00:00:01,000 --> 00:00:02,500\nHello world.\n\n"
            "2\n00:00:03,000 --> 00:00:03,000\nline one\nline two\n\n");
}

}  // namespace
}  // namespace kz::subtitle_tools
