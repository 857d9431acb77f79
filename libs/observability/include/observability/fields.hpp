// The fields of one log line: a map from field name to a JSON value.
//
// Names are unique and kept in ascending byte order. A value is null, a boolean, a signed or
// unsigned 64-bit integer, a finite double, a string, or an array or object kept as its compact
// JSON text (log lines only ever write nested values as text, so they are not taken apart).
#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace kz::obs {

// The compact JSON text of an array or an object.
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

class LogValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, JsonText>;

  LogValue() : v_(nullptr) {}
  LogValue(std::nullptr_t) : v_(nullptr) {}
  LogValue(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  LogValue(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  LogValue(T u) : v_(static_cast<uint64_t>(u)) {}
  // A finite double is a number; NaN and the infinities become their text ("NaN", "inf", "-inf").
  LogValue(double d);
  LogValue(float f) : LogValue(static_cast<double>(f)) {}
  LogValue(const char* s) : v_(std::string(s ? s : "")) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(JsonText j) : v_(std::move(j)) {}
  // Anything else fmt can format is recorded as its formatted text.
  template <class T>
    requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> && !std::is_convertible_v<T, std::string_view> &&
             !std::same_as<std::remove_cvref_t<T>, JsonText> && !std::same_as<std::remove_cvref_t<T>, LogValue> &&
             fmt::is_formattable<std::remove_cvref_t<T>>::value)
  LogValue(const T& v) : v_(fmt::format("{}", v)) {}

  const Storage& storage() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // The string, or null when the value is not a string.
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }

  friend bool operator==(const LogValue&, const LogValue&) = default;

 private:
  Storage v_;
};

using LogFields = std::map<std::string, LogValue, std::less<>>;

// One name and value as written at a logging call: {"worker", name}.
struct LogField {
  std::string_view key;
  LogValue value;
  LogField(std::string_view k, LogValue v) : key(k), value(std::move(v)) {}
};

// JSON text writers: standard escapes (quotation mark, backslash, control characters), other
// bytes as they are; doubles in their shortest round-trip form with ".0" on whole values.
void append_json_string(std::string& out, std::string_view text);
void append_json_double(std::string& out, double value);
void append_json_value(std::string& out, const LogValue& value);
std::string json_text(const LogValue& value);
// The fields as one compact JSON object, keys in ascending byte order.
std::string fields_to_json(const LogFields& fields);

// The text a line shows for a value: a string as it is, everything else as its JSON text.
std::string value_text(const LogValue& value);
void append_value_text(std::string& out, const LogValue& value);

// Writes the value's JSON text (for test failure messages).
std::ostream& operator<<(std::ostream& os, const LogValue& value);

// Inserts `value` under `key` unless the key is already present.
inline void insert_if_absent(LogFields& fields, std::string_view key, LogValue value) {
  if (fields.find(key) == fields.end()) fields.emplace(std::string(key), std::move(value));
}

}  // namespace kz::obs
