// JSON parsing that refuses a key given twice in one object.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kz::util {

// Parses `text` as one JSON document. A syntax error or an object holding the same key
// twice answers an error text; nothing throws.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(std::string_view text);

}  // namespace kz::util
