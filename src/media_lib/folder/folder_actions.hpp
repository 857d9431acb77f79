// Folder actions: deleting a folder subtree into the app trash (a background task with progress
// and rollback), removing a subtree from the library without touching its files, the preview of
// both, renaming a folder on disk and in the catalogue, pointing the library at a folder moved
// outside the application, and suggesting where such a folder went.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"
#include "media_lib/database.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/folder_relocation.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/service_result.hpp"

namespace kz::app_support {
struct BusState;
class Runtime;
}  // namespace kz::app_support

namespace kz::media_lib {

// ---- Delete plan, preview, delete, removal ------------------------------------------------

struct FolderDeletePlan {
  std::string folder_name;
  std::vector<int64_t> folder_ids;       // deepest first
  std::vector<int64_t> kept_folder_ids;  // used by another library, same order
  std::vector<MediaItem> media;          // the library's items in the subtree, trashed ones included
  std::vector<int64_t> media_ids;
};

// None when the folder is missing, tombstoned or trashed. `include_trashed_usage`: trashed items
// of another library keep a folder too (removal from the library).
sqlite::Result<std::optional<FolderDeletePlan>> plan_folder_delete(Database& db, int64_t folder_id,
                                                                   std::string_view library_id,
                                                                   bool include_trashed_usage);

struct FolderActionPreview {
  std::string folder_name;
  int64_t folder_count = 0;
  int64_t media_count = 0;
  int64_t encrypted_media_count = 0;
  int64_t total_bytes = 0;
};
FolderActionPreview preview_folder_plan(const FolderDeletePlan& plan);

// The clock of the progress throttle; the steady clock when empty.
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;
inline constexpr std::chrono::milliseconds kDeleteProgressInterval{300};

struct FolderDeleteTask {
  std::string task_id;
  std::string library_id;
  std::vector<int64_t> folder_ids;
  std::vector<int64_t> kept_folder_ids;  // released once the delete succeeded
  std::vector<MediaItem> media;
};

struct FolderDeleteEnv {
  std::shared_ptr<Database> db;
  std::filesystem::path trash_dir;
  std::filesystem::path maintenance_dir;  // where the running delete is recorded; empty: not recorded
  std::shared_ptr<app_support::BusState> bus;  // null: no progress is posted
  ProgressClock clock;
  std::function<int64_t()> batch_clock;  // the batch time; the wall clock when empty
};

// The background delete: media into the app trash 500 at a time, then the folders, all with one
// batch time; progress on "folder:delete_progress"; on a failure everything it trashed comes
// back. Journals "folder_delete_started" and "folder_delete_finished" / "folder_delete_failed".
SvcResult<void> run_folder_delete(const FolderDeleteEnv& env, const FolderDeleteTask& task);

// A delete cut short by the end of the process is rolled back at start-up: its batch comes back
// out of the trash, "folder_delete_failed" with "interrupted" is journaled and its record goes.
// Answers how many it rolled back.
size_t recover_folder_deletes(Database& db, const std::filesystem::path& trash_dir,
                              const std::filesystem::path& maintenance_dir);

struct FolderLibraryRemovalResult {
  std::string folder_name;
  std::vector<int64_t> removed_folder_ids;
  std::vector<int64_t> removed_media_ids;
};

// Removes the subtree from the library (items purged, folders tombstoned, other libraries'
// folders released); the user's files stay. App-data ciphertext of encrypted items (their only
// copy) is deleted, only inside `vault_area` and when it reads as our encrypted format; without
// `confirm_encrypted` such a folder is refused.
std::expected<FolderLibraryRemovalResult, app_file::ApiError> remove_folder_from_library(
    Database& db, int64_t folder_id, std::string_view library_id, bool confirm_encrypted,
    const std::filesystem::path& vault_area);

// ---- Rename, relocate, suggest ------------------------------------------------------------

// The folder's row and its subtree's rows; refusals "That folder is no longer in the library."
// and "Restore this folder from the trash first.".
struct RelocationFolder {
  FolderTreeRow folder;
  std::vector<FolderTreeRow> subtree;
};
SvcResult<RelocationFolder> load_relocation_folder(Database& db, int64_t folder_id);

// One journal event of a folder action, success or failure (with the error's text).
void record_folder_journal_event(std::string_view kind, const std::string& operation_id, std::string_view old_path,
                                 std::string_view new_path, const SvcResult<FolderRelocateResult>& outcome);

// Invalid input -> "INVALID_PARAM", other refusals -> "INTERNAL_ERROR" with their text,
// everything else as a file error.
app_file::ApiError media_fs_error_to_api(const app_file::FileUtilError& error);

struct RelocationSample {
  std::string rel_path;
  std::optional<std::string> hash;
  int64_t byte_size = 0;
  bool operator==(const RelocationSample&) const = default;
};
SvcResult<std::vector<RelocationSample>> list_relocation_samples(Database& db, std::span<const FolderTreeRow> subtree,
                                                                 std::string_view folder_path);
bool sample_present_in(const RelocationSample& sample, const std::filesystem::path& dir);
// A refusal text, or none when the directory looks like the same folder.
std::optional<std::string> verify_relocation_target(std::span<const RelocationSample> samples,
                                                    const std::filesystem::path& dir);
// The one sibling directory (near the recorded place) that clearly holds most samples.
std::optional<std::string> scan_for_moved_folder(const std::filesystem::path& recorded,
                                                 std::span<const RelocationSample> samples);

// Trims white space of any kind (Unicode) from both ends.
std::string trim_unicode_space(std::string_view text);

// The folder under a new name on disk and in the catalogue; renamed back when the catalogue
// update fails. Journals "folder_renamed". `record_dir`: where the move record of the rename
// lives (empty: none).
SvcResult<FolderRelocateResult> rename_folder(Database& db, int64_t folder_id, std::string_view name,
                                              const std::filesystem::path& record_dir);

// Points the folder at `dir` after checking samples of its files are there. `runtime`: the
// blocking pool of the file checks (null: inline). Journals "folder_relocated".
SvcResult<FolderRelocateResult> relocate_folder(Database& db, int64_t folder_id, std::string_view dir,
                                                app_support::Runtime* runtime);

// A likely new place of a missing folder, or none.
SvcResult<std::optional<std::string>> suggest_folder_location(Database& db, int64_t folder_id,
                                                              app_support::Runtime* runtime);

}  // namespace kz::media_lib
