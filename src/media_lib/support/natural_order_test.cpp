#include "media_lib/support/natural_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media_lib/test_support.hpp"

namespace kz::media_lib {
namespace {

int cmp(std::string_view a, std::string_view b) { return natural_order_collate(a, b); }

TEST(NaturalOrderTest, TableOfCases) {
  struct Case {
    std::string_view a;
    std::string_view b;
    int expect;  // natural_order_collate(a, b)
  };
  const std::string thirty_a = "img" + std::string(29, '9') + "8";
  const std::string thirty_b = "img" + std::string(29, '9') + "9";
  const std::string thirty_one = "img1" + std::string(30, '0');
  const Case cases[] = {
      {"file2", "file10", -1},
      {"file10", "file10a", -1},
      {"a", "a1", -1},
      {"File", "file", -1},  // equal but for case: upper case has the smaller byte
      {"file", "File", 1},
      {"01", "1", -1},  // equal numbers: the bytes decide
      {"0", "00", -1},
      {"x9", "xa", -1},  // a digit meeting a letter compares by code
      {"x9", "x_", -1},
      {"", "a", -1},
      {"", "", 0},
      {"same", "same", 0},
      {"a2b3", "a2b10", -1},
      {"a02b", "a2c", -1},  // leading zeros do not count against the number
      {"Photo 7.JPG", "photo 12.jpg", -1},
      {"IMG_0100.HEIC", "img_99.heic", 1},
      {thirty_a, thirty_b, -1},     // longer than any integer type
      {thirty_b, thirty_one, -1},   // thirty digits against thirty-one
      {"\xC3\x84pfel", "\xC3\xA4pfel", -1},  // Ä and ä: equal until the bytes decide
      {"\xC3\xA4", "b", 1},                  // ä after b (by code, not by locale)
      {"\xC3\x84x", "\xC3\xA4y", -1},        // case is ignored before the tie-break
      {"\xC4\xB0", "i\xCC\x87", 1},          // İ lower-cases to "i" + U+0307: equal walk, bytes decide
      {"\xC4\xB0", "i", 1},                  // its two-character mapping is longer than "i"
      {"\xD9\xA3", "3", 1},                  // Arabic-Indic digit three is an ordinary character
      {"\xCE\xA3", "\xCF\x83", -1},          // Σ and σ
      {"a\xFF", "a\xFE", 1},                 // malformed bytes still order totally
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " <> " + std::string(c.b));
    EXPECT_EQ(cmp(c.a, c.b), c.expect);
    EXPECT_EQ(cmp(c.b, c.a), -c.expect);
  }
}

TEST(NaturalOrderTest, SortsAListOfNamesAsAPersonReadsThem) {
  std::vector<std::string> names = {"file10.jpg", "File2.jpg", "file1.jpg", "file02.jpg", "file2.jpg",
                                    "Zebra.png",  "apple.png", "file10a.jpg", "file9.jpg"};
  std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
    return natural_order_compare(x, y) < 0;
  });
  // Names equal under the rules are ordered by their bytes ("F" < "f" < "f0"...).
  EXPECT_EQ(names, (std::vector<std::string>{"apple.png", "file1.jpg", "File2.jpg", "file02.jpg", "file2.jpg",
                                             "file9.jpg", "file10.jpg", "file10a.jpg", "Zebra.png"}));
}

TEST(NaturalOrderTest, WorksAsACollationInSql) {
  auto db = test::memory_db();
  ASSERT_TRUE(db.create_collation(kNaturalOrderCollation, &natural_order_collate));
  test::exec_ok(db, "CREATE TABLE t (name TEXT); INSERT INTO t VALUES ('b10'), ('B2'), ('b1'), ('a'), ('b02')");
  EXPECT_EQ(test::rows(db, "SELECT name FROM t ORDER BY name COLLATE NATURAL_ORDER"),
            (std::vector<std::string>{"a", "b1", "B2", "b02", "b10"}));
}

}  // namespace
}  // namespace kz::media_lib
