// Data access of storage endpoints and of this installation's bindings of them (where an
// endpoint is mounted here and whether it is online).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "media_lib/sync/revision.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

struct StorageEndpointView {
  int64_t id = 0;
  std::string label;
  std::string kind;
  std::string provider;
  std::optional<std::string> mount_path;
  std::string availability;
  int64_t copy_count = 0;
  bool is_library_root = false;
};
nlohmann::ordered_json storage_endpoint_view_json(const StorageEndpointView& view);

struct EndpointFileRow {
  std::string rel_path;
  int64_t byte_size = 0;
  std::optional<std::string> hash;
};
sqlite::Result<EndpointFileRow> decode_endpoint_file_row(const sqlite::Statement& row);

// Statements with this installation's id written in.
const std::string& endpoint_binding_upsert_sql();
const std::string& endpoint_mount_path_sql();

// Marks the endpoint online at the mount path on this installation.
sqlite::Result<void> upsert_endpoint_binding(sqlite::Connection& conn, int64_t endpoint_id,
                                             const std::optional<std::string>& mount_path, int64_t now_ms);
// This installation's mount path of the endpoint: none without a binding or with a NULL path.
sqlite::Result<std::optional<std::string>> endpoint_mount_path(sqlite::Connection& conn, int64_t endpoint_id);

struct NewEndpoint {
  std::string provider;
  std::string stable_key;
  std::string kind;  // "local", "removable", "network", "cloud", "managed", "vault"
  std::string label;
};
// A new storage endpoint row; answers its id.
sqlite::Result<int64_t> insert_storage_endpoint(sqlite::Connection& conn, const NewEndpoint& endpoint,
                                                const Revision& rev, int64_t now_ms);

}  // namespace kz::media_lib
