// SQL assembled as text with its bound values, bound in the order they were appended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

class QueryBuilder {
 public:
  using Value = std::variant<std::monostate, int64_t, double, std::string, std::vector<uint8_t>>;

  QueryBuilder() = default;
  explicit QueryBuilder(std::string_view sql) : sql_(sql) {}

  // Appends text as it is (written by our code, never user input).
  QueryBuilder& push(std::string_view sql) {
    sql_.append(sql);
    return *this;
  }
  // Records the value of the next "?" of the text.
  QueryBuilder& bind(Value value) {
    values_.push_back(std::move(value));
    return *this;
  }
  QueryBuilder& bind_text(std::string_view text) { return bind(std::string(text)); }
  QueryBuilder& bind_int(int64_t value) { return bind(value); }
  QueryBuilder& bind_blob(std::vector<uint8_t> bytes) { return bind(std::move(bytes)); }

  const std::string& sql() const { return sql_; }
  const std::vector<Value>& values() const { return values_; }

  // Prepares the text on `conn` and binds every value in order.
  sqlite::Result<sqlite::Statement> prepare(sqlite::Connection& conn) const;

 private:
  std::string sql_;
  std::vector<Value> values_;
};

}  // namespace kz::media_lib
