/*
 * Parses JSON text strictly and reads typed fields out of the result, with each failure returned
 * as an error that can be shown. Parsing refuses NUL bytes and repeated keys; the field helpers
 * then look up one key and check its type and range. Required fields must be present and of the
 * right type, while optional ones treat null like an absent key. The integer helpers refuse a
 * value that does not fit instead of wrapping it.
 */
#include "json_util.hpp"

#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

namespace kz::e2e_core {
namespace {

// Thrown to leave the parser from inside its callback; parse_json_strict catches it, so it never
// reaches the caller.
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  using detail::Json;
  // The decoder takes a NUL byte for the end of its input, so "{...}\0junk" would pass; no
  // JSON text holds one (inside strings it must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(fmt::format("unexpected NUL byte at offset {}; only white space may follow the value", nul));
  // One set of keys per object still open, innermost last: {"a":{"a":1}} passes because each
  // object has its own set, {"a":1,"a":2} fails. Without this the parser would silently keep one
  // of the two values.
  std::vector<std::set<std::string>> seen;
  auto callback = [&seen](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
          throw DuplicateKey(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
        break;
      default:
        break;
    }
    // True keeps every parsed value; false would drop it from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kz::e2e_core

namespace kz::e2e_core::detail {

std::string dump_compact(const OrderedJson& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const OrderedJson& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<void> require_object(const Json& j, std::string_view what) {
  if (!j.is_object()) return fail(fmt::format("invalid type: {}, expected {}", j.type_name(), what));
  return {};
}

// The pointer leads into obj, so it lasts only as long as obj is alive and unchanged. On a value
// that is not an object the lookup finds nothing, so call require_object first to get a type
// error.
const Json* find_field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Null is present but not a string, so it fails with a type error here, unlike in opt_string.
Result<std::string> req_string(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("invalid type for `{}`: {}, expected a string", key, it->type_name()));
  return it->get<std::string>();
}

Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key) {
  const Json* v = find_field(obj, key);
  if (v == nullptr) return std::optional<std::string>{};
  if (!v->is_string()) return fail(fmt::format("invalid type for `{}`: {}, expected a string", key, v->type_name()));
  return std::optional<std::string>(v->get<std::string>());
}

namespace {
// The parser stores non-negative integers as unsigned and negative ones as signed; the second
// branch also takes non-negative values held as signed. With max 255, 255 passes while 256, -1 and
// 1.0 all fall through to the error.
Result<uint64_t> as_uint(const Json& v, std::string_view key, uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  }
  return fail(fmt::format("invalid value for `{}`: expected an unsigned integer up to {}", key, max));
}
}  // namespace

Result<uint64_t> req_uint(const Json& obj, std::string_view key, uint64_t max) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  return as_uint(*it, key, max);
}

Result<std::optional<uint64_t>> opt_uint(const Json& obj, std::string_view key, uint64_t max) {
  const Json* v = find_field(obj, key);
  if (v == nullptr) return std::optional<uint64_t>{};
  auto n = as_uint(*v, key, max);
  if (!n) return fail(n.error());
  return std::optional<uint64_t>(*n);
}

Result<int64_t> req_int(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  // Tested first because is_number_integer is also true for unsigned values: 9223372036854775808
  // must end in the error below, not be converted to a negative number.
  if (it->is_number_unsigned()) {
    const auto n = it->get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n);
  } else if (it->is_number_integer()) {
    return it->get<int64_t>();
  }
  return fail(fmt::format("invalid value for `{}`: expected a signed 64-bit integer", key));
}

}  // namespace kz::e2e_core::detail
