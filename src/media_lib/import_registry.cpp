/*
 * Keeps one progress record per import task in a process-wide map where workers, status readers
 * and stop requests meet under one mutex. A worker registers its task first, then adds counts and
 * the current file quietly. These go out with its next progress record, which the merge fills in
 * from the stored entry and stores back. The rest is a ticket queue that lets one import at a time
 * write, guarded by a mutex of its own.
 */
#include "media_lib/import_registry.hpp"

#include <algorithm>
#include <unordered_map>

#include "app-support/event_bus.hpp"

namespace kz::media_lib {
namespace {

struct ImportTaskEntry {
  ImportProgress progress;
  app_support::CancellationToken stop_token;
};

// The mutex guards the records inside the map too, so a reference into an entry may be used only
// while it is held.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, ImportTaskEntry> tasks;
};

Registry& registry() {
  static Registry* r = new Registry();  // kept for the life of the process
  return *r;
}

// Clamped because the counts can pass the request: 2 requested with 5 counted gives 0, where plain
// unsigned subtraction would wrap.
uint64_t unprocessed(const ImportProgress& p) {
  const uint64_t counted = p.imported_count + p.skipped_count + p.failed_count;
  return p.requested_files > counted ? p.requested_files - counted : 0;
}

}  // namespace

void register_import_task(const std::string& task_id, app_support::CancellationToken stop_token, uint64_t requested) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Checked before the insertion, so the hundred-and-first registration prunes first. Running
  // tasks stay, so the map can grow past the limit; a pruned task's status is gone.
  if (r.tasks.size() >= kImportRegistryPruneAt) {
    std::erase_if(r.tasks, [](const auto& kv) { return kv.second.progress.done; });
  }
  ImportProgress p;
  p.task_id = task_id;
  p.stage = "import";
  p.requested_files = requested;
  p.unprocessed_count = requested;
  // Registering an id again replaces its record and token, and its revision starts over.
  r.tasks.insert_or_assign(task_id, ImportTaskEntry{std::move(p), std::move(stop_token)});
}

// Takes increments, not totals. The revision stays as it is, since nothing is published here.
void add_import_task_counts(const std::string& task_id, uint64_t imported, uint64_t skipped, uint64_t failed) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.tasks.find(task_id);
  if (it == r.tasks.end()) return;
  auto& p = it->second.progress;
  p.imported_count += imported;
  p.skipped_count += skipped;
  p.failed_count += failed;
  p.unprocessed_count = unprocessed(p);
}

void set_import_task_current_file(const std::string& task_id, std::optional<std::string> current_file) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.tasks.find(task_id);
  if (it != r.tasks.end()) it->second.progress.current_file = std::move(current_file);
}

// Stage, progress figures, error and the done flag come from the worker; counts, current file and
// stop state come from the stored entry. A record for an unknown id is returned unchanged and not
// stored.
ImportProgress merge_import_progress(ImportProgress p) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.tasks.find(p.task_id);
  if (it == r.tasks.end()) return p;
  const ImportProgress& e = it->second.progress;
  const bool stopped = it->second.stop_token.is_cancelled();
  // Counted from the stored revision, whatever the worker sent, so that changes made by a stop in
  // between are included.
  p.revision = e.revision + 1;
  if (p.done && stopped && p.stage == "complete") {
    // A stopped task keeps showing where it stopped.
    p.stage = e.stage;
    p.processed = e.processed;
    p.total = e.total;
    p.processed_bytes = e.processed_bytes;
    p.total_bytes = e.total_bytes;
  }
  p.requested_files = e.requested_files;
  p.imported_count = e.imported_count;
  p.skipped_count = e.skipped_count;
  p.failed_count = e.failed_count;
  p.current_file = e.current_file;
  // A final record turns "stopping" into "cancelled"; the two are never both set here.
  p.stopping = e.stopping && !p.done;
  p.cancelled = p.done && stopped;
  p.unprocessed_count = unprocessed(p);
  it->second.progress = p;
  return p;
}

// The registry's lock is released before the post, so records merged by two threads may be posted
// in either order; the higher revision is the later one.
void publish_import_progress(const app_support::BusState* bus, ImportProgress progress) {
  ImportProgress merged = merge_import_progress(std::move(progress));
  if (bus) {
    app_support::publish_event(*bus, app_support::WebviewEvent{app_support::WebviewEvent::FolderProgress{std::move(merged)}});
  }
}

void finish_abandoned_import_task(const std::string& task_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.tasks.find(task_id);
  // A final record already stored wins over the abandonment error.
  if (it == r.tasks.end() || it->second.progress.done) return;
  auto& p = it->second.progress;
  p.done = true;
  p.stopping = false;
  p.revision += 1;
  p.error = std::string(kImportWorkerAbandonedText);
}

std::optional<ImportProgress> import_task_status(const std::string& task_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.tasks.find(task_id);
  if (it == r.tasks.end()) return std::nullopt;
  return it->second.progress;
}

bool stop_import_task(const std::string& task_id) {
  app_support::CancellationToken to_cancel;
  bool cancel = false;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.tasks.find(task_id);
    if (it == r.tasks.end()) return false;
    auto& p = it->second.progress;
    if (p.done) return true;
    p.stopping = true;
    p.revision += 1;
    // Copied out because the entry may be pruned or replaced once the lock is released.
    to_cancel = it->second.stop_token;
    cancel = true;
  }
  // Cancelled outside the registry's lock: the token's waiters may publish at once.
  if (cancel) to_cancel.cancel();
  return true;
}

size_t import_task_count() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.tasks.size();
}

// True for an empty registry as well.
bool all_import_tasks_done() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return std::all_of(r.tasks.begin(), r.tasks.end(), [](const auto& kv) { return kv.second.progress.done; });
}

// ---- The import lock ----------------------------------------------------------------------

ImportLockGuard& ImportLockGuard::operator=(ImportLockGuard&& other) noexcept {
  // Without this test a self-move would give up the lock it holds.
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void ImportLockGuard::release() {
  // Emptying the pointer first makes a second release, or the destructor after one, do nothing.
  if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock();
}

std::optional<ImportLockGuard> ImportLock::acquire(const app_support::CancellationToken& token) {
  return acquire(token, token);
}

std::optional<ImportLockGuard> ImportLock::acquire(const app_support::CancellationToken& first,
                                                   const app_support::CancellationToken& second) {
  // Either token ends the wait: a child of a fresh token, cancelled by both.
  app_support::CancellationToken either;
  auto wake_first = first.on_cancel([either] { either.cancel(); });
  auto wake_second = second.on_cancel([either] { either.cancel(); });
  // Looked at after both callbacks are in place, so a token cancelled earlier still ends the wait.
  if (first.is_cancelled() || second.is_cancelled()) either.cancel();

  std::unique_lock lock(cell_->mutex);
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const auto status = app_support::wait_on(cell_, lock, either, std::nullopt,
                                           [&] { return !held_ && queue_.front() == ticket; });
  if (status != app_support::WaitStatus::Ready) {
    // A waiter may give up from any place in the queue, so its ticket is searched for, not popped.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    lock.unlock();
    cell_->cv.notify_all();  // the next in line may be at the front now
    return std::nullopt;
  }
  // Only the front ticket gets here, so this removes the caller's own, still under the mutex.
  queue_.pop_front();
  held_ = true;
  return ImportLockGuard(this);
}

void ImportLock::unlock() {
  {
    std::lock_guard lock(cell_->mutex);
    held_ = false;
  }
  // Wakes all waiters, since only the front one can proceed and a single wake-up might reach
  // another.
  cell_->cv.notify_all();
}

bool ImportLock::is_held() const {
  std::lock_guard lock(cell_->mutex);
  return held_;
}

size_t ImportLock::waiting() const {
  std::lock_guard lock(cell_->mutex);
  return queue_.size();
}

ImportLock& import_lock() {
  static ImportLock* lock = new ImportLock();  // kept for the life of the process
  return *lock;
}

std::atomic<uint64_t>& folder_generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

}  // namespace kz::media_lib
