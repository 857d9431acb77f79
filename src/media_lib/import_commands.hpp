// The import commands: add_folder_v2, add_medias, import_task_status, stop_import_task and
// list_files_v3.
#pragma once

#include <string>

#include "ipc/invoke.hpp"

namespace kz::media_lib {

void register_import_commands(commands::Dispatcher& dispatcher);

// Waits until every registered import task is done (or `give_up` answers true, polled every
// few milliseconds). The headless invoke calls it after add_folder_v2 answered.
void wait_for_import_tasks(const std::function<bool()>& give_up);

}  // namespace kz::media_lib
