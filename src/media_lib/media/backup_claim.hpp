// Adopting files that already sit in a backup folder (filled elsewhere, or before the library
// knew it): each file whose SHA-256 matches a copy the library knows is recorded as a verified
// copy on the folder's endpoint. And the count of an item's unencrypted copies outside its own
// places, by device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-file/file_util.hpp"
#include "media_lib/database.hpp"

namespace kz::media_lib {

struct MediaClaimReport {
  std::string endpoint_label;
  int64_t claimed = 0;
  int64_t already_known = 0;
  int64_t unmatched = 0;
  std::vector<std::string> failures;
};

struct PlaintextCopies {
  int64_t count = 0;
  std::vector<std::string> devices;  // distinct endpoint labels, ascending byte order
};

nlohmann::ordered_json media_claim_report_json(const MediaClaimReport& report);
nlohmann::ordered_json plaintext_copies_json(const PlaintextCopies& copies);

// Fails only when the folder cannot be registered; every per-file problem is one failure text.
// Never moves, changes or deletes a file; the hidden temporaries of a backup in progress are
// passed over.
std::expected<MediaClaimReport, app_file::FileUtilError> claim_backup_copies(Database& db,
                                                                            const std::filesystem::path& folder);

sqlite::Result<PlaintextCopies> plaintext_backup_copies(Database& db, int64_t media_id);

}  // namespace kz::media_lib
