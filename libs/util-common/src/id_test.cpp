/*
 * Checks the shape and distinctness of generated identifiers, and the hex and comparison helpers
 * on fixed inputs. Random output cannot be compared with a known value, so the identifier test
 * looks at the length, the alphabet and the fixed version and variant digits.
 */
#include "util-common/id.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kz::util {
namespace {

bool all_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(IdTest, UuidShapeVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = new_uuid();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[pos], '-') << u;
    std::string digits = u;
    std::erase(digits, '-');
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(all_lower_hex(digits)) << u;
    // Byte 6 starts at digit 12, and two hyphens come before it, hence 14; the variant digit of
    // byte 8 is 16 plus three hyphens, 19. The simple form below uses 12 and 16 directly.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);

    const std::string s = new_uuid_simple();
    ASSERT_EQ(s.size(), 32u) << s;
    EXPECT_TRUE(all_lower_hex(s)) << s;
    EXPECT_EQ(s[12], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[16]), std::string::npos) << s;
    seen.insert(s);
  }
  // Two identifiers in each of 200 rounds; a repeated one would leave the set smaller.
  EXPECT_EQ(seen.size(), 400u);
}

TEST(IdTest, HexEncode) {
  EXPECT_EQ(hex_encode(std::string_view{}), "");
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00017f80abff");
  // A char of 0xF0 may be negative, so this also shows that it is read as an unsigned byte.
  EXPECT_EQ(hex_encode(std::string_view("\x0f\xf0", 2)), "0ff0");
}

TEST(IdTest, HexDecode) {
  EXPECT_EQ(hex_decode(""), std::vector<uint8_t>{});
  EXPECT_EQ(hex_decode("00017F80abff"), (std::vector<uint8_t>{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  // Three characters, so the odd length already refuses it; "0g" above gets as far as the digit
  // check.
  EXPECT_FALSE(hex_decode(" 00"));
  const std::vector<uint8_t> round = {9, 200, 0, 255};
  EXPECT_EQ(hex_decode(hex_encode(round)), round);
}

TEST(IdTest, ConstantTimeEq) {
  struct Case {
    std::string a, b;
    bool eq;
  };
  // The last row differs after a NUL, which a comparison ending at the NUL would miss.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "abcd", false},  // equal prefix, different length
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_eq(c.a, c.b), c.eq) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace kz::util
