// Small statement helpers shared by the data-access files.
#pragma once

#include <cstdint>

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

}  // namespace kz::media_lib::dao
