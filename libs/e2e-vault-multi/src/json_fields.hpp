// Reading vault JSON records: every key required unless optional, unknown keys ignored; the
// text is read strictly (nothing but white space after the object, no key twice).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e-core/json_strict.hpp"
#include "e2e-core/result.hpp"
#include "internal.hpp"

namespace kz::e2e_vault::internal {

// Parses the exact text as one JSON value: "invalid JSON", or "invalid JSON: duplicate field
// `<key>`" for a record that names a key twice.
inline Result<nlohmann::json> parse_json(std::string_view text) {
  auto j = e2e_core::parse_json_strict(text);
  if (j) return j;
  if (j.error().starts_with("duplicate field")) return std::unexpected("invalid JSON: " + j.error());
  return std::unexpected(std::string("invalid JSON"));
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

// JSON text written into room reserved up front. The records serialised here hold key text; a
// string that grew as it was written would leave copies of its first part in freed memory. The
// room covers every record of a full keyring (a bundle of 16 entries is about 3 KiB).
inline Result<std::string> dump_in_place(const nlohmann::ordered_json& j, int indent) {
  std::string out;
  out.reserve(16 * 1024);
  try {
    nlohmann::detail::serializer<nlohmann::ordered_json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ', nlohmann::detail::error_handler_t::strict);
    writer.dump(j, indent >= 0, false, indent >= 0 ? static_cast<unsigned int>(indent) : 0U);
  } catch (const std::exception& e) {
    wipe_text(out);
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

// Compact JSON text; invalid UTF-8 in a string is an error, not an exception.
inline Result<std::string> dump_compact(const nlohmann::ordered_json& j) { return dump_in_place(j, -1); }

inline Result<std::string> dump_pretty(const nlohmann::ordered_json& j) { return dump_in_place(j, 2); }

// Overwrites the string member `key` (a key text) in place before the JSON value is freed.
template <class Json>
void wipe_json_string(Json& j, const char* key) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) wipe_text(it->template get_ref<std::string&>());
}

}  // namespace kz::e2e_vault::internal
