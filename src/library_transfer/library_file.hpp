// Library files beside the open library: opening one safely, inspecting it, exporting the open
// library into one, and bringing one in by merge.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"
#include "app-file/file_util.hpp"
#include "library_sync/sync_table.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {
class Database;
}
namespace kz::app_support {
class WorldGate;
}

namespace kz::library_transfer {

namespace fs = std::filesystem;

// The number of schema migrations this build knows.
inline constexpr int64_t kSupportedSchemaVersion = 19;

struct TableCount {
  std::string table;
  int64_t rows = 0;
};

struct SnapshotInfo {
  std::string path;
  uint64_t byte_size = 0;
  int64_t schema_version = 0;
  int64_t supported_schema_version = kSupportedSchemaVersion;
  std::vector<TableCount> tables;
  bool includes_vault_rows = false;
};

enum class FileAccess {
  // A file from elsewhere: read-only, in SQLite's defensive mode, its schema not trusted to
  // call functions.
  Outside,
  // A file this process just wrote (an export in the making): read-write, equally defensive.
  OwnCopy,
};

// Opens a library file: with the database key unless it is a plaintext SQLite file.
std::expected<sqlite::Connection, app_file::FileUtilError> open_library_file(const fs::path& path,
                                                                            std::string_view key_hex,
                                                                            FileAccess access = FileAccess::Outside);

// What a person is told of a library file whose pages do not hold together.
inline constexpr std::string_view kSnapshotDamaged = "the snapshot is damaged: a part of it cannot be read";
// Whether the pages of a library file hold together (its quick check finds nothing); a page
// that does not decrypt fails the check as an error, which is answered as such.
sqlite::Result<bool> library_file_whole(sqlite::Connection& conn);

// Rows of assets, asset_resources, locations, contents, folders, tags, tag_names, asset_tags,
// storage_endpoints and installations, in that order.
sqlite::Result<std::vector<TableCount>> count_library_tables(sqlite::Connection& conn);

// What a file holds: is it a library at all, which schema wrote it, how many rows, vault rows.
std::expected<SnapshotInfo, app_file::ApiError> inspect_library_file(std::string_view path, std::string_view key_hex);

// inspect_library_file, refusing a file a newer schema wrote.
std::expected<SnapshotInfo, app_file::ApiError> check_library_file_version(std::string_view path,
                                                                           std::string_view key_hex);

// {"path","byteSize","schemaVersion","supportedSchemaVersion","tables":[{"table","rows"}],"includesVaultRows"}
std::string snapshot_info_json(const SnapshotInfo& info);

// ---- Export ------------------------------------------------------------------------------

// The files an export must never be written over or into.
struct ProtectedPlaces {
  fs::path data_dir;       // the application-data folder: nothing inside it
  fs::path database_file;  // data.db (its side files follow)
  fs::path keyring_file;   // keyring.bin
};

struct ExportRequest {
  std::string destination;  // as the caller gave it
  // The 16-byte scope tags of the vaults whose rows stay; every other vault's rows go.
  std::vector<std::vector<uint8_t>> kept_vault_tags;
  ProtectedPlaces protect;
  std::string key_hex;  // the database key the copy is opened with; never logged
};

struct ExportReport {
  std::string path;
  uint64_t byte_size = 0;
  std::vector<TableCount> tables;
  bool included_vault_rows = false;
};

// Writes the open library into a new library file at the destination, without the rows of
// vaults that are not kept. The file is made in a private temporary file beside the
// destination and renamed over it only when complete: a failure leaves the destination as it
// was.
std::expected<ExportReport, app_file::ApiError> export_library(media_lib::Database& library,
                                                               const ExportRequest& request);

// {"path","byteSize","tables":[...],"includedVaultRows"}
std::string export_report_json(const ExportReport& report);

// ---- Merge import ------------------------------------------------------------------------

// Merges the library file at `path` into the open library in one transaction, holding the
// world gate (when given) so background workers wait instead of meeting a locked database.
std::expected<library_sync::MergeReport, app_file::ApiError> import_merge(media_lib::Database& library,
                                                                          std::string_view path,
                                                                          std::string_view key_hex,
                                                                          app_support::WorldGate* gate);

// ---- Replace import ----------------------------------------------------------------------

// What later library calls answer once a replace closed the open library.
inline constexpr std::string_view kLibraryReplacedText = "the library was replaced — restart KelmoZib to open it";

struct ReplaceRequest {
  std::string path;                       // the library file, as the caller gave it
  fs::path database_file;                 // data.db of the open library
  fs::path backup_dir;                    // where the open library's backup goes
  fs::path data_dir;                      // the application-data folder
  std::vector<fs::path> other_data_dirs;  // the data folders of the other channels
  std::string key_hex;                    // the database key; never logged
  uint64_t now_ms = 0;                    // names the backup
};

struct ReplaceReport {
  std::string backup_path;
  int64_t media_total = 0;               // live, untrashed media of the file
  int64_t media_in_other_container = 0;  // those with a live file in another channel's data folder
};

// Backs up the open library, then swaps data.db for a checked copy of the file at `path`
// with a change log of its own. Once the swap starts, the open library is closed for the rest
// of the process (its calls answer kLibraryReplacedText); the new library opens at the next
// start. data.db is always either the old or the new library, whole; the backup stays.
std::expected<ReplaceReport, app_file::ApiError> import_replace(media_lib::Database& library,
                                                                const ReplaceRequest& request,
                                                                app_support::WorldGate* gate);

// What a replace cut short (a killed process) left: the copy being prepared beside the library
// ("data.db.replacing" and its journal files) and unfinished backups in the backup folder (the
// ".partial" files, and empty backups of earlier versions). Files another process still works
// on are left alone. Run at start-up and before every replace; answers the paths removed.
std::vector<fs::path> remove_interrupted_replace(const fs::path& database_file, const fs::path& backup_dir);

// {"backupPath","mediaTotal","mediaInOtherContainer"}
std::string replace_report_json(const ReplaceReport& report);

}  // namespace kz::library_transfer
