/*
 * Turns JSON command calls into vault operations and their results back into JSON. The two
 * commands that change files decode their argument first, then collect shared stores from the
 * call's registry, bundle them into an environment struct and hand the work to the runtime's
 * blocking pool, joining at once so the answer carries the finished result. The pattern query
 * reads its store directly. Decoding errors are reported as invalid arguments under the argument's
 * name, later failures as plain messages. The dispatcher knows none of these commands until
 * register_vault_commands has run.
 */
#include "e2e/e2e_commands.hpp"

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/shared_codes.hpp"
#include "app_state/vault_settings.hpp"
#include "app-support/world_gate.hpp"
#include "e2e/encrypted_names.hpp"
#include "e2e/vault_mode.hpp"
#include "video_frame/frame_strip_store.hpp"

namespace kz::e2e {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// Keeps an absent key apart from one of the wrong type, so a key that is present with a JSON null
// gets the type error, not the missing-field one.
std::expected<std::string, std::string> required_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

// The comparison is exact and case-sensitive: with "in_place" and "app_data" as choices, "inplace"
// is refused and the error quotes it. A missing or non-string value passes on the error of
// required_text unchanged.
std::expected<std::string, std::string> required_choice(const Json& j, const char* key, std::string_view a,
                                                        std::string_view b) {
  auto text = required_text(j, key);
  if (!text) return text;
  if (*text != a && *text != b) {
    return std::unexpected("unknown variant `" + *text + "`, expected `" + std::string(a) + "` or `" + std::string(b) +
                           "`");
  }
  return text;
}

// Without a registered pattern store this falls back to the default pattern, so a toggle can still
// name its output.
app::FileNameConfig current_names(const Call& call) {
  if (auto store = call.registry().get<app::FileNameConfigStore>()) return app::read_file_name_config_store(*store).config;
  return app::default_file_name_config();
}

// The request is decoded before any store is looked up, so a malformed request is reported as such
// whatever state the application is in.
Outcome toggle_media_encryption_body(Call& call) {
  auto request = toggle_request_from_json(call.arg("request"));
  if (!request) return std::unexpected(call.invalid_args("request", request.error()));
  auto& db = call.state<media_lib::Database>();
  auto& sessions = call.state<e2e_core::SessionStore>();
  auto& cleanup = call.state<e2e_core::CleanupStore>();
  (void)call.state<VaultModeStore>();
  auto paths = call.registry().get<app::AppPaths>();
  if (!paths) return std::unexpected(CommandError::message("application folders are not set up"));
  // The waker may be absent. It then goes into the environment as a null pointer, unlike the
  // paths, without which the command is refused.
  auto waker = call.registry().get<video_frame::FrameStripWaker>();
  const ToggleEnv env{*paths, db, sessions, cleanup, current_names(call), waker.get()};
  // The lambda holds env and request by reference. That works only because join() waits for it
  // here, while both are still in scope.
  auto joined = call.runtime().spawn_blocking([&] { return toggle_media_encryption(env, *request); }).join();
  // Two layers can fail: the outer result says whether the blocking job itself completed, the
  // inner one whether the toggle succeeded. Both must be checked before the double dereference
  // below.
  if (!joined) return std::unexpected(CommandError::message(joined.error()));
  if (!*joined) return std::unexpected(CommandError::message(joined->error()));
  return toggle_response_to_json(**joined);
}

Json pattern_json(const app::FileNameConfig& config) { return Json{{"prefix", config.prefix}, {"suffix", config.suffix}}; }

Outcome get_file_name_config_body(Call& call) {
  const auto state = app::read_file_name_config_store(call.state<app::FileNameConfigStore>());
  return Json{{"current", pattern_json(state.config)}, {"default", pattern_json(app::default_file_name_config())}};
}

// "config": {prefix, suffix} (an object or a two-element array; a missing key reads as empty).
std::expected<app::FileNameConfig, std::string> pattern_from_json(const Json& j) {
  // The array form is positional, prefix then suffix, and must have exactly two strings:
  // ["clip","kze"] is accepted, ["clip"] is not.
  if (j.is_array()) {
    if (j.size() != 2 || !j[0].is_string() || !j[1].is_string()) {
      return std::unexpected(std::string("invalid length or type: expected a tuple of two strings"));
    }
    return app::FileNameConfig{j[0].get<std::string>(), j[1].get<std::string>()};
  }
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected a record"));
  app::FileNameConfig out;
  // Pairs each key with the field it fills, so both share one check. Unknown keys are ignored, and
  // {} yields two empty strings, which are left for the later pattern validation to judge.
  for (auto [key, field] : {std::pair{"prefix", &out.prefix}, std::pair{"suffix", &out.suffix}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
    *field = it->get<std::string>();
  }
  return out;
}

Outcome rename_encrypted_files_body(Call& call) {
  auto pattern = pattern_from_json(call.arg("config"));
  if (!pattern) return std::unexpected(call.invalid_args("config", pattern.error()));
  auto paths = call.registry().get<app::AppPaths>();
  auto db = call.registry().get<media_lib::Database>();
  auto names = call.registry().get<app::FileNameConfigStore>();
  auto cleanup = call.registry().get<e2e_core::CleanupStore>();
  auto gate = call.registry().get<app_support::WorldGate>();
  // All five are needed, so one missing entry refuses the whole command before any pattern is
  // written.
  if (!paths || !db || !names || !cleanup || !gate) {
    return std::unexpected(CommandError::message(commands::library_not_open_text(call.registry())));
  }
  const RenameEnv env{*paths, *db, *names, *cleanup, *gate};
  // This token is local and nothing here cancels it, so the rename runs until it finishes or
  // fails.
  app_support::CancellationToken token;
  auto joined = call.runtime().spawn_blocking([&] { return rename_encrypted_files(env, *pattern, token); }).join();
  if (!joined) return std::unexpected(CommandError::message(joined.error()));
  if (!*joined) return std::unexpected(CommandError::message(joined->error()));
  // The boolean is the incomplete flag of the rename: true means some files or covers still need
  // their new name.
  return Json{{"skipped", **joined}};
}

}  // namespace

std::expected<ToggleMediaEncryptionRequest, std::string> toggle_request_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected a record"));
  ToggleMediaEncryptionRequest r;
  auto session = required_text(j, "session_id");
  if (!session) return std::unexpected(session.error());
  r.session_id = std::move(*session);
  auto id = j.find("media_id");
  if (id == j.end()) return std::unexpected(std::string("missing field `media_id`"));
  // The test looks at the JSON type, not the value, so 7 passes while 7.0 and "7" are refused.
  if (!id->is_number_integer()) return std::unexpected(std::string("invalid type for `media_id`, expected an integer"));
  // A positive JSON integer may be stored unsigned and exceed the signed range.
  // 9223372036854775808 is one past INT64_MAX and would turn negative in the conversion below,
  // naming a different medium.
  if (id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return std::unexpected(std::string("invalid value for `media_id`, expected i64"));
  }
  r.media_id = id->get<int64_t>();
  auto encrypt = j.find("encrypt");
  if (encrypt == j.end()) return std::unexpected(std::string("missing field `encrypt`"));
  if (!encrypt->is_boolean()) return std::unexpected(std::string("invalid type for `encrypt`, expected a boolean"));
  r.encrypt = encrypt->get<bool>();
  auto location = required_choice(j, "location", "in_place", "app_data");
  if (!location) return std::unexpected(location.error());
  r.location = std::move(*location);
  auto handling = required_choice(j, "source_handling", "delete_source", "keep_source");
  if (!handling) return std::unexpected(handling.error());
  r.source_handling = std::move(*handling);
  return r;
}

// The response keys are camelCase, while the request keys are snake_case. Callers depend on both
// spellings.
Json toggle_response_to_json(const ToggleMediaEncryptionResponse& r) {
  Json j;
  j["media"] = media_lib::media_item_to_json(r.media);
  j["sourcesRemoved"] = r.sources_removed;
  j["sourcesRetained"] = r.sources_retained;
  j["sourcesPendingCleanup"] = r.sources_pending_cleanup;
  j["sourcesManagedByStore"] = r.sources_managed_by_store;
  j["resourcesSkipped"] = r.resources_skipped;
  j["pendingCleanupTasks"] = r.pending_cleanup_tasks;
  return j;
}

void register_vault_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("e2e_toggle_media_encryption", toggle_media_encryption_body);
  (void)dispatcher.register_body("e2e_get_file_name_config", get_file_name_config_body);
  (void)dispatcher.register_body("e2e_rename_encrypted_files", rename_encrypted_files_body);
}

}  // namespace kz::e2e
