// What the page's file routes ask of the library: whether an item of the library that is open
// names a file. Installed into the window's plugin context at start-up, since the window's
// routes sit below the library and cannot reach it themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app_state/state_registry.hpp"

namespace kz::app {

// Asked with the spellings of one file (resolved first, then as asked for and where the system
// reaches it): true when a live item of the active library names one of them, or the same place
// through another mount of its file system, and that item's copy opens through the one road to
// an item's file (`media_lib::open_item_file`) as the very file the spellings name. False
// while no library is open, and when the library cannot be read (the failure is logged).
std::function<bool(const std::vector<std::filesystem::path>&)> open_library_names_file(
    const std::shared_ptr<StateRegistry>& states);

}  // namespace kz::app
