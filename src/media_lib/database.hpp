// The library database: a pool of connections to the encrypted file data.db, each served
// by its own worker thread, and `setup_database`, which opens it at start-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

struct PoolOptions {
  std::filesystem::path path;
  sqlite::OpenOptions open;  // pragmas in the order a new connection receives them
  // Registered on every connection after the pragmas: name and comparison.
  std::vector<std::pair<std::string, sqlite::Connection::Collation>> collations;
  size_t max_connections = 5;
  // Page cache shared by the pool's open connections, in KiB (0: each connection keeps what
  // its pragmas set). The budget is split evenly among the connections open at the time; a
  // connection takes its share before each job, so the pool's decrypted pages stay within the
  // budget however many connections it opens.
  int64_t page_cache_budget_kib = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
};

class ConnectionPool;
class LogCopier;

// Whose job a pooled connection runs: a caller's, or the database's own background work (which
// keeps a connection of its own, see ConnectionPool::acquire).
enum class JobKind { Caller, Background };

// What one copy of the write-ahead log back into the database file found.
struct LogCopy {
  bool done = false;          // the copy ran (false: it failed, or another copy was running)
  int64_t log_frames = 0;     // frames in the log when it ended
  int64_t copied_frames = 0;  // of which copied back by now; when all are, the next write starts
                              // the log again from its beginning
};

// Totals of the background copies of the log since the database was opened.
struct LogCopyTotals {
  uint64_t copies = 0;         // copies that ran
  uint64_t frames_copied = 0;  // frames of the log they copied back
  int64_t peak_log_frames = 0; // the most frames a copy found in the log
};

// The state object that holds the connection pool of the library database; shared by
// reference with every command and worker.
class Database {
 public:
  // Opens the pool and its first connection (so a wrong key or a damaged file is reported
  // here, not on first use).
  static sqlite::Result<std::shared_ptr<Database>> open(PoolOptions options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `f(connection)` on a free connection's worker thread and waits for it. `f` answers
  // sqlite::Result<T>; waiting longer than the acquire timeout for a free connection, or a
  // connection that cannot be opened, answers that error instead.
  template <class F>
  auto with_connection(F&& f) -> std::invoke_result_t<F&, sqlite::Connection&> {
    using R = std::invoke_result_t<F&, sqlite::Connection&>;
    // f's answer is made right in the slot, never in a temporary that is moved from and then
    // destroyed.
    union Slot {
      Slot() {}
      ~Slot() {}
      R value;
    } slot;
    bool made = false;
    auto ran = run([&](sqlite::Connection& conn) {
      ::new (static_cast<void*>(std::addressof(slot.value))) R(f(conn));
      made = true;
    });
    if (!ran) {
      if (made) slot.value.~R();
      return R(std::unexpected(std::move(ran.error())));
    }
    R answer(std::move(slot.value));
    slot.value.~R();
    return answer;
  }

  // As with_connection, inside BEGIN IMMEDIATE ... COMMIT; a failure of `f` (or of the
  // commit) rolls back.
  template <class F>
  auto transaction(F&& f) -> std::invoke_result_t<F&, sqlite::Connection&> {
    using R = std::invoke_result_t<F&, sqlite::Connection&>;
    return with_connection([&](sqlite::Connection& conn) -> R {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return R(std::unexpected(tx.error()));
      R result = f(conn);
      if (!result) return result;  // the transaction rolls back as it goes out of scope
      if (auto c = tx->commit(); !c) return R(std::unexpected(c.error()));
      return result;
    });
  }

  // Connections open right now (busy or idle).
  size_t open_connections() const;

  // Closes the pool for the rest of the process: every later call answers `reason` (as a
  // database error), calls waiting for a connection get it at once, and the connections close
  // as soon as the calls running on them are done (this waits for them). Never call it from
  // inside a job of this pool.
  void close_for_good(std::string reason);

  // The page cache (KiB) each connection takes now: the budget split among the open ones.
  int64_t page_cache_share_kib() const;

  // Asks for the write-ahead log to be copied back into the database file soon, on another
  // connection of the pool and a thread of its own; the caller goes on at once. The copy is
  // passive: it runs beside a writer (taking the frames committed when it starts) and leaves in
  // the log what a reader still needs. Requests made while a copy waits to start are served by
  // that one copy. Answers a ticket for `wait_log_copied`. After `close_for_good` nothing more
  // is copied (the log stays whole in its file; the next open reads it).
  uint64_t copy_log_back_soon();
  // Waits until a copy that started after the request `ticket` has ended, the pool closed, or
  // the deadline passed (none). Answers what that copy found (`done` false: it did not run).
  std::optional<LogCopy> wait_log_copied(uint64_t ticket, std::chrono::steady_clock::time_point deadline);
  // As above, for every copy asked for so far (with none asked, answers at once).
  std::optional<LogCopy> wait_log_copied(std::chrono::steady_clock::time_point deadline);
  LogCopyTotals log_copy_totals() const;

 private:
  friend class LogCopier;
  explicit Database(std::unique_ptr<ConnectionPool> pool);
  sqlite::Result<void> run(const std::function<void(sqlite::Connection&)>& job, JobKind kind = JobKind::Caller);
  std::unique_ptr<ConnectionPool> pool_;
  std::unique_ptr<LogCopier> copier_;
};

// The open library: "default" or a library uuid. Readers copy the id and release the lock
// before querying.
class ActiveLibrary {
 public:
  explicit ActiveLibrary(std::string id = "default") : id_(std::move(id)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  void set(std::string id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  std::string id_;
};

// ---- installation.json --------------------------------------------------------------

// The id in installation.json, trimmed, when it is uuid-shaped; none for a missing,
// unreadable or malformed file (silently).
std::optional<std::string> read_installation_file(const std::filesystem::path& path);
// Writes {"installationId": id} pretty-printed (two blanks, no trailing newline),
// atomically. An id that is not uuid-shaped is refused, so the file never holds a value
// that later starts would reject.
std::expected<void, std::string> write_installation_file(const std::filesystem::path& path, std::string_view id);

// ---- Opening at start-up --------------------------------------------------------------

struct DatabaseSetup {
  std::filesystem::path database_path;      // data.db
  std::filesystem::path installation_path;  // installation.json
  bool is_new = false;                      // data.db did not exist when bootstrap began
  std::string key_hex;                      // the raw database key, 64 hexadecimal digits; never logged
};

// Opens the pool (key, WAL, foreign keys, synchronous NORMAL, NATURAL_ORDER), migrates,
// settles and installs the local installation id, adopts the seed identity of a new
// database, seeds the revision clock and gives the local root its stable key. Failure: a
// text starting with the failed step's prefix ("Failed to initialize database: ", ...).
std::expected<std::shared_ptr<Database>, std::string> setup_database(const DatabaseSetup& setup);

// The one-time upgrade step that setup_database runs: records every volume registration stored
// so far (before volumes were keyed by the folder of their disk, and shares by their source alone)
// in the install markers, as kVolumeFormerKeyPrefix + endpoint id -> the key it has now, with
// kVolumeFolderKeysStep for the step itself; nothing when it ran before. Only a registration so
// recorded may be renamed, once (see `adopt_former_registration`). Answers whether it ran now.
inline constexpr std::string_view kVolumeFolderKeysStep = "volume_folder_keys";
inline constexpr std::string_view kVolumeFormerKeyPrefix = "volume_former_key:";
sqlite::Result<bool> record_registrations_before_folder_keys(Database& db);

// Why setup_database failed, for a start that tells the person.
struct DatabaseSetupError {
  std::string text;  // setup_database's text
  // The key opens no database in the file, or one whose pages do not hold together: it was made
  // with another key, or the file is damaged or no database (SQLite tells these apart no
  // further).
  bool key_refused = false;
};

// setup_database, answering the reason of a failure beside its text.
std::expected<std::shared_ptr<Database>, DatabaseSetupError> setup_database_explained(const DatabaseSetup& setup);

// The pool settings of the library database for `setup` (without opening anything).
std::expected<PoolOptions, std::string> library_pool_options(const DatabaseSetup& setup);

// The page cache the library pool shares among its connections (KiB).
inline constexpr int64_t kLibraryPageCacheBudgetKib = 48 * 1024;

// Indexes the media list's counts and sorts walk, beside the migrated schema. They are not part
// of the stored format: start-up creates any that are missing (a file written without them, by
// an older build or another installation, opens, lists and merges the same), and every query
// still answers without them, only slower.
extern const std::vector<std::pair<std::string_view, std::string_view>> kListingIndexes;  // name, CREATE text
sqlite::Result<void> ensure_listing_indexes(sqlite::Connection& conn);
// Drops the listing indexes, tables and their triggers: what is left is the migrated schema
// alone, as a library file handed to another program holds it (start-up makes them again
// wherever the file is opened as a library).
sqlite::Result<void> drop_listing_objects(sqlite::Connection& conn);

// The query that seeds the revision clock: the greatest revision_hlc of the synced tables.
extern const std::string_view kClockSeedSql;

}  // namespace kz::media_lib
