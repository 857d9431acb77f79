// The fields of one log line: a map from field name to a JSON value.
//
// Names are unique and kept in ascending byte order. A value is null, a boolean, a signed or
// unsigned 64-bit integer, a finite double, a string, or an array or object kept as its compact
// JSON text (log lines only ever write nested values as text, so they are not taken apart).
#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// A small map kept as a vector sorted by name: a line has a handful of fields, and one block
// of memory is cheaper to build than a tree.
class LogFields {
 public:
  using value_type = std::pair<std::string, LogValue>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = std::vector<value_type>::iterator;

  LogFields() = default;
  LogFields(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) insert_or_assign(k, v);
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(size_t n) { items_.reserve(n); }

  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  iterator find(std::string_view key) {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of `key`; the key must be present.
  const LogValue& at(std::string_view key) const;

  // Sets `key` to `value`, replacing an earlier value.
  void insert_or_assign(std::string_view key, LogValue value) {
    auto it = lower_bound(key);
    if (it != items_.end() && it->first == key) {
      it->second = std::move(value);
    } else {
      items_.emplace(it, std::string(key), std::move(value));
    }
  }
  // Sets `key` to `value` unless the key is present; answers whether it was inserted.
  bool emplace(std::string_view key, LogValue value) {
    auto it = lower_bound(key);
    if (it != items_.end() && it->first == key) return false;
    items_.emplace(it, std::string(key), std::move(value));
    return true;
  }
  bool erase(std::string_view key) {
    auto it = find(key);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }

  friend bool operator==(const LogFields&, const LogFields&) = default;

 private:
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const value_type& item, std::string_view k) { return std::string_view(item.first) < k; });
  }
  iterator lower_bound(std::string_view key) {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const value_type& item, std::string_view k) { return std::string_view(item.first) < k; });
  }
  std::vector<value_type> items_;
};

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
  fields.emplace(key, std::move(value));
}

}  // namespace kz::obs
