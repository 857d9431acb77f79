// A read-only consistency report of the delete paths: the items in the app trash, how the files
// of the trash folder pair up with their sidecars, the plaintext sources waiting for deferred
// cleanup, and how often each delete-related operation reached the audit log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "media_lib/database.hpp"

namespace kz::media_lib {

struct DeleteSafetyAuditReport {
  int64_t trashed_rows = 0;
  int64_t trash_files_on_disk = 0;
  int64_t orphan_sidecars = 0;
  int64_t orphan_trash_files = 0;
  int64_t pending_cleanup_tasks = 0;
  std::map<std::string, int64_t> audit_event_counts;  // always holds the delete-related kinds
};

// The kinds always present in `audit_event_counts`.
const std::vector<std::string>& delete_audit_event_types();

// Failures answer their own text ("count trashed media failed: …", "failed to read audit log: …").
std::expected<DeleteSafetyAuditReport, std::string> delete_safety_audit(Database& db,
                                                                        const std::filesystem::path& trash_dir,
                                                                        const std::filesystem::path& audit_log_file,
                                                                        int64_t pending_cleanup_tasks);

}  // namespace kz::media_lib
