// The deferred cleanup queue: plaintext sources waiting to be deleted once their encrypted
// replacement is safely on disk and their vault is unlocked.
//
// Persisted as "cleanup-queue.json" (a JSON array of CleanupTask, two-space indentation) in the
// encryption state folder the caller passes, replaced atomically on every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "e2e-core/result.hpp"

namespace kz::e2e_core {

struct CleanupTask {
  std::string task_id;
  int64_t media_id = 0;
  std::string vault_id;
  std::string source_path;
  std::string replacement_path;
  uint64_t requested_at_ms = 0;
  std::string reason;

  bool operator==(const CleanupTask&) const = default;
};

struct CleanupPassReport {
  std::vector<CleanupTask> completed;  // sources now gone, in queue order
  std::size_t retained = 0;            // tasks this pass left in the queue (kept and deferred)
  std::size_t deferred = 0;            // of those, tasks of locked vaults
};

// The ordered task list behind one mutex; it does not know its file, every persisting
// operation takes the state folder.
class CleanupStore {
 public:
  CleanupStore() = default;
  explicit CleanupStore(std::vector<CleanupTask> tasks) : tasks_(std::move(tasks)) {}

  std::vector<CleanupTask> snapshot();
  // Changes the list under its lock; answers the copy to persist.
  template <class Fn>
  std::vector<CleanupTask> update(Fn&& fn) {
    std::lock_guard lock(mutex_);
    fn(tasks_);
    return tasks_;
  }

  // Held by a writer from its change until its copy is saved, so that concurrent writers save
  // in the order they changed the list and the file ends with the newest list. The list's own
  // lock is never held across disk work.
  std::mutex& persist_mutex() { return persist_mutex_; }

 private:
  std::mutex mutex_;
  std::mutex persist_mutex_;
  std::vector<CleanupTask> tasks_;
};

// Creates the folder and answers folder/"cleanup-queue.json";
// "failed to create e2e state dir: " + error.
Result<std::filesystem::path> cleanup_queue_path(const std::filesystem::path& state_dir);

// The queue file's tasks; empty when there is no file. Errors "failed to read cleanup queue: ",
// "failed to parse cleanup queue: " + error.
Result<std::vector<CleanupTask>> load_cleanup_queue(const std::filesystem::path& state_dir);

// Loads the queue for start-up: a damaged file is renamed aside (so it is not overwritten by the
// next save) and logged, and the queue starts empty.
std::vector<CleanupTask> load_cleanup_queue_at_startup(const std::filesystem::path& state_dir);

Result<void> save_cleanup_queue(const std::filesystem::path& state_dir, const std::vector<CleanupTask>& tasks);

// Appends and persists; on a save failure the task stays queued in memory.
Result<void> enqueue_cleanup_task(CleanupStore& store, const std::filesystem::path& state_dir, CleanupTask task);
std::vector<CleanupTask> pending_cleanup_tasks(CleanupStore& store);
std::vector<CleanupTask> snapshot_cleanup_tasks(CleanupStore& store);
// Removes every task with the id; persists only when one was removed.
Result<bool> remove_cleanup_tasks(CleanupStore& store, const std::filesystem::path& state_dir,
                                  const std::string& task_id);
// Rewrites source and replacement paths under `old_dir` (whole components) to `new_dir`;
// answers the number of tasks changed.
Result<std::size_t> rebase_cleanup_paths(CleanupStore& store, const std::filesystem::path& state_dir,
                                         const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// One pass: deletes the source of each task of an unlocked vault whose replacement is verified
// (verify_cleanup_replacement).
Result<CleanupPassReport> run_cleanup_pass(const std::filesystem::path& state_dir, CleanupStore& store,
                                           const std::set<std::string>& unlocked_vault_ids);

// Answers nothing when the file at `path` is a complete encrypted file of `vault_id`, else why not.
Result<void> verify_encrypted_replacement(const std::filesystem::path& path, const std::string& vault_id);
// The check of a task's replacement: after an encryption (the source is plain) it must be a
// complete encrypted file of the vault; after a decryption (the source reads as an encrypted
// file of the vault) it must be a regular file as long as the source's plaintext.
Result<void> verify_cleanup_replacement(const std::filesystem::path& source, const std::filesystem::path& replacement,
                                        const std::string& vault_id);

Result<std::vector<CleanupTask>> decode_cleanup_tasks(std::string_view json);
std::string encode_cleanup_tasks(const std::vector<CleanupTask>& tasks);
void to_json(nlohmann::ordered_json& j, const CleanupTask& t);

}  // namespace kz::e2e_core
