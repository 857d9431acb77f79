/*
 * Writes and queries the copies of a resource (`locations` rows) and what an installation observed
 * of them. A path is first made relative to its endpoint's mount; locations are then inserted, one
 * or many through the same batch code, and their observations are added by resource id, which is
 * why the locations have to exist first. Later calls change availability, placement or file name,
 * and the shared-file query finds other rows that point at the same stored file.
 */
#include "media_lib/media/dao/location_dao.hpp"

#include <nlohmann/json.hpp>

#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/media_repository.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {

// The match is exact and case-sensitive; unknown text is read as a reference rather than reported
// as an error.
StorageKind parse_storage_kind(std::string_view text) {
  if (text == "vault") return StorageKind::Vault;
  if (text == "managed") return StorageKind::Managed;
  return StorageKind::Reference;
}

std::string_view storage_kind_text(StorageKind kind) {
  switch (kind) {
    case StorageKind::Vault: return "vault";
    case StorageKind::Managed: return "managed";
    case StorageKind::Reference: return "reference";
  }
  // Reached only by a value outside the cases above, and agrees with the fallback of
  // `parse_storage_kind`.
  return "reference";
}

// Mount "/Volumes/Disk/" and path "/Volumes/Disk/a/b.jpg" give "a/b.jpg": the mount loses its
// trailing slash, is cut off the path, and the leading slash goes last. A path outside the mount
// loses only its leading slashes, so "/Users/b.jpg" becomes "Users/b.jpg". A path equal to the
// mount gives an empty string.
std::string relative_to_mount(std::optional<std::string_view> mount_path, std::string_view path) {
  std::string_view rest = path;
  // The root mount is left out because the separator test below would look for a second slash in
  // "/a"; stripping the leading slashes already gives the right answer for it.
  if (mount_path && !mount_path->empty() && *mount_path != "/") {
    std::string_view mount = *mount_path;
    while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
    // Under the mount only when the mount is followed by a separator or ends the path, so
    // "/Volumes/Disk2/x" is not under "/Volumes/Disk".
    if (path.starts_with(mount) && (path.size() == mount.size() || path[mount.size()] == '/')) {
      rest = path.substr(mount.size());
    }
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

sqlite::Result<std::string> relative_to_endpoint(sqlite::Connection& conn, int64_t endpoint_id,
                                                 std::string_view absolute_path) {
  auto mount = endpoint_mount_path(conn, endpoint_id);
  if (!mount) return std::unexpected(mount.error());
  // The view points into `mount`, which lives until the return, and the result is a string of its
  // own. Without a mount path only leading slashes are removed.
  return relative_to_mount(*mount ? std::optional<std::string_view>(**mount) : std::nullopt, absolute_path);
}

namespace {

// Binds sixteen values that must keep the order of the column list in `insert_locations`; a column
// added there needs its value at the same place here. `created_at_ms` receives the probe time,
// `updated_at_ms` the current time.
void bind_location(dao::RowBinder& rows, const NewLocation& loc, const Revision& rev, int64_t now_ms) {
  const std::optional<std::string_view> crypto_scheme =
      loc.is_vault_copy ? std::optional<std::string_view>("kzib-v1") : std::nullopt;
  // For a vault copy the content hash is stored as the ciphertext hash; for other copies it is not
  // written to this row.
  const std::optional<std::string> ciphertext_hash = loc.is_vault_copy ? loc.content_hash : std::nullopt;
  rows.add(util::new_uuid_simple())
      .add_blob(loc.scope_tag)
      .add(loc.resource_id, loc.endpoint_id, loc.folder_id, loc.file_name, loc.blob_key,
           storage_kind_text(loc.storage_kind), crypto_scheme, ciphertext_hash, loc.byte_size, loc.last_modified_ms,
           rev.hlc, rev.actor_id, loc.probed_at_ms, now_ms);
}

}  // namespace

sqlite::Result<int64_t> insert_location(sqlite::Connection& conn, const NewLocation& loc, const Revision& rev,
                                        int64_t now_ms) {
  const LocationWrite write{&loc, &rev, now_ms};
  if (auto r = insert_locations(conn, std::span(&write, 1)); !r) return std::unexpected(r.error());
  // Correct because a list of one is a single INSERT, and nothing else runs on the connection
  // before the rowid is read.
  return conn.last_insert_rowid();
}

// Answers no ids, so later steps find the rows by resource id. The pointers in `writes` must stay
// valid for the call. Long lists are split into several statements, and those already run stay in
// place when a later one fails, unless the caller's transaction is rolled back.
sqlite::Result<void> insert_locations(sqlite::Connection& conn, std::span<const LocationWrite> writes) {
  return dao::write_rows(
      conn, writes,
      "INSERT INTO locations (uuid, scope_tag, resource_id, endpoint_id, folder_id, file_name, blob_key, "
      "storage_kind, crypto_scheme, ciphertext_hash, byte_size, last_modified_ms, revision_hlc, revision_actor_id, "
      "created_at_ms, updated_at_ms) VALUES ",
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", {},
      [](dao::RowBinder& rows, const LocationWrite& w) { bind_location(rows, *w.loc, *w.rev, w.now_ms); });
}

sqlite::Result<void> observe_location_online(sqlite::Connection& conn, int64_t resource_id,
                                             std::string_view installation_id, std::optional<int64_t> device_id,
                                             std::optional<int64_t> inode, int64_t now_ms) {
  const OnlineObservation seen{resource_id, device_id, inode, now_ms};
  return observe_locations_online(conn, installation_id, std::span(&seen, 1));
}

sqlite::Result<void> observe_locations_online(sqlite::Connection& conn, std::string_view installation_id,
                                              std::span<const OnlineObservation> seen) {
  // The installation id stands before the VALUES list, so it is bound first and again for each
  // statement: 8 observations bind 1 + 8 * 4 = 33 values. `column1` to `column4` are SQLite's
  // names for VALUES columns. The join writes one row per live location, so a resource with two
  // gets two rows and one with none is skipped silently. There is no conflict clause: this expects
  // pairs of location and installation not observed before, while `set_location_availability`
  // handles repeats.
  return dao::write_rows(
      conn, seen,
      "INSERT INTO location_observations (location_id, installation_id, availability, device_id, inode, "
      "observed_at_ms) SELECT l.id, ?, 'online', v.column2, v.column3, v.column4 FROM (VALUES ",
      "(?, ?, ?, ?)", ") AS v JOIN locations l ON l.resource_id = v.column1 AND l.deleted_hlc IS NULL",
      [](dao::RowBinder& rows, const OnlineObservation& s) {
        rows.add(s.resource_id, s.device_id, s.inode, s.observed_at_ms);
      },
      [&](dao::RowBinder& rows) { rows.add(installation_id); });
}

// On an existing observation only availability and time change; the device id and inode recorded
// earlier stay.
sqlite::Result<void> set_location_availability(sqlite::Connection& conn, int64_t location_id,
                                               std::string_view installation_id, bool online, int64_t now_ms) {
  auto stmt = conn.prepare(
      "INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) VALUES (?, ?, ?, "
      "?) ON CONFLICT(location_id, installation_id) DO UPDATE SET availability = excluded.availability, "
      "observed_at_ms = excluded.observed_at_ms");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(location_id, installation_id, online ? "online" : "missing", now_ms); !b) return b;
  return stmt->run();
}

sqlite::Result<int64_t> update_location_placement(sqlite::Connection& conn, int64_t target_location_id,
                                                  int64_t source_location_id, const Revision& rev, int64_t now_ms) {
  // The subquery comes first in the text, so the source id is bound first and the target id last.
  // Both column lists must stay in the same order, since values are matched by position. The
  // source row must exist: a subquery without a row yields NULL for all twelve columns. The target
  // keeps its own resource, size and uuid.
  auto stmt = conn.prepare(
      "UPDATE locations SET (endpoint_id, folder_id, file_name, blob_key, storage_kind, crypto_scheme, crypto_key_id, "
      "crypto_key_version, ciphertext_hash, crypto_location, plaintext_source_path, source_handling) = (SELECT "
      "endpoint_id, folder_id, file_name, blob_key, storage_kind, crypto_scheme, crypto_key_id, crypto_key_version, "
      "ciphertext_hash, crypto_location, plaintext_source_path, source_handling FROM locations WHERE id = ?), "
      "revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(source_location_id, rev.hlc, rev.actor_id, now_ms, target_location_id); !b) {
    return std::unexpected(b.error());
  }
  return dao::run_changes(conn, *stmt);
}

// Changes the row only; no file is touched here. For copies without a blob key the name is part of
// what makes two rows the same file, so rows sharing it must be listed before the rename:
// afterwards they no longer match.
sqlite::Result<int64_t> rename_location_file(sqlite::Connection& conn, int64_t location_id, std::string_view file_name,
                                             const Revision& rev, int64_t now_ms) {
  auto stmt = conn.prepare(
      "UPDATE locations SET file_name = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(file_name, rev.hlc, rev.actor_id, now_ms, location_id); !b) {
    return std::unexpected(b.error());
  }
  return dao::run_changes(conn, *stmt);
}

sqlite::Result<int64_t> count_resource_locations_on_endpoint(sqlite::Connection& conn, int64_t resource_id,
                                                             int64_t endpoint_id) {
  auto stmt = conn.prepare(
      "SELECT COUNT(*) FROM locations WHERE resource_id = ? AND endpoint_id = ? AND deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(resource_id, endpoint_id); !b) return std::unexpected(b.error());
  // COUNT answers one row even when nothing matches, so no match gives 0 and not the no-row error.
  return dao::single_int(*stmt);
}

// Takes the location id twice, once per half. A location either has a blob key or has none, so
// only one half can yield rows and UNION ALL adds no duplicates. `folder_id IS` lets two NULL
// folders match, which `=` would not. The location itself is left out, and its own `deleted_hlc`
// is not tested, so the query also works for one already tombstoned.
std::string same_file_location_ids_sql() {
  // Two halves rather than one condition over both kinds of copy: the planner can use a partial
  // index only when the statement itself says which kind it looks at.
  return "SELECT lo.id FROM locations c JOIN locations lo ON lo.deleted_hlc IS NULL AND lo.blob_key IS NULL AND "
         "lo.endpoint_id = c.endpoint_id AND lo.folder_id IS c.folder_id AND lo.file_name = c.file_name AND lo.id <> "
         "c.id WHERE c.id = ? AND c.blob_key IS NULL UNION ALL SELECT lo.id FROM locations c JOIN locations lo ON "
         "lo.deleted_hlc IS NULL AND lo.blob_key IS NOT NULL AND lo.endpoint_id = c.endpoint_id AND lo.blob_key = "
         "c.blob_key AND lo.id <> c.id WHERE c.id = ? AND c.blob_key IS NOT NULL";
}

sqlite::Result<std::vector<SharedFileLocation>> list_shared_file_locations(sqlite::Connection& conn,
                                                                           int64_t location_id) {
  // Keeps only locations whose resource and asset are both live, so a tombstoned asset does not
  // count as a user of the file.
  auto stmt = conn.prepare(
      "SELECT lo.id AS location_id, lo.resource_id AS resource_id FROM locations lo JOIN asset_resources ro ON ro.id = "
      "lo.resource_id AND ro.deleted_hlc IS NULL JOIN assets ao ON ao.id = ro.asset_id AND ao.deleted_hlc IS NULL "
      "WHERE lo.id IN (" +
      same_file_location_ids_sql() + ") ORDER BY lo.id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(location_id, location_id); !b) return std::unexpected(b.error());
  std::vector<SharedFileLocation> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Columns are read by position and follow the SELECT list: location id, then resource id.
    out.push_back({stmt->column_int(0), stmt->column_int(1)});
  }
  return out;
}

// Writes only the facts that are known: width 1920 and height 1080 without a duration give
// {"width":1920,"height":1080}. A value of 0 counts as known; with nothing known the answer is
// none rather than an empty object.
std::optional<std::string> probe_facts_json(std::optional<int64_t> width, std::optional<int64_t> height,
                                            std::optional<int64_t> duration_ms) {
  if (!width && !height && !duration_ms) return std::nullopt;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (width) j["width"] = *width;
  if (height) j["height"] = *height;
  if (duration_ms) j["duration_ms"] = *duration_ms;
  return j.dump();
}

}  // namespace kz::media_lib
