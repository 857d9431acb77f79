// Small statement helpers shared by the data-access files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib::dao {

// Steps a statement that answers one integer (RETURNING id, COUNT(*)).
inline sqlite::Result<int64_t> single_int(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sqlite::Error{1, 1, "statement answered no row"});
  const int64_t v = stmt.column_int(0);
  while (true) {  // finish the statement so RETURNING completes
    auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return v;
}

// Runs an INSERT and answers the rowid of the row it wrote. Cheaper than RETURNING, which
// gathers its rows in a temporary table of their own first; rows written by triggers do not
// count.
inline sqlite::Result<int64_t> inserted_id(sqlite::Connection& conn, sqlite::Statement& stmt) {
  if (auto r = stmt.run(); !r) return std::unexpected(r.error());
  return conn.last_insert_rowid();
}

// Runs a change and answers the number of rows it changed.
inline sqlite::Result<int64_t> run_changes(sqlite::Connection& conn, sqlite::Statement& stmt) {
  if (auto r = stmt.run(); !r) return std::unexpected(r.error());
  return conn.changes();
}

// `head` followed by `rows` copies of the row `row` ("(?, ?)"), then `tail`: the text of a
// statement that writes several rows at once. One statement for many rows opens one statement
// journal (and flushes the text indexes once) where a statement per row opens one each.
inline std::string rows_sql(std::string_view head, std::string_view row, size_t rows, std::string_view tail = {}) {
  std::string sql(head);
  sql.reserve(head.size() + rows * (row.size() + 2) + tail.size());
  for (size_t i = 0; i < rows; ++i) {
    if (i) sql += ", ";
    sql += row;
  }
  sql += tail;
  return sql;
}

// The row counts of the statements a list of rows is written in: as many parts of the largest
// as fit, then of the next, and so on. A statement per list size would be compiled again for
// nearly every list and crowd the connection's statement cache; these few texts are compiled
// once, and no statement binds more values than SQLite takes.
inline constexpr size_t kRowParts[] = {64, 8, 1};

// Calls `write` with consecutive parts of `rows`, each of one of the kRowParts sizes.
template <class T, class Write>
sqlite::Result<void> write_in_parts(std::span<const T> rows, Write&& write) {
  size_t at = 0;
  for (const size_t part : kRowParts) {
    for (; rows.size() - at >= part; at += part) {
      if (auto r = write(rows.subspan(at, part)); !r) return r;
    }
  }
  return {};
}

// Binds values one after the other, from the first parameter on: the rows of a statement made
// by rows_sql. The first failure is kept and every later value is skipped.
class RowBinder {
 public:
  explicit RowBinder(sqlite::Statement& stmt) : stmt_(stmt) {}
  template <class... Args>
  RowBinder& add(const Args&... args) {
    ((result_ = result_ ? stmt_.bind(++index_, args) : result_), ...);
    return *this;
  }
  RowBinder& add_blob(std::span<const uint8_t> bytes) {
    if (result_) result_ = stmt_.bind_blob(++index_, bytes);
    return *this;
  }
  const sqlite::Result<void>& result() const { return result_; }

 private:
  sqlite::Statement& stmt_;
  int index_ = 0;
  sqlite::Result<void> result_{};
};

// Writes `rows` with statements of `head`, a `row` ("(?, ?)") per row and `tail`, in parts of
// the kRowParts sizes: `lead` binds the values that come before the rows (none when not given),
// `bind` those of one row.
template <class T, class Bind, class Lead = void (*)(RowBinder&)>
sqlite::Result<void> write_rows(sqlite::Connection& conn, std::span<const T> rows, std::string_view head,
                                std::string_view row, std::string_view tail, Bind&& bind,
                                Lead&& lead = [](RowBinder&) {}) {
  return write_in_parts(rows, [&](std::span<const T> part) -> sqlite::Result<void> {
    auto stmt = conn.prepare(rows_sql(head, row, part.size(), tail));
    if (!stmt) return std::unexpected(stmt.error());
    RowBinder binder(*stmt);
    lead(binder);
    for (const T& r : part) bind(binder, r);
    if (!binder.result()) return binder.result();
    return stmt->run();
  });
}

// The id the next row of `table` inserted without one gets (its largest id + 1), for rows that
// must be named before they are written. `table` is our own text, never outside input.
inline sqlite::Result<int64_t> next_row_id(sqlite::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT MAX(id) FROM " + std::string(table));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  const int64_t largest = *row ? stmt->column_int(0) : 0;
  if (largest == INT64_MAX) {
    constexpr int kFull = 13;  // SQLITE_FULL
    return std::unexpected(sqlite::Error{kFull, kFull, "no id left in " + std::string(table)});
  }
  return largest + 1;
}

}  // namespace kz::media_lib::dao
