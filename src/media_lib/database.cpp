#include "media_lib/database.hpp"

#include "media_lib/chosen_places.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app-file/db_key.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/listing_indexes.hpp"
#include "media_lib/migrator.hpp"
#include "media_lib/support/natural_order.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

constexpr const char* kLogTarget = "media_lib::db";

// ---- Connection workers -------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

sqlite::Error pool_error(int code, std::string message) { return sqlite::Error{code, code, std::move(message)}; }

// One connection and the thread that serves it: the connection is opened, used and closed
// on that thread only.
class Worker {
 public:
  enum class Outcome { Ran, Broken };

  static sqlite::Result<std::unique_ptr<Worker>> start(const PoolOptions& options, JobKind kind) {
    auto worker = std::unique_ptr<Worker>(new Worker);
    worker->kind_ = kind;
    std::optional<sqlite::Error> open_error;
    bool opened = false;
    std::mutex m;
    std::condition_variable cv;
    worker->thread_ = std::thread([w = worker.get(), &options, &open_error, &opened, &m, &cv] {
      auto conn = open_connection(options);
      bool failed;
      {
        // Notify while holding the lock: `m`, `cv` and the flags live on the starting
        // thread's stack, which may return as soon as it can see `opened`.
        std::lock_guard lock(m);
        if (conn) {
          w->conn_ = std::move(*conn);
        } else {
          open_error = conn.error();
        }
        failed = !conn;
        opened = true;
        cv.notify_one();
      }
      if (!failed) w->serve();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return opened; });
    if (open_error) {
      lock.unlock();
      worker->thread_.join();
      return std::unexpected(std::move(*open_error));
    }
    worker->created_ = Clock::now();
    worker->last_used_ = worker->created_;
    return worker;
  }

  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Tests the connection, then runs the job on the worker thread and waits for it. A
  // connection that fails the test is Broken and the job does not run.
  Outcome execute(const std::function<void(sqlite::Connection&)>& job, std::exception_ptr& thrown,
                  int64_t cache_share_kib) {
    std::unique_lock lock(mu_);
    job_ = &job;
    wanted_cache_kib_ = cache_share_kib;
    done_ = false;
    thrown_ = nullptr;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    job_ = nullptr;
    thrown = thrown_;
    return broken_ ? Outcome::Broken : Outcome::Ran;
  }

  JobKind kind() const { return kind_; }  // the jobs it was opened for
  Clock::time_point created() const { return created_; }
  Clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = Clock::now(); }

 private:
  Worker() = default;

  static sqlite::Result<sqlite::Connection> open_connection(const PoolOptions& options) {
    auto conn = sqlite::Connection::open(options.path, options.open);
    if (!conn) return conn;
    for (const auto& [name, compare] : options.collations) {
      if (auto r = conn->create_collation(name, compare); !r) return std::unexpected(r.error());
    }
    return conn;
  }

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (job_ && !done_); });
      if (stop_) break;
      lock.unlock();
      bool broken = false;
      std::exception_ptr thrown;
      if (auto ping = conn_.exec("SELECT 1"); !ping) {
        broken = true;
      } else {
        take_cache_share();
        try {
          (*job_)(conn_);
        } catch (...) {
          thrown = std::current_exception();
        }
        // A job never leaves a transaction open for the next user.
        if (conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
      }
      lock.lock();
      broken_ = broken;
      thrown_ = thrown;
      done_ = true;
      cv_.notify_all();
    }
    lock.unlock();
    conn_ = sqlite::Connection();  // closed on its own thread
  }

  // Sets this connection's page cache to its share of the pool's budget when the share
  // changed; a smaller share releases the pages above it.
  void take_cache_share() {
    if (wanted_cache_kib_ <= 0 || wanted_cache_kib_ == applied_cache_kib_) return;
    if (conn_.exec("PRAGMA cache_size = -" + std::to_string(wanted_cache_kib_))) applied_cache_kib_ = wanted_cache_kib_;
  }

  std::thread thread_;
  sqlite::Connection conn_;
  JobKind kind_ = JobKind::Caller;
  int64_t wanted_cache_kib_ = 0;   // set under mu_ before the job is handed over
  int64_t applied_cache_kib_ = 0;  // worker thread only
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void(sqlite::Connection&)>* job_ = nullptr;
  bool done_ = true;
  bool broken_ = false;
  bool stop_ = false;
  std::exception_ptr thrown_;
  Clock::time_point created_;
  Clock::time_point last_used_;
};

}  // namespace

class ConnectionPool {
 public:
  explicit ConnectionPool(PoolOptions options) : options_(std::move(options)) {}

  ~ConnectionPool() {
    std::vector<std::unique_ptr<Worker>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
    // Workers join their threads as they are destroyed.
  }

  // A caller takes the most recently used idle connection (its page cache is the warmest, and
  // a caller that runs job after job keeps its connection); the database's own background work
  // keeps a connection of its own, opened for it, so that it never takes such a caller's
  // connection between two of its jobs (nor leaves its own cold one to the caller). Either
  // takes the other's when the pool may open no more.
  sqlite::Result<std::unique_ptr<Worker>> acquire(JobKind kind) {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_reason_) return std::unexpected(pool_error(SQLITE_MISUSE, *closed_reason_));
      drop_stale_locked(lock);
      auto own = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& w) { return w->kind() == kind; });
      if (own == idle_.rend() && total_ >= options_.max_connections && !idle_.empty()) own = idle_.rbegin();
      if (own != idle_.rend()) {
        auto worker = std::move(*own);
        idle_.erase(std::next(own).base());
        return worker;
      }
      if (total_ < options_.max_connections) {
        count(kind, +1);
        lock.unlock();
        auto worker = Worker::start(options_, kind);
        if (!worker) {
          lock.lock();
          count(kind, -1);
          cv_.notify_one();
        }
        return worker;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          total_ >= options_.max_connections) {
        return std::unexpected(pool_error(SQLITE_BUSY, "pool timed out while waiting for an open connection"));
      }
    }
  }

  void release(std::unique_ptr<Worker> worker) {
    worker->touch();
    const bool expired = Clock::now() - worker->created() >= options_.max_lifetime;
    if (expired) {
      discard(std::move(worker));
      return;
    }
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(worker));
    }
    // All waiters: a closing pool waits beside the callers for returning connections.
    cv_.notify_all();
  }

  void discard(std::unique_ptr<Worker> worker) {
    const JobKind kind = worker->kind();
    worker.reset();  // joins outside the pool lock
    {
      std::lock_guard lock(mu_);
      count(kind, -1);
    }
    cv_.notify_all();
  }

  void close(std::string reason) {
    std::vector<std::unique_ptr<Worker>> closing;
    {
      std::unique_lock lock(mu_);
      closed_reason_ = std::move(reason);
      cv_.notify_all();
      cv_.wait(lock, [&] { return idle_.size() == total_; });
      closing.swap(idle_);
      total_ = 0;
      background_ = 0;
    }
    // Each worker closes its connection on its own thread as it is destroyed, outside the lock.
  }

  size_t open_connections() const {
    std::lock_guard lock(mu_);
    return total_;
  }

  int64_t cache_share_kib() const {
    if (options_.page_cache_budget_kib <= 0) return 0;
    std::lock_guard lock(mu_);
    const auto open = static_cast<int64_t>(std::max<size_t>(total_ - background_, 1));
    // A floor of 2 MiB keeps a connection useful even in a tiny budget.
    return std::max<int64_t>(options_.page_cache_budget_kib / open, 2048);
  }

 private:
  // Closes idle connections past their idle time or lifetime (outside the lock).
  void drop_stale_locked(std::unique_lock<std::mutex>& lock) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Worker>> stale;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->last_used() >= options_.idle_timeout || now - (*it)->created() >= options_.max_lifetime) {
        count((*it)->kind(), -1);
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (stale.empty()) return;
    lock.unlock();
    stale.clear();
    lock.lock();
  }

  // Counts a connection opened (+1) or closed (-1), under the lock.
  void count(JobKind kind, int change) {
    total_ += static_cast<size_t>(change);
    if (kind == JobKind::Background) background_ += static_cast<size_t>(change);
  }

  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Worker>> idle_;
  size_t total_ = 0;
  size_t background_ = 0;  // of which opened for background work
  std::optional<std::string> closed_reason_;
};

// ---- Copying the log back in the background ------------------------------------------

// One thread, started at the first request, that copies the log back on a connection of the
// pool whenever asked. Requests are numbered: a copy serves every request made before it
// started.
class LogCopier {
 public:
  explicit LogCopier(Database& db) : db_(db) {}
  ~LogCopier() {
    stop();
    join();
  }
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;

  uint64_t request() {
    std::lock_guard lock(mu_);
    const uint64_t ticket = ++requested_;
    if (stopped_) return ticket;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kz-log-copy");
        serve();
      });
    }
    cv_.notify_all();
    return ticket;
  }

  // Waits for the copy serving `ticket` (none: every request made so far).
  std::optional<LogCopy> wait(std::optional<uint64_t> asked, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const uint64_t ticket = asked.value_or(requested_);
    if (!cv_.wait_until(lock, deadline, [&] { return stopped_ || completed_ >= ticket; })) return std::nullopt;
    if (completed_ >= ticket) return last_;
    return LogCopy{};
  }

  // No copy starts after this; a running one ends on its own (the pool's close waits for it),
  // and every waiter is answered.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  LogCopyTotals totals() const {
    std::lock_guard lock(mu_);
    return totals_;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || requested_ > completed_; });
      if (stopped_) return;
      const uint64_t serving = requested_;
      lock.unlock();
      const LogCopy copy = copy_once();
      lock.lock();
      if (copy.done) {
        ++totals_.copies;
        // The frames counted as copied are the log's since it last started again.
        const int64_t before = copy.copied_frames >= copied_mark_ ? copied_mark_ : 0;
        totals_.frames_copied += static_cast<uint64_t>(copy.copied_frames - before);
        totals_.peak_log_frames = std::max(totals_.peak_log_frames, copy.log_frames);
        copied_mark_ = copy.copied_frames;
      }
      completed_ = serving;
      last_ = copy;
      cv_.notify_all();
    }
  }

  LogCopy copy_once() {
    LogCopy copy;
    int rc = SQLITE_OK;
    std::string message;
    const auto job = [&](sqlite::Connection& conn) {
      int log = 0;
      int copied = 0;
      rc = ::sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      if (rc == SQLITE_OK) {
        // A database not in WAL mode answers -1 for both: it has no log to copy.
        copy.done = true;
        copy.log_frames = std::max(log, 0);
        copy.copied_frames = std::max(copied, 0);
      } else {
        message = conn.last_error(rc).message;
      }
    };
    auto ran = db_.run(job, JobKind::Background);
    if (!ran) {
      // A pool closed for good copies nothing more: its log stays whole for the next open.
      if (!is_stopped()) KZ_WARN(kLogTarget, "[db] log copy-back failed: {}", ran.error().message);
    } else if (rc == SQLITE_BUSY) {
      // Another connection was copying the log back at that moment.
      KZ_DEBUG(kLogTarget, "[db] log copy-back skipped: another copy was running");
    } else if (rc != SQLITE_OK) {
      KZ_WARN(kLogTarget, "[db] log copy-back failed: {}", message);
    }
    return copy;
  }

  bool is_stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  Database& db_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  uint64_t requested_ = 0;
  uint64_t completed_ = 0;
  bool stopped_ = false;
  LogCopy last_;
  LogCopyTotals totals_;
  int64_t copied_mark_ = 0;
};

Database::Database(std::unique_ptr<ConnectionPool> pool)
    : pool_(std::move(pool)), copier_(std::make_unique<LogCopier>(*this)) {}

Database::~Database() {
  // The copier runs its copies through the pool: it ends before the pool does.
  copier_.reset();
}

uint64_t Database::copy_log_back_soon() { return copier_->request(); }

std::optional<LogCopy> Database::wait_log_copied(uint64_t ticket, Clock::time_point deadline) {
  return copier_->wait(ticket, deadline);
}

std::optional<LogCopy> Database::wait_log_copied(Clock::time_point deadline) { return copier_->wait(std::nullopt, deadline); }

LogCopyTotals Database::log_copy_totals() const { return copier_->totals(); }

sqlite::Result<std::shared_ptr<Database>> Database::open(PoolOptions options) {
  auto db = std::shared_ptr<Database>(new Database(std::make_unique<ConnectionPool>(std::move(options))));
  if (auto r = db->run([](sqlite::Connection&) {}); !r) return std::unexpected(r.error());
  return db;
}

sqlite::Result<void> Database::run(const std::function<void(sqlite::Connection&)>& job, JobKind kind) {
  for (;;) {
    auto worker = pool_->acquire(kind);
    if (!worker) return std::unexpected(worker.error());
    std::exception_ptr thrown;
    // Background work (copying the log back) reads no pages through the cache: it takes no
    // share of the budget, and its connection is not counted in the split.
    const int64_t share = kind == JobKind::Background ? 0 : pool_->cache_share_kib();
    if ((*worker)->execute(job, thrown, share) == Worker::Outcome::Broken) {
      KZ_WARN(kLogTarget, "[db] dropped a connection that failed its test");
      pool_->discard(std::move(*worker));
      continue;
    }
    pool_->release(std::move(*worker));
    if (thrown) std::rethrow_exception(thrown);
    return {};
  }
}

size_t Database::open_connections() const { return pool_->open_connections(); }

void Database::close_for_good(std::string reason) {
  // The copier starts nothing more; a copy it runs now ends before the pool closes (the close
  // waits for running calls and refuses the copier's next one at once).
  copier_->stop();
  pool_->close(std::move(reason));
  copier_->join();
}

int64_t Database::page_cache_share_kib() const { return pool_->cache_share_kib(); }

// ---- installation.json --------------------------------------------------------------

std::optional<std::string> read_installation_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto json = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  auto it = json.find("installationId");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  std::string id(util::trim(it->get_ref<const std::string&>()));
  if (!is_valid_installation_id(id)) return std::nullopt;
  return id;
}

std::expected<void, std::string> write_installation_file(const std::filesystem::path& path, std::string_view id) {
  if (!is_valid_installation_id(id)) return std::unexpected(std::string("the installation id is not uuid-shaped"));
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["installationId"] = std::string(id);
  if (auto r = fs_support::write_file_atomic(path, json.dump(2)); !r) return std::unexpected(r.error().message());
  return {};
}

// ---- setup_database -----------------------------------------------------------------

const std::string_view kClockSeedSql =
    "SELECT MAX(hlc) FROM ( SELECT MAX(revision_hlc) AS hlc FROM storage_endpoints"
    " UNION ALL SELECT MAX(revision_hlc) FROM libraries"
    " UNION ALL SELECT MAX(revision_hlc) FROM folders"
    " UNION ALL SELECT MAX(revision_hlc) FROM assets"
    " UNION ALL SELECT MAX(revision_hlc) FROM asset_resources"
    " UNION ALL SELECT MAX(revision_hlc) FROM locations"
    " UNION ALL SELECT MAX(revision_hlc) FROM tags"
    " UNION ALL SELECT MAX(revision_hlc) FROM tag_names"
    " UNION ALL SELECT MAX(revision_hlc) FROM asset_tags"
    " UNION ALL SELECT MAX(revision_hlc) FROM collections"
    " UNION ALL SELECT MAX(revision_hlc) FROM collection_items )";

std::expected<PoolOptions, std::string> library_pool_options(const DatabaseSetup& setup) {
  sqlite::OpenOptions open;
  open.create = true;
  open.busy_timeout_ms = 5000;  // concurrent writers wait instead of failing with "database is locked"
  auto keyed = app_file::with_sqlcipher_key(std::move(open), setup.key_hex);
  if (!keyed) return std::unexpected(keyed.error().message);
  keyed->pragmas.emplace_back("journal_mode", "WAL");
  keyed->pragmas.emplace_back("foreign_keys", "ON");
  keyed->pragmas.emplace_back("synchronous", "NORMAL");
  // Decrypted pages are costly to re-read, so the pool keeps a page cache shared among its
  // connections (allocated as pages are used). The frequent queries read listing indexes and
  // tables, a small part of the file, so the budget stays modest: what else a large library's
  // counts and pages read does not fit in any cache worth its memory.
  PoolOptions options;
  options.page_cache_budget_kib = kLibraryPageCacheBudgetKib;
  options.path = setup.database_path;
  options.open = std::move(*keyed);
  options.collations.emplace_back(kNaturalOrderCollation, &natural_order_collate);
  return options;
}

namespace {

template <class T>
using Step = std::expected<T, std::string>;

}  // namespace

std::string indexed_scope_tag_sql(std::string_view alias) {
  return fmt::format("nullif({}{}scope_tag, {})", alias, alias.empty() ? "" : ".", kPublicScopeLiteral);
}

std::string indexed_visibility_sql(std::string_view alias) {
  return fmt::format("nullif({}{}visibility, 'visible')", alias, alias.empty() ? "" : ".");
}

namespace {

const std::string kNameKeyIndexSql = "CREATE INDEX IF NOT EXISTS " + std::string(kNameKeyIndex) +
                                     " ON asset_resources (" + natural_order_key_sql("file_name") +
                                     ", asset_id) WHERE deleted_hlc IS NULL";

// Every column the counts and the capture histogram read of an item, so they walk this index
// alone: the id (so a count can merge it with the resources in the same order), the master
// resource, the capture time, scope and visibility (NULL when public and visible), and the
// columns of the condition (always NULL here, and free to keep).
const std::string kLiveItemsIndexSql =
    "CREATE INDEX IF NOT EXISTS " + std::string(kLiveItemsIndex) + " ON assets (library_id, id, master_resource_id, "
    "captured_at_ms, " +
    indexed_scope_tag_sql("") + ", " + indexed_visibility_sql("") +
    ", deleted_hlc, trashed_at_ms) WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL";

const std::string kLiveCopiesIndexSql =
    "CREATE INDEX IF NOT EXISTS " + std::string(kLiveCopiesIndex) +
    " ON locations (resource_id, endpoint_id, folder_id, file_name, blob_key, byte_size, deleted_hlc) WHERE "
    "deleted_hlc IS NULL";

const std::string kContentResourcesIndexSql =
    "CREATE INDEX IF NOT EXISTS " + std::string(kContentResourcesIndex) +
    " ON asset_resources (content_id, asset_id, deleted_hlc) WHERE content_id IS NOT NULL AND deleted_hlc IS NULL";

const std::string kShortNamesIndexSql = "CREATE INDEX IF NOT EXISTS " + std::string(kShortNamesIndex) +
                                        " ON asset_resources (asset_id) WHERE " + std::string(kShortNameSql);

const std::string kShortItemTextsIndexSql = "CREATE INDEX IF NOT EXISTS " + std::string(kShortItemTextsIndex) +
                                            " ON assets (id) WHERE " + std::string(kShortItemTextSql);

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>> kListingIndexes = {
    // Counts and the capture histogram: the live items of a library.
    {kLiveItemsIndex, kLiveItemsIndexSql},
    // Counts and the capture histogram: the live resources by item, with what the histogram and
    // the file type filter read of them.
    {kLiveResourcesIndex,
     "CREATE INDEX IF NOT EXISTS listing_resources_live ON asset_resources (asset_id, id, content_id, captured_at_ms, "
     "file_type, deleted_hlc) WHERE deleted_hlc IS NULL"},
    // The capture histogram: the capture time of a content without reading its row.
    {"listing_contents_captured", "CREATE INDEX IF NOT EXISTS listing_contents_captured ON contents (id, captured_at_ms)"},
    // Sorting by size: the live copies from the smallest to the largest.
    {"listing_locations_live_size",
     "CREATE INDEX IF NOT EXISTS listing_locations_live_size ON locations (byte_size, resource_id) WHERE deleted_hlc "
     "IS NULL"},
    // Sorting by name: the live resources by the coarse natural-order key of their name (built-in
    // functions only, so every connection can write the table).
    {kNameKeyIndex, kNameKeyIndexSql},
    // The folder listing: the folders of the live copies by resource, read without the copies'
    // rows (the condition's column is kept, always NULL here).
    {kLiveFolderCopiesIndex,
     "CREATE INDEX IF NOT EXISTS listing_locations_live_folder ON locations (resource_id, folder_id, deleted_hlc) "
     "WHERE deleted_hlc IS NULL"},
    // The library checkup: the live copies by resource with what the single-copy figures and the
    // duplicate sizes read of them, so the copies' wide rows stay unread.
    {kLiveCopiesIndex, kLiveCopiesIndexSql},
    // Duplicates: the live resources of each content with their item, walked in content order.
    {kContentResourcesIndex, kContentResourcesIndexSql},
    // A keyword of one or two characters: the names and item texts too short for a trigram.
    {kShortNamesIndex, kShortNamesIndexSql},
    {kShortItemTextsIndex, kShortItemTextsIndexSql},
    // The covers left to make, looked for at every start: the live resources without a cover of
    // their own (few, once the covers are made), so the look reads none of the others.
    {kWithoutCoverIndex, kWithoutCoverIndexSql},
};

sqlite::Result<bool> has_index(sqlite::Connection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) > 0;
}

sqlite::Result<std::string> indexed_by(sqlite::Connection& conn, std::string_view name) {
  auto present = has_index(conn, name);
  if (!present) return std::unexpected(present.error());
  return *present ? "INDEXED BY " + std::string(name) + " " : std::string();
}

sqlite::Result<StoredSchema> stored_schema(sqlite::Connection& conn, std::string_view prefix) {
  auto stmt = conn.prepare("SELECT name, sql FROM sqlite_schema WHERE substr(name, 1, length(?1)) = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, prefix); !b) return std::unexpected(b.error());
  StoredSchema schema;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    schema.emplace(stmt->column_string(0), stmt->column_string(1));
  }
  return schema;
}

std::optional<std::string> stored_text(const StoredSchema& schema, std::string_view name) {
  const auto it = schema.find(std::string(name));
  if (it == schema.end()) return std::nullopt;
  return it->second;
}

sqlite::Result<void> ensure_listing_indexes(sqlite::Connection& conn) {
  const auto schema = stored_schema(conn, kListingNamePrefix);
  if (!schema) return std::unexpected(schema.error());
  for (const auto& [name, sql] : kListingIndexes) {
    // SQLite keeps "CREATE INDEX " and the text from the name on. An index of that name with
    // another definition (an earlier build's) is made again: queries only use the current one.
    const std::string current = "CREATE INDEX " + std::string(sql.substr(sql.find(name)));
    const auto stored = stored_text(*schema, name);
    if (stored == current) continue;
    if (stored) {
      KZ_INFO(kLogTarget, "[bootstrap] the listing index {} has another definition: making it again", name);
      if (auto r = conn.exec("DROP INDEX " + std::string(name)); !r) return r;
    } else {
      KZ_INFO(kLogTarget, "[bootstrap] creating the listing index {}", name);
    }
    if (auto r = conn.exec(sql); !r) return r;
  }
  return {};
}

sqlite::Result<void> drop_listing_objects(sqlite::Connection& conn) {
  if (auto r = drop_listing_tables(conn); !r) return r;
  for (const auto& [name, sql] : kListingIndexes) {
    if (auto r = conn.exec("DROP INDEX IF EXISTS " + std::string(name)); !r) return r;
  }
  return {};
}

namespace {

std::string err(std::string_view prefix, const sqlite::Error& e) { return std::string(prefix) + e.message; }

// Why SQLite could not open the library file, in the system's words, when the file system
// tells: the file, or a journal file the database keeps beside it, is a folder, belongs to
// someone else or lies on a read-only disk, or their folder cannot be written. Only looks:
// nothing is made or changed.
std::optional<std::string> unopenable_reason(const std::filesystem::path& file) {
  const auto refused = [](const std::string& path) -> std::optional<std::string> {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (errno == ENOENT) return std::nullopt;
    return std::string(std::strerror(errno));
  };
  if (auto why = refused(file.native())) return "the library file cannot be read and written (" + *why + ")";
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto why = refused(file.native() + suffix)) {
      return "a journal file beside the library file cannot be read and written (" + *why + ")";
    }
  }
  if (::access(file.parent_path().c_str(), W_OK | X_OK) != 0) {
    return "the library's folder cannot be written (" + std::string(std::strerror(errno)) + ")";
  }
  return std::nullopt;
}

// Step 3: before migration 4 drops `is_self`, copy the id of the row marked as this Mac
// into installation.json.
void rescue_legacy_identity(Database& db, const DatabaseSetup& setup) {
  if (read_installation_file(setup.installation_path)) return;
  auto legacy = db.with_connection([](sqlite::Connection& conn) -> sqlite::Result<std::optional<std::string>> {
    auto count = conn.query_int("SELECT COUNT(*) FROM pragma_table_info('installations') WHERE name = 'is_self'");
    if (!count) return std::unexpected(count.error());
    if (count->value_or(0) < 1) return std::optional<std::string>{};
    return conn.query_text("SELECT id FROM installations WHERE is_self = 1 LIMIT 1");
  });
  if (!legacy || !*legacy || !is_valid_installation_id(**legacy)) return;
  if (auto w = write_installation_file(setup.installation_path, **legacy); !w) {
    KZ_WARN(kLogTarget, "[bootstrap] could not persist local installation id: {}", w.error());
  }
}

// Step 5: this Mac's installation id.
Step<std::string> resolve_local_id(Database& db, const DatabaseSetup& setup) {
  constexpr std::string_view kPrefix = "Failed to resolve local installation id: ";
  std::string id;
  if (auto from_file = read_installation_file(setup.installation_path)) {
    id = std::move(*from_file);
  } else {
    // Only this database's own installation is adopted: the one bound to the local root
    // endpoint (bindings never travel between installations). Roster rows that a merge
    // brought in belong to other installations and are never taken.
    auto own = db.with_connection([](sqlite::Connection& conn) -> sqlite::Result<std::optional<std::string>> {
      return conn.query_text(
          "SELECT i.id FROM installations i JOIN endpoint_bindings b ON b.installation_id = i.id "
          "WHERE b.endpoint_id = 1 AND i.label = 'local' ORDER BY i.created_at_ms, i.id LIMIT 1");
    });
    if (!own) return std::unexpected(err(kPrefix, own.error()));
    id = (*own && is_valid_installation_id(**own)) ? **own : util::new_uuid();
    if (auto w = write_installation_file(setup.installation_path, id); !w) {
      KZ_WARN(kLogTarget, "[bootstrap] could not persist local installation id: {}", w.error());
    }
  }

  const auto now = static_cast<int64_t>(util::now_ms());
  auto inserted = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto stmt = conn.prepare(
        "INSERT INTO installations (id, label, created_at_ms, updated_at_ms) SELECT ?, 'local', ?, ? "
        "WHERE NOT EXISTS (SELECT 1 FROM installations WHERE id = ?)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(id, now, now, id); !b) return b;
    return stmt->run();
  });
  if (!inserted) return std::unexpected(err(kPrefix, inserted.error()));

  if (auto installed = install_local_identity(id); !installed) {
    return std::unexpected(std::string(kPrefix) + installed.error());
  }
  return id;
}

// Step 6: a new database was born with a seed installation of its own; move its
// references to the local id and retire it.
Step<void> adopt_seed_identity(Database& db, const std::string& local_id) {
  auto r = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    std::vector<std::string> others;
    {
      auto stmt = conn.prepare("SELECT id FROM installations WHERE id <> ?");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind(1, local_id); !b) return b;
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        others.push_back(stmt->column_string(0));
      }
    }
    if (others.empty()) return {};
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& other : others) {
      for (std::string_view sql : {"UPDATE endpoint_bindings SET installation_id = ?1 WHERE installation_id = ?2",
                                   "UPDATE storage_endpoints SET revision_actor_id = ?1 WHERE revision_actor_id = ?2",
                                   "DELETE FROM change_log WHERE tbl = 'installations' AND row_key = ?2",
                                   "DELETE FROM installations WHERE id = ?2"}) {
        auto stmt = conn.prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (stmt->parameter_index("?1") > 0) {
          if (auto b = stmt->bind(1, local_id); !b) return b;
        }
        if (auto b = stmt->bind(2, other); !b) return b;
        if (auto run = stmt->run(); !run) return run;
      }
    }
    return tx->commit();
  });
  if (!r) return std::unexpected(err("Failed to adopt the new database: ", r.error()));
  return {};
}

// Step 7: the clock starts above every stamp already stored.
void seed_revision_clock(Database& db) {
  auto max = db.with_connection([](sqlite::Connection& conn) -> sqlite::Result<std::optional<std::string>> {
    auto seed = conn.query_text(kClockSeedSql);
    // Tag links have no index by revision: the seed reads all of them once, and their pages
    // would otherwise stay in the cache, of no use to anything after.
    (void)conn.exec("PRAGMA shrink_memory");
    return seed;
  });
  if (!max) {
    KZ_WARN(kLogTarget, "[bootstrap] could not seed the revision clock from the library: {}", max.error().message);
    return;
  }
  if (*max) observe_revision_hlc(**max);
}

// Steps 8 and 9: the local root endpoint's stable key and this Mac's mount of it.
Step<void> adopt_local_root(Database& db, const std::string& local_id) {
  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  // One job: the key first, then the mount; each failure is reported as its own step.
  struct Aligned {
    sqlite::Result<void> keyed;
    sqlite::Result<void> mounted;
  };
  auto aligned = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<Aligned> {
    auto key = [&]() -> sqlite::Result<void> {
      auto stmt = conn.prepare(
          "UPDATE storage_endpoints SET stable_key = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
          "WHERE id = ? AND provider = 'filesystem' AND stable_key = '/'");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_all("installation:" + local_id, rev.hlc, rev.actor_id, now, int64_t{1}); !b) return b;
      return stmt->run();
    };
    auto mount = [&]() -> sqlite::Result<void> {
      // The literal is the validated installation id (only hexadecimal digits and hyphens).
      auto stmt = conn.prepare("UPDATE endpoint_bindings SET mount_path = ? WHERE endpoint_id = ? AND installation_id = " +
                               local_installation_id_sql() + " AND mount_path IS NOT ?");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_all("/", int64_t{1}, "/"); !b) return b;
      return stmt->run();
    };
    auto keyed = key();
    if (!keyed) return Aligned{std::move(keyed), {}};
    return Aligned{{}, mount()};
  });
  if (!aligned) return std::unexpected(err("Failed to adopt the local root identity: ", aligned.error()));
  if (!aligned->keyed) return std::unexpected(err("Failed to adopt the local root identity: ", aligned->keyed.error()));
  const auto& mounted = aligned->mounted;
  if (!mounted) return std::unexpected(err("Failed to align the local root mount: ", mounted.error()));
  return {};
}

// The steps of setup_database; `key_refused` is set when the first connection finds no database
// the key opens.
std::expected<std::shared_ptr<Database>, std::string> run_database_setup(const DatabaseSetup& setup,
                                                                         bool& key_refused) {
  constexpr std::string_view kInit = "Failed to initialize database: ";

  // 1.
  std::error_code ec;
  const bool exists = std::filesystem::exists(setup.database_path, ec);
  if (ec) return std::unexpected(std::string(kInit) + ec.message());
  KZ_INFO(kLogTarget, "{}", exists ? "database already exists" : "database will be created");

  // 2.
  auto options = library_pool_options(setup);
  if (!options) return std::unexpected(std::string(kInit) + options.error());
  auto db = Database::open(std::move(*options));
  if (!db) {
    // A file the key decrypts to no database, or to one whose pages do not hold together: the
    // key is wrong or the file damaged.
    key_refused = db.error().is_not_a_database() || db.error().code == SQLITE_CORRUPT;
    if (db.error().code == SQLITE_CANTOPEN) {
      if (auto reason = unopenable_reason(setup.database_path)) return std::unexpected(std::string(kInit) + *reason);
    }
    return std::unexpected(err(kInit, db.error()));
  }
  KZ_INFO(kLogTarget, "database initialized");

  // 3.
  rescue_legacy_identity(**db, setup);

  // 4. Migrations, then the indexes and tables beside the schema, in one job on the
  // connection. A file that cannot take the indexes or tables (read-only, full disk) still
  // opens and answers every query.
  struct Prepared {
    std::expected<void, std::string> migrated;
    sqlite::Result<void> indexed;
    sqlite::Result<void> tables;
  };
  auto prepared = (*db)->with_connection([](sqlite::Connection& conn) -> sqlite::Result<Prepared> {
    auto migrated = run_migrations(conn);
    if (!migrated) return Prepared{std::move(migrated), {}, {}};
    auto indexed = ensure_listing_indexes(conn);
    return Prepared{{}, std::move(indexed), ensure_listing_tables(conn)};
  });
  if (!prepared) return std::unexpected(err("Failed to run migrations: ", prepared.error()));
  if (!prepared->migrated) return std::unexpected("Failed to run migrations: " + prepared->migrated.error());
  if (!prepared->indexed) {
    KZ_WARN(kLogTarget, "[bootstrap] the listing indexes could not be created: {}", prepared->indexed.error().message);
  }
  if (!prepared->tables) {
    KZ_WARN(kLogTarget, "[bootstrap] the listing tables could not be made: {}", prepared->tables.error().message);
  }
  // The one-time record of the volume registrations stored before volumes were keyed by the
  // folder of their disk: only those may be renamed, once, when seen through such a folder.
  if (auto recorded = record_registrations_before_folder_keys(**db); !recorded) {
    KZ_WARN(kLogTarget, "[bootstrap] the volume registrations could not be recorded: {}", recorded.error().message);
  }

  // 5.
  auto local_id = resolve_local_id(**db, setup);
  if (!local_id) return std::unexpected(local_id.error());

  // 6.
  if (setup.is_new) {
    if (auto r = adopt_seed_identity(**db, *local_id); !r) return std::unexpected(r.error());
  }

  // 7.
  seed_revision_clock(**db);

  // 8, 9.
  if (auto r = adopt_local_root(**db, *local_id); !r) return std::unexpected(r.error());

  // 10. The places the person chose on this computer: only those this installation sealed.
  if (auto r = settle_chosen_places(**db, setup.installation_path.parent_path() / kChosenPlacesKeyFileName, *local_id);
      !r)
    return std::unexpected(r.error());

  return std::move(*db);
}

}  // namespace

sqlite::Result<bool> record_registrations_before_folder_keys(Database& db) {
  const auto now = static_cast<int64_t>(util::now_ms());
  return db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto step = conn.prepare(
        "INSERT INTO install_markers (key, value, updated_at_ms) VALUES (?, '1', ?) ON CONFLICT(key) DO NOTHING");
    if (!step) return std::unexpected(step.error());
    if (auto b = step->bind_all(kVolumeFolderKeysStep, now); !b) return std::unexpected(b.error());
    if (auto ran = step->run(); !ran) return std::unexpected(ran.error());
    if (conn.changes() == 0) return false;
    auto former = conn.prepare(
        "INSERT INTO install_markers (key, value, updated_at_ms) SELECT ? || id, stable_key, ? FROM "
        "storage_endpoints WHERE kind IN ('removable', 'network') ON CONFLICT(key) DO NOTHING");
    if (!former) return std::unexpected(former.error());
    if (auto b = former->bind_all(kVolumeFormerKeyPrefix, now); !b) return std::unexpected(b.error());
    if (auto r = former->run(); !r) return std::unexpected(r.error());
    return true;
  });
}

std::expected<std::shared_ptr<Database>, std::string> setup_database(const DatabaseSetup& setup) {
  bool key_refused = false;
  return run_database_setup(setup, key_refused);
}

std::expected<std::shared_ptr<Database>, DatabaseSetupError> setup_database_explained(const DatabaseSetup& setup) {
  bool key_refused = false;
  auto db = run_database_setup(setup, key_refused);
  if (!db) return std::unexpected(DatabaseSetupError{std::move(db.error()), key_refused});
  return std::move(*db);
}

}  // namespace kz::media_lib
