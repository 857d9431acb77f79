/*
 * Answers five speech model requests by name: status, install, cancel, import and removal. Each
 * body takes the shared SpeechModels from the call's state, and the four that act on one pack
 * choose it through model_of. Installation is handed to a background worker and answers at once
 * with null, so a caller follows it by polling the status. Import and removal finish within the
 * call, and their failures come back as invalid-parameter errors.
 */
#include "ai/speech_commands.hpp"

#include <nlohmann/json.hpp>

#include "ai/speech_models.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "model-store/import.hpp"
#include "model-store/install.hpp"
#include "observability/log.hpp"
#include "sherpa-asr/runtime.hpp"

namespace kz::ai {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;
namespace ms = model_store;

namespace {

constexpr const char* kSpeechTarget = "kelmo_zib_lib::ai::speech";

CommandError speech_invalid_param(std::string message) {
  return CommandError::api(app_file::file_error(app_file::ErrorCode::InvalidParam, std::move(message)));
}

// A name that does not parse falls back to Parakeet, so an unknown name has to be refused before a
// body runs.
SpeechModel model_of(const Call& call) {
  // The table admits only the engines' names.
  return sherpa_asr::parse_speech_model(call.text("model")).value_or(SpeechModel::Parakeet);
}

Outcome speech_status_body(Call& call) { return speech_status(call.state<SpeechModels>()); }

Outcome speech_install_body(Call& call) {
  const auto& models = call.state<SpeechModels>();
  const SpeechModel model = model_of(call);
  // An absent source counts as "official"; just the exact text "hf_mirror" selects the mirror.
  const bool mirror = call.opt_text("source").value_or("official") == "hf_mirror";
  auto tasks = call.registry().get<app_support::TaskManager>();
  if (!tasks) {
    KZ_WARN(kSpeechTarget, "[subtitles] no task manager; the speech model install was not started");
    // This is the same null as for a started install, so the answer cannot tell the caller whether
    // work began.
    return Json(nullptr);
  }
  // Nothing new starts while an install or an import of the pack runs.
  (void)ms::spawn_model_install_worker(*tasks, models.pack_handle(model), call.registry().get<app_support::BusState>(),
                                       mirror, {});
  return Json(nullptr);
}

// The result of cancel_install is dropped, so cancelling an idle pack also answers null.
Outcome speech_cancel_install_body(Call& call) {
  (void)call.state<SpeechModels>().pack(model_of(call)).cancel_install();
  return Json(nullptr);
}

Outcome speech_import_body(Call& call) {
  const auto& models = call.state<SpeechModels>();
  std::vector<std::filesystem::path> paths;
  for (auto& p : call.texts("paths")) paths.emplace_back(std::move(p));
  // The local shared pointer keeps the bus alive while the import uses the raw pointer.
  auto bus = call.registry().get<app_support::BusState>();
  auto report = ms::import_model_files(models.pack(model_of(call)), paths, bus.get());
  if (!report) return std::unexpected(speech_invalid_param(report.error()));
  return Json(*report);
}

Outcome speech_remove_body(Call& call) {
  if (auto removed = ms::remove_model(call.state<SpeechModels>().pack(model_of(call))); !removed) {
    return std::unexpected(speech_invalid_param(removed.error()));
  }
  return Json(nullptr);
}

}  // namespace

Json speech_status(const SpeechModels& models) {
  Json j = Json::object();
  // Both branches set both keys, so a client finds the same shape whether or not the runtime is
  // located.
  if (sherpa_asr::locate_speech_runtime()) {
    j["runtimeProblem"] = nullptr;
    j["runtimeDetail"] = nullptr;
  } else {
    j["runtimeProblem"] = "missing";
    j["runtimeDetail"] = sherpa_asr::speech_runtime_missing_message();
  }
  Json list = Json::array();
  for (const auto& [model, pack] : models.packs()) {
    Json m = Json::object();
    m["model"] = sherpa_asr::speech_model_name(model);
    // Uses the same lookup that yields the engine's files, so "installed" is true exactly when
    // those paths can be given.
    m["installed"] = speech_model_paths(models, model).has_value();
    m["downloadSize"] = ms::pack_download_size(*pack);
    m["installedSize"] = ms::pack_installed_size(*pack);
    m["downloaded"] = ms::model_bytes_present(*pack);
    if (auto progress = ms::install_progress_snapshot(*pack)) {
      Json p;
      app_support::to_json(p, *progress);
      m["installing"] = std::move(p);
    } else {
      m["installing"] = nullptr;
    }
    m["credits"] = ms::pack_credits(*pack);
    m["files"] = ms::pack_files(*pack);
    m["folderImport"] = ms::pack_supports_folder_import(*pack);
    m["modelsDir"] = ms::models_dir_display(*pack);
    list.push_back(std::move(m));
  }
  j["models"] = std::move(list);
  return j;
}

// Registration stores the bodies alone; the packs are looked up when a command runs.
void register_speech_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("ai_speech_status", speech_status_body);
  (void)dispatcher.register_body("ai_speech_install", speech_install_body);
  (void)dispatcher.register_body("ai_speech_cancel_install", speech_cancel_install_body);
  (void)dispatcher.register_body("ai_speech_import", speech_import_body);
  (void)dispatcher.register_body("ai_speech_remove", speech_remove_body);
}

}  // namespace kz::ai
