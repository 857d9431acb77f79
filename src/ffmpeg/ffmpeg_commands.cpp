/*
 * Connects two commands to the stored ffmpeg choice and answers both with the same kind of status
 * JSON. Setting a path goes through trimming, a check for an absolute path, storing and then a
 * probe of the new choice; asking for the status reads the stored choice and probes that. The
 * paths and the runtime come from the call's registry and may be absent.
 */
#include "ffmpeg/ffmpeg_commands.hpp"

#include "app-file/api_error.hpp"
#include "app-support/runtime.hpp"
#include "app_state/app_paths.hpp"
#include "ffmpeg/ffmpeg_config.hpp"
#include "ffmpeg/ffmpeg_tools.hpp"
#include "util-common/text.hpp"

namespace kz::ffmpeg {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// None when no AppPaths is registered: ffmpeg_status then falls back to the program search, while
// ffmpeg_set_path refuses.
std::optional<std::filesystem::path> config_file_of(const Call& call) {
  if (auto paths = call.registry().get<app::AppPaths>()) return paths->ffmpeg_config_file;
  return std::nullopt;
}

// The status of `stored`, probed on the blocking pool; a job that fails gives the fallback status.
Json status_on_blocking_pool(const Call& call, const std::optional<std::string>& stored) {
  FfmpegStatus status;
  // The probe may start a program and wait for it, hence the pool; join still holds this command
  // until the result is in. Without a runtime the probe runs right here.
  auto runtime = call.registry().get<app_support::Runtime>();
  std::expected<FfmpegStatus, std::string> probed =
      runtime ? runtime->spawn_blocking([stored] { return probe_ffmpeg_status(stored); }).join()
              : std::expected<FfmpegStatus, std::string>(probe_ffmpeg_status(stored));
  if (probed) {
    status = std::move(*probed);
  } else {
    status.chosen_path = stored;
    status.problem = FfmpegProblem::CannotRun;
  }
  return Json::parse(status_to_json(status));
}

Outcome ffmpeg_status(Call& call) {
  auto file = config_file_of(call);
  return status_on_blocking_pool(call, file ? read_ffmpeg_config(*file) : std::nullopt);
}

Outcome ffmpeg_set_path(Call& call) {
  std::optional<std::string> path = call.opt_text("path");
  // Blank text becomes none, which clears the choice.
  if (path) {
    std::string trimmed(util::trim(*path));
    path = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
  }
  // Bare names and the "./" and "~/" forms stop here, before the stored file is touched.
  if (path && !path->starts_with('/')) {
    return std::unexpected(
        CommandError::api(app_file::file_error(app_file::ErrorCode::InvalidParam, "choose the ffmpeg file itself")));
  }
  auto file = config_file_of(call);
  if (!file) {
    return std::unexpected(CommandError::api(app_file::file_error(
        app_file::ErrorCode::InvalidParam, "couldn't remember that location: application folders are not set up")));
  }
  if (auto stored = write_ffmpeg_config(*file, path); !stored) {
    return std::unexpected(CommandError::api(
        app_file::file_error(app_file::ErrorCode::InvalidParam, "couldn't remember that location: " + stored.error())));
  }
  // The choice is stored by now, so a missing or broken ffmpeg shows up as a problem inside an ok
  // answer, not as an error.
  return status_on_blocking_pool(call, path);
}

}  // namespace

void register_ffmpeg_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("ffmpeg_status", ffmpeg_status);
  (void)dispatcher.register_body("ffmpeg_set_path", ffmpeg_set_path);
}

}  // namespace kz::ffmpeg
