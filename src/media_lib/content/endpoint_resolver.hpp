// Which storage endpoint holds an absolute path on this machine, and the path relative to that
// endpoint's mount path: how folders and copies are stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// The local root endpoint: the machine's own disk, mounted at "/".
inline constexpr int64_t kLocalRootEndpointId = 1;

struct EndpointPath {
  int64_t endpoint_id = kLocalRootEndpointId;
  std::string rel_path;  // without leading "/"; empty for the mount path itself
  bool operator==(const EndpointPath&) const = default;
};

// The live endpoint bound on this installation whose mount path is the longest one holding
// `path` (compared as text, by whole components; trailing "/" of mount paths ignored; "/"
// holds every path); the local root endpoint when none does.
sqlite::Result<EndpointPath> resolve_endpoint_for_path(sqlite::Connection& conn, std::string_view path);

}  // namespace kz::media_lib
