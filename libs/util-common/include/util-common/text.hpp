// Small text helpers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kz::util {

// The text without `suffix`, or none when it does not end with it.
std::optional<std::string_view> strip_str_suffix(std::string_view text, std::string_view suffix);
std::optional<std::string_view> strip_char_suffix(std::string_view text, char suffix);
// The text without every leading occurrence of `c`.
std::string_view trim_start_char(std::string_view text, char c);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);
// Decodes one well-formed UTF-8 sequence at `s[i]` into `out`; answers its length in bytes,
// 0 when the bytes there are not a well-formed sequence.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out);
// Characters (Unicode scalar values) in `text`; a malformed byte counts as one character.
size_t utf8_char_count(std::string_view text);

// The text without white space (ASCII and Unicode White_Space, UTF-8) at both ends.
std::string_view trim(std::string_view text);
// True when nothing is left after `trim`.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }
// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// The value trimmed at both ends, or the error `name + " is required"` when it is absent
// or blank.
std::expected<std::string, std::string> require_text(std::string_view name, std::optional<std::string_view> value);

// Optional user text as it is stored: absent stays absent; otherwise trimmed at both ends,
// and absent when nothing is left.
std::optional<std::string> normalize_optional_text(std::optional<std::string_view> value);

}  // namespace kz::util
