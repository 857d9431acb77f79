/*
 * Answers the IPC commands that manage the semantic model pack and find the matching frame of
 * videos in a text search. The command bodies take their shared state from the registry and turn
 * failures into command errors, while the model store, the embedding tables and the ranker do the
 * work. A successful install or a complete import wakes the search state so that indexing can
 * begin; removal deletes the model, then the stored vectors, then the query state. Frame hits read
 * candidate rows first, score their hashes through a caller-supplied runner, and map the winning
 * frame indexes back to times and paths.
 */
#include "ai/semantic_commands.hpp"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "ai/semantic_catalog.hpp"
#include "ai/semantic_dao.hpp"
#include "ai/semantic_ranker.hpp"
#include "app-support/runtime.hpp"
#include "media_lib/media/media_repository.hpp"
#include "util-common/text.hpp"
#include "video_frame/frame_strip_store.hpp"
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
  // The callback owns a share of the search state, so the state outlives an install that finishes
  // after the command has returned.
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
  // A missing source, or a value other than "hf_mirror", selects the official host.
  const bool mirror = call.opt_text("source").value_or("official") == "hf_mirror";
  auto tasks = call.registry().get<app_support::TaskManager>();
  if (!tasks) {
    KZ_WARN(kTarget, "[semantic] no task manager; the model install was not started");
    return Json(nullptr);
  }
  // Nothing is started while an install or an import of the pack runs.
  (void)ms::spawn_model_install_worker(*tasks, search->pack_handle(), call.registry().get<app_support::BusState>(),
                                       mirror, wake_on_success(search));
  // The answer is null whether or not a worker was started, so a caller learns about progress from
  // the status or the events.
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
  // A partial import is still a success and is reported as such, but only a complete pack is worth
  // waking the index worker for.
  if (report->complete) search->wake();
  return Json(*report);
}

Outcome remove_body(Call& call) {
  auto& search = call.state<SemanticSearch>();
  // The order is model files, stored vectors, query state, and a failing step ends the command
  // before the next. If the files cannot be removed, the vectors stay usable with them.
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
  // Without an installed pack the tables are not queried and both counts stay 0, so the status can
  // be answered even when the count query would fail.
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
  // With 120 items of which 20 are missing, this reports 100. The missing hashes are a subset of
  // the total from the same query, so the unsigned subtraction cannot wrap. Items stored with a
  // NULL vector count as indexed.
  j["indexed"] = counts.total - counts.missing;
  j["total"] = counts.total;
  j["indexing"] = search.indexing();
  j["credits"] = ms::pack_credits(pack);
  j["files"] = ms::pack_files(pack);
  j["folderImport"] = ms::pack_supports_folder_import(pack);
  j["modelsDir"] = ms::models_dir_display(pack);
  return j;
}

// Splits the ids so that one statement never holds more placeholders than the chunk size: 1,200
// ids give statements of 500, 500 and 200. An empty list gives no statements.
std::vector<media_lib::QueryBuilder> frame_hit_statements(std::span<const int64_t> ids) {
  std::vector<media_lib::QueryBuilder> out;
  for (size_t at = 0; at < ids.size(); at += video_frame::kFrameIdChunk) {
    const size_t end = std::min(ids.size(), at + video_frame::kFrameIdChunk);
    media_lib::QueryBuilder q("SELECT a.id, c.hash, s.times_ms ");
    q.push(media_lib::asset_source_from_sql()).push(" JOIN video_frame_sets s ON s.hash = c.hash WHERE ");
    q.push(video_frame::frame_eligible_video_sql()).push(" AND s.times_ms IS NOT NULL AND a.id IN (");
    // Placeholder and value are added in the same pass, which keeps their number and order equal.
    // Only the first placeholder of a chunk goes without a comma.
    for (size_t i = at; i < end; ++i) {
      q.push(i == at ? "?" : ", ?");
      q.bind_int(ids[i]);
    }
    q.push(")");
    out.push_back(std::move(q));
  }
  return out;
}

// Works in three stages: read the eligible videos with their frame times, let the ranker pick a
// frame per hash, then join the picks back to the rows. The output follows the order in which the
// statements returned the rows, not the match score.
std::expected<std::vector<FrameHit>, app_file::ApiError> semantic_frame_hits(
    SemanticSearch& search, media_lib::Database& db, std::string_view query, std::span<const int64_t> ids,
    const std::function<std::expected<std::vector<std::pair<std::string, int64_t>>, std::string>(
        std::function<std::expected<std::vector<std::pair<std::string, int64_t>>, std::string>()>)>& run_blocking) {
  struct Row {
    int64_t id;
    std::string hash;
    std::vector<std::optional<int64_t>> times;
  };
  std::vector<Row> rows;
  for (const auto& q : frame_hit_statements(ids)) {
    auto r = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto stmt = q.prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        auto times = nlohmann::json::parse(stmt->column_text(2), nullptr, false);
        // A row whose times are not a JSON array is left out, and the other videos are still
        // answered.
        if (times.is_discarded() || !times.is_array()) continue;
        Row row{stmt->column_int(0), stmt->column_string(1), {}};
        bool ok = true;
        for (const auto& t : times) {
          // A null time keeps its slot, because the position in this list is the frame index that
          // the ranker answers with. Dropping it would shift the later frames onto wrong times. An
          // entry of another type discards the whole row for the same reason.
          if (t.is_null()) row.times.emplace_back();
          else if (t.is_number_integer()) row.times.emplace_back(t.get<int64_t>());
          else ok = false;
        }
        if (ok) rows.push_back(std::move(row));
      }
    });
    if (!r) return std::unexpected(app_file::database_error_to_api(r.error()));
  }
  // Nothing to score means an empty answer rather than an error, and the model is not run. The
  // check comes after the reads, so a database error is reported even for a blank query.
  if (rows.empty() || util::is_blank(query)) return std::vector<FrameHit>{};
  std::vector<std::string> hashes;
  for (const auto& r : rows) hashes.push_back(r.hash);
  std::string text(query);
  // The query and hashes are captured by value but the search state by reference, so the runner
  // must finish the work before it returns.
  auto scored = run_blocking([&search, text, hashes]() -> std::expected<std::vector<std::pair<std::string, int64_t>>, std::string> {
    auto hits = frame_hits(search, text, hashes);
    if (!hits) return std::unexpected(hits.error().text());
    return std::move(*hits);
  });
  if (!scored) return std::unexpected(app_file::file_error(app_file::ErrorCode::InvalidParam, scored.error()));
  std::unordered_map<std::string, int64_t> best;
  // Several rows can carry the same hash; the map lets each of them find the one pick for that
  // content.
  for (const auto& [hash, index] : *scored) best[hash] = index;
  std::vector<FrameHit> out;
  for (const auto& r : rows) {
    auto it = best.find(r.hash);
    // For times [0, null, 4000], index 2 yields 4000, index 1 is dropped below for its missing
    // time, and index 3 is out of range. A hash without a pick is dropped as well.
    if (it == best.end() || it->second < 0 || static_cast<size_t>(it->second) >= r.times.size()) continue;
    const auto& t = r.times[static_cast<size_t>(it->second)];
    if (!t) continue;
    auto rel = video_frame::frame_rel_path(r.hash, static_cast<size_t>(it->second));
    if (!rel) continue;
    out.push_back({r.id, *rel, *t});
  }
  return out;
}

namespace {

Outcome frame_hits_body(Call& call) {
  auto& search = call.state<SemanticSearch>();
  // The database attached to the search state is preferred; the registry's one fills in when none
  // has been attached yet.
  auto db = search.database();
  if (!db) db = call.registry().get<media_lib::Database>();
  if (!db) return std::unexpected(invalid_param("smart search is not set up on this computer"));
  auto tasks = call.registry().get<app_support::TaskManager>();
  using Hits = std::expected<std::vector<std::pair<std::string, int64_t>>, std::string>;
  auto run_blocking = [tasks](std::function<Hits()> work) -> Hits {
    // Without a task manager the scoring runs on the calling thread. Otherwise the call waits for
    // the pool: the outer error is a failed join, the inner one comes from the scoring itself.
    if (!tasks) return work();
    auto joined = tasks->runtime().spawn_blocking(std::move(work)).join();
    if (!joined) return std::unexpected(joined.error());
    return std::move(*joined);
  };
  auto hits = semantic_frame_hits(search, *db, call.text("query"), call.integers("ids"), run_blocking);
  if (!hits) return std::unexpected(CommandError::api(hits.error()));
  // No hits are answered as an empty array, not as null.
  Json out = Json::array();
  for (const auto& h : *hits) {
    Json hit = Json::object();
    hit["id"] = h.id;
    hit["rel"] = h.rel;
    hit["timeMs"] = h.time_ms;
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

void register_semantic_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("ai_semantic_frame_hits", frame_hits_body);
  (void)dispatcher.register_body("ai_semantic_status", status_body);
  (void)dispatcher.register_body("ai_semantic_install", install_body);
  (void)dispatcher.register_body("ai_semantic_cancel_install", cancel_install_body);
  (void)dispatcher.register_body("ai_semantic_import", import_body);
  (void)dispatcher.register_body("ai_semantic_remove", remove_body);
}

}  // namespace kz::ai
