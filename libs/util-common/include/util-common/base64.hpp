// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding) for texts that peers and files give us.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kz::util {

// The bytes of `text`, or nothing when it is not canonical Base64: a length that is not a multiple
// of 4, a symbol outside the alphabet (white space included), a symbol after the padding, or
// padded-away bits that are not zero (so each byte string has exactly one accepted text).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kz::util
