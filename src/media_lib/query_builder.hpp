// SQL assembled as text with its bound values, bound in the order they were appended.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  // Records the value of the next "?" of the text: anything a Value is made from, or a Value.
  // Each value is made in its place in the list, never moved there from a temporary.
  template <class T>
  QueryBuilder& bind(T&& value) {
    values_.emplace_back(std::forward<T>(value));
    return *this;
  }
  QueryBuilder& bind_text(std::string_view text) {
    values_.emplace_back(std::in_place_type<std::string>, text);
    return *this;
  }
  QueryBuilder& bind_int(int64_t value) {
    values_.emplace_back(std::in_place_type<int64_t>, value);
    return *this;
  }
  QueryBuilder& bind_blob(std::vector<uint8_t> bytes) {
    values_.emplace_back(std::in_place_type<std::vector<uint8_t>>, std::move(bytes));
    return *this;
  }

  // Appends "?, ?, ..." with one bound value per id: the inside of an IN list.
  QueryBuilder& push_ids(std::span<const int64_t> ids) {
    for (size_t i = 0; i < ids.size(); ++i) push(i ? ", ?" : "?").bind_int(ids[i]);
    return *this;
  }

  const std::string& sql() const { return sql_; }
  const std::vector<Value>& values() const { return values_; }

  // Prepares the text on `conn` and binds every value in order.
  sqlite::Result<sqlite::Statement> prepare(sqlite::Connection& conn) const;

 private:
  std::string sql_;
  std::vector<Value> values_;
};

}  // namespace kz::media_lib
