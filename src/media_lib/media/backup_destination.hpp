// Backup destinations: the volume of a folder the user picks is registered as a storage
// endpoint bound to this installation, copies there are addressed by blob keys below the
// volume's mount, and a copy is recorded only together with this installation's note that it
// read the copy back and found it identical.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app-file/file_util.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {

struct BackupEndpoint {
  std::string label;
  std::string mount_path;  // where the volume is mounted here
  std::string key_prefix;  // the folder below the mount: empty, or ending in "/"
  int64_t endpoint_id = 0;
};

inline constexpr std::string_view kBackupOutsideMount = "The backup folder is outside the detected volume mount.";

// Registers (or refreshes, or revives) the endpoint of the folder's volume and binds it online
// at the mount. A folder whose volume cannot be probed (the system disk) is an endpoint of its
// own: provider "backup", kind "local", the folder its own mount.
std::expected<BackupEndpoint, app_file::FileUtilError> ensure_backup_endpoint(Database& db,
                                                                             const std::filesystem::path& folder);

// The folder's position below the mount, compared by whole components: "" or "a/b/".
std::expected<std::string, app_file::FileUtilError> backup_key_prefix(const std::filesystem::path& path,
                                                                      const std::filesystem::path& mount);

// A name every common file system accepts: not blank, no trailing blank or dot, at most 255
// bytes, one segment, no control or reserved characters, no reserved device stem.
bool is_portable_file_name(std::string_view name);

// The text after the key's last "/" (the whole key without one).
std::string blob_key_file_name(std::string_view blob_key);

// Records a copy of the source location on the endpoint (a `reference` source becomes a
// `managed` copy) with this installation's verified observation; inside the caller's
// transaction. Answers the new location's id.
sqlite::Result<int64_t> insert_verified_copy(sqlite::Connection& conn, std::string_view location_uuid,
                                             int64_t endpoint_id, std::string_view file_name,
                                             std::string_view blob_key, const Revision& rev, int64_t now_ms,
                                             int64_t source_location_id);

}  // namespace kz::media_lib
