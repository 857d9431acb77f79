// Moving a medium into the open vault or back out: every file it holds is encrypted (or
// decrypted), its rows follow file by file, its cover is converted, and the old files are
// disposed of with a persisted cleanup task as the safety net.
//
// Order of durability for each file: the new file is whole and flushed before any row changes;
// the step's note says the old file goes before the rows that make it due commit (a start after
// a kill finishes that removal when the rows name the new file, and only then); the rows commit
// before the old file is touched; the cleanup task is saved before the old file is removed. A
// crash at any point leaves the rows naming a file that exists, and the old item or the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app_state/app_paths.hpp"
#include "app_state/vault_settings.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/result.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::video_frame {
class FrameStripWaker;
}

namespace kz::e2e {

struct ToggleMediaEncryptionRequest {
  std::string session_id;
  int64_t media_id = 0;
  bool encrypt = false;
  std::string location;         // "in_place" or "app_data"
  std::string source_handling;  // "delete_source" or "keep_source"
};

struct ToggleMediaEncryptionResponse {
  media_lib::MediaItem media;
  uint64_t sources_removed = 0;
  uint64_t sources_retained = 0;
  uint64_t sources_pending_cleanup = 0;
  uint64_t sources_managed_by_store = 0;
  uint64_t resources_skipped = 0;
  uint64_t pending_cleanup_tasks = 0;
};

enum class SourceOutcome { Removed, Retained, PendingCleanup, ManagedByStore };

// What the toggle works with.
struct ToggleEnv {
  app::AppPaths paths;
  media_lib::Database& db;
  e2e_core::SessionStore& sessions;
  e2e_core::CleanupStore& cleanup;
  app::FileNameConfig names;                      // the current pattern
  video_frame::FrameStripWaker* waker = nullptr;  // frame sets pruned after encrypting; null: not
};

// The service. Blocking (files and database): run it on the blocking pool.
e2e_core::Result<ToggleMediaEncryptionResponse> toggle_media_encryption(const ToggleEnv& env,
                                                                        const ToggleMediaEncryptionRequest& request);

// The path itself when free, else the first free "stem (n).ext" beside it ("media" as the stem
// when the path has none).
std::filesystem::path unique_media_file_path(const std::filesystem::path& wanted);

// Whether a remembered plaintext path may name a decryption target: absolute and free of "."
// and ".." components (it may come from another library through a merge).
bool is_usable_plaintext_source_path(std::string_view path);

// Removes the folder of a vault item under the app's vault media folder ("<vault>/<item>") once
// the file that was removed from it was its last one. Anything else is left alone.
void remove_empty_vault_item_folder(const std::filesystem::path& vault_media_dir,
                                    const std::filesystem::path& removed_file);

// At start-up: the empty "<vault>/<item>" folders under the vault media folder last changed
// before `older_than` (a toggle cut short between removing the last file and its folder left
// them). Answers the folders removed.
std::vector<std::filesystem::path> remove_empty_vault_item_folders(const std::filesystem::path& vault_media_dir,
                                                                   std::chrono::system_clock::time_point older_than);

}  // namespace kz::e2e
