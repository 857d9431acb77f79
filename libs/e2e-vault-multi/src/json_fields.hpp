// Reading vault JSON records: every key required unless optional, unknown keys ignored.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e-core/result.hpp"
#include "internal.hpp"

namespace kz::e2e_vault::internal {

// Parses text as one JSON value; the error is the parser's message.
inline Result<nlohmann::json> parse_json(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  return j;
}

inline Result<std::string> required_string(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

inline Result<std::optional<std::string>> optional_string(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

template <class T>
Result<T> required_unsigned(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
    return std::unexpected(std::string("invalid type for `") + key + "`, expected an unsigned integer");
  }
  const uint64_t v = it->get<uint64_t>();
  if (v > std::numeric_limits<T>::max()) {
    return std::unexpected(std::string("`") + key + "` is out of range");
  }
  return static_cast<T>(v);
}

// Compact JSON text; invalid UTF-8 in a string is an error, not an exception.
inline Result<std::string> dump_compact(const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

inline Result<std::string> dump_pretty(const nlohmann::ordered_json& j) {
  try {
    return j.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Overwrites the string member `key` (a key text) in place before the JSON value is freed.
template <class Json>
void wipe_json_string(Json& j, const char* key) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) wipe_text(it->template get_ref<std::string&>());
}

}  // namespace kz::e2e_vault::internal
