// Export: readable files of library items written into a folder the user picks. Plain copies
// are copied as they are, vault copies decrypted with the key of an open vault session. Files
// are named after the resource's or the item's title where one is usable, and never replace
// anything in the folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-file/file_util.hpp"
#include "app-support/cancellation.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"

namespace kz::media_lib {

namespace export_reason {
inline constexpr std::string_view kNotAFolder = "The export destination is not a folder.";
inline constexpr std::string_view kNotOnItem = "This file is no longer on the item.";
inline constexpr std::string_view kMissing = "The file backing this item is missing.";
inline constexpr std::string_view kOffline = "The disk that holds this file is not connected.";
inline constexpr std::string_view kElsewhere = "This file is not in a folder imported on this computer.";
inline constexpr std::string_view kLocked = "Unlock the vault before exporting encrypted items.";
inline constexpr std::string_view kGone = "This item is no longer in the library.";
inline constexpr std::string_view kStopped = "The export was stopped before this file was copied.";
inline constexpr std::string_view kChanged = "The file changed while it was being copied; export it again.";
}  // namespace export_reason

struct MediaExportFailure {
  int64_t media_id = 0;
  std::string name;
  std::string reason;
};

struct MediaExportReport {
  std::vector<std::string> exported;
  std::vector<MediaExportFailure> failures;
};

nlohmann::ordered_json media_export_report_json(const MediaExportReport& report);

// The live session of the id; none without an id, or for an unknown or expired one.
std::optional<e2e_core::VaultSession> find_export_session(e2e_core::SessionStore& sessions,
                                                          const std::optional<std::string>& session_id);

// The name a row is exported under (before " (n)" is added for a taken name).
std::string export_file_name(const AssetFileRow& row);

// Exports one file into the folder; answers the written path or the reason it was not. A copy
// shows under its name only once it is whole: a plain copy, read through the one road to an
// item's file (`open_item_file`), grows under a hidden name and is renamed at its end (a source
// that changed meanwhile is not named); a vault copy is decrypted through a partial file that
// stays for a resume when the run is cut short, and goes when the vault file is damaged. `stop`
// is asked before every chunk of a plain copy: a copy it ends leaves no file behind.
std::expected<std::string, std::string> export_item_file(Database& db, const AssetFileRow& row,
                                                         const std::filesystem::path& folder,
                                                         const std::optional<e2e_core::VaultSession>& session,
                                                         const app_support::CancellationToken& stop = {});

// Every file of each item, in order, after the unfinished copies that an export killed before
// left in the folder were removed. `stop` (the process's: an export of many files must not
// hold up the exit) is asked before every file and every chunk; the files not exported once it
// fires are said as stopped, and none is left half-written.
std::expected<MediaExportReport, app_file::FileUtilError> export_media_copies(
    Database& db, std::span<const int64_t> media_ids, const std::filesystem::path& folder,
    const std::optional<e2e_core::VaultSession>& session, const app_support::CancellationToken& stop = {});

// One file (resource) of one item.
std::expected<MediaExportReport, app_file::FileUtilError> export_media_resource(
    Database& db, int64_t media_id, int64_t resource_id, const std::filesystem::path& folder,
    const std::optional<e2e_core::VaultSession>& session, const app_support::CancellationToken& stop = {});

}  // namespace kz::media_lib
