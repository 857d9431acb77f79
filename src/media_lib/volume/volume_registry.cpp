/*
 * Stores external volumes as storage_endpoints rows, each joined to this installation's binding
 * (mount path and availability), and reads the pair back as `Volume` records. Registration first
 * tries to adopt a row kept under a former key, then looks up the probe's own key. One transaction
 * then writes the endpoint if it is new or relabelled, refreshes the binding and drops the
 * former-key marker. The row is read again at the end, so the caller gets what was stored.
 * Read-only state is not in the database: it sits in a process-wide set behind a mutex, and
 * `list_all` merges it in.
 */
#include "media_lib/volume/volume_registry.hpp"

#include "media_lib/chosen_places.hpp"

#include <mutex>

#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace {

constexpr std::string_view kTarget = "media_lib::volume";

// Ends the endpoint's eligibility for adoption: the UPDATE in `adopt_former_registration` requires
// this marker, so without it the key is not renamed there. Deleting a marker that does not exist
// succeeds, so callers need not look for one first.
sqlite::Result<void> forget_former_key(sqlite::Connection& conn, int64_t endpoint_id) {
  auto stmt = conn.prepare("DELETE FROM install_markers WHERE key = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, std::string(kVolumeFormerKeyPrefix) + std::to_string(endpoint_id)); !b)
    return std::unexpected(b.error());
  return stmt->run();
}

std::mutex g_read_only_mu;
// Starts empty in each process, so volumes list as writable until the set is first replaced.
// Access goes through copies or a swap under the mutex; no reference to the set leaves this file.
std::set<int64_t> g_read_only_ids;

// Reads columns by position, so the order must stay that of the SELECT list in `list_volume_rows`,
// from id at 0 to last_seen_at at 7.
Volume volume_row(const sqlite::Statement& s) {
  Volume v;
  v.id = s.column_int(0);
  v.kind = s.column_string(1);
  v.stable_key = s.column_string(2);
  v.label = s.column_string(3);
  // Null when the LEFT JOIN found no binding of this installation.
  v.last_mount_path = s.column_optional_text(4);
  v.is_online = s.column_int(5) != 0;
  // The query has no such column. `list_all` fills it in afterwards; records from the other
  // lookups keep false.
  v.is_read_only = false;
  v.first_seen_at = s.column_int(6);
  v.last_seen_at = s.column_int(7);
  return v;
}

// `key` goes to the first placeholder, so it is passed only with SQL that has one. An error part
// way drops the rows already collected.
sqlite::Result<std::vector<Volume>> run_volume_query(sqlite::Connection& conn, const std::string& sql,
                                                     std::optional<std::string_view> key = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (key) {
    if (auto b = stmt->bind(1, *key); !b) return std::unexpected(b.error());
  }
  std::vector<Volume> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(volume_row(*stmt));
  }
}

}  // namespace

// The id settles ties between labels that differ only in case, so "Alpha" and "alpha" keep a fixed
// order. The header's extern declaration is what gives this const external linkage.
const std::string_view kVolumeOrderSql = " ORDER BY e.label COLLATE NOCASE, e.id";

// The installation test belongs in the ON clause: in the WHERE it would drop endpoints never bound
// here. Those still give a row, with a null mount path, offline, and last seen at the endpoint's
// own update time. `extra` lands directly after the WHERE conditions, so a filter has to begin
// with " AND " and an order with a space.
std::string list_volume_rows(std::string_view extra) {
  return "SELECT e.id AS id, CASE WHEN e.provider = 'smb' THEN 'smb' ELSE 'usb' END AS kind, e.stable_key AS "
         "stable_key, e.label AS label, b.mount_path AS last_mount_path, COALESCE(b.availability, 'offline') = "
         "'online' AS is_online, e.created_at_ms AS first_seen_at, COALESCE(b.last_checked_at_ms, e.updated_at_ms) "
         "AS last_seen_at FROM storage_endpoints e LEFT JOIN endpoint_bindings b ON b.endpoint_id = e.id AND "
         "b.installation_id = " +
         local_installation_id_sql() + " WHERE e.kind IN ('removable', 'network') AND e.deleted_hlc IS NULL" +
         std::string(extra);
}

sqlite::Result<std::vector<Volume>> fetch_volume_rows(sqlite::Connection& conn) {
  return run_volume_query(conn, list_volume_rows(kVolumeOrderSql));
}

sqlite::Result<std::vector<Volume>> fetch_volume_rows(Database& db) {
  return db.with_connection([](sqlite::Connection& conn) { return fetch_volume_rows(conn); });
}

sqlite::Result<std::vector<Volume>> fetch_online_volume_rows(Database& db) {
  return db.with_connection([](sqlite::Connection& conn) {
    // A null availability fails this test, so endpoints without a binding here drop out despite
    // the LEFT JOIN.
    return run_volume_query(conn, list_volume_rows(" AND b.availability = 'online'" + std::string(kVolumeOrderSql)));
  });
}

sqlite::Result<std::optional<Volume>> find_volume_by_stable_key(sqlite::Connection& conn, std::string_view key) {
  // The base query leaves out tombstoned rows, so a deleted registration answers none.
  // `upsert_storage_endpoint` relies on that to take its insert branch and revive the row.
  auto rows = run_volume_query(conn, list_volume_rows(" AND e.stable_key = ?"), key);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Volume>();
  return std::optional<Volume>(std::move(rows->front()));
}

sqlite::Result<std::optional<Volume>> find_volume_by_stable_key(Database& db, std::string_view key) {
  return db.with_connection([&](sqlite::Connection& conn) { return find_volume_by_stable_key(conn, key); });
}

namespace {

// The paths below the registration's mount path of its recorded folders and files (a sample):
// where they are under `mount_point`, the registration was made through it.
sqlite::Result<bool> recorded_paths_found_under(Database& db, int64_t endpoint_id, const std::string& mount_point) {
  // Samples at most 64 paths over folders and files together. The empty root path is left out,
  // since it would exist under any mount. A file's path is its blob key if it has one, else its
  // name, with the folder in front unless that is the root: folder "media" and file "x.jpg" give
  // "media/x.jpg".
  auto rel_paths = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<std::string>> {
    auto stmt = conn.prepare(
        "SELECT rel_path FROM folders WHERE endpoint_id = ?1 AND deleted_hlc IS NULL AND rel_path IS NOT NULL AND "
        "rel_path <> '' UNION SELECT CASE WHEN l.blob_key IS NOT NULL THEN l.blob_key WHEN f.rel_path IS NULL OR "
        "f.rel_path = '' THEN l.file_name ELSE f.rel_path || '/' || l.file_name END FROM locations l LEFT JOIN "
        "folders f ON f.id = l.folder_id WHERE l.endpoint_id = ?1 AND l.deleted_hlc IS NULL LIMIT 64");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, endpoint_id); !b) return std::unexpected(b.error());
    std::vector<std::string> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back(stmt->column_string(0));
    }
  });
  if (!rel_paths) return std::unexpected(rel_paths.error());
  if (rel_paths->empty()) return true;  // nothing recorded through it: nothing can be misplaced
  size_t found = 0;
  for (const auto& rel : *rel_paths) {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as not found instead of
    // throwing.
    if (std::filesystem::exists(std::filesystem::path(mount_point) / rel, ec)) ++found;
  }
  // Asks for a strict majority: 3 of 4 paths pass (6 > 4), 2 of 4 do not (4 > 4 is false).
  return found * 2 > rel_paths->size();
}

}  // namespace

// Tries the disk's key before the share's former key and stops at the first row renamed. The
// lookups and file checks run before the transaction, so the UPDATE tests the key and the marker
// again in its own WHERE clause.
sqlite::Result<bool> adopt_former_registration(Database& db, const fs_support::VolumeProbe& probe) {
  struct Candidate {
    std::string key;
    bool through_this_mount;  // only where this installation last saw it at the probe's mount point
  };
  std::vector<Candidate> candidates;
  // A disk key unlike the probe's key means the mount shows a folder of the disk. The disk key
  // alone cannot tell which folder, hence the extra proof asked for by the flag.
  if (!probe.is_network && !probe.disk_key.empty() && probe.key != probe.disk_key)
    candidates.push_back({probe.disk_key, true});
  if (!probe.former_key.empty() && probe.former_key != probe.key) candidates.push_back({probe.former_key, false});
  if (candidates.empty()) return false;
  auto own = find_volume_by_stable_key(db, probe.key);
  if (!own) return std::unexpected(own.error());
  // The probe's key already has a live row, and a second one cannot take the same key.
  if (*own) return false;
  for (const auto& candidate : candidates) {
    auto former = find_volume_by_stable_key(db, candidate.key);
    if (!former) return std::unexpected(former.error());
    if (!*former) continue;
    if (candidate.through_this_mount) {
      // An unset path compares unequal, so a registration never bound on this installation is
      // passed over.
      if ((*former)->last_mount_path != probe.mount_point) continue;
      auto found = recorded_paths_found_under(db, (*former)->id, probe.mount_point);
      if (!found) return std::unexpected(found.error());
      if (!*found) continue;
    }
    const auto now = static_cast<int64_t>(util::now_ms());
    auto changed = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
      // Only a registration the upgrade step recorded under this very key, not decided since; a
      // tombstoned row of the new key keeps its key: the former row then stays as it is.
      auto stmt = conn.prepare(
          "UPDATE storage_endpoints SET stable_key = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
          "WHERE id = ? AND stable_key = ? AND NOT EXISTS (SELECT 1 FROM storage_endpoints o WHERE o.provider = "
          "storage_endpoints.provider AND o.stable_key = ?) AND EXISTS (SELECT 1 FROM install_markers m WHERE m.key = "
          "? AND m.value = storage_endpoints.stable_key)");
      if (!stmt) return std::unexpected(stmt.error());
      const Revision rev = next_revision();
      const std::string marker = std::string(kVolumeFormerKeyPrefix) + std::to_string((*former)->id);
      // The values follow the placeholders from left to right. The new key appears twice: once to
      // be set, once for the NOT EXISTS test.
      if (auto b = stmt->bind_all(probe.key, rev.hlc, rev.actor_id, now, (*former)->id, candidate.key, probe.key, marker);
          !b)
        return std::unexpected(b.error());
      auto n = dao::run_changes(conn, *stmt);
      // No row changed means a condition of the WHERE clause failed. The marker stays, and the
      // loop goes on to the next candidate.
      if (!n || *n == 0) return n;
      if (auto done = forget_former_key(conn, (*former)->id); !done) return std::unexpected(done.error());
      if (auto sealed = reseal_chosen_places(conn, (*former)->id); !sealed) return std::unexpected(sealed.error());
      return n;
    });
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) continue;
    KZ_INFO(kTarget, "[volume] '{}' at {} was registered as {}: it is known as {} from now on", (*former)->label,
            probe.mount_point, candidate.key, probe.key);
    return true;
  }
  return false;
}

// Adoption has to come first. If the insert ran before it, the new key would have its own row, and
// adoption would then refuse to rename the former one, leaving its folders and files on a separate
// endpoint.
sqlite::Result<Volume> upsert_storage_endpoint(Database& db, const fs_support::VolumeProbe& probe) {
  if (auto adopted = adopt_former_registration(db, probe); !adopted) return std::unexpected(adopted.error());
  const auto now = static_cast<int64_t>(util::now_ms());
  // Read before the write because the log line further down needs the old mount path, which the
  // new binding replaces.
  auto prior = find_volume_by_stable_key(db, probe.key);
  if (!prior) return std::unexpected(prior.error());

  auto written = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    int64_t id = 0;
    // A live row with an unchanged label is left alone, so plugging a disk in again makes no new
    // revision.
    if (*prior && (*prior)->label == probe.label) {
      id = (*prior)->id;
    } else {
      // A tombstoned row of the same key is revived: the volume is plugged in again, so it
      // is live again, with this revision.
      auto stmt = conn.prepare(
          "INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, revision_actor_id, "
          "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(provider, stable_key) DO "
          "UPDATE SET label = excluded.label, revision_hlc = excluded.revision_hlc, revision_actor_id = "
          "excluded.revision_actor_id, updated_at_ms = excluded.updated_at_ms, deleted_hlc = NULL RETURNING id");
      if (!stmt) return std::unexpected(stmt.error());
      const Revision rev = next_revision();
      // The fresh uuid, the kind and the creation time count only for a real insert. The conflict
      // branch does not set them, so a renamed or revived endpoint keeps its identity and
      // first-seen time.
      if (auto b = stmt->bind_all(util::new_uuid(), probe.is_network ? "smb" : "filesystem", probe.key,
                                  probe.is_network ? "network" : "removable", probe.label, rev.hlc, rev.actor_id, now,
                                  now);
          !b) {
        return std::unexpected(b.error());
      }
      // RETURNING gives the id whether the statement inserted a row or updated the existing one.
      auto returned = dao::single_int(*stmt);
      if (!returned) return std::unexpected(returned.error());
      id = *returned;
    }
    // Runs in both branches: this is what brings a known volume back online, even when its
    // endpoint row was not written.
    if (auto bound = upsert_endpoint_binding(conn, id, probe.mount_point, now); !bound)
      return std::unexpected(bound.error());
    // Seen under its own key: a registration from before folder keys keeps it for good.
    if (auto decided = forget_former_key(conn, id); !decided) return std::unexpected(decided.error());
    return id;
  });
  if (!written) return std::unexpected(written.error());

  // Silent for a first registration and for one without a binding here, as neither has an old path
  // to compare.
  if (*prior && (*prior)->last_mount_path && *(*prior)->last_mount_path != probe.mount_point) {
    KZ_INFO(kTarget, "[volume] '{}' came back at a new mount point ({} -> {}); paths follow the binding",
            probe.label, *(*prior)->last_mount_path, probe.mount_point);
  }
  auto stored = find_volume_by_stable_key(db, probe.key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    return std::unexpected(sqlite::Error{1, 1, "volume " + probe.key + " is not registered after it was written"});
  }
  return std::move(**stored);
}

// Not a plain lookup: a volume seen for the first time is registered, and a known one is bound
// again at its current mount point. An empty answer means no volume was probed; database failures
// come back as errors.
sqlite::Result<std::optional<int64_t>> ensure_endpoint_for_path(Database& db, const std::filesystem::path& path) {
  auto probe = fs_support::probe_volume(path);
  if (!probe) return std::optional<int64_t>();
  auto volume = upsert_storage_endpoint(db, *probe);
  if (!volume) return std::unexpected(volume.error());
  return std::optional<int64_t>(volume->id);
}

sqlite::Result<std::vector<Volume>> list_all(Database& db) {
  auto rows = fetch_volume_rows(db);
  if (!rows) return rows;
  std::lock_guard lock(g_read_only_mu);
  // An offline volume never shows as read-only, even while its id is still in the set. The rows
  // were fetched before the lock was taken, so the mutex is not held during a query.
  for (auto& v : *rows) v.is_read_only = v.is_online && g_read_only_ids.contains(v.id);
  return rows;
}

std::set<int64_t> volume_read_only_ids() {
  std::lock_guard lock(g_read_only_mu);
  return g_read_only_ids;
}

bool replace_volume_read_only_ids(std::set<int64_t> ids) {
  std::lock_guard lock(g_read_only_mu);
  // Compared before the move, which gives up the contents of `ids`.
  const bool differs = ids != g_read_only_ids;
  g_read_only_ids = std::move(ids);
  return differs;
}

}  // namespace kz::media_lib
