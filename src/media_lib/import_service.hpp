// The import workers: "import-phase2" carries out the plan of a folder scan, "import-files"
// imports a list of single files. Both write under the import lock, in transactions, report
// on the import task registry and then run the follow-up on the items they created.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app-file/file_util.hpp"
#include "app-support/cancellation.hpp"
#include "media_lib/import_followup_service.hpp"
#include "media_lib/import_scan.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::app_support {
struct BusState;
class Runtime;
class WorldGate;
}  // namespace kz::app_support

namespace kz::media_lib {

class Database;
class ThumbnailQueue;
struct FolderPathIndex;
struct ImportTagIndex;

inline constexpr size_t kImportBatchItems = 500;
inline constexpr std::chrono::milliseconds kImportBatchInterval{2000};
inline constexpr std::chrono::milliseconds kImportProgressInterval{300};
inline constexpr std::string_view kImportWorkerStoppedText = "Import worker stopped";

// Where an import puts files: a managed library copies them into the content store.
struct ImportStorage {
  bool managed = false;
  std::filesystem::path store_root;
};

// The clock of the progress throttle and the batch deadline; tests drive their own.
class ImportClock {
 public:
  virtual ~ImportClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};
const ImportClock& system_import_clock();

// True, and the clock restarts, when the interval passed since it last restarted.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(const ImportClock& clock, std::chrono::milliseconds every = kImportProgressInterval)
      : clock_(&clock), every_(every), last_(clock.now()) {}
  bool ready();
  void restart() { last_ = clock_->now(); }
  bool elapsed() const { return clock_->now() - last_ >= every_; }

 private:
  const ImportClock* clock_;
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point last_;
};

// How far a folder import lets the write-ahead log grow (in frames, one page each). Its writer
// copies nothing back itself: past `copy_from_frames` another connection copies the log back
// while the writer goes on; past `bound_frames` the writer waits, before its next batch, until
// the log is copied back whole, so its next commit starts the log again from its beginning.
struct ImportLogLimits {
  int64_t copy_from_frames = 4000;
  int64_t bound_frames = 8000;
};

// What every import worker shares.
struct ImportServices {
  std::shared_ptr<Database> db;
  app_support::Runtime* runtime = nullptr;           // blocking pool of the preparations
  std::shared_ptr<app_support::BusState> bus;        // null: nothing is posted
  std::shared_ptr<ThumbnailQueue> queue;             // null: the follow-up queues nothing
  std::shared_ptr<app_support::WorldGate> world_gate;
  std::optional<std::filesystem::path> settings_file;
  const ImportClock* clock = &system_import_clock();        // the progress throttle
  const ImportClock* batch_clock = &system_import_clock();  // the 2-second batch deadline
  // Called by the file import after each path it handled (tests stop an import there).
  std::function<void(size_t handled)> after_path;
  size_t prepare_ahead = 4;  // files prepared at once on the blocking pool
  ImportLogLimits log_limits;
};

struct FolderImportInput {
  std::string task_id;
  app_support::CancellationToken stop;
  std::filesystem::path root;
  std::vector<ImportPlanEntry> plan;
  std::set<std::string> known_media_paths;
  uint64_t scan_generation = 0;
  std::string library_id;
  ImportStorage storage;
};

struct BatchCounts {
  uint64_t imported = 0;
  uint64_t skipped = 0;
  uint64_t failed = 0;
  std::vector<int64_t> new_ids;
};

// Publishes an "import" stage record of the run's numbers.
void emit_import_step_progress(const app_support::BusState* bus, const std::string& task_id, uint64_t processed,
                               uint64_t total, uint64_t processed_bytes, uint64_t total_bytes);

// The plan carried out; answers the new item ids (empty when a stop came before the lock). A
// shutdown (`shutdown` cancelled) abandons the run where it waits: nothing more is written and
// no final record is published.
std::expected<std::vector<int64_t>, app_file::FileUtilError> run_import_phase2(
    const ImportServices& services, FolderImportInput& input, const app_support::CancellationToken& shutdown);

// The body of the worker "import-phase2": the guard, the plan, the final record, the follow-up.
void run_folder_import_worker(const ImportServices& services, FolderImportInput input,
                              const app_support::CancellationToken& shutdown);

struct FileImportInput {
  std::optional<std::string> task_id;
  app_support::CancellationToken stop;
  std::vector<std::string> paths;
  std::string library_id;
  ImportStorage storage;
};

struct FileImportRun {
  std::string run_id;
  std::vector<MediaBulkAddItemResult> results;
  // The import chose a place not chosen before: copies a merge brought that lie in it (adopted,
  // not imported again) may be here now without their covers.
  bool chose_new_place = false;
};

struct FileImportOutcome {
  std::expected<FileImportRun, app_file::FileUtilError> import;
  FollowupSummary followup;
};

// Records the folders (absolute paths) the person picked to import from as chosen on this
// computer, each on its endpoint (a volume registered first). Answers whether any is new.
sqlite::Result<bool> choose_import_folders(Database& db, const std::set<std::string>& folders);

// The progress counters the import loop and the publishing loop share.
struct FileImportCounters {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> processed{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> skipped{0};
};

// Imports the paths one by one under the import lock, each in a transaction of its own.
std::expected<FileImportRun, app_file::FileUtilError> import_one_file(const ImportServices& services,
                                                                      const FileImportInput& input,
                                                                      FileImportCounters& counters,
                                                                      const app_support::CancellationToken& shutdown);

// The body of the worker "import-files"; none when the worker was shut down before it ended.
std::optional<FileImportOutcome> run_import_files(const ImportServices& services, FileImportInput input,
                                                  const app_support::CancellationToken& shutdown);

}  // namespace kz::media_lib
