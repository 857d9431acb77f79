// Statement helpers for the data-access files: prepare a text, bind every value in order and
// read one integer, a column of integers or texts, or the number of rows changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib::sql {

// Steps a prepared statement to its end, handing each row to `row` (called with no argument; it
// reads the statement's columns).
template <class Row>
sqlite::Result<void> for_each_row(sqlite::Statement& stmt, Row&& row) {
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    row();
  }
}

// Steps a prepared statement to its end and answers the first column of every row.
inline sqlite::Result<std::vector<int64_t>> first_column_ints(sqlite::Statement& stmt) {
  std::vector<int64_t> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    out.push_back(stmt.column_int(0));
  }
}

inline sqlite::Result<std::vector<std::string>> first_column_strings(sqlite::Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    out.push_back(stmt.column_string(0));
  }
}

template <class... Args>
sqlite::Result<sqlite::Statement> prepare_bound(sqlite::Connection& conn, std::string_view text, const Args&... args) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  return stmt;
}

// The first column of the first row; none when there is no row or the value is NULL.
template <class... Args>
sqlite::Result<std::optional<int64_t>> first_int(sqlite::Connection& conn, std::string_view text,
                                                 const Args&... args) {
  auto stmt = prepare_bound(conn, text, args...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>();
  return stmt->column_optional_int(0);
}

// The first column of every row.
template <class... Args>
sqlite::Result<std::vector<int64_t>> all_ints(sqlite::Connection& conn, std::string_view text, const Args&... args) {
  auto stmt = prepare_bound(conn, text, args...);
  if (!stmt) return std::unexpected(stmt.error());
  return first_column_ints(*stmt);
}

// Runs a change and answers the number of rows it changed.
template <class... Args>
sqlite::Result<int64_t> change(sqlite::Connection& conn, std::string_view text, const Args&... args) {
  auto stmt = prepare_bound(conn, text, args...);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return conn.changes();
}

}  // namespace kz::media_lib::sql
