/*
 * Checks which texts parse() refuses and how the typed reads treat null, missing and mistyped
 * values. Errors are matched by a part of their message, so the rest of the wording may change.
 */
#include "library_sync/data_object.hpp"

#include <gtest/gtest.h>

namespace kz::library_sync {
namespace {

TEST(DataObjectTest, RefusesWhatIsNotOneFlatObjectWithDistinctKeys) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  // The last number is 2^64 - 1. It still fits an unsigned 64-bit integer, so it reaches the range
  // check and is not read as a float.
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", "given twice"},
      {R"({"a": {"b": 1}})", "nested"},
      {R"({"a": [1]})", "nested"},
      {R"([1, 2])", "not an object"},
      {R"("text")", "not an object"},
      {R"({"a": 1)", "not valid JSON"},
      {"", "not valid JSON"},
      {R"({"a": 18446744073709551615})", "out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = DataObject::parse(c.json);
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.json << " -> " << parsed.error();
  }
}

TEST(DataObjectTest, TypedReadsTreatNullAndMissingAlikeOnlyWhereOptional) {
  auto parsed = DataObject::parse(R"({"t": "x", "n": null, "i": -5, "f": 1.5, "b": true, "unknown": 1})");
  ASSERT_TRUE(parsed) << parsed.error();
  {
    DataReader r(*parsed);
    EXPECT_EQ(r.text("t"), "x");
    EXPECT_EQ(r.optional_text("n"), std::nullopt);
    EXPECT_EQ(r.optional_text("missing"), std::nullopt);
    EXPECT_EQ(r.integer("i"), -5);
    EXPECT_EQ(r.optional_integer("n"), std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
  }
  // For a required text, null counts as the wrong type and not as missing. Each key gets a fresh
  // reader, because a reader keeps its first error.
  const std::pair<const char*, const char*> failing[] = {
      {"missing", "is missing"}, {"n", "is not text"}, {"i", "is not text"}, {"b", "is not text"}};
  for (const auto& [key, part] : failing) {
    DataReader r(*parsed);
    r.text(key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
  }
  DataReader ints(*parsed);
  ints.optional_integer("f");  // a float is not an integer
  EXPECT_FALSE(ints.ok());
  // Two reads fail in a row, and the message must still name "t", the first.
  DataReader first(*parsed);
  first.integer("t");
  first.integer("missing");
  EXPECT_NE(first.error().find("\"t\""), std::string::npos) << "the first error is kept: " << first.error();
}

}  // namespace
}  // namespace kz::library_sync
