// The background library pass "media-sync": once the world gate is open it runs a cycle of
// eight steps (file presence, automatic import, content backfills, stale thumbnails, app-trash
// reconcile, content-store collection, integrity audit, moved-file recovery), sleeps and
// repeats until it is cancelled. Destructive clean-ups act only on a second sighting in a later
// cycle; the sightings live in memory, so nothing is deleted in the first cycle after a start.
//
// Each step is a function of its own over a `CycleContext`, so tests drive cycles back to back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app-support/cancellation.hpp"
#include "app-support/task_manager.hpp"
#include "app_state/state_registry.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "platform/capture_facts.hpp"

namespace kz::app_support {
class Runtime;
class WorldGate;
struct BusState;
}  // namespace kz::app_support
namespace kz::app {
class IdentityStore;
}
namespace kz::e2e_core {
class CleanupStore;
}

namespace kz::media_lib {

class ThumbnailQueue;

// ---- Worker state --------------------------------------------------------------------------

struct AutoImportObservation {
  int64_t endpoint_id = 0;
  uint64_t size = 0;
  int64_t modified_ms = 0;
  bool handled = false;  // the classify step rejected the file
};

struct AutoImportTracker {
  std::unordered_map<std::string, AutoImportObservation> observations;
  std::set<int64_t> present_endpoints;
  uint64_t cycle = 0;
};

// What the moved-file recovery's last walk of the library's folders saw: its roots, the files it
// looked for and found, and a stamp of every directory it went through. While every directory
// still has its stamp, the same walk would find the same files, so the next cycle answers from it.
struct MovedFileWalk {
  bool usable = false;
  std::vector<std::filesystem::path> roots;
  std::set<std::pair<int64_t, int64_t>> wanted;
  std::map<std::pair<int64_t, int64_t>, std::vector<std::string>> found;
  std::vector<DirectoryStamp> directories;
  uint32_t reused = 0;  // cycles answered from it since it was taken
};

// A walk is trusted only for directories last changed this long before it started (change times
// are coarse: two seconds on FAT volumes), and is taken again at least every this many cycles.
inline constexpr std::chrono::seconds kDirectoryStampSettle{3};
inline constexpr uint32_t kMovedFileWalkReuseLimit = 11;

struct MediaSyncState {
  AutoImportTracker auto_import;
  int64_t format_cursor = 0;                // highest content id whose format was looked at
  std::set<std::string> trash_carry_over;   // orphans and stale sidecars of the previous cycle
  uint64_t trash_calls_seen = 0;            // app-trash calls started by the previous reconcile
  std::set<std::string> blob_carry_over;    // unreferenced blob names of the previous cycle
  std::string verified_blob;                // the blob name verified last; the next one follows it
  MovedFileWalk moved_file_walk;
  // What this cycle's presence step saw; the automatic import of the same cycle takes it.
  std::shared_ptr<PresenceWalk> presence_walk;
};

// What the pass reads from the application. Empty members: that part is absent.
struct MediaSyncDeps {
  std::function<std::shared_ptr<Database>()> database;  // null result: the state is gone
  app_support::Runtime* runtime = nullptr;
  std::shared_ptr<app_support::WorldGate> gate;          // null: no wait
  std::shared_ptr<app_support::BusState> bus;
  std::shared_ptr<app_support::TaskManager> tasks;      // starts "import-followup"
  std::shared_ptr<e2e_core::CleanupStore> cleanup;
  std::shared_ptr<app::IdentityStore> identity;
  std::shared_ptr<ThumbnailQueue> queue;
  std::filesystem::path thumbnails_dir;
  std::filesystem::path trash_dir;
  std::filesystem::path content_store_dir;
  std::optional<std::filesystem::path> settings_file;
  std::set<uint32_t> allowed_file_types{1, 2, 4};
  std::chrono::nanoseconds interval = std::chrono::seconds(300);
  // The monotonic clock of the automatic import's 2-second batches.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // The wall clock that directory change times are compared with.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  // Runs one cycle; empty: `run_media_sync_cycle`.
  std::function<void(const MediaSyncDeps&, MediaSyncState&, Database&, const app_support::CancellationToken&)>
      run_cycle;
};

// What one step sees.
struct CycleContext {
  const MediaSyncDeps& deps;
  MediaSyncState& state;
  Database& db;
  app_support::Runtime& runtime;
  const app_support::CancellationToken& token;
};

// The worker body: waits for the gate, runs cycles, sleeps the interval; returns when cancelled
// or when the database state is missing at the start of a cycle.
void run_media_sync_worker(const MediaSyncDeps& deps, const app_support::CancellationToken& token);
// The eight steps in order, each outcome logged; one step's failure never stops the cycle.
void run_media_sync_cycle(const MediaSyncDeps& deps, MediaSyncState& state, Database& db,
                          const app_support::CancellationToken& token);
// The worker registered at start-up, over the managed states.
app_support::TaskManager::Worker media_sync_worker(app::StateRegistry& states,
                                                   std::shared_ptr<app_support::Runtime> runtime);

// ---- Step 1: file presence ---------------------------------------------------------------------

// `sync_file_presence`, keeping what it saw for the automatic import of the same cycle.
sqlite::Result<int64_t> presence_step(CycleContext& ctx);

// ---- Step 2: automatic import ---------------------------------------------------------------

// The known file types among the codes (1 image, 2 video, 3 document, 4 audio); others left out.
std::set<uint32_t> file_type_set_from_codes(const std::vector<uint32_t>& codes);

// Why the step did not run (the cycle logs it as a warning).
struct AutoImportSkipped {
  std::string reason;
};
using AutoImportOutcome = std::expected<std::vector<int64_t>, std::string>;
// The ids of the items created; none when the step was skipped (`skipped` filled).
AutoImportOutcome auto_import_step(CycleContext& ctx, std::optional<AutoImportSkipped>& skipped);
// Posts the event and starts the follow-up for the created items.
void announce_auto_import(const CycleContext& ctx, const std::vector<int64_t>& created);

// ---- Step 3: content backfills --------------------------------------------------------------

inline constexpr size_t kBackfillConcurrency = 8;
inline constexpr int64_t kHashBackfillPage = 500;
inline constexpr int64_t kFormatPage = 200;
inline constexpr int64_t kCaptureFactsPage = 2000;

int64_t file_type_for_mime_code(int64_t code);
// The MIME code of a file: an encrypted file's original format (else its extension's), else the
// first bytes' signature (0 when none matches).
std::expected<int64_t, std::string> detect_mime_code(const std::filesystem::path& path);
// The same for the file read at `read` ("/proc/self/fd/N" of a file the gate opened), whose name
// (`named`, the stored path) gives the extension a sealed file falls back to.
std::expected<int64_t, std::string> detect_mime_code(const std::filesystem::path& read,
                                                     const std::filesystem::path& named);
// {"captured_offset_min", "camera_make", "camera_model"}, each only when present.
std::string capture_facts_json(const platform::CaptureFacts& facts);

std::expected<int64_t, std::string> backfill_content_hashes(CycleContext& ctx);
std::expected<int64_t, std::string> backfill_content_formats(CycleContext& ctx);
std::expected<int64_t, std::string> backfill_capture_facts(CycleContext& ctx);

// ---- Step 4: stale thumbnails ----------------------------------------------------------------

std::set<std::string> find_missing_thumbnail_files(const std::filesystem::path& dir, const std::set<std::string>& rels);
// Clears the cover references of live items whose file is not in `thumbnails_dir` (a library
// made elsewhere, or files removed by hand); answers how many items lost theirs.
std::expected<int64_t, std::string> clear_missing_thumbnail_refs(Database& db, const std::filesystem::path& thumbnails_dir);
// The same as a step of the library pass, the folder looked at on the blocking pool.
std::expected<int64_t, std::string> clear_stale_thumbnails(CycleContext& ctx);

// ---- Step 5: app-trash reconcile --------------------------------------------------------------

struct TrashReconcileCounts {
  int64_t reclaimed = 0;
  int64_t stranded = 0;
  int64_t dropped = 0;
};
namespace media_sync {
// The sidecar of `trash_file`: none when it does not exist; the JSON object or array form; any
// other text (a member given twice included) is a bare original path.
std::expected<std::optional<TrashSidecarMetadata>, std::string> read_trash_sidecar(
    const std::filesystem::path& trash_file);
}  // namespace media_sync
// True for a move's temporary sibling: a name holding ".tmp." followed by hex digits only.
bool is_move_temporary_name(std::string_view name);
TrashReconcileCounts reconcile_app_trash(CycleContext& ctx);

// ---- Step 6: content-store collection ---------------------------------------------------------

inline constexpr size_t kReferenceChunk = 500;
struct ContentStoreCounts {
  int64_t scanned = 0;
  int64_t reclaimed = 0;
  int64_t awaiting = 0;
  int64_t corrupted = 0;
};
ContentStoreCounts collect_content_store(CycleContext& ctx);

// ---- Step 7: integrity audit -----------------------------------------------------------------

void audit_singletons(Database& db);

// ---- Step 8: moved-file recovery --------------------------------------------------------------

struct RecoveryCounts {
  int64_t scanned = 0;
  int64_t restored = 0;
  int64_t ambiguous = 0;
  int64_t no_match = 0;
  bool walked = false;  // the folders were walked; false: answered from the previous walk
};
std::expected<RecoveryCounts, std::string> recover_moved_files(CycleContext& ctx);

}  // namespace kz::media_lib
