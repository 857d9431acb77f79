/*
 * Relocates an endpoint in three stages: plain refusals about the endpoint and the folder, a
 * comparison of sampled copies with the files found there, then one transaction that writes the
 * binding and reads the endpoint back for the answer. The file checks run outside that transaction
 * and may take a while, so whether the endpoint is live is asked both before them and again inside
 * it. Refusals and database errors travel in the same RelocateError, told apart by which
 * alternative it holds.
 */
#include "media_lib/media/endpoint_locate_service.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "fs-support/file_info.hpp"
#include "media_lib/content/endpoint_listing.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotThere = "This does not look like that device — ";

// The type stored decides what is_refusal() answers, so a text for the person goes through here
// and an sqlite error through db_error.
std::unexpected<RelocateError> refuse(std::string text) { return std::unexpected(RelocateError{std::move(text)}); }
std::unexpected<RelocateError> db_error(sqlite::Error e) { return std::unexpected(RelocateError{std::move(e)}); }

// Copies with a hash first, then those with a blob key, then by id.
constexpr std::string_view kSampleSql =
    "SELECT CASE WHEN l.blob_key IS NOT NULL THEN l.blob_key WHEN f.rel_path IS NULL OR f.rel_path = '' THEN "
    "l.file_name ELSE f.rel_path || '/' || l.file_name END AS rel_path, l.byte_size AS byte_size, CASE WHEN "
    "l.crypto_scheme IS NULL THEN c.hash ELSE l.ciphertext_hash END AS hash FROM locations l JOIN asset_resources r "
    "ON r.id = l.resource_id AND r.deleted_hlc IS NULL LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN "
    "folders f ON f.id = l.folder_id WHERE l.endpoint_id = ? AND l.deleted_hlc IS NULL ORDER BY (CASE WHEN "
    "l.crypto_scheme IS NULL THEN c.hash ELSE l.ciphertext_hash END IS NULL), (l.blob_key IS NULL), l.id LIMIT ?";

// EXISTS yields one row holding 0 or 1, so an unknown id and a tombstoned endpoint both come back
// as false, not as an error.
sqlite::Result<bool> endpoint_is_live(sqlite::Connection& conn, int64_t endpoint_id) {
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM storage_endpoints WHERE id = ? AND deleted_hlc IS NULL)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, endpoint_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) != 0;
}

// Hashed copies sort first, so if the endpoint has any, the sample holds at least one for the
// content check. An encrypted copy is given its ciphertext hash, because ciphertext is what lies
// on the volume. The path is the blob key if there is one, otherwise folder and name: "D" and
// "a.mp4" give "D/a.mp4". An endpoint without copies gives an empty vector.
sqlite::Result<std::vector<EndpointFileRow>> sample_copies(Database& db, int64_t endpoint_id) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<EndpointFileRow>> {
    auto stmt = conn.prepare(kSampleSql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(endpoint_id, kRelocateSampleCount); !b) return std::unexpected(b.error());
    std::vector<EndpointFileRow> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      auto row = decode_endpoint_file_row(*stmt);
      if (!row) return std::unexpected(row.error());
      out.push_back(std::move(*row));
    }
  });
}

// Leading slashes must go, because joining a path with an absolute one discards the left side:
// "/mnt/x" joined with "/D/a.mp4" would be "/D/a.mp4", outside the chosen folder. Stripped, it
// becomes "/mnt/x/D/a.mp4".
fs::path sample_path(const fs::path& mount, std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return mount / fs::path(std::string(rel));
}

}  // namespace

std::expected<StorageEndpointView, RelocateError> relocate_storage_endpoint(Database& db, int64_t endpoint_id,
                                                                            std::string_view dir) {
  if (endpoint_id == kLocalRootEndpointId) return refuse("This library's own storage cannot be relocated here.");
  // An unknown or tombstoned endpoint is refused before anything is looked at or written.
  auto live = db.with_connection([&](sqlite::Connection& conn) { return endpoint_is_live(conn, endpoint_id); });
  if (!live) return db_error(live.error());
  if (!*live) return refuse("That device is no longer in the library.");

  const fs::path chosen{std::string(dir)};
  std::error_code ec;
  if (!fs::is_directory(chosen, ec)) return refuse("That is not a folder.");
  std::string mount_path(dir);
  // Links are resolved so that the binding names the real folder; if that fails, the path is kept
  // as given.
  if (auto real = fs::canonical(chosen, ec); !ec) mount_path = util::to_utf8_lossy(real.native());

  auto samples = sample_copies(db, endpoint_id);
  if (!samples) return db_error(samples.error());
  const fs::path mount{mount_path};
  // Every sample is checked for presence and size before any content is read. With no samples both
  // loops do nothing and any existing folder is accepted.
  for (const auto& s : *samples) {
    const fs::path full = sample_path(mount, s.rel_path);
    const std::string shown = util::to_utf8_lossy(full.native());
    if (!fs::exists(full, ec)) return refuse(std::string(kNotThere) + shown + " is not there.");
    if (!fs::is_regular_file(full, ec)) return refuse(shown + " is not a file.");
    // A recorded size of 0 is not compared, so such a copy only has to exist as a regular file.
    if (s.byte_size >= 1) {
      const auto size = fs::file_size(full, ec);
      if (ec || static_cast<int64_t>(size) != s.byte_size) {
        return refuse(std::string(kNotThere) + shown + " is a different size.");
      }
    }
  }
  // Hashing reads a whole file, so it waits until the cheaper checks have passed for all samples.
  // Samples without a hash are skipped; if none has one, no content is compared.
  for (const auto& s : *samples) {
    if (!s.hash) continue;
    const fs::path full = sample_path(mount, s.rel_path);
    const std::string shown = util::to_utf8_lossy(full.native());
    auto digest = fs_support::sha256_file(full);
    if (!digest) return refuse(shown + " could not be read.");
    if (*digest != *s.hash) return refuse(std::string(kNotThere) + shown + " holds different content.");
    break;  // one hash is enough
  }

  // The binding is written only while the endpoint is live, and kept only when the listing
  // still shows it.
  std::optional<StorageEndpointView> answer;
  // The transaction can only be abandoned by returning an error, so this flag tells a vanished
  // endpoint from a real database failure.
  bool gone = false;
  const sqlite::Error rolled_back{1, 1, "the endpoint was removed meanwhile"};
  auto written = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto still = endpoint_is_live(conn, endpoint_id);
    if (!still) return std::unexpected(still.error());
    if (!*still) {
      gone = true;
      return std::unexpected(rolled_back);
    }
    if (auto b = upsert_endpoint_binding(conn, endpoint_id, mount_path, static_cast<int64_t>(util::now_ms())); !b) {
      return std::unexpected(b.error());
    }
    // Read through the same connection, so the listing already includes the binding just written
    // but not yet committed.
    auto listed = list_endpoints_with_copy_counts(conn);
    if (!listed) return std::unexpected(listed.error());
    for (auto& v : *listed) {
      if (v.id == endpoint_id) answer = std::move(v);
    }
    // Returning an error here also undoes the upsert above.
    if (!answer) {
      gone = true;
      return std::unexpected(rolled_back);
    }
    return true;
  });
  if (!written) {
    // Tested before the database error, so the placeholder text in rolled_back does not reach the
    // caller.
    if (gone) return refuse("That device is no longer in the library.");
    return db_error(written.error());
  }
  return std::move(*answer);
}

}  // namespace kz::media_lib
