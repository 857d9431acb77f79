/*
 * Runs the work that follows an import, one stage after the other, over the ids of the new items.
 * Each stage cuts the ids into chunks, queues a chunk, then blocks on its waiters while progress
 * records go out, and queues the next chunk once the waiters have answered. Failure and skip
 * totals carry on from one stage to the next, while the processed count starts again at zero. The
 * stop token is read between chunks and stages, the shutdown token also inside the wait. A queuing
 * error, a shutdown or a cancelled answer returns early; other runs reach the closing "complete"
 * record.
 */
#include "media_lib/import_followup_service.hpp"

#include <chrono>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_lib/database.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/media/thumbnail_queue.hpp"

namespace kz::media_lib {
namespace {

using Clock = std::chrono::steady_clock;
// Deadline for one round of waiting: a round without an answer republishes the unchanged counters,
// so slow items still give signs of life.
constexpr auto kPublishEvery = std::chrono::milliseconds(300);

enum class Stage { Thumbnails, PreviewFrames };
std::string_view stage_text(Stage s) { return s == Stage::Thumbnails ? "thumbnails" : "preview_frames"; }

// Joins the titles of a chunk into one line, such as "t8 · t9". An id whose query fails, that has
// no row or whose title is null is left out, so the result can be empty.
std::string chunk_titles(Database& db, std::span<const int64_t> ids) {
  std::string out;
  for (const int64_t id : ids) {
    auto title = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<std::string>> {
      auto stmt = conn.prepare("SELECT title FROM assets WHERE id = ?");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<std::string>{};
      return stmt->column_optional_text(0);
    });
    if (!title || !*title) continue;
    // The two escaped bytes are the UTF-8 form of the middle dot; the separator goes in only once
    // a title is there.
    if (!out.empty()) out += " \xC2\xB7 ";
    out += **title;
  }
  return out;
}

// The waiters of one chunk and its stage; a failure text when queuing failed.
std::expected<std::vector<OutcomeWaiterPtr>, std::string> queue_chunk(const FollowupContext& ctx, Stage stage,
                                                                       std::span<const int64_t> ids) {
  // No waiters means nothing to wait for: the caller then counts the whole chunk as processed.
  if (!ctx.queue) return std::vector<OutcomeWaiterPtr>{};
  if (stage == Stage::Thumbnails) return ctx.queue->enqueue_missing_thumbnails(*ctx.db, ids);
  if (auto r = ctx.queue->request_preview_frames(*ctx.db, ids); !r) return std::unexpected(r.error());
  auto hashes = ctx.queue->pending_frame_hashes(*ctx.db, ids);
  if (!hashes) return std::unexpected(hashes.error());
  FrameStripWaker& waker = ctx.queue->frame_strip_waker();
  std::vector<OutcomeWaiterPtr> waiters;
  waiters.reserve(hashes->size());
  // Waiters are registered before the wake-up, so they are already in place when the frame worker
  // looks for work.
  for (const auto& h : *hashes) waiters.push_back(waker.register_waiter(h));
  waker.wake();
  // The flag is read after registering, so that waiters added once it was raised are cancelled too
  // instead of being left to wait.
  if (!waiters.empty() && waker.flag()) waker.cancel_frame_waiters();
  return waiters;
}

}  // namespace

FollowupSettings read_followup_settings(const std::optional<std::filesystem::path>& settings_file) {
  FollowupSettings out;
  if (!settings_file) return out;
  std::ifstream in(*settings_file, std::ios::binary);
  if (!in) return out;
  // With exceptions off, broken JSON gives a discarded value, which is no object, so the defaults
  // are returned.
  const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  // Looks the key up as one literal member name, dot included, not as a nested path. Just a
  // literal false turns a stage off; 0 or "no" leaves it on.
  const auto flag = [&](std::string_view key) {
    auto it = doc.find(std::string(key));
    return it == doc.end() || !it->is_boolean() || it->get<bool>();
  };
  out.thumbnails = flag(kImportThumbnailsSetting);
  out.preview_frames = flag(kImportPreviewFramesSetting);
  return out;
}

void publish_followup_progress(const app_support::BusState* bus, const std::optional<std::string>& task_id,
                               std::string_view stage, const FollowupCounters& counters, bool done,
                               std::optional<std::string> error) {
  if (!task_id || !bus) return;
  ImportProgress p;
  p.task_id = *task_id;
  p.stage = std::string(stage);
  p.processed = counters.processed;
  p.total = counters.total;
  p.stage_failed = counters.failed;
  p.stage_skipped = counters.skipped;
  p.done = done;
  p.error = std::move(error);
  publish_import_progress(bus, std::move(p));
}

FollowupSummary run_import_followup(const FollowupContext& ctx, const std::optional<std::string>& task_id,
                                    const app_support::CancellationToken& stop, std::span<const int64_t> ids) {
  const FollowupSettings settings = read_followup_settings(ctx.settings_file);
  uint64_t failed_total = 0;
  uint64_t skipped_total = 0;
  const auto publish = [&](Stage stage, const FollowupCounters& c, bool done, std::optional<std::string> error) {
    publish_followup_progress(ctx.bus, task_id, stage_text(stage), c, done, std::move(error));
  };

  for (const Stage stage : {Stage::Thumbnails, Stage::PreviewFrames}) {
    if (stop.is_cancelled()) break;
    const bool on = stage == Stage::Thumbnails ? settings.thumbnails : settings.preview_frames;
    // Also guards the dereferences of ctx.db below. A skipped stage publishes no record at all.
    if (!on || ids.empty() || !ctx.db) continue;
    // Field order is total, processed, failed, skipped: the stage starts at zero processed but
    // shows the failures and skips of the stage before.
    FollowupCounters c{ids.size(), 0, failed_total, skipped_total};
    if (task_id) set_import_task_current_file(*task_id, std::nullopt);
    publish(stage, c, false, std::nullopt);

    for (size_t at = 0; at < ids.size(); at += kFollowupChunkSize) {
      if (stop.is_cancelled()) break;
      // The last chunk may be shorter: 10 ids give chunks of 4, 4 and 2.
      const auto chunk = ids.subspan(at, std::min(kFollowupChunkSize, ids.size() - at));
      if (task_id) {
        const std::string titles = chunk_titles(*ctx.db, chunk);
        set_import_task_current_file(*task_id, titles);
      }
      auto waiters = queue_chunk(ctx, stage, chunk);
      if (!waiters) {
        // A queuing failure ends the whole follow-up, later stage included, with a done record
        // that carries the error.
        publish(stage, c, true, waiters.error());
        return FollowupSummary{failed_total, skipped_total, stop.is_cancelled(), waiters.error()};
      }
      const uint64_t processed_before = c.processed;
      uint64_t done = 0, failed = 0, without = 0, cancelled = 0, answered = 0;
      // Marks waiters already tallied, since every round scans again from the first one.
      std::vector<bool> counted(waiters->size(), false);
      auto next_publish = Clock::now() + kPublishEvery;
      while (answered < waiters->size()) {
        if (ctx.shutdown.is_cancelled()) {
          // Leaves without publishing, and the totals returned do not include the answers of the
          // current chunk.
          return FollowupSummary{failed_total, skipped_total, true, std::string(kImportProcessingStoppedText)};
        }
        bool progressed = false;
        for (size_t i = 0; i < waiters->size(); ++i) {
          if (counted[i]) continue;
          // All waiters of a round share one deadline. They are taken in order, so an answer
          // behind a pending waiter is counted only after that one has answered.
          const auto outcome = (*waiters)[i]->wait_until(next_publish, ctx.shutdown);
          if (!outcome) break;  // the deadline (or the shutdown) came first
          counted[i] = true;
          ++answered;
          progressed = true;
          switch (*outcome) {
            case BatchOutcome::Done: ++done; break;
            case BatchOutcome::Failed: ++failed; break;
            case BatchOutcome::Without: ++without; break;
            case BatchOutcome::Cancelled: ++cancelled; break;
            case BatchOutcome::Pending: break;
          }
          // Until the last answer just the Done ones count; then the whole chunk does. Failed,
          // Without, Failed, Done after 4 processed items shows 4, 4, 4 and then 8.
          c.processed = processed_before + (answered == waiters->size() ? chunk.size() : done);
          c.failed = failed_total + failed;
          c.skipped = skipped_total + without;
          publish(stage, c, false, std::nullopt);
        }
        if (!progressed || Clock::now() >= next_publish) {
          if (!progressed) publish(stage, c, false, std::nullopt);
          // A passed deadline has to be renewed, or the next waits would return at once and the
          // loop would spin.
          next_publish = Clock::now() + kPublishEvery;
        }
      }
      if (waiters->empty()) c.processed = processed_before + chunk.size();
      failed_total += failed;
      skipped_total += without;
      c.failed = failed_total;
      c.skipped = skipped_total;
      // Checked once the whole chunk has answered, so its failures and skips are in the totals.
      // Cancelling the stop token passes the stop on to its other holders.
      if (cancelled > 0) {
        stop.cancel();
        publish(stage, c, true, std::string(kImportProcessingStoppedText));
        return FollowupSummary{failed_total, skipped_total, true, std::string(kImportProcessingStoppedText)};
      }
    }
  }

  if (task_id) set_import_task_current_file(*task_id, std::nullopt);
  // Reached as well when both stages were off or there were no ids; this is then the only record
  // of the run.
  FollowupCounters final_counters{ids.size(), ids.size(), failed_total, skipped_total};
  publish_followup_progress(ctx.bus, task_id, "complete", final_counters, true, std::nullopt);
  return FollowupSummary{failed_total, skipped_total, stop.is_cancelled(), std::nullopt};
}

}  // namespace kz::media_lib
