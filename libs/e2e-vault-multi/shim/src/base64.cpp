/*
 * Converts between bytes and Base64 text. Both decoders size their buffer with decoded_length and
 * then let decode_into check the symbols while it writes; they differ in the buffer type they
 * fill. decoded_length looks only at the text's length and last two characters, so decode_into
 * still has to refuse misplaced padding.
 */
#include "e2e-core/base64.hpp"

#include <array>

#include <fmt/core.h>

namespace kz::e2e_core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, built at compile time. Entries start at -1 because a zero left by the
// initialiser would read as the symbol A.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Decoded length of a text that passed the shape checks.
Result<std::size_t> decoded_length(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid length");
  std::size_t pad = 0;
  // Each padding character stands for one absent byte: QQ== gives 4 / 4 * 3 - 2 = 1.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return text.size() / 4 * 3 - pad;
}

// Writes the decoded bytes to out (which holds decoded_length bytes).
Result<void> decode_into(std::string_view text, uint8_t* out) {
  const std::size_t n = text.size();
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    uint32_t values[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Unsigned, so that a character above 127 cannot become a negative table index.
      const auto c = static_cast<uint8_t>(text[i + k]);
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and only at the end.
        if (!last || k < 2) return fail("invalid padding");
        if (k == 2 && text[i + 3] != '=') return fail("invalid padding");
        values[k] = 0;
        ++pad;
        continue;
      }
      if (kTable[c] < 0) return fail(fmt::format("invalid symbol {} at offset {}", c, i + k));
      values[k] = static_cast<uint32_t>(kTable[c]);
    }
    const uint32_t word = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    // With two paddings, the low four bits of the second symbol belong to no byte. QQ== (16, 16)
    // decodes to 65; QR== (16, 17) would give 65 too, so it is refused.
    if (pad == 2 && (values[1] & 0x0F) != 0)
      return fail(fmt::format("invalid last symbol {} at offset {}", static_cast<uint8_t>(text[i + 1]), i + 1));
    // With one padding, the same holds for the low two bits of the third symbol.
    if (pad == 1 && (values[2] & 0x03) != 0)
      return fail(fmt::format("invalid last symbol {} at offset {}", static_cast<uint8_t>(text[i + 2]), i + 2));
    out[o++] = static_cast<uint8_t>(word >> 16);
    if (pad < 2) out[o++] = static_cast<uint8_t>(word >> 8);
    if (pad < 1) out[o++] = static_cast<uint8_t>(word);
  }
  return {};
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t w = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out.push_back(kAlphabet[w >> 18 & 63]);
    out.push_back(kAlphabet[w >> 12 & 63]);
    out.push_back(kAlphabet[w >> 6 & 63]);
    out.push_back(kAlphabet[w & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // A lone byte fills 8 of the 12 bits in two symbols; the shift leaves the other four zero, as
  // decode_into demands.
  if (rest == 1) {
    const uint32_t w = uint32_t(bytes[i]) << 16;
    out.push_back(kAlphabet[w >> 18 & 63]);
    out.push_back(kAlphabet[w >> 12 & 63]);
    out.append("==");
  } else if (rest == 2) {
    const uint32_t w = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[w >> 18 & 63]);
    out.push_back(kAlphabet[w >> 12 & 63]);
    out.push_back(kAlphabet[w >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  auto len = decoded_length(text);
  if (!len) return fail(len.error());
  Bytes out(*len);
  if (auto r = decode_into(text, out.data()); !r) return fail(r.error());
  return out;
}

// When a symbol is refused, the bytes decoded so far are wiped as out is dropped.
Result<SecretBytes> base64_decode_secret(std::string_view text) {
  auto len = decoded_length(text);
  if (!len) return fail(len.error());
  SecretBytes out(*len);
  if (auto r = decode_into(text, out.data()); !r) return fail(r.error());
  return out;
}

}  // namespace kz::e2e_core
