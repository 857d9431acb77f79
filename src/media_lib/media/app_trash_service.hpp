// The app trash: an item's own files moved into one flat folder of the application (".trash"
// under the application-data folder), each beside a small JSON sidecar that remembers where it
// came from, the item's copies re-homed there and the item marked trashed with the call's batch
// time; and the way back. Both directions are all-or-nothing over the items of a call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/resource_removal_service.hpp"
#include "media_lib/media/service_result.hpp"

namespace kz::media_lib {

// Where a trashed file came from; written as compact JSON {"original_path":…,"file_name":…}.
struct TrashSidecarMetadata {
  std::string original_path;
  std::optional<std::string> file_name;  // none when the path has no (or an empty) last component
  bool operator==(const TrashSidecarMetadata&) const = default;
};

// An item and its path after a trash or restore call (JSON `id`, `localPath`).
struct DeletedMediaResult {
  int64_t id = 0;
  std::string local_path;
  bool operator==(const DeletedMediaResult&) const = default;
};

// One item to restore; `trashed_at_ms` is set when the item is in the trash.
struct RestoreRequest {
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> trashed_at_ms;
  static RestoreRequest from_item(const MediaItem& item);
};

// "<trash file>.original-path".
std::filesystem::path trash_sidecar_path(const std::filesystem::path& trash_file);
TrashSidecarMetadata new_trash_sidecar_metadata(std::string_view original_path);
std::string serialize_trash_sidecar(const TrashSidecarMetadata& meta);
// The sidecar beside `trash_file`; none when it is missing or not a valid sidecar.
std::optional<TrashSidecarMetadata> read_trash_sidecar(const std::filesystem::path& trash_file);
// Removes the sidecar beside `trash_file`; a missing sidecar is not an error.
SvcResult<void> remove_trash_sidecar(const std::filesystem::path& trash_file);
// Trash and restore calls of this process: how many run now and how many ever started. Files
// and rows of a call under way do not agree until it ends, so the background reconcile leaves
// the app trash alone meanwhile.
struct AppTrashActivity {
  int64_t running = 0;
  uint64_t started = 0;
};
AppTrashActivity app_trash_activity();
// Counts one call for its lifetime.
class AppTrashCall {
 public:
  AppTrashCall();
  ~AppTrashCall();
  AppTrashCall(const AppTrashCall&) = delete;
  AppTrashCall& operator=(const AppTrashCall&) = delete;
};

// The path itself when nothing is there, else "stem (n).ext" for the first free n from 1.
std::filesystem::path unique_media_file_path(const std::filesystem::path& path);
// Moves `from` back to `to` when `from` is still a regular file; a failure is logged, not answered.
void rollback_move(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view operation);

// The app trash's clock (milliseconds since the epoch); the wall clock when empty.
using TrashClock = std::function<int64_t()>;

// Moves the items' own files into `trash_dir` (reference and vault copies held by this item
// alone; content-store blobs, shared files, missing files and copies that are not the item's
// own stay where they are), writes each file's sidecar, re-homes the moved copies and marks
// every item trashed at `trashed_at_ms`. An item already trashed is answered as it is. On any
// failure every file and row of the call is put back and the failure answered; on success one
// "media_trashed" journal event per trashed item carries the call's operation id.
SvcResult<std::vector<DeletedMediaResult>> trash_media(const std::filesystem::path& trash_dir, Database& db,
                                                       std::span<const MediaItem> items, int64_t trashed_at_ms,
                                                       const TrashClock& clock = {});

// Where a trashed file goes back to: its folder's current path (when the folder is live and not
// trashed) under its original name, else its original path; the first free "stem (n).ext"
// when something is there already.
// Paths in `reserved` (chosen for other files of the same call) count as taken.
// A call that places many files keeps the folder paths it read in `folder_paths` (by folder id).
using FolderPathCache = std::map<int64_t, std::optional<std::string>>;
std::filesystem::path restore_target_path(sqlite::Connection& conn, std::optional<int64_t> folder_id,
                                          const TrashSidecarMetadata& meta, const std::filesystem::path& trash_file,
                                          const std::set<std::filesystem::path>& reserved = {},
                                          FolderPathCache* folder_paths = nullptr);

// Moves every trashed file of the requested items back (as its sidecar says), points the copies
// back at their folders and takes the items out of the trash; all-or-nothing like trash_media.
// Sidecars are removed only once the whole call has succeeded; one "media_restored" event per
// request that was in the trash. Intent records of the call live beside `trash_dir`.
SvcResult<std::vector<DeletedMediaResult>> restore_media(const std::filesystem::path& trash_dir, Database& db,
                                                         std::span<const RestoreRequest> requests);

// The application's app trash, as the format workflows reach it through the state registry.
class MediaAppTrash final : public AppTrash {
 public:
  explicit MediaAppTrash(std::filesystem::path trash_dir, TrashClock clock = {})
      : dir_(std::move(trash_dir)), clock_(std::move(clock)) {}
  SvcResult<void> trash_media(Database& db, std::span<const MediaItem> items, int64_t trashed_at_ms) override;
  SvcResult<std::vector<DeletedMediaResult>> restore_media(Database& db, std::span<const RestoreRequest> requests);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  TrashClock clock_;
};

}  // namespace kz::media_lib
