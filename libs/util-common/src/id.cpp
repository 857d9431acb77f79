/*
 * Makes random identifiers from kernel randomness, and converts and compares byte strings.
 * uuid_v4_bytes fills sixteen bytes through random_bytes and stamps the version and variant bits;
 * new_uuid and new_uuid_simple write such bytes with and without hyphens. Callers get no failure
 * result for randomness: random_bytes either fills the span or ends the process.
 */
#include "util-common/id.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

namespace kz::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::array<uint8_t, 16> uuid_v4_bytes() {
  std::array<uint8_t, 16> b{};
  random_bytes(b);
  // The low four bits stay random: 0xFF becomes 0x4F, so this byte's first hex digit is 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Six bits stay random: 0xFF becomes 0xBF, so this byte's first hex digit is 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  return b;
}

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round continues after the bytes
    // already written.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No source of randomness: identifiers and keys cannot be made safely.
      std::fprintf(stderr, "getrandom failed (errno %d)\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::string new_uuid() {
  const auto b = uuid_v4_bytes();
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0F]);
  }
  return s;
}

std::string new_uuid_simple() {
  const auto b = uuid_v4_bytes();
  return hex_encode(b);
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string s;
  s.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return s;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // An odd count cannot form whole bytes. Empty text passes and decodes to an empty vector, not to
  // nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Gathers the differences of every byte pair before answering, so the time taken does not tell
// where the first difference lies; volatile keeps the compiler from cutting the loop short.
// Unequal lengths are answered at once.
bool constant_time_eq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = static_cast<uint8_t>(acc | (a[i] ^ b[i]));
  return acc == 0;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  return constant_time_eq(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                          std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace kz::util
