// What the page's file routes ask of the library: whether an item of the library that is open
// names a file. Installed into the window's plugin context at start-up, since the window's
// routes sit below the library and cannot reach it themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app_state/state_registry.hpp"
#include "desktop-shell/acl.hpp"

namespace kz::app {

// Asked with the spellings of one file (resolved first, then as asked for and where the system
// reaches it): whether a live item of the active library names one of them, or the same place
// through another mount of its file system, and what the one road to an item's file
// (`media_lib::open_item_file`) says of that item's copy: Opens when it opens as the very file
// the spellings name; else Missing or Refused with the one road's reason (a copy that opens as
// another file than the one there is refused). NotNamed while no library is open and when no
// item names it; a library that cannot be read refuses, saying so.
shell::NamedFileCheck open_library_names_file(const std::shared_ptr<StateRegistry>& states);

}  // namespace kz::app
