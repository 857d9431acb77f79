/*
 * Tests the suffix, trimming, required-text and UTF-8 helpers on literal inputs. Malformed bytes
 * are written as hex escapes and characters beyond ASCII mostly as universal character names, so
 * the cases do not depend on how an editor shows them.
 */
#include "util-common/text.hpp"

#include <gtest/gtest.h>

namespace kz::util {
namespace {

TEST(TextTest, SuffixAndPrefixHelpers) {
  EXPECT_EQ(strip_str_suffix("report.json", ".json"), "report");
  // An empty suffix is found in whatever text is given, so the text comes back whole and not as
  // nullopt.
  EXPECT_EQ(strip_str_suffix("report.json", ""), "report.json");
  EXPECT_EQ(strip_str_suffix("json", ".json"), std::nullopt);
  EXPECT_EQ(strip_char_suffix("path/", '/'), "path");
  EXPECT_EQ(strip_char_suffix("", '/'), std::nullopt);
  EXPECT_EQ(strip_char_suffix("path", '/'), std::nullopt);
  EXPECT_EQ(trim_start_char("...hidden", '.'), "hidden");
  EXPECT_EQ(trim_start_char("...", '.'), "");
  EXPECT_EQ(trim_start_char("a.b", '.'), "a.b");
}

TEST(TextTest, TrimHandlesUnicodeWhiteSpaceAndBadBytes) {
  EXPECT_EQ(trim("  \t x y \n"), "x y");
  // These spaces take two or three bytes each, so trimming must remove whole characters from both
  // ends.
  EXPECT_EQ(trim("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(" \xff "), "\xff");  // a malformed byte is not white space
  EXPECT_TRUE(is_blank("\u2028 "));
  EXPECT_FALSE(is_blank(" ."));
}

TEST(TextTest, RequireText) {
  EXPECT_EQ(require_text("vault_id", "  v1 "), "v1");
  // White space alone is refused just like an absent value, with the given name in the message.
  const auto blank = require_text("vault_id", "   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), "vault_id is required");
  const auto absent = require_text("name", std::nullopt);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "name is required");
}

TEST(TextTest, NormalizeOptionalTextTrimsAndTreatsBlankAsAbsent) {
  // Rows hold std::string, which converts to the optional view the function takes; the row
  // outlives the call.
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n\u00a0", std::nullopt},
      {"  a@b.example ", "a@b.example"},
      {"x y", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_optional_text(c.in), c.out) << c.in.value_or("<none>");
}

TEST(TextTest, Utf8ValidityAndLossyConversion) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\u00e9 \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
  // escape. The bad byte becomes one U+FFFD and its neighbours stay.
  EXPECT_EQ(to_utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(to_utf8_lossy("caf\u00e9"), "caf\u00e9");
}

TEST(TextTest, Utf8CharCountAndWhiteSpace) {
  EXPECT_EQ(utf8_char_count(""), 0u);
  EXPECT_EQ(utf8_char_count("abc"), 3u);
  // Five bytes but three characters, as each e-acute takes two bytes.
  EXPECT_EQ(utf8_char_count("\xC3\xA9t\xC3\xA9"), 3u);  // e-acute, t, e-acute
  EXPECT_EQ(utf8_char_count("a\xFF" "b"), 3u);          // a malformed byte counts once
  char32_t c = 0;
  // The length 3 and the value left in c are both checked, the value through the next line.
  EXPECT_EQ(decode_utf8("\xE2\x80\xA8", 0, c), 3u);
  EXPECT_TRUE(is_white_space(c));  // U+2028
  // C0 80 would decode to 0, which fits in one byte, so the two-byte form is refused.
  EXPECT_EQ(decode_utf8("\xC0\x80", 0, c), 0u);  // overlong
  EXPECT_FALSE(is_white_space(U'x'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
}

}  // namespace
}  // namespace kz::util
