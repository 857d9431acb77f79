// Helpers shared by the tests of the library database.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib::test {

// A private in-memory database with foreign keys enforced, as on the real pool.
inline sqlite::Connection memory_db() {
  sqlite::OpenOptions o;
  o.pragmas = {{"foreign_keys", "ON"}};
  auto conn = sqlite::Connection::open(":memory:", o);
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

inline void exec_ok(sqlite::Connection& conn, std::string_view sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

inline int64_t query_int(sqlite::Connection& conn, std::string_view sql) {
  auto r = conn.query_int(sql);
  EXPECT_TRUE(r) << (r ? "" : r.error().message) << "\n" << sql;
  return r && *r ? **r : -1;
}

inline std::string query_text(sqlite::Connection& conn, std::string_view sql) {
  auto r = conn.query_text(sql);
  EXPECT_TRUE(r) << (r ? "" : r.error().message) << "\n" << sql;
  return r && *r ? **r : std::string("<null>");
}

// Every row of a query, columns as text joined by "|".
inline std::vector<std::string> rows(sqlite::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message) << "\n" << sql;
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << (row ? "" : row.error().message);
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c) line += "|";
      line += stmt->is_null(c) ? "<null>" : std::string(stmt->column_text(c));
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace kz::media_lib::test
