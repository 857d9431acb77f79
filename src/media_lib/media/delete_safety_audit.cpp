/*
 * Gathers counts about trashed items from three sources: the database, the trash folder and the
 * audit log. Each source fills its own fields of one report, and nothing is written. A failing
 * query or log read ends the call with an error, while a trash folder that cannot be listed just
 * adds nothing more to the counts.
 */
#include "media_lib/media/delete_safety_audit.hpp"

#include <system_error>
#include <vector>

#include "media_lib/media/media_query_service.hpp"
#include "monitoring/audit_log.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kSidecarSuffix = ".original-path";

// Looks at the entry itself without following links, so a dangling link counts as present. An
// error other than a missing path also counts as present, so it never produces an orphan.
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}
}  // namespace

const std::vector<std::string>& delete_audit_event_types() {
  static const std::vector<std::string> kinds{
      "media_trash_requested",       "media_moved",           "media_permanently_deleted",
      "media_trash_emptied",         "media_trash_reclaimed", "media_trashed",
      "media_restored",              "media_unlinked_from_library", "folder_delete_started",
      "folder_delete_finished",      "folder_delete_failed",  "folder_removed_from_library",
      "media_cleanup_completed",     "media_cleanup_manual_run"};
  return kinds;
}

std::expected<DeleteSafetyAuditReport, std::string> delete_safety_audit(Database& db, const fs::path& trash_dir,
                                                                        const fs::path& audit_log_file,
                                                                        int64_t pending_cleanup_tasks) {
  DeleteSafetyAuditReport report;
  auto count = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    auto stmt = conn.prepare("SELECT COUNT(*) " + master_resource_from_clause() +
                             " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row ? stmt->column_int(0) : 0;
  });
  if (!count) return std::unexpected("count trashed media failed: " + count.error().message);
  report.trashed_rows = *count;

  std::error_code ec;
  // A missing folder sets `ec` and skips the loop, leaving the file counts at 0.
  for (fs::directory_iterator it(trash_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so links are ruled out separately.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (name.size() > kSidecarSuffix.size() && name.ends_with(kSidecarSuffix)) {
      // "a.mp4.original-path" belongs to "a.mp4" and is an orphan when that file is gone.
      if (!exists_here(trash_dir / name.substr(0, name.size() - kSidecarSuffix.size()))) ++report.orphan_sidecars;
    } else {
      ++report.trash_files_on_disk;
      if (!exists_here(trash_dir / (name + std::string(kSidecarSuffix)))) ++report.orphan_trash_files;
    }
  }
  report.pending_cleanup_tasks = pending_cleanup_tasks;

  // Line by line: the log is never held whole in memory; torn or bad lines are skipped.
  auto read = monitoring::visit_audit_log(audit_log_file, [&](monitoring::AuditEvent&& event) {
    // Counts every kind found in the log, including those outside the fixed list.
    ++report.audit_event_counts[event.event_type];
    return true;
  });
  if (!read) return std::unexpected(read.error());
  // Adds the kinds that did not occur with 0; try_emplace leaves existing counts alone.
  for (const std::string& kind : delete_audit_event_types()) report.audit_event_counts.try_emplace(kind, 0);
  return report;
}

}  // namespace kz::media_lib
