// The in-memory registry of running and finished import tasks: the latest progress record of
// each task and the token with which the user stops it; the FIFO import lock that serialises
// every catalogue-writing import; and the folder generation counter that tells a reader whether
// an import finished since it last looked.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app-support/cancellation.hpp"
#include "app-support/webview_event.hpp"

namespace kz::app_support {
struct BusState;
}

namespace kz::media_lib {

using app_support::ImportProgress;

// Registered tasks beyond which a registration prunes the finished ones.
inline constexpr size_t kImportRegistryPruneAt = 100;
inline constexpr std::string_view kImportWorkerAbandonedText = "Import worker stopped before reporting a result";

void register_import_task(const std::string& task_id, app_support::CancellationToken stop_token, uint64_t requested);
void add_import_task_counts(const std::string& task_id, uint64_t imported, uint64_t skipped, uint64_t failed);
void set_import_task_current_file(const std::string& task_id, std::optional<std::string> current_file);
// Merges a worker's record into the stored one (the registry owns the counts) and answers it.
ImportProgress merge_import_progress(ImportProgress progress);
// The merge, then the merged record posted as "folder:progress" (never waits). Null bus: only
// the merge.
void publish_import_progress(const app_support::BusState* bus, ImportProgress progress);
void finish_abandoned_import_task(const std::string& task_id);
std::optional<ImportProgress> import_task_status(const std::string& task_id);
// Whether the task is known; a running task is flagged stopping and its token cancelled.
bool stop_import_task(const std::string& task_id);
// Entries held now, and whether every one of them is done (the headless wait).
size_t import_task_count();
bool all_import_tasks_done();

// Finishes the task with the abandonment error when dropped (a no-op after a final record).
class ImportTaskGuard {
 public:
  explicit ImportTaskGuard(std::optional<std::string> task_id) : task_id_(std::move(task_id)) {}
  ImportTaskGuard(const ImportTaskGuard&) = delete;
  ImportTaskGuard& operator=(const ImportTaskGuard&) = delete;
  ~ImportTaskGuard() {
    if (task_id_) finish_abandoned_import_task(*task_id_);
  }

 private:
  std::optional<std::string> task_id_;
};

// ---- The import lock ---------------------------------------------------------------------

class ImportLock;

// Holds the import lock until dropped.
class ImportLockGuard {
 public:
  ImportLockGuard() = default;
  ImportLockGuard(ImportLockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ImportLockGuard& operator=(ImportLockGuard&& other) noexcept;
  ImportLockGuard(const ImportLockGuard&) = delete;
  ImportLockGuard& operator=(const ImportLockGuard&) = delete;
  ~ImportLockGuard() { release(); }
  void release();
  explicit operator bool() const { return lock_ != nullptr; }

 private:
  friend class ImportLock;
  explicit ImportLockGuard(ImportLock* lock) : lock_(lock) {}
  ImportLock* lock_ = nullptr;
};

// A mutual-exclusion lock whose waiters are served in arrival order; a wait gives up (and
// leaves the queue) when its token is cancelled first.
class ImportLock {
 public:
  // The guard, or none when a token was cancelled before the lock was ours. Readiness wins when
  // both happen together.
  std::optional<ImportLockGuard> acquire(const app_support::CancellationToken& token);
  std::optional<ImportLockGuard> acquire(const app_support::CancellationToken& first,
                                         const app_support::CancellationToken& second);
  bool is_held() const;
  size_t waiting() const;

 private:
  friend class ImportLockGuard;
  void unlock();
  std::shared_ptr<app_support::WaitCell> cell_ = std::make_shared<app_support::WaitCell>();
  bool held_ = false;                 // guarded by cell_->mutex
  uint64_t next_ticket_ = 0;          // guarded by cell_->mutex
  std::deque<uint64_t> queue_;        // guarded by cell_->mutex
};

// The process's import lock.
ImportLock& import_lock();

// Incremented after every import run that may have added files or folders.
std::atomic<uint64_t>& folder_generation();

}  // namespace kz::media_lib
