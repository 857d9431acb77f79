// Random identifiers, hexadecimal text and constant-time comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kz::util {

// Fills `out` with bytes from the operating system's cryptographically strong generator.
void random_bytes(std::span<uint8_t> out);

// A random version-4 UUID, hyphenated lower case (36 characters).
std::string new_uuid();
// The same kind of UUID as 32 lower-case hexadecimal digits.
std::string new_uuid_simple();

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_encode(std::span<const uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// The bytes of an even-length text of hexadecimal digits (either case); none otherwise.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// False at once for different lengths; otherwise compares every byte without stopping early.
bool constant_time_eq(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace kz::util
