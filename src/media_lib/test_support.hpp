// Helpers shared by the tests of the library database.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib::test {

// A unique folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / ("kz-media-lib-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
