#include "media_lib/support/natural_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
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

// The key below relies on this: every non-ASCII character lower-cases to a non-ASCII one (so
// it sorts after every ASCII character), but for two that the key leaves unplaced.
TEST(NaturalOrderTest, OnlyTwoNonAsciiCharactersSortAmongTheAsciiOnes) {
  std::set<char32_t> among_ascii;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    if (c < 0x800) {
      text = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      text = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      text = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    if (natural_order_compare(text, "\x7F") < 0) among_ascii.insert(c);
  }
  EXPECT_EQ(among_ascii, (std::set<char32_t>{0x130, 0x212A}));
}

std::optional<std::string> key_of(sqlite::Connection& db, std::string_view name) {
  auto stmt = db.prepare("SELECT " + natural_order_key_sql("?1"));
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
  if (!stmt) return std::nullopt;
  EXPECT_TRUE(stmt->bind(1, name));
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->column_optional_text(0);
}

TEST(NaturalOrderTest, KeyTableOfCases) {
  auto db = test::memory_db();
  struct Case {
    std::string_view name;
    std::optional<std::string> key;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"", ""s},
      {"Holiday.JPG", "holiday.jpg"s},
      {"IMG_0042.JPG", "img_0\x03" "42"s},  // the run's value: two digits, "42"
      {"IMG_42b.JPG", "img_0\x03" "42"s},   // nothing after the first run
      {"x000", "x0\x01"s},                   // a run of zeros is the number 0
      {"2024-05-01 trip", "0\x05" "2024"s},
      {"Caf\xC3\xA9 1", "caf\xC2\x80"s},     // a non-ASCII character: a mark above ASCII
      {"a\x01" "b!", "a\x01"s},          // a control character compares as itself
      {"a\x7F" "b", "a\x7F"s},
      {"it's (1)", "it's (0\x02" "1"s},
      {std::string_view("a\0b", 3), std::nullopt},
      {"\xC4\xB0stanbul", std::nullopt},  // İ
      {"\xE2\x84\xAA", std::nullopt},       // Kelvin sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(key_of(db, c.name), c.key);
  }
  auto blob = db.prepare("SELECT " + natural_order_key_sql("x'41'") + " IS NULL");
  ASSERT_TRUE(blob);
  auto row = blob->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(blob->column_int(0), 1);
}

// Names built from pieces that stress the rules (digit runs with leading zeros, case, accents,
// characters just below and above the digits, malformed bytes): in natural order, the keys of
// the placed names never go down.
TEST(NaturalOrderTest, KeysNeverGoDownInNaturalOrder) {
  auto db = test::memory_db();
  const std::vector<std::string> pieces = {
      "a", "A", "b", "B", "z", "Z", "_", "-", ".", " ", "!", "/", ":", "@", "~", "\x7F", "\x01", "0", "00", "1",
      "01", "2", "9", "10", "007", "12345678901234567890123", "\xC3\xA9", "\xC3\x89", "\xC3\xA4", "\xC3\x9F",
      "\xC4\xB1", "\xCF\x83", "\xCE\xA3", "\xE6\x97\xA5", "\xC4\xB0", "\xE2\x84\xAA", "k", "i", "\xCC\x87",
      "\xFF", "\xD9\xA3", "IMG_", "img_", "DSC", "Screenshot 2025-", "Track "};
  std::mt19937 rng(41);
  std::vector<std::string> names = {"", "a", "a0", "a00", "a1", "a01", "a.", "a!", "a~", "a\xC3\xA9", "ab"};
  for (int i = 0; i < 4000; ++i) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) name += pieces[rng() % pieces.size()];
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& x, const std::string& y) { return natural_order_compare(x, y) < 0; });
  std::optional<std::string> last;
  std::string last_name;
  size_t placed = 0;
  for (const auto& name : names) {
    auto key = key_of(db, name);
    if (!key) continue;
    ++placed;
    if (last) {
      ASSERT_LE(*last, *key) << "\"" << last_name << "\" before \"" << name << "\"";
    }
    last = std::move(key);
    last_name = name;
  }
  EXPECT_GT(placed, names.size() / 2);  // most names get a key
}

}  // namespace
}  // namespace kz::media_lib
