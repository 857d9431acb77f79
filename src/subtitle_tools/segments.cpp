/*
 * Turns the recognized text of a chunk, with optional token times, into subtitle cues and writes
 * cues as SRT. append_chunk_cues gives the characters times, collects the places where text may
 * break, cuts it into spans and appends a cue for each visible one; best_line_split serves both
 * the cutting and the final wrapping. Text is decoded into Char entries that keep byte positions,
 * so decisions are made on characters while cuts are byte offsets. No mutable state is shared, and
 * the trimmed views point into the caller's text.
 */
#include "subtitle_tools/segments.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <tuple>

namespace kz::subtitle_tools {

namespace {

// Both ends of a range are included. A character in one of them counts as two columns.
constexpr std::array<std::pair<char32_t, char32_t>, 12> kWideRanges = {{
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF},
    {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x3FFFD},
}};
// The straight double quote is in this list and in the closers, since the character alone doesn't
// tell which side it stands on.
constexpr char32_t kOpeners[] = {U'"', U'(', U'[', U'\u300A', U'\u300C', U'\u300E',
                                 U'\u00A1', U'\u00BF', U'\u2018', U'\uFF08', U'\u201C'};
constexpr char32_t kClosers[] = {U'"', U'\'', U')', U']', U'\u300B', U'\u300D', U'\u300F', U'\u2019', U'\u201D', U'\uFF09'};
constexpr char32_t kSentenceEnds[] = {U'.', U'!', U'?', U'\u2026', U'\u3002', U'\uFF1F', U'\uFF01'};
constexpr char32_t kClauseBreaks[] = {U',', U';', U'\u3001', U'\uFF0C', U'\uFF1A', U'\uFF1B'};
// Compared with the whole word, dot and case included: "Dr." is an abbreviation here, "dr." ends a
// sentence.
constexpr std::string_view kAbbreviations[] = {"Mr.", "Mrs.", "Ms.", "Dr.", "St.", "Jr.", "Sr.", "Prof.", "vs."};

template <size_t N>
bool in(const char32_t (&set)[N], char32_t c) {
  return std::find(std::begin(set), std::end(set), c) != std::end(set);
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_opener(char32_t c) { return in(kOpeners, c); }
bool is_closer(char32_t c) { return in(kClosers, c); }

struct Char {
  char32_t cp;
  size_t pos;  // byte position
  size_t len;  // bytes
};

// Ill-formed bytes become U+FFFD but keep their position and length, so the entries cover the text
// without gaps and any of them can be mapped back to bytes.
std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    out.push_back({static_cast<char32_t>(c), static_cast<size_t>(at), static_cast<size_t>(i - at)});
  }
  return out;
}

// Works on decoded characters, so a multi-byte space is removed whole. The result is a view into
// the argument, which must outlive it.
std::string_view trim(std::string_view text) {
  auto chars = decode(text);
  size_t a = 0, b = chars.size();
  while (a < b && is_space(chars[a].cp)) ++a;
  while (b > a && is_space(chars[b - 1].cp)) --b;
  if (a == b) return {};
  return text.substr(chars[a].pos, chars[b - 1].pos + chars[b - 1].len - chars[a].pos);
}

std::string_view trim_end(std::string_view text) {
  auto chars = decode(text);
  size_t b = chars.size();
  while (b > 0 && is_space(chars[b - 1].cp)) --b;
  return b == 0 ? std::string_view() : text.substr(0, chars[b - 1].pos + chars[b - 1].len);
}

// The last character of the word once its trailing closers are stripped.
std::optional<char32_t> last_before_closers(std::string_view word) {
  auto chars = decode(word);
  size_t b = chars.size();
  while (b > 0 && is_closer(chars[b - 1].cp)) --b;
  // A word made of closers alone has no such character. For a word ending in a full stop, a quote
  // and a bracket, the full stop is found.
  if (b == 0) return std::nullopt;
  return chars[b - 1].cp;
}

// Tells whether a new piece of text may begin with this character. Other punctuation fails the
// test and so stays with the word before it.
bool is_alnum_or_opener(char32_t c) {
  if (c < 0x80 && (std::isalnum(static_cast<unsigned char>(c)) != 0)) return true;
  const auto u = static_cast<UChar32>(c);
  if (u_isUAlphabetic(u)) return true;
  const int8_t type = u_charType(u);
  if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return true;
  return is_opener(c);
}

// The word boundaries of the text (byte positions), by the rules of UAX #29: ICU's word
// iterator, plus the boundaries between two characters of word-break class Other that the
// standard rules give everywhere and ICU's dictionary segmentation of CJK text leaves out.
std::vector<size_t> word_boundaries(std::string_view text, const std::vector<Char>& chars) {
  std::vector<size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* bi = ubrk_open(UBRK_WORD, "", nullptr, 0, &status);
  // The ICU calls share one status. If opening fails, the iterator is not walked and just the
  // pairs found below give boundaries.
  if (U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
  if (U_SUCCESS(status)) {
    // The iterator runs over UTF-8 text, so its positions are byte offsets and fit Char::pos
    // directly.
    for (int32_t p = ubrk_first(bi); p != UBRK_DONE; p = ubrk_next(bi)) out.push_back(static_cast<size_t>(p));
  }
  if (bi) ubrk_close(bi);
  if (ut) utext_close(ut);
  for (size_t i = 1; i < chars.size(); ++i) {
    const auto before = u_getIntPropertyValue(static_cast<UChar32>(chars[i - 1].cp), UCHAR_WORD_BREAK);
    const auto after = u_getIntPropertyValue(static_cast<UChar32>(chars[i].cp), UCHAR_WORD_BREAK);
    if (before == U_WB_OTHER && after == U_WB_OTHER) out.push_back(chars[i].pos);
  }
  // The two sources can name the same place. Sorting and removing duplicates gives the rising,
  // distinct positions that the break list is built from.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

bool is_wide(char32_t c) {
  return std::any_of(kWideRanges.begin(), kWideRanges.end(), [c](auto r) { return c >= r.first && c <= r.second; });
}

// Counts columns, not characters: U+4E00 followed by 'a' is 3 wide.
size_t display_width(std::string_view text) {
  size_t width = 0;
  for (const auto& ch : decode(text)) width += is_wide(ch.cp) ? 2 : 1;
  return width;
}

bool is_sentence_end(std::string_view word) {
  auto chars = decode(word);
  size_t a = 0;
  while (a < chars.size() && is_opener(chars[a].cp)) ++a;
  // Only openers are skipped for the abbreviation test: "(Dr." leaves "Dr." and is no sentence
  // end, while "Dr.)" doesn't match and counts as one through its full stop.
  const std::string_view rest = a < chars.size() ? word.substr(chars[a].pos) : std::string_view();
  if (std::find(std::begin(kAbbreviations), std::end(kAbbreviations), rest) != std::end(kAbbreviations)) return false;
  auto last = last_before_closers(word);
  return last && in(kSentenceEnds, *last);
}

bool is_clause_break(std::string_view word) {
  auto last = last_before_closers(word);
  return last && in(kClauseBreaks, *last);
}

std::optional<LineSplit> best_line_split(std::string_view text, size_t start, size_t end,
                                         const std::vector<size_t>& breaks) {
  std::optional<LineSplit> best;
  std::tuple<bool, bool, size_t, bool> best_key;
  for (size_t p : breaks) {
    // Only breaks strictly inside the range count, so neither side is zero bytes long. Without
    // such a break the answer is empty.
    if (p <= start || p >= end) continue;
    const std::string_view left = trim(text.substr(start, p - start));
    const std::string_view right = trim(text.substr(p, end - p));
    const size_t wl = display_width(left), wr = display_width(right);
    const size_t widest = std::max(wl, wr);
    const bool fits = widest <= static_cast<size_t>(kLineColumns);
    const bool off_punctuation = fits && !is_clause_break(left) && !is_sentence_end(left);
    // Smaller keys win, compared part by part: fitting, then a left side ending in punctuation,
    // then the narrower widest line, then a first line no longer than the second. If the first two
    // parts tie, 20/30 columns beats 30/20. On a full tie the earlier break stays.
    const std::tuple<bool, bool, size_t, bool> key{!fits, off_punctuation, widest, wl > wr};
    if (!best || key < best_key) {
      best = LineSplit{p, fits};
      best_key = key;
    }
  }
  return best;
}

void append_chunk_cues(const ChunkInput& chunk, std::vector<Cue>& cues) {
  const std::string_view text = trim(chunk.text);
  if (text.empty()) return;
  const auto chars = decode(text);
  const size_t n = chars.size();
  const double duration = chunk.chunk_duration;

  // 1. Align the tokens with the characters.
  const size_t tokens_taking_part =
      (chunk.tokens && chunk.timestamps) ? std::min(chunk.tokens->size(), chunk.timestamps->size()) : 0;
  // The token index for each character. Characters no token matched stay empty until step 2 fills
  // them.
  std::vector<std::optional<size_t>> token_of(n);
  size_t cursor = 0;
  for (size_t k = 0; k < tokens_taking_part; ++k) {
    for (const auto& tc : decode((*chunk.tokens)[k])) {
      // U+2581 is the word marker of SentencePiece vocabularies, and U+FFFD stands for bytes that
      // didn't decode, as in a token holding part of a character. Neither is searched for.
      if (is_space(tc.cp) || tc.cp == 0x2581 || tc.cp == 0xFFFD) continue;
      // A token character may pass over at most 8 non-space characters. If it isn't found, the
      // cursor stays where it was, so one stray character doesn't throw off the tokens after it:
      // with text "abc" and token characters 'x', 'a', the 'x' fails and 'a' still matches the
      // start.
      int tries = 8;
      for (size_t i = cursor; i < n && tries > 0; ++i) {
        const char32_t c = chars[i].cp;
        if (is_space(c)) continue;
        if (c == tc.cp || u_tolower(static_cast<UChar32>(c)) == u_tolower(static_cast<UChar32>(tc.cp))) {
          token_of[i] = k;
          cursor = i + 1;
          break;
        }
        --tries;
      }
    }
  }

  // 2. Character times.
  std::vector<double> starts(n), ends(n);
  const auto first_marked = std::find_if(token_of.begin(), token_of.end(), [](auto t) { return t.has_value(); });
  if (first_marked != token_of.end()) {
    // Characters before the first match borrow that match's token; later gaps, spaces included,
    // take the token before them.
    std::optional<size_t> previous = *first_marked;
    for (size_t i = 0; i < n; ++i) {
      if (token_of[i]) previous = token_of[i];
      const size_t k = *previous;
      const double start = (*chunk.timestamps)[k];
      double end;
      // The end comes from the token's own duration if there is one, else from the next token's
      // start, else from the end of the chunk.
      if (chunk.durations && k < chunk.durations->size()) {
        end = start + (*chunk.durations)[k];
      } else if (k + 1 < tokens_taking_part) {
        end = (*chunk.timestamps)[k + 1];
      } else {
        end = duration;
      }
      // Cut at the chunk's end but never before the start. In a chunk of 3.2 s, a token at 3.0
      // lasting 0.5 ends at 3.2, and one at 3.4 ends at 3.4.
      end = std::max(std::min(end, duration), start);
      starts[i] = start;
      ends[i] = end;
      // Written back so that step 3 sees borrowed characters as part of their token too.
      token_of[i] = k;
    }
  } else {
    // Without any aligned token the characters share the duration evenly: of 4 characters in 2 s,
    // the second runs from 0.5 to 1.0.
    const double m = static_cast<double>(std::max<size_t>(n, 1));
    for (size_t i = 0; i < n; ++i) {
      starts[i] = duration * static_cast<double>(i) / m;
      ends[i] = duration * static_cast<double>(i + 1) / m;
    }
  }

  // 3. Break positions.
  auto index_at = [&](size_t pos) {
    // The first character at or after the byte position; the end of the text gives n.
    return static_cast<size_t>(
        std::lower_bound(chars.begin(), chars.end(), pos, [](const Char& c, size_t p) { return c.pos < p; }) -
        chars.begin());
  };
  // With 0 in front and the text size at the back, neighbouring entries enclose pieces that cover
  // the whole text. The loop skips both values, so no piece is empty.
  std::vector<size_t> breaks{0};
  for (size_t p : word_boundaries(text, chars)) {
    if (p == 0 || p >= text.size()) continue;
    const size_t after = index_at(p);
    if (after == 0 || after >= n || chars[after].pos != p) continue;
    const char32_t next = chars[after].cp;
    const char32_t prev = chars[after - 1].cp;
    if (!is_alnum_or_opener(next)) continue;
    // Without a space, a break needs a wide character on one side. "well-known" therefore stays
    // whole although the word rules part it at the hyphen.
    if (!(is_space(prev) || is_wide(next) || is_wide(prev))) continue;
    size_t last = after;
    while (last > 0 && is_space(chars[last - 1].cp)) --last;
    // A break never falls inside one token (text without aligned tokens has none to fall in).
    if (last > 0 && token_of[last - 1] && token_of[last - 1] == token_of[after]) continue;
    breaks.push_back(p);
  }
  breaks.push_back(text.size());

  // 4. Cut into cue spans.
  std::vector<std::pair<size_t, size_t>> spans;
  auto wide_at_least = [&](size_t a, size_t b, size_t columns) {
    return display_width(trim(text.substr(a, b - a))) >= columns;
  };
  size_t s = 0;
  for (size_t w = 0; w + 1 < breaks.size(); ++w) {
    const size_t a = breaks[w], b = breaks[w + 1];
    // Once this piece would push the span past one line, the span goes on only if some two-line
    // split fits. The a > s test keeps a single overlong piece from closing an empty span.
    if (a > s && wide_at_least(s, b, kLineColumns + 1)) {
      auto split = best_line_split(text, s, b, breaks);
      if (!split || !split->fits) {
        // The span closes before the current piece, which then opens the next one.
        spans.emplace_back(s, a);
        s = a;
      }
    }
    const std::string_view word = trim_end(text.substr(a, b - a));
    // A sentence end closes the span at any width. A clause break does so only from a full line
    // on, so short clauses stay together.
    if (is_sentence_end(word)) {
      spans.emplace_back(s, b);
      s = b;
    } else if (wide_at_least(s, b, kLineColumns) && is_clause_break(word)) {
      spans.emplace_back(s, b);
      s = b;
    }
  }
  // Keeps trailing text that ends without closing punctuation.
  if (s < text.size()) spans.emplace_back(s, text.size());

  // 5. One cue per span with something visible.
  for (auto [a, b] : spans) {
    // Spaces at both edges are left out, so the cue's times come from visible characters; a span
    // of spaces alone gives no cue.
    size_t j = index_at(a), l = index_at(b);
    while (j < l && is_space(chars[j].cp)) ++j;
    while (l > j && is_space(chars[l - 1].cp)) --l;
    if (j == l) continue;
    const double start = starts[j];
    double end = start;
    // The latest end is searched for, because token durations may overlap and the last character
    // need not end last.
    for (size_t i = j; i < l; ++i) end = std::max(end, ends[i]);
    std::string cue_text(trim(text.substr(a, b - a)));
    if (display_width(cue_text) >= static_cast<size_t>(kLineColumns + 1)) {
      // Here a split that doesn't fit is taken too, since two long lines are better than one. With
      // no break inside, the text stays on one line.
      if (auto split = best_line_split(text, a, b, breaks)) {
        cue_text = std::string(trim(text.substr(a, split->position - a))) + "\n" +
                   std::string(trim(text.substr(split->position, b - split->position)));
      }
    }
    // Times move from chunk-relative to absolute. A very short cue is stretched to kMinCueSeconds,
    // even past the end of its chunk.
    cues.push_back(Cue{std::move(cue_text), chunk.chunk_start + start,
                       chunk.chunk_start + std::max(end, start + kMinCueSeconds)});
  }
}

std::string format_srt_time(double seconds) {
  const double clamped = std::max(seconds, 0.0);
  // Rounding to whole milliseconds comes before the split into fields, so the carry is right:
  // 59.9996 s becomes 60000 ms and prints as 00:01:00,000. Negative times print as zero.
  const auto ms = static_cast<uint64_t>(std::llround(clamped * 1000.0));
  char out[48];
  std::snprintf(out, sizeof out, "%02llu:%02llu:%02llu,%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return out;
}

std::string srt_text(const std::vector<Cue>& cues) {
  std::string out;
  for (size_t i = 0; i < cues.size(); ++i) {
    const auto& cue = cues[i];
    out += std::to_string(i + 1);
    out += '\n';
    out += format_srt_time(cue.start);
    out += " --> ";
    // An end before the start is raised to the start, so no entry runs backwards.
    out += format_srt_time(std::max(cue.end, cue.start));
    out += '\n';
    out += cue.text;
    // SRT parts its entries by an empty line, hence the second line break.
    out += "\n\n";
  }
  return out;
}

}  // namespace kz::subtitle_tools
