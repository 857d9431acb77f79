// SQL fragments over the locations of the library's files: which location is an item's own
// copy, which one is shown to the user, and the FROM clause over every live location. The
// catalogue's queries and the commands that read files both build on them.
#pragma once

#include <string>
#include <string_view>

namespace kz::media_lib {

// The predicate that the location row under `alias` is the item's own copy: a reference to the
// user's file, a copy in the local content store (endpoint 1), or a vault copy encrypted in place.
std::string primary_location_sql(std::string_view alias);

// The subselect that picks, for the resource row r, the location shown to the user: first one
// whose file is there to be read (its endpoint here now, not found missing), then the own copy.
// `installation_literal` is this installation's identifier as a single-quoted SQL literal.
std::string build_visible_location_subselect(std::string_view installation_literal);

// The FROM clause over every live location of every live resource, with its content, folder,
// this installation's endpoint binding, the endpoint and this installation's last observation.
std::string build_asset_locations_from_clause(std::string_view installation_literal);

// The two fragments for the installed local identity (see sync/revision.hpp), built on first
// use and rebuilt only when the installed identity changes (once per process in the
// application). The reference stays valid until the calling thread asks for the same fragment
// under another identity.
const std::string& visible_location_subselect();
const std::string& asset_locations_from_clause();

}  // namespace kz::media_lib
