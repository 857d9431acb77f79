#include "media_lib/content/endpoint_resolver.hpp"

#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {

sqlite::Result<EndpointPath> resolve_endpoint_for_path(sqlite::Connection& conn, std::string_view path) {
  auto stmt = conn.prepare(
      "SELECT e.id, b.mount_path FROM storage_endpoints e JOIN endpoint_bindings b ON b.endpoint_id = e.id AND "
      "b.installation_id = " +
      local_installation_id_sql() + " WHERE e.deleted_hlc IS NULL AND b.mount_path IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  std::optional<int64_t> best_id;
  size_t best_len = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string_view mount = stmt->column_text(1);
    while (!mount.empty() && mount.back() == '/') mount.remove_suffix(1);
    const bool matches = mount.empty() || path == mount ||
                         (path.size() > mount.size() && path.starts_with(mount) && path[mount.size()] == '/');
    if (!matches) continue;
    if (!best_id || mount.size() > best_len) {
      best_id = stmt->column_int(0);
      best_len = mount.size();
    }
  }
  std::string_view rest = best_id ? path.substr(best_len) : path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return EndpointPath{best_id.value_or(kLocalRootEndpointId), std::string(rest)};
}

}  // namespace kz::media_lib
