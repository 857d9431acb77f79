/*
 * Turns an absolute path into an endpoint id and a relative path, and records chosen folders under
 * that pair. A path is first probed for the disk it lies on, then matched against that disk's
 * registrations, and falls back to the local root endpoint when none holds it. Choosing a folder
 * goes through the same resolution, so a choice and a lookup of one path agree on its endpoint.
 */
#include "media_lib/content/endpoint_resolver.hpp"

#include <vector>

#include "media_lib/chosen_places.hpp"
#include "media_lib/volume/volume_places.hpp"

namespace kz::media_lib {

namespace {

EndpointPath on_local_root(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The leading slashes are gone here, so "/Users/ann/x.mov" becomes "Users/ann/x.mov" and "/"
  // becomes an empty path.
  return EndpointPath{kLocalRootEndpointId, std::string(path)};
}

}  // namespace

sqlite::Result<EndpointPath> resolve_endpoint_on(sqlite::Connection& conn, std::string_view path,
                                                 const std::optional<fs_support::VolumeProbe>& probe) {
  if (!probe) return on_local_root(path);
  // The registrations of this disk: its own key, and its folders' keys.
  auto stmt = conn.prepare(
      "SELECT id, stable_key FROM storage_endpoints WHERE deleted_hlc IS NULL AND id <> 1 AND (stable_key = ?1 OR "
      "(?2 <> '' AND substr(stable_key, 1, length(?2) + 1) = ?2 || '/')) ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  // The prefix test includes the slash after the disk key: for disk-x the key disk-x/inner
  // matches, while disk-xy/inner does not.
  if (auto b = stmt->bind_all(probe->key, probe->disk_key); !b) return std::unexpected(b.error());
  std::optional<int64_t> best_id;
  std::string best_place;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto place = volume_place_under(*probe, stmt->column_text(1));
    if (!place) continue;
    std::string_view root = *place;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    // The character after the root must be a slash, so "/Volumes/X/inner" does not hold
    // "/Volumes/X/innermost/z".
    const bool holds = root == "/" || path == root ||
                       (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
    if (!holds) continue;
    // Only a strictly longer root replaces the best one; with rows in id order, the lower id wins
    // a tie.
    if (!best_id || root.size() > best_place.size()) {
      best_id = stmt->column_int(0);
      best_place = std::string(root);
    }
  }
  if (!best_id) return on_local_root(path);
  std::string_view rest = best_place == "/" ? path : path.substr(best_place.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return EndpointPath{*best_id, std::string(rest)};
}

sqlite::Result<EndpointPath> resolve_endpoint_for_path(sqlite::Connection& conn, std::string_view path) {
  auto place = probe_path_place(path);
  if (!place) return on_local_root(path);
  auto found = resolve_endpoint_on(conn, place->canonical_path, place->probe);
  // The local root stores the path as the caller gave it, not its canonical form. An error also
  // falls through to the return below.
  if (found && found->endpoint_id == kLocalRootEndpointId) return on_local_root(path);
  return found;
}

sqlite::Result<bool> choose_folder_here(sqlite::Connection& conn, std::string_view path) {
  auto where = resolve_endpoint_for_path(conn, path);
  if (!where) return std::unexpected(where.error());
  auto chosen = choose_place(conn, where->endpoint_id, where->rel_path, std::filesystem::path(path));
  // Adoption applies to the local root alone; a folder on a registered volume is finished here.
  if (!chosen || where->endpoint_id != kLocalRootEndpointId) return chosen;
  // Choosing a folder of this computer's disk adopts the copies merged rows place there on
  // another installation's own disk (shown where the page shows them, at "/"): the person chose
  // that folder here, now that they are in the library.
  auto others = conn.prepare(
      "SELECT DISTINCT e.id FROM storage_endpoints e JOIN folders f ON f.endpoint_id = e.id AND f.deleted_hlc IS NULL "
      "WHERE e.id != ?1 AND e.kind = 'local' AND e.provider = 'filesystem' AND e.deleted_hlc IS NULL AND (?2 = '' OR "
      "f.rel_path = ?2 OR substr(f.rel_path, 1, length(?2) + 1) = ?2 || '/')");
  if (!others) return std::unexpected(others.error());
  if (auto b = others->bind(1, kLocalRootEndpointId); !b) return std::unexpected(b.error());
  if (auto b = others->bind(2, where->rel_path); !b) return std::unexpected(b.error());
  // The ids are gathered first, so choose_place writes only after the query has been stepped to
  // its end.
  std::vector<int64_t> adopted;
  while (true) {
    auto row = others->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    adopted.push_back(others->column_int(0));
  }
  // The answer is true when at least one of the places is new, even if the local root's was
  // already chosen.
  bool any_new = *chosen;
  for (const int64_t endpoint : adopted) {
    auto made = choose_place(conn, endpoint, where->rel_path, std::filesystem::path(path));
    if (!made) return made;
    any_new = any_new || *made;
  }
  return any_new;
}

}  // namespace kz::media_lib
