/*
 * Turns the UI's JSON commands into calls on the LanAccessServer held in the application state,
 * and the results back into JSON. A handler that takes input reads its members from the "request"
 * record and returns at the first bad one, so the server is not touched with partial input.
 * Malformed input is reported through invalid_args, while a refusal by the server or its device
 * registry becomes a plain message. The handlers keep no state of their own, and the registration
 * at the end binds them to their command names.
 */
#include "lib_server/lan_commands.hpp"

#include "lib_server/lan_server.hpp"

namespace kz::lib_server {

namespace {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

std::unexpected<CommandError> message(std::string text) { return std::unexpected(CommandError::message(std::move(text))); }

// The text member `key` of the "request" record.
std::expected<std::string, CommandError> request_text(Call& call, const char* key) {
  const Json& request = call.arg("request");
  auto it = request.find(key);
  // A missing member and one of the wrong type get different errors. A JSON null is present but
  // not a string, so it gets the second.
  if (it == request.end()) return std::unexpected(call.invalid_args("request", std::string("missing field `") + key + "`"));
  if (!it->is_string()) return std::unexpected(call.invalid_args("request", std::string("field `") + key + "` must be a string"));
  return it->get<std::string>();
}

// The bool is a result, not a verdict: false is still a success, as when the registry knows no
// device with the given id. Only the error side becomes a failure.
Outcome answer(std::expected<bool, std::string> changed) {
  if (!changed) return message(changed.error());
  return Json(*changed);
}

Outcome status(Call& call) { return server_status_to_json(lan_server_status(call.state<LanAccessServer>())); }

Outcome start(Call& call) {
  auto started = start_lan_server(call.state<LanAccessServer>());
  if (!started) return message(started.error());
  return server_status_to_json(*started);
}

// Stopping a stopped server is no failure: both answer null.
Outcome stop(Call& call) {
  auto stopped = stop_lan_server(call.state<LanAccessServer>());
  if (!stopped) return message(stopped.error());
  return Json(nullptr);
}

Outcome list_devices(Call& call) {
  Json list = Json::array();
  for (const auto& d : call.state<LanAccessServer>().devices().list()) list.push_back(lan_access::device_summary_to_json(d));
  return list;
}

Outcome begin(Call& call) {
  auto qr = begin_enrollment(call.state<LanAccessServer>());
  if (!qr) return message(qr.error());
  return lan_access::enrollment_qr_to_json(*qr);
}

// Members are checked in the order id, code, name, key, and the first bad one decides the error.
// Enrollment starts only when all four are strings; their content is judged by
// complete_enrollment.
Outcome complete(Call& call) {
  auto enroll_key = request_text(call, "enrollmentId");
  if (!enroll_key) return std::unexpected(enroll_key.error());
  auto code = request_text(call, "pairingCode");
  if (!code) return std::unexpected(code.error());
  auto name = request_text(call, "deviceName");
  if (!name) return std::unexpected(name.error());
  auto key = request_text(call, "publicKeyB64");
  if (!key) return std::unexpected(key.error());
  auto device = complete_enrollment(call.state<LanAccessServer>(), *enroll_key, *code, *name, *key);
  if (!device) return message(device.error());
  return lan_access::device_summary_to_json(lan_access::device_summary_of(*device));
}

Outcome approve(Call& call) {
  auto id = request_text(call, "deviceId");
  if (!id) return std::unexpected(id.error());
  return answer(call.state<LanAccessServer>().devices().approve(*id));
}

Outcome revoke(Call& call) {
  auto id = request_text(call, "deviceId");
  if (!id) return std::unexpected(id.error());
  LanAccessServer& server = call.state<LanAccessServer>();
  // An error or a false leaves the device's open access alone, since then no trust was withdrawn
  // by this call.
  auto revoked = server.devices().revoke(*id);
  // Whatever the device opened ends with its trust.
  if (revoked && *revoked) server.close_device_access(*id);
  return answer(revoked);
}

Outcome rename(Call& call) {
  auto id = request_text(call, "deviceId");
  if (!id) return std::unexpected(id.error());
  auto name = request_text(call, "name");
  if (!name) return std::unexpected(name.error());
  return answer(call.state<LanAccessServer>().devices().rename(*id, *name));
}

Outcome set_caps(Call& call) {
  auto id = request_text(call, "deviceId");
  if (!id) return std::unexpected(id.error());
  const Json& request = call.arg("request");
  auto it = request.find("caps");
  if (it == request.end()) return std::unexpected(call.invalid_args("request", "missing field `caps`"));
  // The value goes through text to become the nlohmann::json passed to capabilities_from_json,
  // whichever JSON type the call itself carries.
  auto caps = lan_access::capabilities_from_json(nlohmann::json::parse(it->dump()));
  if (!caps) return std::unexpected(call.invalid_args("request", caps.error()));
  return answer(call.state<LanAccessServer>().devices().set_caps(*id, *caps));
}

}  // namespace

// Registering touches no server: each handler looks up the LanAccessServer when it runs, so the
// server has to be managed by the time a command is called.
void register_lan_server_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("lib_server_status", status);
  (void)dispatcher.register_body("lib_server_start", start);
  (void)dispatcher.register_body("lib_server_stop", stop);
  (void)dispatcher.register_body("lib_server_list_devices", list_devices);
  (void)dispatcher.register_body("lib_server_begin_enrollment", begin);
  (void)dispatcher.register_body("lib_server_complete_enrollment", complete);
  (void)dispatcher.register_body("lib_server_approve_device", approve);
  (void)dispatcher.register_body("lib_server_revoke_device", revoke);
  (void)dispatcher.register_body("lib_server_rename_device", rename);
  (void)dispatcher.register_body("lib_server_set_device_caps", set_caps);
}

}  // namespace kz::lib_server
