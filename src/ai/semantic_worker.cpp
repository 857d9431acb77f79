/*
 * Fills the semantic index in the background. A pass purges stale embeddings, takes a batch of
 * contents or, when none is waiting, a batch of video frame sets, embeds them and writes each
 * result to the database before the in-memory index. The worker's loop repeats passes while they
 * find work, then reports progress and sleeps until a wake-up or a timeout. A content that cannot
 * be embedded still gets a row, without a vector, and counts as indexed.
 */
#include "ai/semantic_worker.hpp"

#include <nlohmann/json.hpp>

#include "ai/semantic_catalog.hpp"
#include "ai/semantic_encoders.hpp"
#include "ai/semantic_search.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/maintenance.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "clip-embed/vector.hpp"
#include "app_state/shared_codes.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_thumbnail_service.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"
#include "video_frame/cover_files.hpp"
#include "video_frame/frame_bridge.hpp"
#include "video_frame/frame_strip_store.hpp"

namespace kz::ai {
namespace {

constexpr const char* kWorkerTarget = "kelmo_zib_lib::ai::semantic_index";
constexpr int kPreviewSize = 448;
constexpr int64_t kVideo = 2;

// The position in the array is the frame index, so nulls keep their place: [0,null,4000] gives
// three entries, the middle one empty. Any other element, such as 1.5, rejects the whole text.
// Parsing is told not to throw and returns a discarded value on bad input.
std::optional<std::vector<std::optional<int64_t>>> parse_times(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::optional<int64_t>> out;
  for (const auto& e : j) {
    if (e.is_null()) out.emplace_back();
    else if (e.is_number_integer()) out.emplace_back(e.get<int64_t>());
    else return std::nullopt;
  }
  return out;
}

}  // namespace

// Without the model the counts stay as initialised and the database is not queried. Otherwise the
// indexed number is derived: 3 contents with 1 missing give 2.
sqlite::Result<IndexStatus> index_status(SemanticSearch& search, media_lib::Database& db) {
  IndexStatus status;
  status.installed = model_files(search).has_value();
  status.indexing = search.indexing();
  if (!status.installed) return status;
  auto counts = index_counts(db, kModelKey);
  if (!counts) return std::unexpected(counts.error());
  status.total = counts->total;
  status.indexed = counts->total - counts->missing;
  return status;
}

// Progress is for display only, so a missing database or bus or a failed count just means that no
// event is sent.
void emit_index_progress(const IndexWorkerEnv& env) {
  auto db = env.search->database();
  if (!db || !env.bus) return;
  auto status = index_status(*env.search, *db);
  if (!status) return;
  app_support::IndexProgress p;
  p.indexed = static_cast<int64_t>(status->indexed);
  p.total = static_cast<int64_t>(status->total);
  p.indexing = status->indexing;
  app_support::publish_event(*env.bus, app_support::WebviewEvent{app_support::WebviewEvent::SemanticIndexProgress{p}});
}

// Prefers the cover that already exists and renders a temporary preview from the item's own file
// only when that gives no image. Errors come back as text for the log.
std::expected<std::vector<float>, std::string> embed_content(const ContentCandidate& candidate,
                                                             media_lib::Database& db,
                                                             const std::filesystem::path& thumbnails_dir,
                                                             const std::filesystem::path& work_dir,
                                                             clip_embed::ImageEncoder& encoder) {
  std::optional<clip_embed::Image> image;
  // A stored path is opened only when it stays inside the thumbnail folder; a sealed cover is
  // never read.
  if (candidate.thumb_rel && !candidate.thumb_rel->empty() && !commands::strip_sealed_prefix(*candidate.thumb_rel)) {
    if (auto path = video_frame::resolve_thumbnail_path(thumbnails_dir, *candidate.thumb_rel)) {
      if (auto loaded = clip_embed::load_image(*path)) image = std::move(*loaded);
    }
  }
  // Reached for a missing, sealed, unresolved or undecodable cover alike; none of these is an
  // error yet.
  if (!image) {
    if (auto made = fs_support::gate_create_dir_all(work_dir); !made) return std::unexpected(made.error().message());
    const auto preview = work_dir / (util::new_uuid() + ".jpg");
    auto opened = media_lib::open_item_file(db, candidate.location_id);
    if (!opened) return std::unexpected("its file is not opened: " + opened.error().reason);
    const std::filesystem::path source = media_lib::opened_file_name(*opened);
    bool rendered = false;
    if (candidate.file_type == kVideo) {
      rendered = video_frame::render_video_frame(source, preview, std::nullopt).has_value();
    } else {
      rendered = media_lib::run_scaler_to_jpeg(source, preview, kPreviewSize);
    }
    // Starts out as the error, so a failed rendering is reported without a load being tried.
    std::expected<clip_embed::Image, clip_embed::EmbedError> loaded =
        std::unexpected(clip_embed::EmbedError::inference("the platform could not render a preview"));
    // Decoded before the preview is deleted below, and checked only after that, so a preview that
    // fails to load is deleted too.
    if (rendered) loaded = clip_embed::load_image(preview);
    (void)fs_support::gate_remove_file_if_exists(preview);
    if (!loaded) return std::unexpected(loaded.error().text());
    image = std::move(*loaded);
  }
  auto vectors = encoder.embed_images(std::span<const clip_embed::Image>(&*image, 1));
  if (!vectors) return std::unexpected(vectors.error().text());
  if (vectors->empty()) return std::unexpected(std::string("the model returned nothing"));
  return std::move(vectors->back());
}

// Returns nothing when no frame file is left, which makes the caller repair the set. Otherwise
// each file found gets a row, with an empty blob if it could not be decoded or embedded.
std::optional<std::vector<FrameVector>> embed_frame_set(const std::string& hash,
                                                        const std::vector<std::optional<int64_t>>& times,
                                                        const std::filesystem::path& thumbnails_dir,
                                                        clip_embed::ImageEncoder& encoder) {
  std::vector<FrameVector> rows;
  std::vector<clip_embed::Image> images;
  // Maps each decoded image to its row. With files for frames 0, 1 and 2 and frame 1 undecodable
  // it holds {0, 2}, so the second vector goes to the third row.
  std::vector<size_t> image_rows;
  for (size_t i = 0; i < times.size(); ++i) {
    if (!times[i]) continue;
    auto rel = video_frame::frame_rel_path(hash, i);
    if (!rel) continue;
    const auto file = thumbnails_dir / *rel;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    rows.push_back({static_cast<int64_t>(i), std::nullopt});
    if (auto image = clip_embed::load_image(file)) {
      images.push_back(std::move(*image));
      image_rows.push_back(rows.size() - 1);
    }
  }
  if (rows.empty()) return std::nullopt;
  if (images.empty()) {
    KZ_DEBUG(kWorkerTarget, "[semantic-index] no frame of {} could be decoded", hash);
    return rows;
  }
  auto vectors = encoder.embed_images(images);
  // With a different number of vectors the pairing would be unknown, so all rows stay without one.
  if (!vectors || vectors->size() != images.size()) {
    KZ_DEBUG(kWorkerTarget, "[semantic-index] cannot embed the frames of {}", hash);
    return rows;
  }
  for (size_t k = 0; k < images.size(); ++k) rows[image_rows[k]].blob = clip_embed::vector::quantize_vector((*vectors)[k]);
  return rows;
}

// Returns true after work, false when nothing was waiting, and an error when the pass had to stop.
// Frame sets wait until no content is left.
std::expected<bool, std::string> IndexWorker::run_index_pass(const app_support::CancellationToken& token) {
  SemanticSearch& search = *env_.search;
  auto db = search.database();
  if (!db) return std::unexpected(std::string("database not attached"));
  auto dropped = purge_embeddings(*db, kModelKey);
  if (!dropped) return std::unexpected(dropped.error().text());
  if (*dropped > 0) KZ_INFO(kWorkerTarget, "[semantic-index] dropped {} embeddings no longer backed by public plaintext", *dropped);
  auto contents = image_candidates(*db, kModelKey, kContentBatch);
  if (!contents) return std::unexpected(contents.error().text());
  std::vector<FrameSetCandidate> sets;
  if (contents->empty()) {
    auto found = frame_candidates(*db, kModelKey, kFrameSetBatch);
    if (!found) return std::unexpected(found.error().text());
    sets = std::move(*found);
  }
  if (contents->empty() && sets.empty()) {
    search.set_indexing(false);
    return false;
  }
  search.set_indexing(true);
  // Loaded only once there is work and then kept for later passes.
  if (!encoder_) {
    auto files = model_files(search);
    if (!files) return std::unexpected(std::string("the model is not installed"));
    auto loaded = load_vision_encoder(*files);
    if (!loaded) return std::unexpected(loaded.error());
    encoder_.emplace(std::move(*loaded));
  }
  for (const auto& set : sets) {
    // Leaves the loop but not the pass: progress is still sent, and run() sees the token before it
    // starts another one.
    if (token.is_cancelled()) break;
    auto times = parse_times(set.times_ms);
    std::optional<std::vector<FrameVector>> rows;
    if (times) rows = embed_frame_set(set.hash, *times, env_.thumbnails_dir, *encoder_);
    if (rows) {
      const auto now = static_cast<int64_t>(util::now_ms());
      // The database comes first, so a failed write ends the pass before the in-memory index has
      // changed for this hash.
      if (auto w = upsert_frame_embeddings(*db, kModelKey, set.hash, *rows, now); !w) return std::unexpected(w.error().text());
      SemanticIndex::Frames frames;
      // Frames without a vector are stored above but left out of the index, which has nothing to
      // score for them.
      for (auto& r : *rows) {
        if (r.blob) frames.emplace_back(r.frame_index, std::move(*r.blob));
      }
      search.index().replace_frames(set.hash, std::move(frames));
      continue;
    }
    // No frame file is left (or the times do not parse): the set goes, so that the frame
    // worker extracts it again.
    if (!env_.waker) continue;
    const auto thumbs = env_.thumbnails_dir;
    const std::string hash = set.hash;
    // The callback looks for a frame file at every strip position, not only at those with a
    // recorded time.
    auto repaired = video_frame::repair_frame_set(*db, *env_.waker, thumbs, hash, [&] {
      for (size_t i = 0; i < video_frame::kStripFrames; ++i) {
        auto rel = video_frame::frame_rel_path(hash, i);
        std::error_code ec;
        if (rel && std::filesystem::exists(thumbs / *rel, ec)) return true;
      }
      return false;
    });
    if (!repaired) KZ_WARN(kWorkerTarget, "[video-frames] could not remove missing frame set {}: {}", hash, repaired.error());
  }
  for (const auto& c : *contents) {
    if (token.is_cancelled()) break;
    auto vector = embed_content(c, *db, env_.thumbnails_dir, env_.work_dir, *encoder_);
    std::optional<std::vector<uint8_t>> blob;
    if (vector) {
      blob = clip_embed::vector::quantize_vector(*vector);
    } else {
      KZ_DEBUG(kWorkerTarget, "[semantic-index] cannot embed {}: {}", c.hash, vector.error());
    }
    // Written even when embedding failed; the empty blob marks the content as handled.
    if (auto w = upsert_content_embedding(*db, kModelKey, c.hash, blob, static_cast<int64_t>(util::now_ms())); !w) {
      return std::unexpected(w.error().text());
    }
    if (blob) search.index().insert_content(c.hash, std::move(*blob));
  }
  emit_index_progress(env_);
  return true;
}

void IndexWorker::run(const app_support::CancellationToken& token) {
  SemanticSearch& search = *env_.search;
  // Previews of an interrupted run are not needed any more.
  (void)fs_support::gate_remove_dir_all_if_exists(env_.work_dir);
  while (!token.is_cancelled()) {
    if (!app_support::wait_for_world_gate(env_.gate.get(), token)) break;
    // Read before the pass, so a wake-up during it is not lost: if the count goes from 5 to 6
    // meanwhile, the wait below returns at once.
    const uint64_t seen = search.wake_count();
    if (semantic_ready(search)) {
      auto worked = run_index_pass(token);
      // Skips the wait while work remains, passing the gate and the token check again before each
      // batch.
      if (worked && *worked) continue;
      // A failed round goes on to the wait, so a lasting error is retried after a wake-up or the
      // idle time and not in a tight loop.
      if (!worked) KZ_WARN(kWorkerTarget, "[semantic-index] round failed: {}", worked.error());
    }
    unload_idle_text_encoder(search, env_.text_idle_limit);
    if (semantic_ready(search)) emit_index_progress(env_);
    if (search.wait_for_wake(seen, token, env_.idle_wait) == app_support::WaitStatus::Cancelled) break;
  }
  // A cancelled pass can leave the flag set.
  search.set_indexing(false);
}

app_support::TaskManager::Worker semantic_index_worker(app::StateRegistry& states, const app::AppPaths& paths) {
  IndexWorkerEnv env;
  env.search = states.get<SemanticSearch>();
  env.bus = states.get<app_support::BusState>();
  env.gate = states.get<app_support::WorldGate>();
  env.waker = states.get<video_frame::FrameStripWaker>();
  env.thumbnails_dir = paths.thumbnails_dir;
  env.work_dir = paths.semantic_work_dir;
  // Owns its copy of the environment, so the shared states live as long as the task. The database
  // is checked when the task starts, not when it is built.
  return [env = std::move(env)](const app_support::CancellationToken& token) {
    if (!env.search || !env.search->database()) {
      KZ_WARN(kWorkerTarget, "[semantic-index] database not attached; worker not started");
      return;
    }
    // Local to the task, so the loaded vision encoder is released when the run ends.
    IndexWorker worker(env);
    worker.run(token);
  };
}

}  // namespace kz::ai
