// Natural order of names: "file2" before "file10", letter case ignored, and equal only
// for identical texts. Registered on every library database connection as the collation
// "NATURAL_ORDER".
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace kz::media_lib {

inline constexpr const char* kNaturalOrderCollation = "NATURAL_ORDER";

// Compares two UTF-8 texts; allocates nothing. Runs of ASCII digits compare by numeric
// value (any length), other characters by their full Unicode lower-case mapping; texts
// equal under those rules are ordered byte by byte.
std::strong_ordering natural_order_compare(std::string_view a, std::string_view b);

// The collation entry point: -1, 0 or 1.
int natural_order_collate(std::string_view a, std::string_view b);

// An SQL expression of built-in functions only (so any connection can maintain an index on
// it) giving the coarse place of the text in `column` in natural order: the lower-case ASCII
// text before the first digit or non-ASCII character, then that digit run's value (length,
// digits without leading zeros) or a mark for the non-ASCII character. Whenever a text comes
// before another in natural order, its key is not greater (BINARY), so the first N names in
// natural order are among the names whose key is at most the N-th smallest key. NULL for a
// value the key cannot place (not text; holding NUL, U+0130 or U+212A, whose lower-case forms
// are ASCII): such names must always be looked at.
std::string natural_order_key_sql(std::string_view column);

}  // namespace kz::media_lib
