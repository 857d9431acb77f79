/*
 * Reads the live storage endpoints in one query and turns each row into a view, stopping at the
 * first database error. The binding and the copy count are worked out inside the SQL, so no second
 * query runs per endpoint.
 */
#include "media_lib/content/endpoint_listing.hpp"

#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {

sqlite::Result<std::vector<StorageEndpointView>> list_endpoints_with_copy_counts(sqlite::Connection& conn) {
  // The installation test sits in the ON clause, not in WHERE, so an endpoint this installation
  // never bound still gets a row, with no mount path and availability offline.
  auto stmt = conn.prepare(
      "SELECT e.id AS id, e.label AS label, e.provider AS provider, e.kind AS kind, b.mount_path AS mount_path, "
      "COALESCE(b.availability, 'offline') AS availability, (SELECT COUNT(*) FROM locations l WHERE l.endpoint_id = "
      "e.id AND l.deleted_hlc IS NULL) AS copy_count FROM storage_endpoints e LEFT JOIN endpoint_bindings b ON "
      "b.endpoint_id = e.id AND b.installation_id = " +
      local_installation_id_sql() + " WHERE e.deleted_hlc IS NULL ORDER BY e.id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<StorageEndpointView> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A step that succeeds without a row marks the end of the result.
    if (!*row) return out;
    StorageEndpointView v;
    v.id = stmt->column_int(0);
    v.label = stmt->column_optional_text(1).value_or("");
    v.provider = stmt->column_string(2);
    v.kind = stmt->column_string(3);
    v.mount_path = stmt->column_optional_text(4);
    v.availability = stmt->column_string(5);
    v.copy_count = stmt->column_int(6);
    v.is_library_root = v.id == kLocalRootEndpointId;
    out.push_back(std::move(v));
  }
}

}  // namespace kz::media_lib
