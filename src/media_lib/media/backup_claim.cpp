#include "media_lib/media/backup_claim.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "fs-support/file_info.hpp"
#include "media_lib/location_sql.hpp"
#include "media_lib/media/backup_destination.hpp"
#include "media_lib/media/backup_service.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {

std::string claim_text_of(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// Every regular file below the folder (links not followed), collected before any is examined.
std::vector<fs::path> collect_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        if (is_backup_temporary_name(it->path().filename().native())) continue;
        files.push_back(it->path());
      }
    }
  }
  return files;
}

struct KnownCopy {
  int64_t location_id = 0;
  int64_t resource_id = 0;
};

sqlite::Result<std::optional<KnownCopy>> find_known_copy(Database& db, int64_t endpoint_id, const std::string& hash) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<KnownCopy>> {
    auto stmt = conn.prepare(
        "SELECT l.id AS location_id, l.resource_id AS resource_id FROM locations l JOIN asset_resources r ON r.id = "
        "l.resource_id AND r.deleted_hlc IS NULL LEFT JOIN contents c ON c.id = r.content_id WHERE l.deleted_hlc IS "
        "NULL AND l.endpoint_id <> ? AND (l.ciphertext_hash = ? OR c.hash = ?) ORDER BY l.id LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(endpoint_id, hash, hash); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<KnownCopy>();
    return std::optional<KnownCopy>(KnownCopy{stmt->column_int(0), stmt->column_int(1)});
  });
}

}  // namespace

nlohmann::ordered_json media_claim_report_json(const MediaClaimReport& r) {
  nlohmann::ordered_json j;
  j["endpointLabel"] = r.endpoint_label;
  j["claimed"] = r.claimed;
  j["alreadyKnown"] = r.already_known;
  j["unmatched"] = r.unmatched;
  j["failures"] = r.failures;
  return j;
}

nlohmann::ordered_json plaintext_copies_json(const PlaintextCopies& c) {
  nlohmann::ordered_json j;
  j["count"] = c.count;
  j["devices"] = c.devices;
  return j;
}

std::expected<MediaClaimReport, app_file::FileUtilError> claim_backup_copies(Database& db, const fs::path& folder) {
  auto endpoint = ensure_backup_endpoint(db, folder);
  if (!endpoint) return std::unexpected(endpoint.error());
  MediaClaimReport report;
  report.endpoint_label = endpoint->label;
  const fs::path mount(endpoint->mount_path);

  for (const fs::path& file : collect_files(mount / endpoint->key_prefix)) {
    const std::string shown = claim_text_of(file);
    auto hash = fs_support::sha256_file(file);
    if (!hash) {
      report.failures.push_back("Could not read " + shown + ".");
      continue;
    }
    auto known = find_known_copy(db, endpoint->endpoint_id, *hash);
    if (!known) {
      report.failures.push_back("Lookup failed for " + shown + " (" + known.error().message + ").");
      continue;
    }
    if (!*known) {
      ++report.unmatched;
      continue;
    }
    auto prefix = backup_key_prefix(file.parent_path(), mount);
    const std::string key = prefix ? *prefix + util::to_utf8_lossy(file.filename().native()) : std::string();

    // The count and the insert share one write transaction, so two claims (or a claim and a
    // backup) of one resource on this device record one copy.
    enum class Claimed { Inserted, AlreadyKnown, OutsideMount };
    std::optional<std::string> count_error;
    const auto now = static_cast<int64_t>(util::now_ms());
    const Revision rev = next_revision();
    auto done = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<Claimed> {
      auto count = count_resource_locations_on_endpoint(conn, (*known)->resource_id, endpoint->endpoint_id);
      if (!count) {
        count_error = count.error().message;
        return std::unexpected(count.error());
      }
      if (*count > 0) return Claimed::AlreadyKnown;
      if (!prefix) return Claimed::OutsideMount;
      auto id = insert_verified_copy(conn, util::new_uuid(), endpoint->endpoint_id, blob_key_file_name(key), key, rev,
                                     now, (*known)->location_id);
      if (!id) return std::unexpected(id.error());
      return Claimed::Inserted;
    });
    if (!done) {
      if (count_error) {
        report.failures.push_back("Could not check this device (" + *count_error + ").");
      } else {
        report.failures.push_back("Could not record the copy (" + done.error().message + ").");
      }
      continue;
    }
    switch (*done) {
      case Claimed::Inserted: ++report.claimed; break;
      case Claimed::AlreadyKnown: ++report.already_known; break;
      case Claimed::OutsideMount: report.failures.push_back(prefix.error().message); break;
    }
  }
  return report;
}

sqlite::Result<PlaintextCopies> plaintext_backup_copies(Database& db, int64_t media_id) {
  const std::string sql =
      "SELECT ep.label FROM asset_resources r JOIN locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL JOIN "
      "storage_endpoints ep ON ep.id = l.endpoint_id WHERE r.asset_id = ? AND r.deleted_hlc IS NULL AND "
      "l.crypto_scheme IS NULL AND NOT " +
      primary_location_sql("l");
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<PlaintextCopies> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, media_id); !b) return std::unexpected(b.error());
    PlaintextCopies out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      ++out.count;
      out.devices.push_back(stmt->column_string(0));
    }
    std::sort(out.devices.begin(), out.devices.end());
    out.devices.erase(std::unique(out.devices.begin(), out.devices.end()), out.devices.end());
    return out;
  });
}

}  // namespace kz::media_lib
