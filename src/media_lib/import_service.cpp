#include "media_lib/import_service.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/world_gate.hpp"
#include "media_lib/content/file_mapping.hpp"
#include "media_lib/content/preparation_pipeline.hpp"
#include "media_lib/database.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/folder/folder_path_index.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/tags/tag_repository.hpp"
#include "media_lib/volume/volume_places.hpp"
#include "media_lib/volume/volume_registry.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {
namespace {

constexpr std::string_view kLog = "media_lib::import";
using app_file::FileUtilError;
using app_support::CancellationToken;
using Clock = std::chrono::steady_clock;

class SystemImportClock final : public ImportClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
};

// A token cancelled as soon as either of two others is.
class EitherToken {
 public:
  EitherToken(const CancellationToken& a, const CancellationToken& b)
      : first_(a.on_cancel([t = token_] { t.cancel(); })), second_(b.on_cancel([t = token_] { t.cancel(); })) {
    if (a.is_cancelled() || b.is_cancelled()) token_.cancel();
  }
  const CancellationToken& token() const { return token_; }

 private:
  CancellationToken token_;
  app_support::CancelRegistration first_;
  app_support::CancelRegistration second_;
};

std::optional<std::string> last_component(const std::string& path) {
  const auto name = std::filesystem::path(path).filename().native();
  if (name.empty()) return std::nullopt;
  return util::to_utf8_lossy(name);
}

std::string parent_dir(const std::string& path) { return std::filesystem::path(path).parent_path().native(); }

FileUtilError db_error(const sqlite::Error& e) { return FileUtilError::db(e); }
FileUtilError folder_error(const FolderIndexError& e) {
  if (e.database) return FileUtilError::db(*e.database);
  return FileUtilError::other(e.message);
}

sqlite::Result<void> savepoint(sqlite::Connection& conn) { return conn.exec("SAVEPOINT import_entry"); }
void release(sqlite::Connection& conn) { (void)conn.exec("RELEASE import_entry"); }
void rollback_to(sqlite::Connection& conn) { (void)conn.exec("ROLLBACK TO import_entry; RELEASE import_entry"); }

// While an import writes, its connection keeps at most this much page cache (KiB). The pool
// shares a larger budget among its open connections, and a writer alone would take most of it
// for pages it touched once; a batch's own pages (a few per file) fit well within this.
constexpr int64_t kImportPageCacheKib = 12 * 1024;

// How long the writer waits for the log to be copied back before it goes on regardless (the
// log then grows until the next try).
constexpr auto kLogCopyWait = std::chrono::seconds(60);

// The write-ahead log of one folder import. A batch rewrites about two pages per file, most of
// them index pages scattered over the whole file, and copying them back into the database file
// (decrypting and encrypting each) costs as much as a good part of the writing. So the writer's
// connection copies nothing back: after a commit that leaves the log past its limit, another
// connection of the pool copies it back while the next batch is written. The log starts again
// from its beginning only at a commit whose transaction began with every frame copied back,
// which never happens while batches follow each other; so past the bound the writer waits,
// before its next batch, for the last batch's frames to be copied.
class ImportLog {
 public:
  ImportLog(Database& db, ImportLogLimits limits) : db_(db), limits_(limits) {}
  // However the run ends, what it left in the log is copied back soon, not waited for.
  ~ImportLog() {
    if (committed_) (void)db_.copy_log_back_soon();
  }
  ImportLog(const ImportLog&) = delete;
  ImportLog& operator=(const ImportLog&) = delete;

  // Installed as the writer connection's commit hook: the log's size after each commit.
  static int on_commit(void* self, sqlite3*, const char*, int frames) {
    auto& log = *static_cast<ImportLog*>(self);
    log.frames_ = frames;
    log.committed_ = true;
    log.asked_ = frames >= log.limits_.copy_from_frames ? log.db_.copy_log_back_soon() : 0;
    return SQLITE_OK;
  }

  void before_batch() {
    if (frames_ < limits_.bound_frames) return;
    // The writer wrote nothing since its last commit: a copy asked for then takes its frames.
    const uint64_t ticket = asked_ ? asked_ : db_.copy_log_back_soon();
    const auto copy = db_.wait_log_copied(ticket, Clock::now() + kLogCopyWait);
    if (copy && copy->done && copy->copied_frames == copy->log_frames) frames_ = 0;
  }

 private:
  Database& db_;
  const ImportLogLimits limits_;
  // Written by the hook on the writer's worker thread, read after the batch (the pool hands
  // the job back under its lock).
  int64_t frames_ = 0;
  bool committed_ = false;
  uint64_t asked_ = 0;  // the copy asked for at the last commit (0: none)
};

// The connection's settings for the import's writes, given back afterwards (the connection
// returns to the pool as it came): the log's automatic copy-back replaced by the import's own
// commit hook, the page cache capped.
class ImportConnectionSettings {
 public:
  ImportConnectionSettings(sqlite::Connection& conn, ImportLog& log) : conn_(conn) {
    auto threshold = conn.query_int("PRAGMA wal_autocheckpoint");
    // A connection whose automatic copy-back is off (0) is left as it is.
    if (threshold && *threshold && **threshold > 0) {
      saved_threshold_ = **threshold;
      ::sqlite3_wal_hook(conn.handle(), &ImportLog::on_commit, &log);
    }
    // Negative sizes are KiB, positive ones pages; a smaller cache than the cap is kept.
    auto cache = conn.query_int("PRAGMA cache_size");
    if (cache && *cache && (**cache > 0 || -**cache > kImportPageCacheKib) &&
        conn.exec("PRAGMA cache_size = -" + std::to_string(kImportPageCacheKib))) {
      saved_cache_ = **cache;
    }
  }
  ~ImportConnectionSettings() {
    // Puts back the automatic copy-back's own hook, with its threshold.
    if (saved_threshold_) ::sqlite3_wal_autocheckpoint(conn_.handle(), static_cast<int>(*saved_threshold_));
    if (saved_cache_) (void)conn_.exec("PRAGMA cache_size = " + std::to_string(*saved_cache_));
  }
  ImportConnectionSettings(const ImportConnectionSettings&) = delete;
  ImportConnectionSettings& operator=(const ImportConnectionSettings&) = delete;

 private:
  sqlite::Connection& conn_;
  std::optional<int64_t> saved_threshold_;
  std::optional<int64_t> saved_cache_;
};

// The endpoint of each folder met by one run.
class FolderEndpoints {
 public:
  sqlite::Result<int64_t> of(sqlite::Connection& conn, int64_t folder_id) {
    if (auto it = cache_.find(folder_id); it != cache_.end()) return it->second;
    auto stmt = conn.prepare("SELECT endpoint_id FROM folders WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, folder_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    const int64_t endpoint = *row ? stmt->column_int(0) : 1;
    cache_.emplace(folder_id, endpoint);
    return endpoint;
  }
  void clear() { cache_.clear(); }

 private:
  std::unordered_map<int64_t, int64_t> cache_;
};

// One pending write of a batch.
struct BatchDir {
  std::string path;
};
struct BatchPrepared {
  std::string source;
  FileMapping mapping;
};
struct BatchFailed {
  std::string path;
  std::string error;
};
using BatchItem = std::variant<BatchDir, BatchPrepared, BatchFailed>;

sqlite::Result<void> link_tags(sqlite::Connection& conn, int64_t item_id, const std::vector<int64_t>& tags) {
  if (tags.empty()) return {};
  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  auto stmt = conn.prepare(
      "INSERT INTO asset_tags (uuid, scope_tag, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, "
      "updated_at_ms) SELECT ?, a.scope_tag, a.id, ?, ?, ?, ?, ? FROM assets a WHERE a.id = ? AND a.deleted_hlc IS "
      "NULL AND NOT EXISTS (SELECT 1 FROM asset_tags e WHERE e.asset_id = a.id AND e.tag_id = ? AND e.deleted_hlc "
      "IS NULL)");
  if (!stmt) return std::unexpected(stmt.error());
  for (const int64_t tag : tags) {
    stmt->reset();
    if (auto b = stmt->bind_all(util::new_uuid(), tag, rev.hlc, rev.actor_id, now, now, item_id, tag); !b) {
      return std::unexpected(b.error());
    }
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

struct FlushContext {
  ImportLog* log = nullptr;
  FolderPathIndex* index = nullptr;
  ImportTagIndex* tags = nullptr;
  FolderEndpoints* endpoints = nullptr;
  const ImportStorage* storage = nullptr;
  const std::string* library_id = nullptr;
};

// How a batch is written: every file in a savepoint of its own (a file that fails is left out
// and the others land), or the whole batch straight in its transaction with the files' rows
// written a table at a time (`save_file_mappings`), which spares the statement journals and the
// flushes of the text indexes of every file; a file failing there stops the attempt
// (`entry_failed`), and the batch is written again in savepoints.
enum class EntryGuard { Savepoint, Batch };

// One batch in one transaction.
std::expected<BatchCounts, FileUtilError> write_batch(sqlite::Connection& conn, std::vector<BatchItem>& batch,
                                                      const FlushContext& ctx, EntryGuard guard, bool& entry_failed) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(db_error(tx.error()));
  BatchCounts counts;
  const bool managed = ctx.storage->managed;
  const bool savepoints = guard == EntryGuard::Savepoint;
  const auto count = [&](const SavedMapping& saved) {
    if (saved.created) {
      ++counts.imported;
      counts.new_ids.push_back(saved.item_id);
    } else {
      ++counts.skipped;
    }
  };
  // In Batch mode the files' rows wait here until the folders and tags of the batch are written.
  std::vector<const FileMapping*> pending;
  std::vector<std::vector<int64_t>> pending_tags;
  // The file's rows, in a savepoint (false when the file failed and was left out), or left
  // pending in Batch mode.
  const auto save = [&](FileMapping& m, std::string_view warning,
                        const std::vector<int64_t>* tags) -> std::expected<bool, FileUtilError> {
    if (!savepoints) {
      pending.push_back(&m);
      pending_tags.push_back(tags ? *tags : std::vector<int64_t>{});
      return true;
    }
    if (auto s = savepoint(conn); !s) return std::unexpected(db_error(s.error()));
    auto saved = save_file_mapping(conn, m, *ctx.library_id);
    if (!saved) {
      rollback_to(conn);
      KZ_WARN(kLog, "{}{}", warning, saved.error().message);
      ++counts.failed;
      return false;
    }
    if (tags) {
      if (auto linked = link_tags(conn, saved->item_id, *tags); !linked) {
        rollback_to(conn);
        return std::unexpected(db_error(linked.error()));
      }
    }
    release(conn);
    count(*saved);
    return true;
  };
  for (auto& item : batch) {
    if (auto* dir = std::get_if<BatchDir>(&item)) {
      if (managed) {
        if (auto t = ensure_user_tag(*ctx.tags, conn, dir->path); !t) return std::unexpected(db_error(t.error()));
        continue;
      }
      const auto parent = lookup_parent_folder(*ctx.index, dir->path);
      auto name = last_component(dir->path).value_or(dir->path);
      auto folder = ensure_folder(conn, *ctx.index, dir->path, name, parent, *ctx.library_id);
      if (!folder) return std::unexpected(folder_error(folder.error()));
      continue;
    }
    const std::string& path = std::holds_alternative<BatchFailed>(item) ? std::get<BatchFailed>(item).path
                                                                         : std::get<BatchPrepared>(item).source;
    if (!managed) {
      if (std::holds_alternative<BatchFailed>(item)) {
        ++counts.failed;
        continue;
      }
      FileMapping& m = std::get<BatchPrepared>(item).mapping;
      const auto folder = lookup_parent_folder(*ctx.index, path);
      if (!folder) {
        ++counts.failed;
        continue;
      }
      auto endpoint = ctx.endpoints->of(conn, *folder);
      if (!endpoint) return std::unexpected(db_error(endpoint.error()));
      m.folder_id = *folder;
      if (m.storage_kind != StorageKind::Managed) m.endpoint_id = *endpoint;
      if (auto s = save(m, "[import] entry save failed: ", nullptr); !s) return std::unexpected(s.error());
      continue;
    }
    // A managed library: the folders are tags.
    auto tags = ensure_user_tag(*ctx.tags, conn, std::filesystem::path(parent_dir(path)));
    if (!tags) return std::unexpected(db_error(tags.error()));
    if (std::holds_alternative<BatchFailed>(item)) {
      ++counts.failed;
      continue;
    }
    FileMapping& m = std::get<BatchPrepared>(item).mapping;
    m.folder_id.reset();
    if (auto s = save(m, "[import] managed entry skipped: ", &*tags); !s) return std::unexpected(s.error());
  }
  if (!pending.empty()) {
    auto saved = save_file_mappings(conn, pending, *ctx.library_id);
    if (!saved) {
      entry_failed = true;
      return std::unexpected(db_error(saved.error()));
    }
    for (size_t k = 0; k < saved->size(); ++k) {
      if (managed) {
        if (auto linked = link_tags(conn, (*saved)[k].item_id, pending_tags[k]); !linked) {
          return std::unexpected(db_error(linked.error()));
        }
      }
      count((*saved)[k]);
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(db_error(c.error()));
  return counts;
}

std::expected<BatchCounts, FileUtilError> flush_batch_on(sqlite::Connection& conn, std::vector<BatchItem>& batch,
                                                         const FlushContext& ctx) {
  ImportConnectionSettings import_settings(conn, *ctx.log);
  bool entry_failed = false;
  auto counts = write_batch(conn, batch, ctx, EntryGuard::Batch, entry_failed);
  if (!counts && entry_failed) {
    // The attempt was rolled back whole: what the run remembers of the folders and tags it
    // wrote is read again from the database before the batch is written file by file.
    auto paths = list_folder_paths(conn);
    if (!paths) return std::unexpected(db_error(paths.error()));
    *ctx.index = build_folder_path_index(*paths);
    ctx.tags->ids.clear();
    ctx.endpoints->clear();
    counts = write_batch(conn, batch, ctx, EntryGuard::Savepoint, entry_failed);
  }
  if (!counts) return counts;
  for (const auto& item : batch) {
    if (const auto* failed = std::get_if<BatchFailed>(&item)) {
      KZ_WARN(kLog, "{}{}", ctx.storage->managed ? "[import] managed entry skipped: " : "[import] entry skipped: ",
              failed->error);
    }
  }
  return counts;
}

}  // namespace

const ImportClock& system_import_clock() {
  static const SystemImportClock clock;
  return clock;
}

bool ProgressThrottle::ready() {
  if (!elapsed()) return false;
  restart();
  return true;
}

void emit_import_step_progress(const app_support::BusState* bus, const std::string& task_id, uint64_t processed,
                               uint64_t total, uint64_t processed_bytes, uint64_t total_bytes) {
  ImportProgress p;
  p.task_id = task_id;
  p.stage = "import";
  p.processed = processed;
  p.total = total;
  p.processed_bytes = processed_bytes;
  p.total_bytes = total_bytes;
  publish_import_progress(bus, std::move(p));
}

namespace {

using PrepareResult = std::expected<FileMapping, ProbeError>;

struct Preparation {
  size_t entry = 0;
  std::shared_ptr<std::atomic<uint64_t>> bytes;
  app_support::JoinHandle<PrepareResult> handle;
};

Preparation start_preparation(const ImportServices& sv, size_t entry, const std::string& path,
                              const ImportStorage& storage, const std::shared_ptr<CancellationToken>& cancel) {
  Preparation p;
  p.entry = entry;
  p.bytes = std::make_shared<std::atomic<uint64_t>>(0);
  p.handle = sv.runtime->spawn_blocking(
      [path = std::filesystem::path(path), managed = storage.managed, root = storage.store_root, cancel,
       bytes = p.bytes]() -> PrepareResult {
        ProbeOptions options;
        options.cancel = cancel.get();
        options.bytes_read = bytes.get();
        return adopt_file(path, managed, root, options);
      });
  return p;
}

// The lock released and the generation counted when a run ends, however it ends.
struct RunEnd {
  ImportLockGuard& guard;
  ~RunEnd() {
    guard.release();
    folder_generation().fetch_add(1);
  }
};

const FileUtilError kAbandoned = FileUtilError::other("import worker shut down");

template <class T>
std::expected<T, FileUtilError> flatten(sqlite::Result<std::expected<T, FileUtilError>> r) {
  if (!r) return std::unexpected(FileUtilError::db(r.error()));
  return std::move(*r);
}

}  // namespace

std::expected<std::vector<int64_t>, FileUtilError> run_import_phase2(const ImportServices& sv, FolderImportInput& in,
                                                                     const CancellationToken& shutdown) {
  const std::string& task_id = in.task_id;
  const app_support::BusState* bus = sv.bus.get();
  auto lock = import_lock().acquire(in.stop, shutdown);
  if (!lock) {
    if (shutdown.is_cancelled()) return std::unexpected(kAbandoned);
    KZ_WARN(kLog, "[import] phase2 cancelled by shutdown while waiting for another import");
    return std::vector<int64_t>{};
  }
  RunEnd run_end{*lock};

  auto& plan = in.plan;
  std::stable_sort(plan.begin(), plan.end(),
                   [](const auto& a, const auto& b) { return plan_entry_depth(a) < plan_entry_depth(b); });
  const uint64_t total = plan.size();
  uint64_t total_bytes = 0;
  for (const auto& e : plan) {
    if (const auto* f = std::get_if<ImportPlanFile>(&e)) total_bytes += f->size;
  }

  // The folders of the disks mounted now, found by their keys (a disk that has gone holds no place).
  if (auto settled = settle_volume_bindings(*sv.db); !settled) return std::unexpected(db_error(settled.error()));
  if (!in.storage.managed && folder_generation().load() != in.scan_generation) {
    auto known = load_known_media_paths(*sv.db, in.library_id);
    if (!known) return std::unexpected(db_error(known.error()));
    in.known_media_paths = std::move(*known);
  }
  auto folder_paths = sv.db->with_connection([](sqlite::Connection& c) { return list_folder_paths(c); });
  if (!folder_paths) return std::unexpected(db_error(folder_paths.error()));
  FolderPathIndex index = build_folder_path_index(*folder_paths);

  if (!in.storage.managed) {
    if (const auto root_folder = lookup_folder_by_dir(index, in.root.native())) {
      auto claimed = sv.db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
        auto ids = list_folder_subtree_ids(c, *root_folder);
        if (!ids) return std::unexpected(ids.error());
        return claim_folders_for_library(c, *ids, in.library_id);
      });
      if (!claimed) return std::unexpected(db_error(claimed.error()));
    }
  }

  ImportTagIndex tag_index{in.root, {}};
  FolderEndpoints endpoints;
  ImportLog log(*sv.db, sv.log_limits);
  const FlushContext fctx{&log, &index, &tag_index, &endpoints, &in.storage, &in.library_id};
  ProgressThrottle progress(*sv.clock);
  ProgressThrottle flush_clock(*sv.batch_clock, kImportBatchInterval);
  std::vector<BatchItem> batch;
  std::vector<int64_t> new_ids;
  uint64_t processed = 0;
  uint64_t processed_bytes = 0;

  const auto flush = [&]() -> std::expected<void, FileUtilError> {
    flush_clock.restart();
    if (batch.empty()) return {};
    log.before_batch();
    auto counts = flatten(sv.db->with_connection(
        [&](sqlite::Connection& c) -> sqlite::Result<std::expected<BatchCounts, FileUtilError>> {
          return flush_batch_on(c, batch, fctx);
        }));
    batch.clear();
    if (!counts) return std::unexpected(counts.error());
    add_import_task_counts(task_id, counts->imported, counts->skipped, counts->failed);
    new_ids.insert(new_ids.end(), counts->new_ids.begin(), counts->new_ids.end());
    return {};
  };
  const auto committed_warning = [&] {
    KZ_WARN(kLog, "[import] phase2 cancelled by shutdown; committed {} of {}", processed, total);
  };

  // Files are prepared ahead, on the blocking pool, while earlier ones are written.
  EitherToken run_cancel(in.stop, shutdown);
  const auto is_new_file = [&](size_t i) {
    const auto* f = std::get_if<ImportPlanFile>(&plan[i]);
    return f && !in.known_media_paths.contains(f->path);
  };
  std::vector<std::string> new_paths;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (is_new_file(i)) new_paths.push_back(plan_entry_path(plan[i]));
  }
  // Up to a batch prepared ahead, so the preparations go on while a batch is written.
  PreparationPipeline prepared(*sv.runtime, std::move(new_paths), run_cancel.token(),
                               PreparationOptions{in.storage.managed, in.storage.store_root, sv.prepare_ahead,
                                                  kImportBatchItems});
  size_t next_prepared = 0;

  bool stopped = false;
  for (size_t i = 0; i < plan.size() && !stopped; ++i) {
    if (run_cancel.token().is_cancelled()) {
      if (shutdown.is_cancelled()) return std::unexpected(kAbandoned);
      committed_warning();
      break;
    }
    const std::string& path = plan_entry_path(plan[i]);
    set_import_task_current_file(task_id, last_component(path));
    if (std::holds_alternative<ImportPlanDir>(plan[i])) {
      batch.emplace_back(BatchDir{path});
    } else {
      const uint64_t size = std::get<ImportPlanFile>(plan[i]).size;
      if (!is_new_file(i)) {
        processed_bytes += size;
        add_import_task_counts(task_id, 0, 1, 0);
      } else {
        const size_t k = next_prepared++;
        for (;;) {
          const auto status = prepared.wait(k, Clock::now() + kImportProgressInterval);
          if (status == app_support::WaitStatus::Ready) break;
          if (status == app_support::WaitStatus::Cancelled) {
            stopped = true;
            break;
          }
          emit_import_step_progress(bus, task_id, processed, total,
                                    processed_bytes + std::min(prepared.bytes_read(k), size), total_bytes);
        }
        if (stopped) {
          if (shutdown.is_cancelled()) return std::unexpected(kAbandoned);
          committed_warning();
          break;
        }
        auto joined = prepared.take(k);
        if (!joined) {
          batch.emplace_back(BatchFailed{path, "import prepare task failed: " + joined.error()});
        } else if (!*joined) {
          if (joined->error().cancelled() && run_cancel.token().is_cancelled()) {
            if (shutdown.is_cancelled()) return std::unexpected(kAbandoned);
            committed_warning();
            break;
          }
          batch.emplace_back(BatchFailed{path, joined->error().message});
        } else {
          batch.emplace_back(BatchPrepared{path, std::move(**joined)});
        }
        processed_bytes += size;
      }
    }
    ++processed;
    if (progress.ready()) emit_import_step_progress(bus, task_id, processed, total, processed_bytes, total_bytes);
    if (batch.size() >= kImportBatchItems || flush_clock.elapsed()) {
      if (auto f = flush(); !f) return std::unexpected(f.error());
    }
  }
  if (shutdown.is_cancelled()) return std::unexpected(kAbandoned);
  if (auto f = flush(); !f) return std::unexpected(f.error());
  emit_import_step_progress(bus, task_id, processed, total, processed_bytes, total_bytes);
  return new_ids;
}

void run_folder_import_worker(const ImportServices& sv, FolderImportInput input, const CancellationToken& shutdown) {
  ImportTaskGuard guard(input.task_id);
  const uint64_t total = input.plan.size();
  auto ids = run_import_phase2(sv, input, shutdown);
  if (shutdown.is_cancelled()) return;  // dropped: the guard finishes the entry
  if (!ids) {
    const std::string text = app_file::fmt_file_error(ids.error());
    KZ_ERROR(kLog, "[import] import_phase2 failure={}", text);
    ImportProgress p;
    p.task_id = input.task_id;
    p.stage = "import";
    p.done = true;
    p.error = text;
    p.total = total;
    publish_import_progress(sv.bus.get(), std::move(p));
    return;
  }
  FollowupContext ctx{sv.db.get(), sv.queue.get(), sv.bus.get(), sv.settings_file, shutdown};
  (void)run_import_followup(ctx, input.task_id, input.stop, *ids);
}

// ---- Single files ---------------------------------------------------------------------------

sqlite::Result<bool> choose_import_folders(Database& db, const std::set<std::string>& folders) {
  for (const auto& folder : folders) {
    if (!folder.empty() && folder.front() == '/') (void)ensure_endpoint_for_path(db, folder);
  }
  return db.with_connection([&](sqlite::Connection& c) -> sqlite::Result<bool> {
    bool fresh = false;
    for (const auto& folder : folders) {
      if (folder.empty() || folder.front() != '/') continue;
      auto chosen = choose_folder_here(c, folder);
      if (!chosen) return std::unexpected(chosen.error());
      fresh = fresh || *chosen;
    }
    return fresh;
  });
}

std::expected<FileImportRun, FileUtilError> import_one_file(const ImportServices& sv, const FileImportInput& in,
                                                            FileImportCounters& counters,
                                                            const CancellationToken& shutdown) {
  auto lock = import_lock().acquire(in.stop, shutdown);
  if (!lock) return FileImportRun{util::new_uuid(), {}};
  RunEnd run_end{*lock};

  std::vector<std::string> paths;
  {
    std::unordered_set<std::string> seen;
    for (const auto& p : in.paths) {
      if (seen.insert(p).second) paths.push_back(p);
    }
  }
  if (auto settled = settle_volume_bindings(*sv.db); !settled) return std::unexpected(db_error(settled.error()));
  auto known_all = load_known_media_paths(*sv.db, in.library_id);
  if (!known_all) return std::unexpected(db_error(known_all.error()));
  std::unordered_set<std::string> known;
  for (const auto& p : paths) {
    if (known_all->contains(p)) known.insert(p);
  }
  // The folders of the files the person picked are theirs from now on (files kept where they lie).
  bool chose_new_place = false;
  if (!in.storage.managed) {
    std::set<std::string> folders;
    for (const auto& p : paths) folders.insert(parent_dir(p));
    auto chosen = choose_import_folders(*sv.db, folders);
    if (!chosen) return std::unexpected(db_error(chosen.error()));
    chose_new_place = *chosen;
  }
  auto folder_paths = sv.db->with_connection([](sqlite::Connection& c) { return list_folder_paths(c); });
  if (!folder_paths) return std::unexpected(db_error(folder_paths.error()));
  FolderPathIndex index = build_folder_path_index(*folder_paths);
  FolderEndpoints endpoints;

  FileImportRun run{util::new_uuid(), {}, chose_new_place};
  EitherToken cancel(in.stop, shutdown);
  const auto probe_cancel = std::make_shared<CancellationToken>(cancel.token());
  for (const auto& path : paths) {
    if (cancel.token().is_cancelled()) break;
    if (in.task_id) set_import_task_current_file(*in.task_id, last_component(path));
    MediaBulkAddItemResult r;
    r.path = path;
    struct stat st {};
    if (known.contains(path)) {
      r.reason = "duplicate_existing";
    } else if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      KZ_WARN(kLog, "media add rejected because file was not found");
      r.error = "File not found";
    } else {
      (void)ensure_endpoint_for_path(*sv.db, path);
      Preparation prep = start_preparation(sv, 0, path, in.storage, probe_cancel);
      auto joined = prep.handle.join();
      if (joined && !*joined && joined->error().cancelled() && cancel.token().is_cancelled()) break;
      if (!joined) {
        r.error = "import prepare task failed: " + joined.error();
      } else if (!*joined) {
        r.error = joined->error().message;
      } else {
        FileMapping m = std::move(**joined);
        auto saved = flatten(sv.db->with_connection(
            [&](sqlite::Connection& c) -> sqlite::Result<std::expected<SavedMapping, FileUtilError>> {
              auto tx = sqlite::Transaction::begin(c);
              if (!tx) return std::expected<SavedMapping, FileUtilError>(std::unexpected(db_error(tx.error())));
              if (m.storage_kind != StorageKind::Managed) {
                auto folder = ensure_folder_for_file(c, index, path, in.library_id);
                if (!folder) return std::expected<SavedMapping, FileUtilError>(std::unexpected(folder_error(folder.error())));
                auto endpoint = endpoints.of(c, *folder);
                if (!endpoint) return std::expected<SavedMapping, FileUtilError>(std::unexpected(db_error(endpoint.error())));
                m.folder_id = *folder;
                m.endpoint_id = *endpoint;
              }
              auto s = save_file_mapping(c, m, in.library_id);
              if (!s) return std::expected<SavedMapping, FileUtilError>(std::unexpected(db_error(s.error())));
              if (auto done = tx->commit(); !done) {
                return std::expected<SavedMapping, FileUtilError>(std::unexpected(db_error(done.error())));
              }
              return std::expected<SavedMapping, FileUtilError>(*s);
            }));
        if (!saved) {
          r.error = saved.error().message;
        } else if (saved->created) {
          r.success = true;
          r.media_id = saved->item_id;
        } else {
          r.reason = "duplicate_existing";
        }
      }
    }
    KZ_DEBUG(kLog, "[import] {} {}", r.success ? "imported" : "not imported", path);
    if (in.task_id) {
      const bool skipped = r.reason == std::optional<std::string>("duplicate_existing");
      add_import_task_counts(*in.task_id, r.media_id ? 1 : 0, skipped ? 1 : 0, !r.media_id && !skipped ? 1 : 0);
    }
    run.results.push_back(std::move(r));
    counters.processed.fetch_add(1);
    if (sv.after_path) sv.after_path(run.results.size());
  }
  return run;
}

std::optional<FileImportOutcome> run_import_files(const ImportServices& sv, FileImportInput in,
                                                  const CancellationToken& shutdown) {
  FileImportCounters counters;
  counters.total = in.paths.size();
  const auto counters_now = [&] {
    return FollowupCounters{counters.total.load(), counters.processed.load(), counters.failed.load(),
                            counters.skipped.load()};
  };
  EitherToken either(in.stop, shutdown);
  auto body = sv.runtime->spawn_blocking([&]() -> std::expected<FileImportRun, FileUtilError> {
    if (sv.world_gate && !sv.world_gate->wait_open(either.token())) return FileImportRun{util::new_uuid(), {}};
    if (either.token().is_cancelled()) return FileImportRun{util::new_uuid(), {}};
    return import_one_file(sv, in, counters, shutdown);
  });
  for (;;) {
    publish_followup_progress(sv.bus.get(), in.task_id, "import", counters_now(), false, std::nullopt);
    if (body.wait(CancellationToken(), Clock::now() + kImportProgressInterval) == app_support::WaitStatus::Ready) break;
  }
  auto joined = body.join();
  if (shutdown.is_cancelled()) return std::nullopt;
  FileImportOutcome out{joined ? std::move(*joined)
                               : std::expected<FileImportRun, FileUtilError>(
                                     std::unexpected(FileUtilError::other("import task failed: " + joined.error()))),
                        {}};
  if (!out.import) {
    publish_followup_progress(sv.bus.get(), in.task_id, "import", counters_now(), true,
                              app_file::fmt_file_error(out.import.error()));
    return out;
  }
  std::vector<int64_t> ids;
  for (const auto& r : out.import->results) {
    if (r.success && r.media_id) ids.push_back(*r.media_id);
  }
  FollowupContext ctx{sv.db.get(), sv.queue.get(), sv.bus.get(), sv.settings_file, shutdown};
  out.followup = run_import_followup(ctx, in.task_id, in.stop, ids);
  if (shutdown.is_cancelled()) return std::nullopt;
  return out;
}

}  // namespace kz::media_lib
