/*
 * Turns endpoint data into JSON and typed rows, and reads and writes endpoints and their bindings.
 * The binding statements carry the installation id as part of their text, so callers never bind
 * it. That text is built on first use in each thread and kept until the id changes;
 * `upsert_endpoint_binding` and `endpoint_mount_path` prepare it on the connection they are given.
 */
#include "media_lib/media/dao/endpoint_dao.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/row_reader.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {

// The ordered JSON type keeps the keys in the order they are assigned here.
nlohmann::ordered_json storage_endpoint_view_json(const StorageEndpointView& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["kind"] = v.kind;
  j["provider"] = v.provider;
  // The key is present even without a path, with null as its value. Both arms are wrapped because
  // the conditional needs one common type.
  j["mountPath"] = v.mount_path ? nlohmann::ordered_json(*v.mount_path) : nlohmann::ordered_json(nullptr);
  j["availability"] = v.availability;
  j["copyCount"] = v.copy_count;
  j["isLibraryRoot"] = v.is_library_root;
  return j;
}

// The statement must stand on a row that has the columns `rel_path`, `byte_size` and `hash`. The
// first column that fails to read ends the decoding; only the hash may be absent.
sqlite::Result<EndpointFileRow> decode_endpoint_file_row(const sqlite::Statement& stmt) {
  RowReader r(stmt);
  auto rel = r.text("rel_path");
  if (!rel) return std::unexpected(rel.error());
  auto size = r.integer("byte_size");
  if (!size) return std::unexpected(size.error());
  auto hash = r.opt_text("hash");
  if (!hash) return std::unexpected(hash.error());
  return EndpointFileRow{std::move(*rel), *size, std::move(*hash)};
}

namespace {

// Rebuilt only when the installed id changes.
const std::string& for_installation(std::string& cache_id, std::string& cache, std::mutex& mu,
                                    std::string (*build)(const std::string&)) {
  const std::string& id = local_installation_id_sql();
  std::lock_guard lock(mu);
  // An empty text forces the first build; after that only a different id does.
  if (cache.empty() || cache_id != id) {
    cache_id = id;
    cache = build(id);
  }
  // The reference outlives the lock. That holds because the callers pass thread-local strings,
  // which no other thread rewrites; a later call on the same thread may, once the id has changed.
  return cache;
}

}  // namespace

// Parameters are endpoint id, mount path and check time, in that order. A repeated call for the
// same endpoint and installation updates the existing binding, path included.
const std::string& endpoint_binding_upsert_sql() {
  thread_local std::string id, text;
  thread_local std::mutex mu;
  return for_installation(id, text, mu, [](const std::string& lit) {
    return "INSERT INTO endpoint_bindings (endpoint_id, installation_id, mount_path, availability, "
           "last_checked_at_ms) VALUES (?, " +
           lit +
           ", ?, 'online', ?) ON CONFLICT(endpoint_id, installation_id) DO UPDATE SET mount_path = "
           "excluded.mount_path, availability = 'online', last_checked_at_ms = excluded.last_checked_at_ms";
  });
}

const std::string& endpoint_mount_path_sql() {
  thread_local std::string id, text;
  thread_local std::mutex mu;
  return for_installation(id, text, mu, [](const std::string& lit) {
    return "SELECT mount_path FROM endpoint_bindings WHERE endpoint_id = ? AND installation_id = " + lit;
  });
}

sqlite::Result<void> upsert_endpoint_binding(sqlite::Connection& conn, int64_t endpoint_id,
                                             const std::optional<std::string>& mount_path, int64_t now_ms) {
  auto stmt = conn.prepare(endpoint_binding_upsert_sql());
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(endpoint_id, mount_path, now_ms); !b) return b;
  return stmt->run();
}

sqlite::Result<std::optional<std::string>> endpoint_mount_path(sqlite::Connection& conn, int64_t endpoint_id) {
  auto stmt = conn.prepare(endpoint_mount_path_sql());
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, endpoint_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No binding is a success that holds no path, so callers check the result first and the optional
  // after it.
  if (!*row) return std::optional<std::string>();
  return stmt->column_optional_text(0);
}

sqlite::Result<int64_t> insert_storage_endpoint(sqlite::Connection& conn, const NewEndpoint& e, const Revision& rev,
                                                int64_t now_ms) {
  auto stmt = conn.prepare(
      "INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, revision_actor_id, "
      "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(util::new_uuid(), e.provider, e.stable_key, e.kind, e.label, rev.hlc, rev.actor_id,
                              now_ms, now_ms);
      !b) {
    return std::unexpected(b.error());
  }
  // `single_int` steps past the returned id until the statement is done, which completes the
  // insert.
  return dao::single_int(*stmt);
}

}  // namespace kz::media_lib
