// The three WebDAV server commands of the UI: status, start and stop. Errors are plain messages.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::lan_webdav {
struct WebdavStatus;
}

namespace kz::lib_server {

// {"running", "port", "lanIp", "url"}, absent members left out.
commands::Json webdav_status_to_json(const lan_webdav::WebdavStatus& status);

void register_webdav_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::lib_server
