// Backing up items to a folder on another device: every live file of each item is copied under
// a readable name (an opaque one where that cannot be used), read back from the device and
// compared through its SHA-256, and only then recorded as another copy of the same resource on
// the destination's endpoint. A copy that cannot be verified or recorded is removed again.
#pragma once

#include "app-support/cancellation.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-file/file_util.hpp"
#include "app-support/webview_event.hpp"
#include "media_lib/database.hpp"

namespace kz::app_support {
struct BusState;
class Runtime;
}  // namespace kz::app_support

namespace kz::media_lib {

// The reasons of the report, exactly as the UI shows them.
namespace backup_reason {
inline constexpr std::string_view kGone = "This item is no longer in the library.";
inline constexpr std::string_view kAlreadyThere = "Already on this device.";
inline constexpr std::string_view kMissing = "The file backing this item is missing.";
inline constexpr std::string_view kOffline = "The disk that holds this file is not connected.";
inline constexpr std::string_view kElsewhere = "This file is not in a folder imported on this computer.";
inline constexpr std::string_view kUnreadable = "The source file could not be read.";
inline constexpr std::string_view kStopped = "The backup was stopped before this file was copied.";
inline constexpr std::string_view kNotIdentical =
    "The copy did not read back identical — the destination may be failing.";
}  // namespace backup_reason

// Readable names tried per file before the opaque one.
inline constexpr int kBackupNameTries = 1000;
// Bytes per read and write of a copy.
inline constexpr size_t kBackupBufferBytes = 1 << 20;

struct MediaBackupCopy {
  int64_t media_id = 0;
  std::string name;
  int64_t byte_size = 0;
};

struct MediaBackupNote {
  int64_t media_id = 0;
  std::string name;
  std::string reason;
};

struct MediaBackupReport {
  std::string endpoint_label;
  std::vector<MediaBackupCopy> copied;
  std::vector<MediaBackupNote> skipped;
  std::vector<MediaBackupNote> failures;
};

nlohmann::ordered_json media_backup_report_json(const MediaBackupReport& report);
nlohmann::ordered_json serialize_media_backup_note(const MediaBackupNote& note);

// Places where tests step in; empty in the application.
struct BackupHooks {
  // Called after each chunk of the source was written to the copy.
  std::function<void(const std::filesystem::path& source, uint64_t copied)> after_chunk;
  // Called after the copy was flushed to the device, before it is read back.
  std::function<void(const std::filesystem::path& copy)> before_read_back;
  // Called once the copy was read back (benchmarks time the read-back between the two).
  std::function<void(const std::filesystem::path& copy)> after_read_back;
};

struct BackupContext {
  const app_support::BusState* bus = nullptr;  // progress goes nowhere without one
  app_support::Runtime* blocking = nullptr;    // file work runs here; inline without one
  // Asked before every item and every chunk copied (the process's: a backup of a large file must
  // not hold up the exit); the files not copied once it fires are said as stopped.
  app_support::CancellationToken stop;
  BackupHooks hooks;
};

// Posts "media:backup-progress" {done, total, kind, recorded}: a backup's items done of its
// items, and the copies it made so far.
void emit_backup_progress(const app_support::BusState& bus, uint64_t done, uint64_t total, uint64_t recorded = 0);
void emit_backup_progress(const app_support::BusState& bus, app_support::BackupProgress progress);

// The whole backup. Fails only when the destination cannot be registered: then no file is
// touched and no progress is posted.
std::expected<MediaBackupReport, app_file::FileUtilError> backup_media_to_folder(
    Database& db, std::span<const int64_t> media_ids, const std::filesystem::path& folder,
    const BackupContext& context = {});

// The name of the hidden file a copy is written to before it is verified and named.
std::string backup_temporary_name(std::string_view location_uuid);
bool is_backup_temporary_name(std::string_view name);

// Removes the hidden temporaries in the folder that no run holds any more (a killed run left
// them); answers the paths removed. Every backup into the folder starts with it.
std::vector<std::filesystem::path> remove_abandoned_backup_temporaries(const std::filesystem::path& folder);

}  // namespace kz::media_lib
