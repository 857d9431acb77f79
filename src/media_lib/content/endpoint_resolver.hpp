// Which storage endpoint holds an absolute path on this machine, and the path relative to that
// endpoint's place: how folders and copies are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs-support/volume.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// The local root endpoint: the machine's own disk, mounted at "/".
inline constexpr int64_t kLocalRootEndpointId = 1;

struct EndpointPath {
  int64_t endpoint_id = kLocalRootEndpointId;
  std::string rel_path;  // without leading "/"; empty for the mount path itself
  bool operator==(const EndpointPath&) const = default;
};

// The live endpoint that holds `path` now. A place belongs to the disk mounted there now: of the
// registered volumes of the disk at the path's place, found by that disk's key and never by where
// a registration was last seen, the one whose place (its own mount, or its folder of the disk
// under that mount) holds the path most closely, compared by whole components, the older row on a
// tie. The local root endpoint, with the whole path, when the path lies on the system's own disks
// or on a volume that is not registered. The path is taken through the canonical form of its
// deepest existing folder.
sqlite::Result<EndpointPath> resolve_endpoint_for_path(sqlite::Connection& conn, std::string_view path);
// The same for a canonical `path` on the volume `probe` (none: the system's own disks).
sqlite::Result<EndpointPath> resolve_endpoint_on(sqlite::Connection& conn, std::string_view path,
                                                 const std::optional<fs_support::VolumeProbe>& probe);

// Records the folder at the absolute `path` as a place the person chose on this computer (see
// chosen_places.hpp), on the endpoint that holds it now. Called where the person picks a folder
// or a file to be catalogued where it lies (its folder is then chosen). Answers whether the place
// is new.
sqlite::Result<bool> choose_folder_here(sqlite::Connection& conn, std::string_view path);

}  // namespace kz::media_lib
