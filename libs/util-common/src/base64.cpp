/*
 * Turns padded base64 text into bytes and refuses text that is not in its one canonical form.
 * base64_decode packs four symbols of six bits into a 24-bit number, then cuts up to three bytes
 * from it.
 */
#include "util-common/base64.hpp"

#include <cstdint>

namespace kz::util {
namespace {

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts just in the last two places of the final group; an '=' elsewhere goes on to
      // symbol_value, which has no value for it, and the text is refused.
      if (c == '=' && last && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a symbol after padding
      const int s = symbol_value(c);
      if (s < 0) return std::nullopt;
      v = (v << 6) | uint32_t(s);
    }
    // Bits the padding drops must be zero, so each byte string has one text.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    // "TQ==" gives v = 0x4D0000 and yields the single byte 'M'.
    out += char((v >> 16) & 0xff);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

}  // namespace kz::util
