// Thin RAII wrapper over the SQLite C API (SQLite3 Multiple Ciphers build).
// Every fallible call answers std::expected<T, sqlite::Error>; nothing throws.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kz::sqlite {

struct Error {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
  std::string message;

  const std::string& text() const { return message; }
  bool is_busy() const;
  bool is_constraint() const;
  bool is_not_a_database() const;
  // The file's pages do not hold together (SQLITE_CORRUPT): a part of it is damaged.
  bool is_corrupt() const;
};

template <class T>
using Result = std::expected<T, Error>;

enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// Open-time settings. Pragmas run in order right after the file is opened and before
// any other statement, so a key pragma takes effect before the first page is read.
struct OpenOptions {
  bool read_only = false;
  bool create = true;
  int busy_timeout_ms = 5000;
  std::vector<std::pair<std::string, std::string>> pragmas;  // name, value text (as written in SQL)
};

class Statement;

namespace detail {
class StatementCache;
}

class Connection {
 public:
  // Idle statements a connection keeps for reuse, the least recently used dropped first.
  static constexpr size_t kStatementCacheSize = 32;

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});
  static Result<Connection> open_memory();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements that produce no rows the caller needs.
  Result<void> exec(std::string_view sql);
  // Compiles the (first) statement of `sql`. A statement this connection compiled before from the
  // same text and that is no longer in use is answered again instead, reset and with no values
  // bound: dropping a Statement gives it back to its connection, which keeps the last
  // kStatementCacheSize of them.
  Result<Statement> prepare(std::string_view sql);
  // Idle statements kept for reuse now (for tests and diagnostics).
  size_t cached_statements() const;
  // Runs `PRAGMA name = value`; the value is never echoed in an error.
  Result<void> pragma(std::string_view name, std::string_view value);
  // The first column of the first row of `sql`, as text (none for no row or NULL).
  Result<std::optional<std::string>> query_text(std::string_view sql);
  Result<std::optional<int64_t>> query_int(std::string_view sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool in_transaction() const;

  using Collation = std::function<int(std::string_view, std::string_view)>;
  Result<void> create_collation(const std::string& name, Collation compare);

  Error last_error(int code) const;

 private:
  explicit Connection(sqlite3* db);
  Result<Statement> prepare_uncached(std::string_view sql);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), cache_(std::move(other.cache_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding; indices are 1-based as in SQL.
  Result<void> bind_null(int index);
  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Result<void> bind(int index, bool value) { return bind(index, static_cast<int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind_blob(int index, std::span<const uint8_t> value);
  Result<void> bind(int index, std::nullopt_t) { return bind_null(index); }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  // Binds every argument in order starting at index 1.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    Result<void> r{};
    int index = 0;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }
  int parameter_index(const char* name) const;

  // Advances: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to completion, for statements that return no rows.
  Result<void> run();
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string_view column_name(int col) const;
  ColumnType column_type(int col) const;
  bool is_null(int col) const { return column_type(col) == ColumnType::Null; }
  int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string_view column_text(int col) const;  // valid until the next step/reset
  std::string column_string(int col) const { return std::string(column_text(col)); }
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<int64_t> column_optional_int(int col) const;
  std::span<const uint8_t> column_blob(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::StatementCache> cache = nullptr)
      : stmt_(stmt), cache_(std::move(cache)) {}
  Result<void> check_bind(int rc);
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;  // where the statement goes back; none: finalized
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

// A read transaction (BEGIN DEFERRED): every statement the connection runs until it ends reads
// the one snapshot the first of them takes, whatever other connections write meanwhile. Ended by
// `end` or on destruction; it is for reading only (anything written through it is rolled back).
// When the connection is inside a transaction already, that one stands: nothing is begun or ended.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> begin(Connection& conn);
  ~ReadSnapshot();
  ReadSnapshot(ReadSnapshot&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;

  Result<void> end();

 private:
  explicit ReadSnapshot(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;  // none: nothing of its own to end
};

// "3.53.2" and the like.
std::string_view library_version();

}  // namespace kz::sqlite
