// Which version of the application last ran against the data folder, and the copy of the
// library database taken before another version opens (and may migrate) it.
//
// Bootstrap calls, in order: load_app_version, prepare_app_upgrade, (open and migrate the
// database), record_app_version. The backups, their pruning and the version file use plain
// file operations, outside the write gate.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::app_support {

// app-version.json: {"last_version": text, "last_run_at_ms": unsigned}.
struct PersistedAppVersion {
  std::string last_version;
  uint64_t last_run_at_ms = 0;

  bool operator==(const PersistedAppVersion&) const = default;
};

struct AppVersionLoad {
  enum class Kind : uint8_t { Missing, Loaded, Unusable };
  Kind kind = Kind::Missing;
  std::optional<PersistedAppVersion> record;  // set exactly when Loaded
};

// The three places the steps work on (all directly in the data folder).
struct UpgradePaths {
  std::filesystem::path version_file;  // app-version.json
  std::filesystem::path backup_dir;    // db-backups
  std::filesystem::path database_file; // data.db
};

struct UpgradePlan {
  std::optional<std::string> previous;
  std::string current;
  std::optional<std::filesystem::path> backup;
};

inline constexpr size_t kKeptDatabaseBackups = 5;

// Missing file: Missing, silently. Unreadable: WARN, Unusable. Unparsable: WARN, the file is
// quarantined (renamed aside), Unusable.
AppVersionLoad load_app_version(const std::filesystem::path& version_file);

// Decides on a backup of the database and takes it. A database is backed up when a recorded
// version differs from `current`, and also when no usable version is recorded at all (the
// file is missing or damaged) but a database exists. A missing or empty (0-byte) database is
// never backed up. A failed backup fails the step.
std::expected<UpgradePlan, std::string> prepare_app_upgrade(const UpgradePaths& paths, const AppVersionLoad& loaded,
                                                            std::string_view current);

// Copies the database (and its "-wal" companion, when present) into the backup folder (copies
// and folder private to the user), then prunes the folder to the five newest backups in all.
// When a backup there already holds the database as it is (a start that failed before the
// version was recorded comes back to the same file), no copy is made: that backup is marked
// newest and answered, so repeated failed starts never add copies nor push older ones out.
// Answers the backup's path; a copy that fails half-way is removed.
std::expected<std::filesystem::path, std::string> backup_database_before_migration(const UpgradePaths& paths,
                                                                                   std::string_view from,
                                                                                   std::string_view to);

// Writes {last_version: current, last_run_at_ms: now} to the version file, replacing it whole
// (a unique temporary file renamed over it): readers never see a partial record. Flushed to disk
// only when the recorded version changes: the same version again only moves the time.
std::expected<void, std::string> record_app_version(const std::filesystem::path& version_file,
                                                    std::string_view current);

// "<stem>.<from>-to-<to>.<ms>.<ext>", versions cleaned to ASCII letters, digits, "-" and ".".
std::string database_backup_name(const std::filesystem::path& database_file, std::string_view from,
                                  std::string_view to, uint64_t ms);

// The backups in `dir`: regular files (symbolic links followed) whose names do not end in
// "-wal".
std::expected<std::vector<std::filesystem::path>, std::string> list_backup_files(const std::filesystem::path& dir);

}  // namespace kz::app_support
