// Data access of copies (locations rows) and of this installation's observations of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_lib/browse_scope.hpp"
#include "media_lib/sync/revision.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

enum class StorageKind : uint8_t { Reference, Managed, Vault };

// "vault" and "managed"; any other text is a reference.
StorageKind parse_storage_kind(std::string_view text);
std::string_view storage_kind_text(StorageKind kind);

// The values of a new copy (the placement and facts of the probed file).
struct NewLocation {
  ScopeTag scope_tag{};
  int64_t resource_id = 0;
  int64_t endpoint_id = 1;
  std::optional<int64_t> folder_id;
  std::string file_name;
  std::optional<std::string> blob_key;
  StorageKind storage_kind = StorageKind::Reference;
  bool is_vault_copy = false;
  std::optional<std::string> content_hash;  // becomes ciphertext_hash of a vault copy
  int64_t byte_size = 0;
  std::optional<int64_t> last_modified_ms;
  int64_t probed_at_ms = 0;
};

struct SharedFileLocation {
  int64_t location_id = 0;
  int64_t resource_id = 0;
};

// The blob key of `absolute_path` on the endpoint: the path below the endpoint's mount path
// when the path lies under it (compared by whole path components), else the whole path; leading
// "/" removed either way.
sqlite::Result<std::string> relative_to_endpoint(sqlite::Connection& conn, int64_t endpoint_id,
                                                 std::string_view absolute_path);
// The pure part of relative_to_endpoint.
std::string relative_to_mount(std::optional<std::string_view> mount_path, std::string_view absolute_path);

// Inserts the copy; answers its id.
sqlite::Result<int64_t> insert_location(sqlite::Connection& conn, const NewLocation& loc, const Revision& rev,
                                        int64_t now_ms);
// One copy of insert_locations (the pointers are the caller's, alive for the call).
struct LocationWrite {
  const NewLocation* loc = nullptr;
  const Revision* rev = nullptr;
  int64_t now_ms = 0;
};
// insert_location for several copies, in one statement.
sqlite::Result<void> insert_locations(sqlite::Connection& conn, std::span<const LocationWrite> writes);
// Records this installation seeing the live copies of the resource online.
sqlite::Result<void> observe_location_online(sqlite::Connection& conn, int64_t resource_id,
                                             std::string_view installation_id, std::optional<int64_t> device_id,
                                             std::optional<int64_t> inode, int64_t now_ms);
struct OnlineObservation {
  int64_t resource_id = 0;
  std::optional<int64_t> device_id;
  std::optional<int64_t> inode;
  int64_t observed_at_ms = 0;
};
// observe_location_online for several resources, in one statement.
sqlite::Result<void> observe_locations_online(sqlite::Connection& conn, std::string_view installation_id,
                                              std::span<const OnlineObservation> seen);
sqlite::Result<void> set_location_availability(sqlite::Connection& conn, int64_t location_id,
                                               std::string_view installation_id, bool online, int64_t now_ms);
sqlite::Result<int64_t> update_location_placement(sqlite::Connection& conn, int64_t target_location_id,
                                                  int64_t source_location_id, const Revision& rev, int64_t now_ms);
sqlite::Result<int64_t> rename_location_file(sqlite::Connection& conn, int64_t location_id, std::string_view file_name,
                                             const Revision& rev, int64_t now_ms);
sqlite::Result<int64_t> count_resource_locations_on_endpoint(sqlite::Connection& conn, int64_t resource_id,
                                                             int64_t endpoint_id);
// The other live copies of live items that hold the same physical file as the copy.
sqlite::Result<std::vector<SharedFileLocation>> list_shared_file_locations(sqlite::Connection& conn,
                                                                           int64_t location_id);
// A select of the ids of the other live copies that hold the same physical file as one copy
// (same endpoint, and the same folder and file name or the same blob). It takes two parameters,
// both that copy's id; each half is answered through an index of its own.
std::string same_file_location_ids_sql();

// The facts object {"width", "height", "duration_ms"} of the given facts; none when all absent.
std::optional<std::string> probe_facts_json(std::optional<int64_t> width, std::optional<int64_t> height,
                                            std::optional<int64_t> duration_ms);

}  // namespace kz::media_lib
