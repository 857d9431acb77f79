#include "media_lib/support/natural_order.hpp"

#include <cstring>

#include <unicode/uchar.h>

#include "util-common/text.hpp"

namespace kz::media_lib {
namespace {

inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline std::strong_ordering order_of(int c) {
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// The full lower-case mapping of one character: at most three characters. Only U+0130
// (capital I with dot above) maps to more than one character unconditionally.
struct LowerMapping {
  char32_t chars[3];
  int size;
};

inline LowerMapping lower_mapping(char32_t c) {
  if (c < 0x80) return {{ascii_lower(static_cast<unsigned char>(c))}, 1};
  if (c == 0x130) return {{0x69, 0x307}, 2};
  return {{static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)))}, 1};
}

// Decodes the character at `s[i]`; a malformed byte stands for U+FFFD and is one byte long.
inline size_t next_char(std::string_view s, size_t i, char32_t& out) {
  const auto byte = static_cast<unsigned char>(s[i]);
  if (byte < 0x80) {
    out = byte;
    return 1;
  }
  size_t n = util::decode_utf8(s, i, out);
  if (n == 0) {
    out = 0xFFFD;
    return 1;
  }
  return n;
}

}  // namespace

std::strong_ordering natural_order_compare(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  const size_t na = a.size();
  const size_t nb = b.size();
  for (;;) {
    if (i >= na || j >= nb) {
      if (i >= na && j >= nb) break;
      return i >= na ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);

    if (is_ascii_digit(ca) && is_ascii_digit(cb)) {
      size_t end_a = i;
      while (end_a < na && is_ascii_digit(static_cast<unsigned char>(a[end_a]))) ++end_a;
      size_t end_b = j;
      while (end_b < nb && is_ascii_digit(static_cast<unsigned char>(b[end_b]))) ++end_b;
      size_t start_a = i;
      while (start_a < end_a && a[start_a] == '0') ++start_a;
      size_t start_b = j;
      while (start_b < end_b && b[start_b] == '0') ++start_b;
      const size_t len_a = end_a - start_a;
      const size_t len_b = end_b - start_b;
      if (len_a != len_b) return len_a < len_b ? std::strong_ordering::less : std::strong_ordering::greater;
      if (len_a > 0) {
        if (int c = std::memcmp(a.data() + start_a, b.data() + start_b, len_a); c != 0) return order_of(c);
      }
      i = end_a;
      j = end_b;
      continue;
    }

    if (ca < 0x80 && cb < 0x80) {
      const unsigned char la = ascii_lower(ca);
      const unsigned char lb = ascii_lower(cb);
      if (la != lb) return la < lb ? std::strong_ordering::less : std::strong_ordering::greater;
      ++i;
      ++j;
      continue;
    }

    char32_t xa = 0;
    char32_t xb = 0;
    const size_t step_a = next_char(a, i, xa);
    const size_t step_b = next_char(b, j, xb);
    if (xa != xb) {
      const LowerMapping ma = lower_mapping(xa);
      const LowerMapping mb = lower_mapping(xb);
      const int common = ma.size < mb.size ? ma.size : mb.size;
      for (int k = 0; k < common; ++k) {
        if (ma.chars[k] != mb.chars[k]) {
          return ma.chars[k] < mb.chars[k] ? std::strong_ordering::less : std::strong_ordering::greater;
        }
      }
      if (ma.size != mb.size) return ma.size < mb.size ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    i += step_a;
    j += step_b;
  }

  // Equal under the rules above: the bytes decide (case, leading zeros), so only
  // identical texts are equal.
  const size_t common = na < nb ? na : nb;
  if (common > 0) {
    if (int c = std::memcmp(a.data(), b.data(), common); c != 0) return order_of(c);
  }
  return na <=> nb;
}

std::string natural_order_key_sql(std::string_view column) {
  const std::string n(column);
  // The printable ASCII characters but the digits, the common ones first (the trim tries them
  // in this order).
  std::string kept = "abcdefghijklmnopqrstuvwxyz _-.ABCDEFGHIJKLMNOPQRSTUVWXYZ()";
  for (int c = 0x20; c < 0x7F; ++c) {
    if ((c < '0' || c > '9') && kept.find(static_cast<char>(c)) == std::string::npos) kept += static_cast<char>(c);
  }
  std::string literal;
  for (char c : kept) literal += (c == '\'' ? std::string("''") : std::string(1, c));
  // rest: from the first digit, control or non-ASCII character on; first: its first character.
  const std::string rest = "ltrim(" + n + ", '" + literal + "')";
  const std::string first = "substr(" + rest + ", 1, 1)";
  const std::string head = "substr(" + n + ", 1, length(" + n + ") - length(" + rest + "))";
  const std::string after_run = "ltrim(" + rest + ", '0123456789')";
  const std::string run = "ltrim(substr(" + rest + ", 1, length(" + rest + ") - length(" + after_run + ")), '0')";
  // A control character compares as itself; any other non-ASCII character sorts after every
  // ASCII one (char(128) stands for all of them).
  return "(CASE WHEN typeof(" + n + ") <> 'text' OR instr(" + n + ", char(0)) OR instr(" + n +
         ", '\xC4\xB0') OR instr(" + n + ", '\xE2\x84\xAA') THEN NULL ELSE lower(" + head + ") || CASE WHEN " + rest +
         " = '' THEN '' WHEN " + first + " BETWEEN '0' AND '9' THEN '0' || char(length(" + run + ") + 1) || " + run +
         " WHEN " + first + " < ' ' OR " + first + " = char(127) THEN " + first + " ELSE char(128) END END)";
}

int natural_order_collate(std::string_view a, std::string_view b) {
  const auto r = natural_order_compare(a, b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace kz::media_lib
