/*
 * Translates the JSON arguments of the cover capture commands into a request and the result back
 * into JSON. capture_cover_body decodes the arguments, gathers the environment from the registry,
 * runs the capture on the blocking pool and waits for it. Bad arguments, a failed environment, a
 * failed join and a failed capture each become a command error.
 */
#include "video_frame/cover_capture_commands.hpp"

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "app_state/active_session.hpp"

namespace kz::video_frame {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

// None and "keep the old file" are different answers: null gives none, which makes capture_cover
// report an existing cover, while [false] or {"deleteOldFile": false} goes ahead and replaces it.
std::expected<std::optional<ReplaceCover>, std::string> replace_cover_from_json(const Json& value) {
  if (value.is_null()) return std::optional<ReplaceCover>{};
  if (value.is_array()) {
    if (value.size() != 1 || !value[0].is_boolean()) {
      return std::unexpected(std::string("invalid length or type: expected a tuple of one boolean"));
    }
    return std::optional<ReplaceCover>(ReplaceCover{value[0].get<bool>()});
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a record holding one boolean"));
  auto it = value.find("deleteOldFile");
  if (it == value.end()) return std::unexpected(std::string("missing field `deleteOldFile`"));
  if (!it->is_boolean()) return std::unexpected(std::string("invalid type for `deleteOldFile`, expected a boolean"));
  return std::optional<ReplaceCover>(ReplaceCover{it->get<bool>()});
}

// The status decides which fields are sent; the others hold only defaults and are left out.
Json capture_cover_response_to_json(const CaptureCoverResponse& r) {
  if (r.status == CaptureCoverResponse::Status::CoverExists) {
    return Json{{"status", "cover_exists"}, {"removal", std::string(media_lib::serialize_resource_removal(r.removal))}};
  }
  Json out = Json::object();
  out["status"] = "done";
  out["item"] = media_lib::media_item_to_json(r.item);
  out["old_file_kept"] = r.old_file_kept;
  return out;
}

Outcome capture_cover_body(Call& call) {
  auto replace = replace_cover_from_json(call.arg("replace"));
  if (!replace) return std::unexpected(call.invalid_args("replace", replace.error()));
  CaptureCoverRequest request;
  request.media_id = call.integer("id");
  // A timeSec that is not a number, such as null or a string, is no error: the time stays unset
  // and the frame generator picks.
  if (const Json& t = call.arg("timeSec"); t.is_number()) request.time_sec = t.get<double>();
  request.replace = *replace;

  auto attach = media_lib::attach_env_from_states(call.registry());
  if (!attach) return std::unexpected(CommandError::api(attach.error()));
  const CaptureEnv env{*attach, call.registry().get<app::ActiveSessionSlot>()};
  // The lambda borrows env and request by reference, so the join must stay in this function,
  // before they go out of scope.
  auto joined = attach->runtime->spawn_blocking([&] { return capture_cover(env, request); }).join();
  if (!joined) return std::unexpected(CommandError::message(joined.error()));
  // The outer result tells whether the task could be joined, the inner one whether the capture
  // itself succeeded.
  if (!*joined) return std::unexpected(CommandError::api(joined->error()));
  return capture_cover_response_to_json(**joined);
}

void register_cover_capture_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("capture_video_frame", capture_cover_body);
  (void)dispatcher.register_body("capture_media_video_thumbnail", capture_cover_body);
}

}  // namespace kz::video_frame
