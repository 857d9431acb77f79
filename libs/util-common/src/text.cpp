/*
 * Text helpers built on one strict UTF-8 decoder. decode_utf8 reads one character at a byte offset
 * and answers its length, or 0 when the bytes there are malformed; trimming, counting, validation
 * and lossy conversion step through text by that length and differ in what they do on 0. Functions
 * that return a string_view point into the caller's text, which must outlive the result.
 */
#include "util-common/text.hpp"

#include <cstdint>

namespace kz::util {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs i < s.size(), as the first byte is read unchecked. `out` is written on success and left
// alone when the answer is 0.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // The lead byte fixes the length, its payload bits and the smallest value that needs this
    // length; `min` serves to refuse overlong forms below.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // E2 80 A8 runs through 0x02 and 0x80 to 0x2028.
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 AF comes out as 0x2F, below the two-byte minimum 0x80, and is refused; so are surrogates
  // and values past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

namespace {

size_t decode(std::string_view s, size_t i, char32_t& out) { return decode_utf8(s, i, out); }

// Length of the well-formed sequence ending at `end` (exclusive), 0 when none.
size_t decode_back(std::string_view s, size_t end, char32_t& out) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const size_t start = end - len;
    // Continuation bytes are stepped over until a lead byte turns up, and its sequence must end
    // exactly at `end`. In 'a' followed by a stray A9, 'a' decodes to length 1 instead of 2, so
    // the answer is 0.
    if ((static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) continue;
    return decode(s, start, out) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string_view> strip_str_suffix(std::string_view text, std::string_view suffix) {
  // An empty suffix matches and gives the whole text, which differs from nullopt for no match.
  if (!text.ends_with(suffix)) return std::nullopt;
  return text.substr(0, text.size() - suffix.size());
}

std::optional<std::string_view> strip_char_suffix(std::string_view text, char suffix) {
  if (text.empty() || text.back() != suffix) return std::nullopt;
  return text.substr(0, text.size() - 1);
}

std::string_view trim_start_char(std::string_view text, char c) {
  const size_t pos = text.find_first_not_of(c);
  return pos == std::string_view::npos ? std::string_view{} : text.substr(pos);
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const size_t n = decode(text, begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  size_t end = text.size();
  // Blank text was used up by the loop above, so begin equals end here and the result is empty.
  while (end > begin) {
    char32_t c;
    const size_t n = decode_back(text, end, c);
    if (n == 0 || !is_white_space(c)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    char32_t c;
    const size_t n = decode(text, i, c);
    // A malformed byte counts as one character, and stepping over it keeps the loop moving.
    i += n == 0 ? 1 : n;
  }
  return count;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = decode(text, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = decode(text, i, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal prefix of a would-be sequence, as one replacement character.
      size_t skip = 1;
      // E2 80 before 'x' becomes a single replacement character. The test on the first byte makes
      // a stray continuation byte stand for itself instead of absorbing those after it.
      while (i + skip < text.size() && skip < 4 && (static_cast<uint8_t>(text[i + skip]) & 0xC0) == 0x80 &&
             static_cast<uint8_t>(text[i]) >= 0xC0)
        ++skip;
      i += skip;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// Absent and blank values give the same error; a present one is returned trimmed.
std::expected<std::string, std::string> require_text(std::string_view name, std::optional<std::string_view> value) {
  if (value) {
    const std::string_view t = trim(*value);
    if (!t.empty()) return std::string(t);
  }
  return std::unexpected(std::string(name) + " is required");
}

std::optional<std::string> normalize_optional_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view t = trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace kz::util
