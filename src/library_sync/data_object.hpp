// The flat JSON objects that carry a snapshot row's columns from load_rows to apply_row.
// Reading is strict: a key given twice, a nested value, a missing required key or a value
// of the wrong type makes the object unreadable.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kz::library_sync {

class DataObject {
 public:
  using Value = std::variant<std::monostate, bool, int64_t, double, std::string>;

  static std::expected<DataObject, std::string> parse(std::string_view json);

  bool has(std::string_view key) const { return values_.find(key) != values_.end(); }
  const Value* find(std::string_view key) const;

 private:
  std::map<std::string, Value, std::less<>> values_;
};

// Typed reads that remember the first error, so a handler reads every column and checks
// once: `DataReader r(obj); auto a = r.text("a"); ...; if (!r.ok()) ...`.
class DataReader {
 public:
  explicit DataReader(const DataObject& object) : object_(object) {}

  std::string text(std::string_view key);                            // required
  std::optional<std::string> optional_text(std::string_view key);    // null or missing: none
  int64_t integer(std::string_view key);                             // required
  std::optional<int64_t> optional_integer(std::string_view key);

  const DataObject& object() const { return object_; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void fail(std::string message);
  const DataObject& object_;
  std::string error_;
};

}  // namespace kz::library_sync
