// Every live storage endpoint with this installation's binding and the number of live copies
// the catalogue keeps on it.
#pragma once

#include <vector>

#include "media_lib/media/dao/endpoint_dao.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// In id order; the local root endpoint first.
sqlite::Result<std::vector<StorageEndpointView>> list_endpoints_with_copy_counts(sqlite::Connection& conn);

}  // namespace kz::media_lib
