// Every file and folder the application keeps for itself, under the application-data folder
// (D) and the cache folder (C). Built once at start-up; building touches nothing on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kz::app {

struct AppPaths {
  std::filesystem::path data_dir;                // D
  std::filesystem::path cache_dir;               // C
  std::filesystem::path libraries_file;          // D/libraries.json
  std::filesystem::path maintenance_dir;         // D/maintenance
  std::filesystem::path installation_file;       // D/installation.json
  std::filesystem::path client_identity_file;    // D/client-identity.json
  std::filesystem::path settings_file;           // D/settings.json
  std::filesystem::path telemetry_consent_file;  // D/telemetry-consent.json
  std::filesystem::path vaults_dir;              // D/e2e/vaults
  std::filesystem::path keyring_file;            // D/e2e/keyring.bin
  std::filesystem::path file_name_config_file;   // D/e2e/file-name.json
  std::filesystem::path auto_lock_file;          // D/e2e/auto-lock.json
  std::filesystem::path database_file;           // D/data.db
  std::filesystem::path app_version_file;        // D/app-version.json
  std::filesystem::path db_backups_dir;          // D/db-backups
  std::filesystem::path trash_dir;               // D/.trash
  std::filesystem::path identity_config_file;    // D/media-identity/identity-config.json
  std::filesystem::path ffmpeg_config_file;      // D/ffmpeg.json
  std::filesystem::path folder_ui_file;          // D/folder-ui.json
  std::filesystem::path content_store_dir;       // D/contents.noindex
  std::filesystem::path vault_media_dir;         // D/e2e/media
  std::filesystem::path e2e_dir;                 // D/e2e
  std::filesystem::path audit_log_file;          // D/e2e/audit-log.jsonl
  std::filesystem::path thumbnails_dir;          // C/video_thumbs
  std::filesystem::path player_temp_dir;         // C/e2e-player.noindex
  std::filesystem::path preview_temp_dir;        // C/e2e-previews.noindex
  std::filesystem::path cover_capture_dir;       // C/cover-capture.noindex
  std::filesystem::path subtitle_work_dir;       // C/subtitle-work
  std::filesystem::path models_dir;              // C/models
  std::filesystem::path semantic_work_dir;       // C/semantic-work

  // Joins the fixed names under the two base folders; nothing is normalised or created.
  static AppPaths build(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);

  bool operator==(const AppPaths&) const = default;
};

inline const std::filesystem::path& keyring_file_path(const AppPaths& paths) { return paths.keyring_file; }
inline const std::filesystem::path& identity_config_path(const AppPaths& paths) { return paths.identity_config_file; }

// The user's home folder: $HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> resolve_home_dir();
// $XDG_DATA_HOME/com.quorvan.kelmozib, or ~/.local/share/com.quorvan.kelmozib when the
// variable is unset, empty or not absolute.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();
// $XDG_CACHE_HOME/com.quorvan.kelmozib, or ~/.cache/com.quorvan.kelmozib likewise.
std::expected<std::filesystem::path, std::string> resolve_app_cache_dir();

// Resolves both folders and builds the record. Errors: "failed to resolve app data dir: "
// or "failed to resolve app cache dir: " followed by the cause.
std::expected<AppPaths, std::string> resolve_app_paths();

}  // namespace kz::app
