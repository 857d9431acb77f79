/*
 * Maps column names to positions once per statement and then reads the current row by name. Each
 * getter resolves the name first, so a misspelt alias comes back as an error value and not as a
 * wrong column. The opt_ getters keep NULL apart from a value, and the stricter ones are built on
 * them.
 */
#include "media_lib/media/row_reader.hpp"

namespace kz::media_lib {

namespace {
// These are SQLite's own result codes for a generic error and for a type mismatch.
constexpr int kSqliteError = 1;
constexpr int kSqliteMismatch = 20;
}  // namespace

sqlite::Error column_not_found(std::string_view name) {
  return sqlite::Error{kSqliteError, kSqliteError, "no column found for name: " + std::string(name)};
}

sqlite::Error row_not_found() { return sqlite::Error{kSqliteError, kSqliteError, std::string(kRowNotFoundText)}; }

// The reader keeps a pointer to the statement, which must outlive it. When two columns share a
// name the first one wins, because emplace leaves an existing entry alone.
RowReader::RowReader(const sqlite::Statement& stmt) : stmt_(&stmt) {
  for (int c = 0; c < stmt.column_count(); ++c) index_.emplace(std::string(stmt.column_name(c)), c);
}

sqlite::Result<int> RowReader::index(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::unexpected(column_not_found(name));
  return it->second;
}

sqlite::Result<std::optional<int64_t>> RowReader::opt_integer(std::string_view name) const {
  auto i = index(name);
  if (!i) return std::unexpected(i.error());
  switch (stmt_->column_type(*i)) {
    case sqlite::ColumnType::Null: return std::nullopt;
    case sqlite::ColumnType::Integer: return stmt_->column_int(*i);
    // The fraction is cut off towards zero: 2.9 reads as 2 and -2.9 as -2.
    case sqlite::ColumnType::Float: return static_cast<int64_t>(stmt_->column_double(*i));
    default:
      return std::unexpected(sqlite::Error{kSqliteMismatch, kSqliteMismatch,
                                           "column " + std::string(name) + " is not an integer"});
  }
}

// NULL is an error here; use opt_integer for columns that may be NULL.
sqlite::Result<int64_t> RowReader::integer(std::string_view name) const {
  auto v = opt_integer(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(sqlite::Error{kSqliteMismatch, kSqliteMismatch,
                                                "column " + std::string(name) + " is NULL"});
  return **v;
}

sqlite::Result<bool> RowReader::boolean(std::string_view name) const {
  auto v = integer(name);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

sqlite::Result<std::optional<std::string>> RowReader::opt_text(std::string_view name) const {
  auto i = index(name);
  if (!i) return std::unexpected(i.error());
  if (stmt_->is_null(*i)) return std::nullopt;
  return stmt_->column_string(*i);
}

sqlite::Result<std::string> RowReader::text(std::string_view name) const {
  auto v = opt_text(name);
  if (!v) return std::unexpected(v.error());
  return v->value_or(std::string());
}

sqlite::Result<std::optional<double>> RowReader::opt_double(std::string_view name) const {
  auto i = index(name);
  if (!i) return std::unexpected(i.error());
  // NULL is the only value tested for; unlike opt_integer, other column types are not refused.
  if (stmt_->is_null(*i)) return std::nullopt;
  return stmt_->column_double(*i);
}

}  // namespace kz::media_lib
