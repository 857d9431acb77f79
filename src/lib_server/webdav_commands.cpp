/*
 * Connects three named UI commands to the WebDAV server object kept in the call's state. Start and
 * stop turn a failed result into a command error carrying its message. Status and a successful
 * start both answer through webdav_status_to_json, so the UI reads one shape from either.
 */
#include "lib_server/webdav_commands.hpp"

#include "lan-webdav/dav_server.hpp"

namespace kz::lib_server {

namespace {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;
using lan_webdav::WebdavServer;

Outcome webdav_status_body(Call& call) { return webdav_status_to_json(lan_webdav::webdav_status(call.state<WebdavServer>())); }

Outcome webdav_start_body(Call& call) {
  auto started = lan_webdav::start_webdav_server(call.state<WebdavServer>());
  if (!started) return std::unexpected(CommandError::message(started.error()));
  return webdav_status_to_json(*started);
}

Outcome webdav_stop_body(Call& call) {
  auto stopped = lan_webdav::stop_webdav_server(call.state<WebdavServer>());
  if (!stopped) return std::unexpected(CommandError::message(stopped.error()));
  return Json(nullptr);  // whether a server was running or not
}

}  // namespace

Json webdav_status_to_json(const lan_webdav::WebdavStatus& s) {
  Json out;
  out["running"] = s.running;
  // An unset optional leaves its key out instead of writing null, so a reader has to test for
  // presence: a status with no port, address or URL and running false gives {"running": false}.
  if (s.port) out["port"] = *s.port;
  if (s.lan_ip) out["lanIp"] = *s.lan_ip;
  if (s.url) out["url"] = *s.url;
  return out;
}

void register_webdav_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("lan_webdav_status", webdav_status_body);
  (void)dispatcher.register_body("lan_webdav_start", webdav_start_body);
  (void)dispatcher.register_body("lan_webdav_stop", webdav_stop_body);
}

}  // namespace kz::lib_server
