#include "ai/semantic_commands.hpp"

#include "ai/semantic_catalog.hpp"
#include "ai/semantic_dao.hpp"
#include "ai/semantic_search.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "media_lib/database.hpp"
#include "model-store/import.hpp"
#include "model-store/install.hpp"
#include "observability/log.hpp"
#include "onnx-support/onnx.hpp"

namespace kz::ai {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;
namespace ms = model_store;

namespace {

constexpr const char* kTarget = "kelmo_zib_lib::ai::semantic";

CommandError invalid_param(std::string message) {
  return CommandError::api(app_file::file_error(app_file::ErrorCode::InvalidParam, std::move(message)));
}

// Raises the wake-up of the index worker after an install that succeeded.
ms::OnFinished wake_on_success(std::shared_ptr<SemanticSearch> search) {
  return [search = std::move(search)](bool success) {
    if (success) search->wake();
  };
}

Outcome status_body(Call& call) {
  auto status = semantic_status(call.state<SemanticSearch>(), call.state<media_lib::Database>());
  if (!status) return std::unexpected(CommandError::api(status.error()));
  return std::move(*status);
}

Outcome install_body(Call& call) {
  auto search = call.registry().get<SemanticSearch>();
  const bool mirror = call.opt_text("source").value_or("official") == "hf_mirror";
  auto tasks = call.registry().get<app_support::TaskManager>();
  if (!tasks) {
    KZ_WARN(kTarget, "[semantic] no task manager; the model install was not started");
    return Json(nullptr);
  }
  // Nothing is started while an install or an import of the pack runs.
  (void)ms::spawn_model_install_worker(*tasks, search->pack_handle(), call.registry().get<app_support::BusState>(),
                                       mirror, wake_on_success(search));
  return Json(nullptr);
}

Outcome cancel_install_body(Call& call) {
  (void)call.state<SemanticSearch>().pack().cancel_install();
  return Json(nullptr);
}

Outcome import_body(Call& call) {
  auto search = call.registry().get<SemanticSearch>();
  std::vector<std::filesystem::path> paths;
  for (auto& p : call.texts("paths")) paths.emplace_back(std::move(p));
  auto bus = call.registry().get<app_support::BusState>();
  auto report = ms::import_model_files(search->pack(), paths, bus.get());
  if (!report) return std::unexpected(invalid_param(report.error()));
  if (report->complete) search->wake();
  return Json(*report);
}

Outcome remove_body(Call& call) {
  auto& search = call.state<SemanticSearch>();
  if (auto removed = ms::remove_model(search.pack()); !removed) return std::unexpected(invalid_param(removed.error()));
  if (auto deleted = delete_all_embeddings(call.state<media_lib::Database>()); !deleted) {
    return std::unexpected(invalid_param(deleted.error().message));
  }
  search.clear_query_state();
  return Json(nullptr);
}

}  // namespace

std::expected<Json, app_file::ApiError> semantic_status(SemanticSearch& search, media_lib::Database& db) {
  ms::ModelPack& pack = search.pack();
  const bool installed = ms::installed_dirs(pack).has_value();
  IndexCounts counts;
  if (installed) {
    auto c = index_counts(db, kModelKey);
    if (!c) return std::unexpected(app_file::database_error_to_api(c.error()));
    counts = *c;
  }
  Json j = Json::object();
  j["runtimeMissing"] = !onnx_support::runtime_present();
  j["installed"] = installed;
  j["downloadSize"] = ms::pack_download_size(pack);
  j["installedSize"] = ms::pack_installed_size(pack);
  j["downloaded"] = ms::model_bytes_present(pack);
  if (auto progress = ms::install_progress_snapshot(pack)) {
    Json p;
    app_support::to_json(p, *progress);
    j["installing"] = std::move(p);
  } else {
    j["installing"] = nullptr;
  }
  j["indexed"] = counts.total - counts.missing;
  j["total"] = counts.total;
  j["indexing"] = search.indexing();
  j["credits"] = ms::pack_credits(pack);
  j["files"] = ms::pack_files(pack);
  j["folderImport"] = ms::pack_supports_folder_import(pack);
  j["modelsDir"] = ms::models_dir_display(pack);
  return j;
}

void register_semantic_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("ai_semantic_status", status_body);
  (void)dispatcher.register_body("ai_semantic_install", install_body);
  (void)dispatcher.register_body("ai_semantic_cancel_install", cancel_install_body);
  (void)dispatcher.register_body("ai_semantic_import", import_body);
  (void)dispatcher.register_body("ai_semantic_remove", remove_body);
}

}  // namespace kz::ai
