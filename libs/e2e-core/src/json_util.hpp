// JSON helpers of the encryption core (internal): strict parsing and typed field access.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "e2e-core/json_strict.hpp"
#include "e2e-core/result.hpp"

namespace kz::e2e_core::detail {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using e2e_core::parse_json_strict;

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump_compact(const OrderedJson& j);
std::string dump_pretty(const OrderedJson& j);

Result<void> require_object(const Json& j, std::string_view what);

// Absent (or null) is nullptr for optional access.
const Json* find_field(const Json& obj, std::string_view key);

Result<std::string> req_string(const Json& obj, std::string_view key);
Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key);
Result<uint64_t> req_uint(const Json& obj, std::string_view key, uint64_t max);
Result<std::optional<uint64_t>> opt_uint(const Json& obj, std::string_view key, uint64_t max);
Result<int64_t> req_int(const Json& obj, std::string_view key);

template <class U>
Result<U> req_u(const Json& obj, std::string_view key) {
  auto v = req_uint(obj, key, std::numeric_limits<U>::max());
  if (!v) return fail(v.error());
  return static_cast<U>(*v);
}

template <class U>
Result<std::optional<U>> opt_u(const Json& obj, std::string_view key) {
  auto v = opt_uint(obj, key, std::numeric_limits<U>::max());
  if (!v) return fail(v.error());
  if (!*v) return std::optional<U>{};
  return std::optional<U>(static_cast<U>(**v));
}

}  // namespace kz::e2e_core::detail

// Propagates the error of a Result expression, or binds its value.
#define KZ_E2E_TRY(var, expr)                              \
  auto var##_result = (expr);                              \
  if (!var##_result) return ::kz::e2e_core::fail(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)
