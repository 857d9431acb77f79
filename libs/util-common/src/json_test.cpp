/*
 * Tests strict parsing: which texts pass, which are refused and with what message, and that values
 * and key order survive.
 */
#include "util-common/json.hpp"

#include <gtest/gtest.h>

namespace kz::util {
namespace {

TEST(ParseJsonStrict, AcceptsAndRefusesByTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
  // Repeats are tried at the top level, in a nested object and in an object inside arrays, since
  // each object has a key set of its own. Trailing text after a full value and empty input must
  // fail too.
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", true, ""},
      {R"([{"a":1},{"a":2}])", true, ""},  // the same key in sibling objects is fine
      {R"({"a":{"x":1},"b":{"x":2}})", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate key \"a\""},
      {R"({"o":{"k":null,"k":null}})", false, "duplicate key \"k\""},
      {R"([1,{"z":[{"q":1,"q":1}]}])", false, "duplicate key \"q\""},
      {R"({"a":1,})", false, "parse error"},
      {R"({"a":1} x)", false, "parse error"},
      {"", false, "parse error"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // Reading error() needs a result without a value, so a row that wrongly parsed is left to the
    // expectation above.
    if (!c.ok && !parsed) {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
  }
}

TEST(ParseJsonStrict, KeepsValuesAndOrder) {
  auto parsed = parse_ordered_json_strict(R"({"z":1,"a":[true,null,"s"],"m":{"k":2.5}})");
  ASSERT_TRUE(parsed) << parsed.error();
  // Comparing the dump shows the order: a sorted object would put "a" and "m" before "z".
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":[true,null,"s"],"m":{"k":2.5}})");
  auto plain = parse_json_strict(R"({"n":-3})");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["n"].get<int>(), -3);
}

}  // namespace
}  // namespace kz::util
