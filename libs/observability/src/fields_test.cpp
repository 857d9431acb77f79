/*
 * Pins the exact text that field values and field maps turn into, which both log line encoders
 * build on. The first two tests run tables through the double and string writers, the third checks
 * how each C++ type maps to a value kind, and the last covers bare text, key order and insertion.
 */
#include "observability/fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kz::obs {
namespace {

TEST(FieldsTest, DoublesAreShortestRoundTripWithPointZeroOnWholeValues) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases sit on both sides of each switch in notation: 1e15 is written out but 1e16 takes an
  // exponent, and 0.00001 is written out but 1.5e-6 is not. The encoder's decimal_writes_itself
  // copies short decimals unparsed on the strength of these limits, so they must change together.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {2000.0, "2000.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-5, "0.00001"},
      {1.5e-6, "1.5e-6"},
      {1e-7, "1e-7"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(FieldsTest, StringsAreEscapedAsJson) {
  struct Case {
    // A std::string, since a char pointer would end at the embedded NUL and lose the "x" after it.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\b\f", R"("\u001f\b\f")"},
      {"caf\xC3\xA9 /", "\"caf\xC3\xA9 /\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(FieldsTest, ValuesKeepTheirKind) {
  // int8_t is normally a character type, so this guards against it being written as a character.
  EXPECT_EQ(json_text(LogValue(int8_t{-3})), "-3");
  EXPECT_EQ(json_text(LogValue(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(json_text(LogValue(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json_text(LogValue(true)), "true");
  EXPECT_EQ(json_text(LogValue()), "null");
  EXPECT_EQ(json_text(LogValue(2.0f)), "2.0");
  // Non-finite doubles are not JSON numbers: they are recorded as their text.
  EXPECT_EQ(LogValue(std::nan("")), LogValue("NaN"));
  EXPECT_EQ(LogValue(std::numeric_limits<double>::infinity()), LogValue("inf"));
  EXPECT_EQ(LogValue(-std::numeric_limits<double>::infinity()), LogValue("-inf"));
  EXPECT_EQ(json_text(LogValue(JsonText{"[1,2]"})), "[1,2]");
}

TEST(FieldsTest, ValueTextAndObjectsInKeyOrder) {
  EXPECT_EQ(value_text(LogValue("a b")), "a b");
  EXPECT_EQ(value_text(LogValue(7)), "7");
  EXPECT_EQ(value_text(LogValue()), "null");
  EXPECT_EQ(value_text(LogValue(JsonText{R"({"a":1})"})), R"({"a":1})");
  LogFields f;
  f.insert_or_assign("b", LogValue(1));
  f.insert_or_assign("a", LogValue("x"));
  f.insert_or_assign("B", LogValue(false));
  f.insert_or_assign("\xC3\xA9", LogValue(nullptr));
  f.insert_or_assign("a", LogValue("y"));  // replaces
  // Keys sort by unsigned byte, whatever the insertion order: 'B' (0x42), 'a' (0x61), 'b' (0x62),
  // then 0xC3.
  EXPECT_EQ(fields_to_json(f), "{\"B\":false,\"a\":\"y\",\"b\":1,\"\xC3\xA9\":null}");
  // The present value wins; prepare_log_record relies on this so that a message's own trace_id
  // outranks the span's.
  insert_if_absent(f, "a", LogValue("z"));
  EXPECT_EQ(f.at("a"), LogValue("y"));
}

}  // namespace
}  // namespace kz::obs
