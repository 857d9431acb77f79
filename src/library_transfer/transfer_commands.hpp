// The library transfer commands: library_export, library_inspect_snapshot,
// library_import_replace, library_import_merge, library_detect_other_channels,
// library_snapshot_other_channel and library_export_everything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "app_state/active_session.hpp"
#include "ipc/invoke.hpp"
#include "e2e-core/session.hpp"
#include "platform/keychain.hpp"

namespace kz::library_transfer {

void register_transfer_commands(commands::Dispatcher& dispatcher);

// The scope tags whose rows an export with vault rows keeps: the open vault's and those of every
// vault it reaches through its escrow row (the vaults a recovery of it brings back). Without a
// readable keyring only the open vault's own tag: the smaller set never leaks a vault the user did
// not unlock. Empty when no session is open.
std::vector<std::vector<uint8_t>> kept_vault_tags(platform::Keychain* keychain,
                                                  const std::filesystem::path& keyring_path,
                                                  e2e_core::SessionStore& sessions,
                                                  const app::ActiveSessionSlot& active);

}  // namespace kz::library_transfer
