// The vault commands of the UI: capabilities and sessions, single-file encryption and previews,
// the audit log and the deferred cleanup, and the workspaces (open a vault by its password,
// close it, label and save it, change its password, delete it), and carrying vaults elsewhere
// and getting them back (keyring copies, recovery packages, bundles and sessions).
#pragma once

#include "ipc/invoke.hpp"

namespace kz::e2e {

void register_session_commands(commands::Dispatcher& dispatcher);
void register_workspace_commands(commands::Dispatcher& dispatcher);
// Keyring transfer, recovery packages and bundles, the recovery gate and recovery sessions.
void register_recovery_commands(commands::Dispatcher& dispatcher);
// e2e_get_auto_lock, e2e_set_auto_lock, e2e_auto_lock_keepalive.
void register_auto_lock_commands(commands::Dispatcher& dispatcher);

inline void register_vault_session_commands(commands::Dispatcher& dispatcher) {
  register_session_commands(dispatcher);
  register_workspace_commands(dispatcher);
  register_recovery_commands(dispatcher);
  register_auto_lock_commands(dispatcher);
}

}  // namespace kz::e2e
