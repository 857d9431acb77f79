// Natural order of names: "file2" before "file10", letter case ignored, and equal only
// for identical texts. Registered on every library database connection as the collation
// "NATURAL_ORDER".
#pragma once

#include <compare>
#include <string_view>

namespace kz::media_lib {

inline constexpr const char* kNaturalOrderCollation = "NATURAL_ORDER";

// Compares two UTF-8 texts; allocates nothing. Runs of ASCII digits compare by numeric
// value (any length), other characters by their full Unicode lower-case mapping; texts
// equal under those rules are ordered byte by byte.
std::strong_ordering natural_order_compare(std::string_view a, std::string_view b);

// The collation entry point: -1, 0 or 1.
int natural_order_collate(std::string_view a, std::string_view b);

}  // namespace kz::media_lib
