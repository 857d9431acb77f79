// The thumbnail queue: every public, plaintext, reachable image, video and audio medium gets a
// cover in the background. Callers enqueue a scope (the whole library or given ids); the
// "thumbnail-gen" worker renders at most 4 at a time, records each cover, reports progress
// ("media:thumbnail-progress") and announces changed covers ("media:covers-changed", batched);
// callers that asked to wait get one batch outcome per medium. The same per-medium job serves
// on-demand thumbnails (`generate_thumbnail_now`), which bypass the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app-support/cancellation.hpp"
#include "app-support/webview_event.hpp"
#include "app_state/state_registry.hpp"
#include "media_lib/database.hpp"
#include "video_frame/batch_outcome.hpp"

namespace kz::app_support {
class Runtime;
class TaskManager;
class WorldGate;
struct BusState;
}  // namespace kz::app_support

namespace kz::video_frame {

inline constexpr size_t kMaxThumbnailJobs = 4;
inline constexpr size_t kCoversChangedBatch = 8;
inline constexpr size_t kThumbnailIdChunk = 500;
inline constexpr int64_t kGifMimeCode = 3;

// The process-wide queue. Every field is guarded by `mutex`, held only for bookkeeping.
struct ThumbnailQueue {
  mutable std::mutex mutex;
  std::deque<int64_t> queue;                            // waiting ids, oldest first
  std::set<int64_t> queued;                             // waiting or running ids
  std::map<int64_t, std::vector<OutcomeSender>> waiters;
  app_support::ThumbnailProgress counters;             // of the current run
  bool running = false;                                 // a worker is active
  bool stopped = false;                                 // stopped by cancellation; never cleared
  // Media whose file did not answer within the timed look (a share that stopped answering):
  // left without a cover for a later run, which looks again.
  std::set<int64_t> unanswered;

  app_support::ThumbnailProgress progress() const {
    std::lock_guard guard(mutex);
    return counters;
  }
};

struct ThumbnailCandidate {
  int64_t id = 0;
  std::string path;
  int64_t file_type = 0;
  std::string content_hash;  // empty when the content has none
  int64_t location_id = 0;   // the copy the cover is made of
  bool operator==(const ThumbnailCandidate&) const = default;
};

// The whole active library, or exactly the given ids (in their order).
struct ThumbnailScope {
  std::optional<std::string> library_id;
  std::vector<int64_t> ids;

  static ThumbnailScope library(std::string id) { return ThumbnailScope{std::move(id), {}}; }
  static ThumbnailScope of_ids(std::vector<int64_t> ids) { return ThumbnailScope{std::nullopt, std::move(ids)}; }
};

// NotAnswered: the file did not answer within the timed look; no cover now, none remembered as
// failed, so a later run tries again.
enum class ThumbnailOutcome : uint8_t { Generated = 0, Without = 1, Skipped = 2, NotAnswered = 3 };

// What a waiting caller gets: one receiver per registered waiter.
struct ThumbnailBatch {
  std::vector<OutcomeReceiver> receivers;
  size_t count() const { return receivers.size(); }
};

// What the queue and its jobs use of the application. Built from the managed states.
struct ThumbnailEnv {
  std::shared_ptr<ThumbnailQueue> queue;
  std::shared_ptr<media_lib::Database> db;
  std::filesystem::path thumbnails_dir;
  std::shared_ptr<app_support::TaskManager> tasks;  // registers the worker; its runtime renders
  std::shared_ptr<app_support::WorldGate> gate;     // null: always open
  std::shared_ptr<app_support::BusState> bus;       // null: events go nowhere
};

// The env of the application's managed states; an error names what is missing.
std::expected<ThumbnailEnv, std::string> thumbnail_env(const app::StateRegistry& states);

// ---- Selection --------------------------------------------------------------------------

sqlite::Result<std::vector<ThumbnailCandidate>> select_thumbnail_candidates(media_lib::Database& db,
                                                                            const ThumbnailScope& scope);
// The medium when it still needs a cover; "failed to load media: …" on a database error.
std::expected<std::optional<ThumbnailCandidate>, std::string> load_thumbnail_candidate(media_lib::Database& db,
                                                                                       int64_t id);

// ---- Queue ------------------------------------------------------------------------------

struct EnqueueResult {
  uint64_t queued = 0;
  ThumbnailBatch batch;
};

// The only way ids enter the queue: selects the scope's candidates, queues those not queued
// yet, registers a waiter per candidate when `wait`, and starts a worker when the queue was idle.
sqlite::Result<EnqueueResult> enqueue_missing_thumbnails(const ThumbnailEnv& env, const ThumbnailScope& scope, bool wait);
// enqueue_missing_thumbnails without waiting; answers the count newly queued.
sqlite::Result<uint64_t> queue_missing_thumbnails(const ThumbnailEnv& env, const ThumbnailScope& scope);

// Waits until the queue has nothing waiting and no worker running (true), or `give_up` answers
// true (false). A job whose file does not answer ends within the timed look, so the wait ends.
bool wait_for_thumbnail_queue(const ThumbnailQueue& queue, const std::function<bool()>& give_up);

// Empties the waiter map, answering every waiter with 3. The queue mutex must be held.
void cancel_thumbnail_waiters(std::map<int64_t, std::vector<OutcomeSender>>& waiters);

// Drops every waiting id (running jobs go on), answers every waiter with 3, adds the dropped
// count to `cancelled` and posts the progress when any was dropped. Answers the count.
uint64_t cancel_media_thumbnails(ThumbnailQueue& queue, const app_support::BusState* bus);

// The worker body ("thumbnail-gen").
void run_thumbnail_worker(const ThumbnailEnv& env, const app_support::CancellationToken& token);

// ---- Jobs -------------------------------------------------------------------------------

struct ThumbnailJobContext {
  media_lib::Database& db;
  std::filesystem::path thumbnails_dir;
  const app_support::WorldGate* gate = nullptr;  // null: always open
  app_support::CancellationToken token;
};

// The media left without a cover because their file did not answer in time, as a run left them.
std::vector<int64_t> unanswered_thumbnails(const ThumbnailQueue& queue);

// Renders a cover of the file at `source` for a candidate of that file type (audio artwork, the
// automatic video frame, or a scaled image); answers its relative path, none, or an error
// message. Blocking.
std::expected<std::optional<std::string>, std::string> render_thumbnail(const std::filesystem::path& thumbnails_dir,
                                                                        const std::filesystem::path& source,
                                                                        int64_t file_type);

// One medium: look at its file with a time limit (a file whose volume does not answer is left for
// a later run: NotAnswered), open its copy through the one road to an item's file, render, wait for the world
// gate, check it still needs a cover, record it. A copy that road does not open gets no cover
// (nor is its content blamed). A medium that ends without a cover although its file opened has
// its content remembered as failed (see `note_cover_failure`); one that gets a cover has it
// forgotten.
ThumbnailOutcome generate_one_thumbnail(const ThumbnailJobContext& context, int64_t media_id);

// One cover now, outside the queue (at most 2 at a time in the process; further callers wait).
// False only when the job ended without a cover.
bool generate_thumbnail_now(const ThumbnailEnv& env, int64_t media_id);

// The on-demand permits (2), for observing the limit.
struct ThumbnailPermitState {
  size_t available = 0;
  size_t waiting = 0;
};
ThumbnailPermitState thumbnail_permit_state();

}  // namespace kz::video_frame
