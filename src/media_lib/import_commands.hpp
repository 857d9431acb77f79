// The import commands: add_folder_v2, add_medias, import_task_status, stop_import_task and
// list_files_v3.
#pragma once

#include <string>
#include <string_view>

#include "ipc/invoke.hpp"

namespace kz::media_lib {

class Database;

void register_import_commands(commands::Dispatcher& dispatcher);

// The refusal of add_folder_v2 and add_medias for a path in one of the system's own folders
// (`fs_support::system_folder_holding`), with the reason "SYSTEM_FOLDER": "<path> is in the
// system's own folder <folder>; KelmoZib does not import from the system's own folders.", or for
// a path in another user's home: "<path> is in another user's home folder <folder>; KelmoZib
// does not import from other people's homes."
std::string system_folder_import_text(std::string_view path, std::string_view folder);

// Queues the covers that items of the public scope still lack, wherever they lie (nobody waits
// for them; what the process does not make is found again from the rows at the next start):
// after a call brought items here whose covers were never made (a merge, an import that adopted
// the copies a merge had brought).
void queue_covers_not_made_yet(const commands::Call& call, Database& db);

// Waits until every registered import task is done (or `give_up` answers true, polled every
// few milliseconds). The headless invoke calls it after add_folder_v2 answered.
void wait_for_import_tasks(const std::function<bool()>& give_up);

}  // namespace kz::media_lib
