/*
 * Answers the app's subtitle generation commands: start, cancel, status, and the listing of an
 * item's subtitles. A start request runs its checks on the calling side, then takes the single
 * slot of the shared GenerationQueue and hands the job to a TaskManager worker, so the command
 * answers null before any transcription is done. Progress and the end phase therefore reach the
 * caller through the event bus or the status command, not through the start command's answer.
 * Status and cancel work on that same queue and need no reference to the job.
 */
#include "subtitle_tools/generation_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ai/speech_models.hpp"
#include "app-file/file_util.hpp"
#include "app-file/api_error.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/media/resource_removal_service.hpp"
#include "onnx-support/onnx.hpp"
#include "sherpa-asr/runtime.hpp"
#include "subtitle_tools/generate.hpp"
#include "subtitle_tools/generation_queue.hpp"
#include "subtitle_tools/media_subtitles.hpp"
#include "subtitle_tools/source.hpp"
#include "subtitle_tools/track_commands.hpp"

namespace kz::subtitle_tools {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// Answers null whether or not a job is running, so the answer doesn't tell the caller that
// anything was stopped.
Outcome cancel_body(Call& call) {
  call.state<GenerationQueue>().cancel();
  return Json(nullptr);
}

// An empty slot is answered with null rather than an error.
Outcome status_body(Call& call) {
  auto status = call.state<GenerationQueue>().status();
  if (!status) return Json(nullptr);
  Json j;
  app_support::to_json(j, *status);
  return j;
}

// Catalogue reads show public rows and the open vault's.
media_lib::VaultFilter vault_filter(const Call& call) {
  // Without a registered vault session the filter falls back to public rows, so a missing state
  // narrows the listing and never widens it.
  if (auto view = call.registry().get<media_lib::VaultSessionView>()) return media_lib::vault_filter_for_session(*view);
  return media_lib::VaultFilter::public_only();
}

Outcome list_media_subtitles_body(Call& call) {
  auto tracks = list_media_subtitles(call.state<media_lib::Database>(), call.integer("mediaId"), vault_filter(call));
  if (!tracks) return std::unexpected(CommandError::api(app_file::database_error_to_api(tracks.error())));
  // The tracks arrive as JSON text; parsing it makes the answer a JSON value instead of a string
  // that contains JSON.
  return Json::parse(subtitle_tracks_json(*tracks));
}


CommandError api(app_file::ApiError error) { return CommandError::api(std::move(error)); }

Outcome generate_subtitles_body(Call& call) {
  const auto& states = call.registry();
  auto queue = states.get<GenerationQueue>();
  auto models = states.get<ai::SpeechModels>();
  auto paths = states.get<app::AppPaths>();
  auto tasks = states.get<app_support::TaskManager>();
  // Only these four states are required here. The bus, gate and app trash fetched further down may
  // be null, which GenerationDeps allows.
  if (!queue || !models || !paths || !tasks) return std::unexpected(api(internal_error("the library is not open")));
  // The table admits only the engines' names.
  const auto model = sherpa_asr::parse_speech_model(call.text("model")).value_or(sherpa_asr::SpeechModel::Parakeet);
  const GenerateRequest request{call.integer("mediaId"), call.integer("resourceId"), call.boolean("replace"),
                                call.opt_text("sessionId")};
  // This refuses a request while a job runs but doesn't reserve the slot; try_start below does
  // that.
  auto prepared = prepare_generation(call.state<media_lib::Database>(), *queue, request, paths->ffmpeg_config_file);
  if (!prepared) return std::unexpected(api(prepared.error()));
  GenerationJob job = std::move(*prepared);

  auto library = sherpa_asr::locate_speech_runtime();
  if (!library) return std::unexpected(api(invalid_param(sherpa_asr::speech_runtime_missing_message())));
  auto runtime = sherpa_asr::load_speech_runtime(*library);
  if (!runtime) return std::unexpected(api(invalid_param(runtime.error().message())));
  auto files = ai::speech_model_paths(*models, model);
  if (!files) return std::unexpected(api(invalid_param("download the speech model first")));
  const sherpa_asr::SpeechRuntime* rt = *runtime;
  // At least one thread: a core count of 0 gives 1, a count of 4 stays 4.
  const auto threads = static_cast<int32_t>(std::max<size_t>(1, onnx_support::performance_core_count()));
  // Both factories outlive this call inside the job, so the model paths are captured by value. The
  // runtime is captured as a plain pointer and must stay loaded until the job ends.
  job.make_engine = [rt, engine_files = *files, threads] { return sherpa_asr::create_engine(*rt, engine_files, threads); };
  job.make_vad = [rt, vad = files->vad_model](float threshold) { return sherpa_asr::create_vad(*rt, vad, threshold); };

  GenerationDeps deps;
  deps.queue = queue;
  deps.bus = states.get<app_support::BusState>();
  deps.gate = states.get<app_support::WorldGate>();
  deps.app_trash = states.get<media_lib::AppTrash>();
  deps.work_root = paths->subtitle_work_dir;
  auto env = media_lib::attach_env_from_states(states);
  if (!env) return std::unexpected(api(env.error()));
  deps.attach = std::move(*env);

  // Built before the job is moved into the worker, since it reads the job's fields.
  const GenerationProgress first = generation_progress(job, GenerationPhase::Loading, 0.0f);
  // Another request may have taken the slot since the check in prepare_generation, so this result
  // decides. Keep every step that can fail above this line: the worker frees the slot, and a
  // return between here and its start would leave the slot taken.
  if (!queue->try_start(first, job.token)) {
    return std::unexpected(api(invalid_param("subtitles are already being generated for another file")));
  }
  // Published before the worker starts, so that "loading" precedes the worker's own events, and
  // while deps still holds the bus.
  queue->publish_progress(first, deps.bus.get());
  start_generation_worker(*tasks, std::move(job), std::move(deps));
  return Json(nullptr);
}

}  // namespace

void register_generation_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("cancel_subtitle_generation", cancel_body);
  (void)dispatcher.register_body("subtitle_generation_status", status_body);
  (void)dispatcher.register_body("list_media_subtitles", list_media_subtitles_body);
  (void)dispatcher.register_body("generate_subtitles", generate_subtitles_body);
  register_track_commands(dispatcher);
}

}  // namespace kz::subtitle_tools
