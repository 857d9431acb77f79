/*
 * Implements the connection, statement and transaction wrappers over the SQLite C API. A
 * Connection owns the database handle and shares a cache of idle compiled statements with the
 * Statements it hands out: `prepare` takes one from the cache or compiles it, and a dropped
 * Statement goes back there, or is finalized when it has no cache. Failures become Error values
 * while the handle still holds their message. Closing a connection closes the cache first, so a
 * Statement that lives longer is finalized when dropped. Transaction and ReadSnapshot hold a bare
 * pointer to their Connection, which must stay in place while they are active.
 */
#include "sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

namespace kz::sqlite {
namespace {

// Must run before another call on `db`, which could replace the message SQLite keeps there; the
// text is copied into the Error. Without a handle the generic text for `rc` is used.
Error make_error(sqlite3* db, int rc) {
  Error e;
  // The low byte of an extended code is its primary code: 1555 (a duplicate primary key) & 0xff =
  // 19, SQLITE_CONSTRAINT. The `is_...` tests compare against that byte.
  e.code = rc & 0xff;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.message = msg ? msg : sqlite3_errstr(rc);
  return e;
}

Error plain_error(int rc, std::string message) {
  return Error{rc & 0xff, rc, std::move(message)};
}

// SQLite passes lengths in bytes and text that need not end in NUL, so both views are built from
// pointer and length.
int collation_trampoline(void* arg, int len_a, const void* a, int len_b, const void* b) {
  const auto& compare = *static_cast<Connection::Collation*>(arg);
  return compare(std::string_view(static_cast<const char*>(a), static_cast<size_t>(len_a)),
                 std::string_view(static_cast<const char*>(b), static_cast<size_t>(len_b)));
}

// SQLite calls this when the collation is replaced or its connection closes, which ends the life
// of the heap copy made in `create_collation`.
void collation_destroy(void* arg) { delete static_cast<Connection::Collation*>(arg); }

// Pragma names are identifiers chosen by our own code; refuse anything else so a
// name can never carry SQL.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

}  // namespace

// The idle statements of one connection, most recently used last. Statements come back from
// whichever thread drops them, hence the lock; once the connection closes they are finalized.
class detail::StatementCache {
 public:
  // An idle statement compiled from exactly `sql`, taken out of the cache; null when none.
  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mutex_);
    // Searches from the most recently used end; `i-- > 0` tests before decrementing, so the
    // unsigned index stops cleanly at 0 and an empty list is skipped.
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].sql == sql) {
        sqlite3_stmt* stmt = idle_[i].stmt;
        // Taking the entry out is what keeps two live Statements from sharing one handle: a second
        // `prepare` of the same text finds nothing and compiles its own.
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        return stmt;
      }
    }
    return nullptr;
  }

  // Resets a statement its user is done with and keeps it (finalizing the oldest beyond the limit).
  void give_back(sqlite3_stmt* stmt) {
    // Reset comes first, because bindings belong to a statement that is not running; clearing them
    // also frees the bound copies, so an idle statement holds no values of its last user.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_stmt* dropped = nullptr;
    {
      std::lock_guard lock(mutex_);
      // The connection closed while this statement was in use: nobody can ask for it again, so it
      // is finalized instead of kept.
      if (closed_) {
        dropped = stmt;
      } else {
        // With 32 idle statements the front one, idle the longest, is removed and the new one
        // appended, so the count stays at 32.
        if (idle_.size() >= Connection::kStatementCacheSize) {
          dropped = idle_.front().stmt;
          idle_.erase(idle_.begin());
        }
        // The key points into the text SQLite stores with the statement, not at the caller's
        // string, and so stays valid until the statement is finalized.
        idle_.push_back(Idle{sqlite3_sql(stmt), stmt});
      }
    }
    // Finalizing happens after the lock is released, so other threads do not wait for it.
    if (dropped) sqlite3_finalize(dropped);
  }

  // Finalizes every idle statement; those still in use are finalized when dropped.
  void close() {
    std::vector<Idle> idle;
    {
      std::lock_guard lock(mutex_);
      // Set under the same lock as the swap: a statement given back from now on sees the flag and
      // cannot land in a list that nobody will empty.
      closed_ = true;
      idle.swap(idle_);
    }
    for (const auto& i : idle) sqlite3_finalize(i.stmt);
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  struct Idle {
    std::string_view sql;  // the statement's own copy of its text
    sqlite3_stmt* stmt;
  };
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
  bool closed_ = false;
};

bool Error::is_busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }
bool Error::is_constraint() const { return code == SQLITE_CONSTRAINT; }
bool Error::is_not_a_database() const { return code == SQLITE_NOTADB; }
bool Error::is_corrupt() const { return code == SQLITE_CORRUPT; }

// ---- Connection ---------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<detail::StatementCache>()) {}

Connection::~Connection() { close(); }

// The order matters: idle statements are finalized before the handle is closed. If Statements are
// still in use, `sqlite3_close_v2` defers freeing the database until the last of them is
// finalized. Calling it again, or on a moved-from connection, does nothing.
void Connection::close() {
  if (cache_) {
    cache_->close();
    cache_.reset();
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  // SQLITE_OPEN_NOMUTEX means SQLite does not serialize calls on this handle, so two threads must
  // not use one connection at the same time.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // `read_only` wins over `create`: SQLite accepts the create flag only together with read-write.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (path.native().starts_with("file:")) flags |= SQLITE_OPEN_URI;

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it must be closed too. Wrapping
  // it at once does that on every return below; the error is built before `conn` is destroyed.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    Error e = raw ? make_error(raw, rc) : plain_error(rc, sqlite3_errstr(rc));
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  for (const auto& [name, value] : options.pragmas) {
    if (auto r = conn.pragma(name, value); !r) return std::unexpected(r.error());
  }
  return conn;
}

Result<Connection> Connection::open_memory() {
  return open(":memory:", OpenOptions{});
}

Result<void> Connection::exec(std::string_view sql) {
  // `sqlite3_exec` needs a terminating NUL, which a view does not promise. When a statement in the
  // middle fails, the ones before it have already run; only an enclosing transaction can undo
  // them.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = make_error(db_, rc);
    if (err) {
      // SQLite allocated this message for the caller, so it is copied and then released with
      // `sqlite3_free`.
      e.message = err;
      sqlite3_free(err);
    }
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // A default-constructed or moved-from connection has no cache.
  if (!cache_) return prepare_uncached(sql);
  if (sqlite3_stmt* stmt = cache_->take(sql)) return Statement(stmt, cache_);
  // The length is passed to SQLite as an int, so a longer text has to be refused before the cast.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(plain_error(SQLITE_TOOBIG, "statement too long"));
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will live long, which suits one that
  // goes back to the cache.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  // Text holding only blanks or comments compiles without an error but yields no statement.
  if (!stmt) return std::unexpected(plain_error(SQLITE_MISUSE, "empty statement"));
  // Only a statement that is the whole text can be found again by it.
  const char* own = sqlite3_sql(stmt);
  // For `A; B` SQLite stores only `A;`, which differs from the text asked for, so that statement
  // gets no cache and is finalized when dropped.
  if (own != nullptr && std::string_view(own) == sql) return Statement(stmt, cache_);
  return Statement(stmt);
}

// The Statement made here has no cache, so dropping it finalizes it and its SQL text is not
// retained for reuse.
Result<Statement> Connection::prepare_uncached(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(plain_error(SQLITE_TOOBIG, "statement too long"));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  if (!stmt) return std::unexpected(plain_error(SQLITE_MISUSE, "empty statement"));
  return Statement(stmt);
}

size_t Connection::cached_statements() const { return cache_ ? cache_->size() : 0; }

Result<void> Connection::pragma(std::string_view name, std::string_view value) {
  if (!is_identifier(name)) return std::unexpected(plain_error(SQLITE_MISUSE, "invalid pragma name"));
  // The value is inserted exactly as given: the caller supplies any quotes, as in `'sqlcipher'`.
  std::string sql = "PRAGMA ";
  sql.append(name).append(" = ").append(value);
  // A failure answers the database's own error: the first pragma that reads the file is where
  // a wrong key or a damaged file shows ("file is not a database"), and callers report that text.
  // Never kept for reuse: the text may hold a key.
  auto stmt = prepare_uncached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Some pragmas answer a row (journal_mode, cipher); drain them.
  for (;;) {
    auto r = stmt->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return {};
}

Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row and a NULL in the first column both answer an empty optional; a caller that must tell
  // them apart has to use `prepare`.
  if (!*row) return std::optional<std::string>{};
  return stmt->column_optional_text(0);
}

Result<std::optional<int64_t>> Connection::query_int(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>{};
  // The value is read before `stmt` is dropped on return, which resets it for the cache. Text that
  // is not a number reads as 0 by SQLite's conversion rules.
  return stmt->column_optional_int(0);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// SQLite turns autocommit off for the length of an explicit transaction, and back on when it rolls
// one back itself after certain errors. The transaction classes ask here for that reason.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<void> Connection::create_collation(const std::string& name, Collation compare) {
  // The comparator moves to the heap because SQLite keeps its address for as long as the collation
  // is registered.
  auto holder = std::make_unique<Collation>(std::move(compare));
  int rc = sqlite3_create_collation_v2(db_, name.c_str(), SQLITE_UTF8, holder.get(),
                                       &collation_trampoline, &collation_destroy);
  // Unlike similar registration calls, this one does not run the destroy callback on failure, so
  // `holder` still owns the comparator and frees it.
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  holder.release();  // owned by SQLite now
  return {};
}

Error Connection::last_error(int code) const { return make_error(db_, code); }

// ---- Statement ----------------------------------------------------------------------

Statement::~Statement() { release(); }

void Statement::release() {
  // Clearing `stmt_` first makes a second release a no-op, so a handle is given back or finalized
  // once.
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (stmt == nullptr) return;
  if (cache_) {
    cache_->give_back(stmt);
    cache_.reset();
  } else {
    sqlite3_finalize(stmt);
  }
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

// Turns the result of a bind call into an Error, for example when the index is out of range or the
// statement was stepped and not reset.
Result<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(make_error(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }
Result<void> Statement::bind(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}
Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}
Result<void> Statement::bind(int index, std::string_view value) {
  // A null data pointer would bind NULL: an empty view (which may have none) is still a text.
  const char* data = value.empty() ? "" : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may go
  // away before `step`.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind_blob(int index, std::span<const uint8_t> value) {
  // A zero-length blob must still be a blob, not NULL.
  static const uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

// Answers 0 when no parameter has that name; the name includes its prefix, as in `:id`.
int Statement::parameter_index(const char* name) const {
  return sqlite3_bind_parameter_index(stmt_, name);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, which leaves the statement ready to be bound and run
  // again.
  Error e = make_error(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

// Rows are stepped over and discarded, so a statement that does return some still runs to its end.
Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string_view Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? std::string_view(n) : std::string_view{};
}
ColumnType Statement::column_type(int col) const {
  // The enumerators carry the same numbers as SQLite's type codes, 1 to 5, which makes the cast
  // valid.
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, col));
}
int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string_view Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // NULL gives an empty view, just as an empty text does; `is_null` tells them apart.
  if (!p) return {};
  // The length is asked for after the text, so it counts the bytes of the UTF-8 form: the integer
  // 1024 gives 4.
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}
std::optional<std::string> Statement::column_optional_text(int col) const {
  // The type is checked before the value is read, because a conversion by `column_text` can make a
  // later type query meaningless.
  if (is_null(col)) return std::nullopt;
  return std::string(column_text(col));
}
std::optional<int64_t> Statement::column_optional_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int(col);
}
std::span<const uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty span.
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

// ---- Transaction --------------------------------------------------------------------

namespace {
// A statement without rows through the connection's statement cache.
Result<void> run_cached(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}
}  // namespace

Result<Transaction> Transaction::begin(Connection& conn) {
  // IMMEDIATE takes the write lock here, so a competing writer shows as a busy error at the start
  // and not halfway through the work. It also fails inside an open transaction, since SQLite does
  // not nest BEGIN.
  if (auto r = run_cached(conn, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // Skipped when SQLite has already rolled back by itself, as ROLLBACK would then be an error. A
  // destructor cannot report a failure, so the result is dropped.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!conn_) return std::unexpected(plain_error(SQLITE_MISUSE, "transaction already finished"));
  auto r = run_cached(*conn_, "COMMIT");
  // A failed COMMIT keeps the pointer: the caller may try again, and otherwise the destructor
  // rolls back.
  if (r) conn_ = nullptr;
  return r;
}

Result<void> Transaction::rollback() {
  if (!conn_) return std::unexpected(plain_error(SQLITE_MISUSE, "transaction already finished"));
  // Cleared before the work, so the object counts as finished even when ROLLBACK fails.
  Connection* c = std::exchange(conn_, nullptr);
  if (!c->in_transaction()) return {};
  return c->exec("ROLLBACK");
}

Result<ReadSnapshot> ReadSnapshot::begin(Connection& conn) {
  // A null connection marks a nested snapshot: its `end` and destructor leave the outer
  // transaction alone.
  if (conn.in_transaction()) return ReadSnapshot(nullptr);
  if (auto r = run_cached(conn, "BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return ReadSnapshot(&conn);
}

ReadSnapshot::~ReadSnapshot() { (void)end(); }

Result<void> ReadSnapshot::end() {
  // The exchange makes `end` repeatable: the destructor finds null after an explicit call and does
  // nothing.
  Connection* c = std::exchange(conn_, nullptr);
  if (!c || !c->in_transaction()) return {};
  return run_cached(*c, "ROLLBACK");
}

std::string_view library_version() { return sqlite3_libversion(); }

}  // namespace kz::sqlite
