/*
 * Makes missing covers in the background and on demand. A request selects the media that need a
 * cover, puts their ids in a shared queue and starts a worker if none is running; the worker hands
 * ids to blocking jobs, books each result, answers the waiters and posts progress. The queue's
 * mutex guards the ids, counters, waiters and the running and stopped flags, and the worker ends
 * when the queue is empty and no job is left. On-demand calls skip the queue and run the same
 * generation step under a limit of two at a time.
 */
#include "video_frame/thumbnail_queue.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_paths.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/timed_look.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/media_thumbnail_service.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "platform/media_module.hpp"
#include "media_lib/query_builder.hpp"
#include "observability/log.hpp"
#include "util-common/time.hpp"
#include "video_frame/cover_files.hpp"
#include "video_frame/frame_bridge.hpp"

namespace kz::video_frame {
namespace {

namespace fs = std::filesystem;
using media_lib::QueryBuilder;
constexpr std::string_view kThumbnailQueueLog = "video_frame::thumbnails";

// Called with the queue's mutex held, so the events leave in the order in which the counters
// changed.
void post_progress(const app_support::BusState* bus, const app_support::ThumbnailProgress& progress) {
  if (!bus) return;
  app_support::WebviewEvent event;
  event.value = app_support::WebviewEvent::ThumbnailProgressChanged{progress};
  app_support::publish_event(*bus, std::move(event));
}

void post_covers_changed(const app_support::BusState* bus, std::vector<int64_t> ids) {
  if (!bus || ids.empty()) return;
  app_support::WebviewEvent event;
  event.value = app_support::WebviewEvent::CoversChanged{std::move(ids)};
  app_support::publish_event(*bus, std::move(event));
}

// The text ends inside the WHERE clause, so callers narrow it by appending further AND conditions.
// read_candidates reads the columns by position, so their order here and there must change
// together.
QueryBuilder candidate_select() {
  QueryBuilder q("SELECT a.id AS id, ");
  q.push(media_lib::PATH_EXPR).push(" AS path, COALESCE(r.file_type, c.file_type) AS file_type, COALESCE(c.hash, '') AS hash, l.id AS location_id ");
  q.push(media_lib::asset_source_from_sql());
  q.push(" WHERE ").push(media_lib::cover_can_be_made_sql());
  return q;
}

// Appends to `out`, which lets several chunked queries fill one list. On an error the rows read so
// far stay in it, and the callers discard them.
sqlite::Result<void> read_candidates(media_lib::Database& db, const QueryBuilder& q,
                                     std::vector<ThumbnailCandidate>& out) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      out.push_back({stmt->column_int(0), std::string(stmt->column_text(1)), stmt->column_int(2),
                     std::string(stmt->column_text(3)), stmt->column_int(4)});
    }
  });
}

// Adds a waiter for `id`, first dropping its senders whose receiver is gone.
void add_waiter(ThumbnailQueue& queue, int64_t id, ThumbnailBatch& batch) {
  auto [sender, receiver] = outcome_channel();
  auto& list = queue.waiters[id];
  std::erase_if(list, [](const OutcomeSender& s) { return s.receiver_dropped(); });
  list.push_back(std::move(sender));
  batch.receivers.push_back(std::move(receiver));
}

// The caller holds the queue's mutex. The entry is erased after sending, so each waiter is
// answered once, and an id nobody waits for is passed over.
void answer_waiters(ThumbnailQueue& queue, int64_t id, uint8_t code) {
  auto it = queue.waiters.find(id);
  if (it == queue.waiters.end()) return;
  for (auto& s : it->second) s.send(code);
  queue.waiters.erase(it);
}

// The queue after the worker was cancelled: nothing waits, nothing more is queued.
void stop_queue(ThumbnailQueue& queue) {
  std::lock_guard guard(queue.mutex);
  queue.running = false;
  queue.stopped = true;
  // Takes out just the ids still waiting; the id of a running job is removed when that job is
  // booked.
  for (int64_t id : queue.queue) queue.queued.erase(id);
  queue.queue.clear();
  cancel_thumbnail_waiters(queue.waiters);
}

// The on-demand permits: a counting semaphore of 2 whose state can be observed.
struct PermitPool {
  std::mutex mutex;
  std::condition_variable cv;
  size_t available = 2;
  size_t waiting = 0;

  // A caller that finds a permit raises and lowers `waiting` under one hold of the mutex, so an
  // observer counts only blocked callers. With both permits taken, a third caller shows as
  // available 0, waiting 1.
  void acquire() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.wait(lock, [&] { return available > 0; });
    --waiting;
    --available;
  }
  void release() {
    {
      std::lock_guard guard(mutex);
      ++available;
    }
    // Notified after the mutex is released, so the woken thread does not run straight into a lock
    // still held here.
    cv.notify_one();
  }
};

PermitPool& permit_pool() {
  // The pool is not deleted at exit, so a thread still blocked on it does not lose its mutex and
  // condition variable to a static destructor.
  static PermitPool* pool = new PermitPool();  // process-wide, never closed
  return *pool;
}

// Whether a render that made no cover of a copy that opened failed because of the file itself:
// the media module is there and the cache can be written. A build without the media module or a
// cache that cannot be written is no failure of the content.
bool content_at_fault(const fs::path& thumbnails_dir, const ThumbnailCandidate& candidate) {
  // The failure is remembered under this hash, so without a proper one there is nothing to record
  // it against.
  if (!media_lib::is_content_hash(candidate.content_hash)) return false;
  if (!platform::load_media_module()) return false;
  return ::access(thumbnails_dir.c_str(), W_OK) == 0;
}

// Finished jobs handed from the job threads to the worker.
struct Completions : app_support::WaitCell {
  std::deque<std::pair<int64_t, std::expected<ThumbnailOutcome, std::string>>> done;  // guarded by mutex
};

}  // namespace

// Gathers the states a worker or an on-demand call needs. The queue, database, folders and task
// manager are required, and the first one missing is named in the error; the gate and the bus may
// be null, which later code takes as always open and no events.
std::expected<ThumbnailEnv, std::string> thumbnail_env(const app::StateRegistry& states) {
  ThumbnailEnv env;
  env.queue = states.get<ThumbnailQueue>();
  env.db = states.get<media_lib::Database>();
  auto paths = states.get<app::AppPaths>();
  env.tasks = states.get<app_support::TaskManager>();
  env.gate = states.get<app_support::WorldGate>();
  env.bus = states.get<app_support::BusState>();
  if (!env.queue) return std::unexpected(std::string("the thumbnail queue is not set up"));
  if (!env.db) return std::unexpected(std::string("the library database is not open"));
  if (!paths) return std::unexpected(std::string("the application folders are not set up"));
  if (!env.tasks) return std::unexpected(std::string("the task manager is not set up"));
  env.thumbnails_dir = paths->thumbnails_dir;
  return env;
}

sqlite::Result<std::vector<ThumbnailCandidate>> select_thumbnail_candidates(media_lib::Database& db,
                                                                            const ThumbnailScope& scope) {
  std::vector<ThumbnailCandidate> rows;
  // A library id takes precedence over the id list and gives the newest import first, with the
  // higher id first among equal times.
  if (scope.library_id) {
    QueryBuilder q = candidate_select();
    media_lib::push_library_filter(*scope.library_id, q, "a.");
    q.push(" ORDER BY a.imported_at_ms DESC, a.id DESC");
    if (auto r = read_candidates(db, q, rows); !r) return std::unexpected(r.error());
    return rows;
  }
  const std::span<const int64_t> ids(scope.ids);
  // Splitting the list bounds the number of parameters in one statement. With chunks of n, a list
  // of 2n+1 ids makes three queries, the last with a single id. An empty list runs no query at
  // all, so an empty IN () is not produced.
  for (size_t at = 0; at < ids.size(); at += kThumbnailIdChunk) {
    const auto chunk = ids.subspan(at, std::min(kThumbnailIdChunk, ids.size() - at));
    QueryBuilder q = candidate_select();
    q.push(" AND a.id IN (");
    for (size_t i = 0; i < chunk.size(); ++i) {
      q.push(i ? ", ?" : "?");
      q.bind_int(chunk[i]);
    }
    q.push(")");
    if (auto r = read_candidates(db, q, rows); !r) return std::unexpected(r.error());
  }
  // The given order; an id given twice takes its last place.
  std::unordered_map<int64_t, size_t> position;
  // For ids 5, 9, 5 the map ends as 5 at 2 and 9 at 1, so 9 is sorted before 5.
  for (size_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
  std::stable_sort(rows.begin(), rows.end(), [&](const ThumbnailCandidate& a, const ThumbnailCandidate& b) {
    return position[a.id] < position[b.id];
  });
  return rows;
}

// Tells three cases apart: an error when the query fails, an empty optional when the media is gone
// or no longer needs a cover, and otherwise its current row.
std::expected<std::optional<ThumbnailCandidate>, std::string> load_thumbnail_candidate(media_lib::Database& db,
                                                                                       int64_t id) {
  auto rows = select_thumbnail_candidates(db, ThumbnailScope::of_ids({id}));
  if (!rows) return std::unexpected("failed to load media: " + rows.error().message);
  if (rows->empty()) return std::optional<ThumbnailCandidate>();
  return std::optional<ThumbnailCandidate>(std::move(rows->front()));
}

void cancel_thumbnail_waiters(std::map<int64_t, std::vector<OutcomeSender>>& waiters) {
  // The map is emptied before the first send, so it holds no sender that has already been
  // answered. Callers with a live queue hold its mutex.
  auto all = std::move(waiters);
  waiters.clear();
  for (auto& [id, senders] : all) {
    for (auto& s : senders) s.send(kOutcomeCancelled);
  }
}

// Queues the candidates that are not yet queued or running and, with `wait`, returns one receiver
// for each candidate, whether newly queued or not. The candidates are read before the mutex is
// taken, so a slow query does not hold up the worker or other callers.
sqlite::Result<EnqueueResult> enqueue_missing_thumbnails(const ThumbnailEnv& env, const ThumbnailScope& scope,
                                                         bool wait) {
  auto candidates = select_thumbnail_candidates(*env.db, scope);
  if (!candidates) return std::unexpected(candidates.error());
  ThumbnailQueue& queue = *env.queue;
  EnqueueResult result;
  bool start_worker = false;
  {
    std::lock_guard guard(queue.mutex);
    if (queue.stopped) {
      // Waiters are added and cancelled in the same step, so a caller of a stopped queue hears the
      // cancelled answer at once instead of waiting for a worker that will not come.
      if (wait) {
        for (const auto& c : *candidates) add_waiter(queue, c.id, result.batch);
        cancel_thumbnail_waiters(queue.waiters);
      }
      return result;
    }
    // The counters cover one run of the worker. If 3 are queued and 2 more join while it runs, the
    // total is 5; a request after it has ended starts again from zero.
    if (!queue.running) queue.counters = {};
    for (const auto& c : *candidates) {
      if (wait) add_waiter(queue, c.id, result.batch);
      // `queued` also holds the ids of running jobs, so media being rendered is not queued twice.
      // Its new waiter shares the running job's answer: asking for 1 and 2 while 2 is running
      // counts 1 as queued but gives two receivers.
      if (queue.queued.insert(c.id).second) {
        queue.queue.push_back(c.id);
        ++result.queued;
      }
    }
    queue.counters.total += result.queued;
    if (result.queued > 0) {
      start_worker = !queue.running;
      // Set under the same lock as the check above, so of two callers arriving together one starts
      // the worker and the other just adds to its queue.
      queue.running = true;
      post_progress(env.bus.get(), queue.counters);
    }
  }
  // Spawning happens after the mutex is released: a body let go unrun calls stop_queue, which
  // takes that mutex itself and would deadlock if it were still held here.
  if (start_worker) {
    // A worker registered during or after shutdown is never run: when its body is let go
    // unrun, the queue stops as the cancelled worker would have stopped it.
    struct StopUnlessRun {
      std::shared_ptr<ThumbnailQueue> queue;
      bool ran = false;
      ~StopUnlessRun() {
        if (!ran && queue) stop_queue(*queue);
      }
    };
    // Shared, because the task body can be copied: the destructor has to run once, after the last
    // copy is gone, and `ran` set by the copy that runs must be seen there.
    auto guard = std::make_shared<StopUnlessRun>();
    guard->queue = env.queue;
    env.tasks->spawn("thumbnail-gen", [env, guard](const app_support::CancellationToken& token) {
      guard->ran = true;
      run_thumbnail_worker(env, token);
    }, app_support::WorkerLife::OnDemand);
  }
  return result;
}

// Looks every 20 ms until the queue is idle, and returns false if `give_up` says so first; an
// empty `give_up` waits without limit. The callback runs outside the mutex, so it may use the
// queue.
bool wait_for_thumbnail_queue(const ThumbnailQueue& queue, const std::function<bool()>& give_up) {
  for (;;) {
    {
      std::lock_guard guard(queue.mutex);
      // An empty queue is not enough, since the last jobs may still be rendering; `running` goes
      // false after they are booked.
      if (queue.queue.empty() && !queue.running) return true;
    }
    if (give_up && give_up()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

sqlite::Result<uint64_t> queue_missing_thumbnails(const ThumbnailEnv& env, const ThumbnailScope& scope) {
  auto r = enqueue_missing_thumbnails(env, scope, false);
  if (!r) return std::unexpected(r.error());
  return r->queued;
}

// Drops the ids that have not started and returns their number. Running jobs go on and are still
// counted when done, but their waiters are told cancelled now as well. With 4 waiting and 2
// running it returns 4, and all six ids lose their waiters.
uint64_t cancel_media_thumbnails(ThumbnailQueue& queue, const app_support::BusState* bus) {
  std::lock_guard guard(queue.mutex);
  cancel_thumbnail_waiters(queue.waiters);
  const uint64_t dropped = queue.queue.size();
  for (int64_t id : queue.queue) queue.queued.erase(id);
  queue.queue.clear();
  if (dropped > 0) {
    queue.counters.cancelled += dropped;
    post_progress(bus, queue.counters);
  }
  return dropped;
}

// Keeps up to kMaxThumbnailJobs jobs on the blocking pool and books their results on this one
// thread, so `running_jobs` and `changed` need no lock. However the loop ends, jobs already
// started are waited for and booked before the function returns.
void run_thumbnail_worker(const ThumbnailEnv& env, const app_support::CancellationToken& token) {
  ThumbnailQueue& queue = *env.queue;
  app_support::Runtime& runtime = env.tasks->runtime();
  auto completions = std::make_shared<Completions>();
  std::shared_ptr<app_support::WaitCell> cell = completions;
  size_t running_jobs = 0;
  std::vector<int64_t> changed;

  // Books one finished job. The caller lowers `running_jobs` first, so zero here means no other
  // job is in flight. A job that ended in an error counts as one without a cover.
  auto book = [&](int64_t id, std::expected<ThumbnailOutcome, std::string> result) {
    ThumbnailOutcome outcome = ThumbnailOutcome::Without;
    if (result) {
      outcome = *result;
    } else {
      KZ_ERROR(kThumbnailQueueLog, "[thumbnail-gen] generator task failed: {}", result.error());
    }
    if (outcome == ThumbnailOutcome::Generated) changed.push_back(id);
    // Changed covers are announced in batches to keep events few. A smaller batch goes out only
    // when nothing runs and nothing waits; otherwise the ids are held until kCoversChangedBatch is
    // reached.
    if (running_jobs == 0) {
      bool queue_empty = false;
      {
        std::lock_guard guard(queue.mutex);
        queue_empty = queue.queue.empty();
      }
      if (!changed.empty() && (queue_empty || changed.size() >= kCoversChangedBatch)) {
        post_covers_changed(env.bus.get(), std::exchange(changed, {}));
      }
    } else if (changed.size() >= kCoversChangedBatch) {
      post_covers_changed(env.bus.get(), std::exchange(changed, {}));
    }
    std::lock_guard guard(queue.mutex);
    // From here the id may be queued again. The counters, the answer and the progress event follow
    // under the same lock, so another caller sees them change together.
    queue.queued.erase(id);
    queue.counters.done += 1;
    switch (outcome) {
      case ThumbnailOutcome::Generated:
        queue.counters.generated += 1;
        queue.unanswered.erase(id);
        answer_waiters(queue, id, kOutcomeDone);
        break;
      case ThumbnailOutcome::Without:
        queue.counters.without += 1;
        answer_waiters(queue, id, kOutcomeFailed);
        break;
      // Counted and answered like a failure, but the id is also kept in `unanswered`, from which a
      // later generated cover removes it.
      case ThumbnailOutcome::NotAnswered:
        queue.counters.without += 1;
        queue.unanswered.insert(id);
        answer_waiters(queue, id, kOutcomeFailed);
        break;
      // No cover had to be kept, so the waiters hear done, while neither `generated` nor `without`
      // moves. One generated, one without and one skipped give done 3, generated 1, without 1.
      case ThumbnailOutcome::Skipped:
        answer_waiters(queue, id, kOutcomeDone);
        break;
    }
    post_progress(env.bus.get(), queue.counters);
  };
  // Takes the oldest finished job, waiting without a time limit until there is one; nullopt means
  // the wait ended because of the token.
  auto next_completion = [&](const app_support::CancellationToken& wait_token)
      -> std::optional<std::pair<int64_t, std::expected<ThumbnailOutcome, std::string>>> {
    std::unique_lock lock(completions->mutex);
    if (app_support::wait_on(cell, lock, wait_token, std::nullopt, [&] { return !completions->done.empty(); }) !=
        app_support::WaitStatus::Ready) {
      return std::nullopt;
    }
    auto next = std::move(completions->done.front());
    completions->done.pop_front();
    return next;
  };

  for (;;) {
    if (token.is_cancelled()) break;
    // Checked before each new job, so a closed gate holds back further starts; a false result ends
    // the loop.
    if (env.gate && !env.gate->wait_open(token)) break;
    // Free slots are filled first: each start goes back to the top of the loop, and a completion
    // is waited for only when the slots are full or the queue is empty with jobs still running.
    if (running_jobs < kMaxThumbnailJobs) {
      std::unique_lock lock(queue.mutex);
      if (!queue.queue.empty()) {
        const int64_t id = queue.queue.front();
        queue.queue.pop_front();
        lock.unlock();
        ++running_jobs;
        // The job owns copies of `env`, the token and the completions pointer, so the references
        // in its context stay valid for as long as it runs.
        runtime.spawn_blocking([env, token, id, completions] {
          std::expected<ThumbnailOutcome, std::string> result = std::unexpected(std::string());
          // Each job must post exactly one completion, or the worker would wait for it forever.
          // Exceptions are therefore turned into an error result instead of leaving the job.
          try {
            ThumbnailJobContext context{*env.db, env.thumbnails_dir, env.gate.get(), token};
            result = generate_one_thumbnail(context, id);
          } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
          } catch (...) {
            result = std::unexpected(std::string("unknown failure"));
          }
          {
            std::lock_guard guard(completions->mutex);
            completions->done.emplace_back(id, std::move(result));
          }
          completions->cv.notify_all();
        });
        continue;
      }
      if (running_jobs == 0) {
        // Cleared under the lock that saw the queue empty. A request arriving just before adds an
        // id this loop still finds; one arriving just after sees no worker and starts a new one.
        queue.running = false;
        break;
      }
    }
    auto next = next_completion(token);
    if (!next) break;
    --running_jobs;
    book(next->first, std::move(next->second));
  }
  // Reached with jobs left when the loop was broken off. The fresh token is not cancelled, so each
  // wait lasts until a job reports. Draining comes before stop_queue, so waiters of these jobs get
  // their real result and only the rest hear cancelled.
  while (running_jobs > 0) {
    auto next = next_completion(app_support::CancellationToken());
    --running_jobs;
    book(next->first, std::move(next->second));
  }
  if (token.is_cancelled()) stop_queue(queue);
  // Sends ids still held back because the queue was cleared or the worker cancelled before a batch
  // filled up.
  post_covers_changed(env.bus.get(), std::move(changed));
}

// Gives the new cover's path relative to the thumbnails folder, an empty optional when no cover
// came of the file, or an error. Type 4 goes to the audio extractor, type 2 to the video one, and
// any other value is converted as an image.
std::expected<std::optional<std::string>, std::string> render_thumbnail(const fs::path& thumbnails_dir,
                                                                        const fs::path& source, int64_t file_type) {
  if (file_type == 4) return extract_audio_thumbnail(thumbnails_dir, source);
  if (file_type == 2) return capture_video_thumbnail(thumbnails_dir, source);
  // A fresh random name lets the new file be written before any row refers to it, without
  // overwriting a cover in use.
  const fs::path rel = fs_support::random_shard_path(kImageThumbnailExtension);
  const fs::path abs = thumbnails_dir / rel;
  if (media_lib::convert_to_jpeg_thumbnail(source, abs)) return std::optional<std::string>(rel.generic_string());
  (void)fs_support::gate_remove_file_if_exists(abs);
  return std::optional<std::string>();
}

// Makes and records the cover of one media. The order matters: the row is loaded, its file is
// looked at with a time limit, opened and rendered, and then the row is loaded again before
// anything is recorded, since rendering can take long enough for the media to change.
ThumbnailOutcome generate_one_thumbnail(const ThumbnailJobContext& context, int64_t media_id) {
  auto without = [&](const std::string& message) {
    KZ_WARN(kThumbnailQueueLog, "[thumbnail-gen] media {}: {}", media_id, message);
    return ThumbnailOutcome::Without;
  };
  // The queue carries ids alone, so the row is read now. Media that was removed or got its cover
  // while waiting yields no row and is skipped.
  auto candidate = load_thumbnail_candidate(context.db, media_id);
  if (!candidate) return without(candidate.error());
  if (!*candidate) return ThumbnailOutcome::Skipped;
  // A file on a share that stopped answering would hold this job, and a call that waits for its
  // covers, for good: it is looked at with a time limit first. One that does not answer is left
  // for a later run (nor is its content blamed); a mount that hangs is not waited for again
  // while its first look still hangs.
  const std::string looked_at = (*candidate)->path;
  if (const auto look = fs_support::look_at_files(std::span<const std::string>(&looked_at, 1));
      look.empty() || !look.front().answered) {
    KZ_WARN(kThumbnailQueueLog, "[thumbnail-gen] media {}: its file did not answer within {} ms; left for a later run",
            media_id, fs_support::kLookLimit.count());
    return ThumbnailOutcome::NotAnswered;
  }
  // The cover is made of the very file the one road opens, by its descriptor's name, whatever
  // becomes of its path meanwhile; a copy it does not open (a link, a mount, a row leading
  // elsewhere, a FIFO, a file not there) gets none, and the road's journal says why.
  auto opened = media_lib::open_item_file(context.db, (*candidate)->location_id);
  if (!opened) return without("its file is not opened: " + opened.error().reason);

  std::expected<std::optional<std::string>, std::string> rendered = std::unexpected(std::string());
  try {
    rendered = render_thumbnail(context.thumbnails_dir, media_lib::opened_file_name(*opened), (*candidate)->file_type);
  } catch (const std::exception& e) {
    rendered = std::unexpected("generator task failed: " + std::string(e.what()));
  }
  // An error and an empty result both count as a failed render. The failure is remembered under
  // the content's hash only when the content itself is to blame.
  if (!rendered || !*rendered) {
    if (content_at_fault(context.thumbnails_dir, **candidate)) {
      if (auto noted = media_lib::note_cover_failure(context.thumbnails_dir, (*candidate)->content_hash); !noted) {
        KZ_WARN(kThumbnailQueueLog, "[thumbnail-gen] media {}: the failed cover is not remembered: {}", media_id,
                noted.error());
      }
    }
    if (!rendered) return without(rendered.error());
    return ThumbnailOutcome::Without;
  }
  const std::string rel = **rendered;

  // Used when the rendered file turns out not to be wanted before it is recorded: its path goes to
  // cover_file_shared and the job ends as skipped, not as a failure.
  auto discard = [&] {
    cover_file_shared(context.db, context.thumbnails_dir, media_id, rel);
    return ThumbnailOutcome::Skipped;
  };
  // The token and the gate are asked again after the render, so a run cancelled meanwhile does not
  // go on to write to the database.
  if (context.token.is_cancelled()) return discard();
  if (context.gate && !context.gate->wait_open(context.token)) return discard();

  auto again = load_thumbnail_candidate(context.db, media_id);
  if (!again) return without(again.error());
  // No row any more means the media was removed or no longer needs a cover, so the new one must
  // not be recorded over that state.
  if (!*again) return discard();

  if (auto recorded = media_lib::set_media_thumbnail(context.db, media_id, rel); !recorded) {
    return without("failed to record thumbnail: " + recorded.error().message);
  }
  // The item's own record above decides success; this copy of the path on the content row is
  // secondary, so a failure is logged and the result is still Generated.
  auto content = context.db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto stmt = conn.prepare(
        "UPDATE contents SET thumb_rel = ?, updated_at_ms = ? WHERE id = (SELECT r.content_id FROM asset_resources r "
        "JOIN assets a ON a.master_resource_id = r.id WHERE a.id = ?)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(rel, static_cast<int64_t>(util::now_ms()), media_id); !b) return b;
    return stmt->run();
  });
  if (!content) {
    KZ_WARN(kThumbnailQueueLog, "[thumbnail-gen] contents.thumb_rel update failed for media {}: {}", media_id,
            content.error().message);
  }
  // Uses the hash from the second load, the row that was current when the cover was recorded, so
  // an earlier failure noted for that content is dropped.
  media_lib::forget_cover_failure(context.thumbnails_dir, (*again)->content_hash);
  return ThumbnailOutcome::Generated;
}

// Runs the generation on the calling thread, blocking until one of the two permits is free. It
// bypasses the queue, so no counter, waiter or progress event is touched, and its token cannot be
// cancelled: a closed gate is waited out.
bool generate_thumbnail_now(const ThumbnailEnv& env, int64_t media_id) {
  PermitPool& permits = permit_pool();
  permits.acquire();
  // Gives the permit back on every way out, including an exception the catch below does not take;
  // a lost permit would lower the limit for the rest of the process.
  struct Release {
    PermitPool& pool;
    ~Release() { pool.release(); }
  } release{permits};
  ThumbnailJobContext context{*env.db, env.thumbnails_dir, env.gate.get(), app_support::CancellationToken()};
  ThumbnailOutcome outcome = ThumbnailOutcome::Without;
  try {
    outcome = generate_one_thumbnail(context, media_id);
  } catch (const std::exception& e) {
    KZ_ERROR(kThumbnailQueueLog, "[thumbnail-gen] generator task failed: {}", e.what());
  }
  // True also for Skipped, where there was nothing left to make.
  return outcome != ThumbnailOutcome::Without && outcome != ThumbnailOutcome::NotAnswered;
}

std::vector<int64_t> unanswered_thumbnails(const ThumbnailQueue& queue) {
  std::lock_guard guard(queue.mutex);
  return std::vector<int64_t>(queue.unanswered.begin(), queue.unanswered.end());
}

ThumbnailPermitState thumbnail_permit_state() {
  PermitPool& permits = permit_pool();
  std::lock_guard guard(permits.mutex);
  // Both numbers are read under one lock, so they describe the same moment.
  return {permits.available, permits.waiting};
}

}  // namespace kz::video_frame
