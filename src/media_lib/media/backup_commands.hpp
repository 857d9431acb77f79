// The command bodies of backups, claims, exports, duplicates, the library checkup and endpoint
// relocation.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_backup_commands(commands::Dispatcher& dispatcher);

commands::Outcome backup_media_copies_body(commands::Call& call);
commands::Outcome claim_backup_copies_body(commands::Call& call);
commands::Outcome plaintext_backup_copies_body(commands::Call& call);
commands::Outcome export_media_copies_body(commands::Call& call);
commands::Outcome export_media_resource_body(commands::Call& call);
commands::Outcome list_duplicate_groups_body(commands::Call& call);
commands::Outcome library_checkup_body(commands::Call& call);
commands::Outcome relocate_storage_endpoint_body(commands::Call& call);

}  // namespace kz::media_lib
