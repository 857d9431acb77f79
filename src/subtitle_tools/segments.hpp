// Transcript assembly: the recognizer's text and tokens of one chunk become timed subtitle cues
// that fit two lines of 42 columns, cut at sentence ends (and, for long cues, at clause
// punctuation); and the finished cues become SRT text. Widths count East-Asian wide characters
// as two columns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::subtitle_tools {

struct Cue {
  std::string text;  // one line, or two joined by "\n"
  double start = 0;  // seconds within the media file
  double end = 0;
};

inline constexpr int kLineColumns = 42;
inline constexpr double kMinCueSeconds = 0.8;

// One recognized chunk.
struct ChunkInput {
  std::string_view text;
  const std::vector<std::string>* tokens = nullptr;
  const std::vector<float>* timestamps = nullptr;  // token starts, seconds from the chunk start
  const std::vector<float>* durations = nullptr;   // token durations, seconds
  double chunk_start = 0;
  double chunk_duration = 0;
};

// Appends the chunk's cues to `cues`.
void append_chunk_cues(const ChunkInput& chunk, std::vector<Cue>& cues);

// 2 columns for each wide character, 1 for the rest.
size_t display_width(std::string_view text);
bool is_wide(char32_t c);
bool is_sentence_end(std::string_view word);
bool is_clause_break(std::string_view word);

struct LineSplit {
  size_t position = 0;  // byte position in the text
  bool fits = false;    // both lines at most 42 columns
};
// The best place to lay the span [start, end) of `text` out on two lines, among the break
// positions strictly inside it.
std::optional<LineSplit> best_line_split(std::string_view text, size_t start, size_t end,
                                         const std::vector<size_t>& breaks);

// Seconds as "HH:MM:SS,mmm" (negative as zero; hours not wrapped).
std::string format_srt_time(double seconds);
// The cues as SRT text, numbered from 1.
std::string srt_text(const std::vector<Cue>& cues);

}  // namespace kz::subtitle_tools
