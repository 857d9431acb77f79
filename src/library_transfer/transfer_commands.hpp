// The library transfer commands: library_export, library_inspect_snapshot,
// library_import_merge, library_detect_other_channels, library_snapshot_other_channel and
// library_export_everything.
#pragma once

#include "commands/invoke.hpp"

namespace kz::library_transfer {

void register_transfer_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::library_transfer
