// The vault commands of the UI: capabilities and sessions, single-file encryption and previews,
// the audit log and the deferred cleanup, and the workspaces (open a vault by its password,
// close it, label and save it, change its password, delete it).
#pragma once

#include "commands/invoke.hpp"

namespace kz::e2e {

void register_session_commands(commands::Dispatcher& dispatcher);
void register_workspace_commands(commands::Dispatcher& dispatcher);

inline void register_vault_session_commands(commands::Dispatcher& dispatcher) {
  register_session_commands(dispatcher);
  register_workspace_commands(dispatcher);
}

}  // namespace kz::e2e
