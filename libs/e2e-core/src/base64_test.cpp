/*
 * Checks the Base64 encoder and its two decoders, one giving plain bytes and one giving secret
 * bytes. Known pairs pin the encoder, round trips then tie both decoders to it, and a table of
 * malformed texts fixes the exact error of the strict decoder.
 */
#include "e2e-core/base64.hpp"

#include <gtest/gtest.h>

namespace kz::e2e_core {
namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesTheRfc4648Vectors) {
  EXPECT_EQ(base64_encode(b("")), "");
  EXPECT_EQ(base64_encode(b("f")), "Zg==");
  EXPECT_EQ(base64_encode(b("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(b("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(b("foob")), "Zm9vYg==");
  EXPECT_EQ(base64_encode(b("fooba")), "Zm9vYmE=");
  EXPECT_EQ(base64_encode(b("foobar")), "Zm9vYmFy");
  // The 24 bits split into the 6-bit values 62, 63, 62, 63, so both symbols that differ in the
  // URL-safe alphabet appear.
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes data(n);
    // 37 is odd, so the bytes within one buffer are all distinct; adding n shifts the pattern from
    // length to length.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + n);
    auto decoded = base64_decode(base64_encode(data));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, data);
    auto secret = base64_decode_secret(base64_encode(data));
    ASSERT_TRUE(secret);
    EXPECT_TRUE(std::equal(secret->span().begin(), secret->span().end(), data.begin(), data.end()));
  }
}

TEST(Base64, StrictDecoderRefusesNonCanonicalText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In "Zh==" the h stands for 33, binary 100001, whose low four bits belong to no output byte and
  // must be zero.
  const Case cases[] = {
      {"Zg", "invalid length"},                       // padding missing
      {"Zg=", "invalid length"},                      // padding short
      {"Zm9vY", "invalid length"},
      {"Zh==", "invalid last symbol 104 at offset 1"},  // non-zero trailing bits
      {"Zm9=", "invalid last symbol 57 at offset 2"},
      {"Zm 9", "invalid symbol 32 at offset 2"},      // white space
      {"Zm9v\n", "invalid length"},
      {"Zm9v\nZm8=", "invalid length"},
      {"Zm9vYm\nE", "invalid symbol 10 at offset 6"},
      {"Zm-v", "invalid symbol 45 at offset 2"},      // URL-safe alphabet
      {"Zm_v", "invalid symbol 95 at offset 2"},
      {"Z===", "invalid padding"},
      {"====", "invalid padding"},
      {"Zg==Zm9v", "invalid padding"},                // padding before the end
      {"Zm=v", "invalid padding"},
  };
  for (const Case& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    EXPECT_FALSE(base64_decode_secret(c.text)) << c.text;
  }
  // Empty text is a valid encoding of no bytes, not a length error.
  EXPECT_TRUE(base64_decode(""));
}

}  // namespace
}  // namespace kz::e2e_core
