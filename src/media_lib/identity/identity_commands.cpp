/*
 * Reads and changes the media identity strategy, which lives in an IdentityStore in memory and in
 * a small JSON file. The get command answers from the store alone. The set command checks its
 * argument, finds the file's path and hands over to set_identity_strategy, which changes memory
 * first and the file second under the store's writer mutex.
 */
#include "media_lib/identity/identity_commands.hpp"

#include <nlohmann/json.hpp>

#include "app_state/app_paths.hpp"
#include "fs-support/write_gate.hpp"

namespace kz::media_lib {

using app::IdentityStrategy;
using app_file::ApiError;
using app_file::ErrorCode;
using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

std::string identity_config_text(IdentityStrategy strategy) {
  // The text ends at the closing brace, without a newline; the tests compare it byte for byte.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["strategy"] = std::string(app::to_string(strategy));
  return j.dump(2);
}

std::expected<IdentityStrategy, ApiError> set_identity_strategy(app::IdentityStore& store,
                                                                const std::filesystem::path& file,
                                                                IdentityStrategy strategy) {
  // Held across both the change in memory and the write. Otherwise writer A could set, B set and
  // write, and A write last, leaving A in the file and B in memory.
  std::lock_guard writer(store.writer_mutex());
  store.set(strategy);  // in force for this run from here on, whatever happens to the file
  if (auto w = fs_support::write_file_atomic(file, identity_config_text(strategy)); !w) {
    return std::unexpected(app_file::file_error(ErrorCode::IoError, "failed to write identity config: " + w.error().message()));
  }
  return store.get();
}

namespace {

// The strategy argument: one of the two names.
std::optional<IdentityStrategy> strategy_argument(const Json& value) {
  // A value that is not a string and a string that is no known name both come back as none, and
  // the caller words the error.
  if (!value.is_string()) return std::nullopt;
  return app::identity_strategy_from_string(value.get<std::string>());
}

}  // namespace

Outcome media_identity_get_strategy_body(Call& call) {
  return Json(std::string(app::to_string(call.state<app::IdentityStore>().get())));
}

Outcome media_identity_set_strategy_body(Call& call) {
  auto strategy = strategy_argument(call.arg("strategy"));
  if (!strategy) {
    const Json& given = call.arg("strategy");
    // A string is quoted bare and other JSON as its dump, so the number 1 is reported as unknown
    // variant `1`.
    const std::string name = given.is_string() ? given.get<std::string>() : given.dump();
    return std::unexpected(
        call.invalid_args("strategy", "unknown variant `" + name + "`, expected `path_only` or `path_plus_inode`"));
  }
  // Checked before the store is touched: without a data folder the old strategy stays in force,
  // whereas after a failed write the new one does.
  auto paths = call.registry().get<app::AppPaths>();
  if (!paths) {
    return std::unexpected(CommandError::api(
        app_file::file_error(ErrorCode::IoError, "failed to write identity config: the data folder is not known")));
  }
  auto set = set_identity_strategy(call.state<app::IdentityStore>(), app::identity_config_path(*paths), *strategy);
  if (!set) return std::unexpected(CommandError::api(set.error()));
  return Json(std::string(app::to_string(*set)));
}

void register_identity_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("media_identity_get_strategy", media_identity_get_strategy_body);
  (void)dispatcher.register_body("media_identity_set_strategy", media_identity_set_strategy_body);
}

}  // namespace kz::media_lib
