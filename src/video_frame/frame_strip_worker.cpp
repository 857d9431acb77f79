/*
 * Turns requested videos into published frame folders, round after round, until its token is
 * cancelled. A round prunes orphan sets, selects a batch of pending videos, extracts them into
 * staging folders on blocking tasks (inline when there is no runtime), then takes the results one
 * at a time on the worker's own thread, recording each and moving its folder into place under the
 * publish lock. Callers waiting on a hash are answered through the shared waker. Cancellation
 * leads to the end of `run()`, which closes the waker and answers whoever still waits.
 */
#include "video_frame/frame_strip_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "app-support/event_bus.hpp"
#include "app-support/maintenance.hpp"
#include "app-support/runtime.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "observability/log.hpp"

namespace kz::video_frame {
namespace {

constexpr const char* kStripWorkerLog = "kelmo_zib_lib::video_frame::frames";

// Reads one byte because opening proves too little: a directory can be opened read-only but not
// read. An empty file gives 0 bytes and so counts as unreadable too.
bool source_readable(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte = 0;
  const ssize_t n = ::read(fd, &byte, 1);
  ::close(fd);
  return n == 1;
}

// Finished extractions in completion order. Shared with the tasks, so that a result that
// arrives after the worker left is dropped (its staging folder removed) when the last task ends.
struct Finished {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex`. The error side carries the text of an exception from the task; a missing
  // or undecodable source is a normal value told apart by its kind.
  std::deque<std::pair<std::string, std::expected<FrameExtract, std::string>>> done;
};

// `more_work` means the batch was not empty, so the caller starts another round at once instead of
// sleeping. `error` has meaning only with `failed`.
struct Round {
  bool failed = false;
  std::string error;
  bool more_work = false;
};

class FrameWorker {
 public:
  // Both arguments are kept as references and must outlive the worker.
  FrameWorker(const FrameWorkerEnv& env, const app_support::CancellationToken& token) : env_(env), token_(token) {}

  void run() {
    // Removes the whole staging root, so it has to run before the first extraction puts a folder
    // there. A failure is only logged.
    auto sweep = fs_support::gate_remove_dir_all_if_exists(frame_staging_root(env_.thumbnails_dir));
    if (!sweep) KZ_WARN(kStripWorkerLog, "[video-frames] could not sweep interrupted extracts: {}", sweep.error().message());
    bool notified = false;
    for (;;) {
      if (!app_support::wait_for_world_gate(env_.gate.get(), token_)) break;
      // Taken before the round selects its batch. A hash that gets its first waiter during the
      // round may have been requested too late for that select, so it must not be answered as
      // skipped below.
      const auto snapshot = env_.waker->waiting_hash_list();
      Round round = run_round();
      if (token_.is_cancelled()) break;
      if (round.failed) {
        // A failed round does not loop at once: it falls through to the wait, so a lasting
        // database error is retried only on a wake-up or after `idle_wait`.
        env_.waker->resolve_frame_waiters(kOutcomeFailed);
        KZ_WARN(kStripWorkerLog, "[video-frames] round failed: {}", round.error);
      } else if (round.more_work) {
        notified = true;
        publish_frame_progress(env_, true);
        continue;
      } else {
        // The batch was empty, so nothing selectable is left for these hashes and their waiters
        // would otherwise hang.
        for (const auto& hash : snapshot) env_.waker->resolve_frame_waiter(hash, kOutcomeSkipped);
      }
      if (notified) {
        notified = false;
        publish_frame_progress(env_, false);
      }
      const bool woken = env_.waker->wait_wake(token_, std::chrono::steady_clock::now() + env_.idle_wait);
      if (token_.is_cancelled()) break;
      // A wake-up leads to a closing progress event even if the next round finds nothing to do; a
      // plain timeout stays silent.
      if (woken) notified = true;
    }
    // Closing comes first: a waiter that registers in between is then answered at once, where the
    // reverse order could leave it waiting with no worker.
    env_.waker->close();
    env_.waker->cancel_frame_waiters();
  }

 private:
  Round run_round() {
    Round round;
    auto pruned = prune_frame_sets(*env_.db, *env_.waker, env_.thumbnails_dir);
    if (!pruned) return {true, pruned.error().text(), false};
    if (*pruned > 0) {
      KZ_INFO(kStripWorkerLog, "[video-frames] dropped {} frame set(s) no longer backed by public plaintext", *pruned);
    }
    // Hashes that failed stay out for the life of this worker. Without this, a video that never
    // gets a set would be selected again in each round, and the loop would not come to rest.
    const std::vector<std::string> excluded(failed_.begin(), failed_.end());
    auto batch = select_frame_batch(*env_.db, excluded, kFrameBatch);
    if (!batch) return {true, batch.error().text(), false};
    if (batch->empty()) return round;
    round.more_work = true;
    auto finished = std::make_shared<Finished>();
    size_t spawned = 0;
    for (const auto& row : *batch) {
      if (token_.is_cancelled()) break;
      ++spawned;
      // The task captures its own copies and not the worker, because it may still be running after
      // the worker has returned on cancellation.
      auto task = [finished, db = env_.db, hash = row.hash, location = row.location_id, thumbs = env_.thumbnails_dir] {
        auto run = [&]() -> std::expected<FrameExtract, std::string> {
          try {
            // The strip is made of the very file the one road to an item's file opens; a copy
            // it does not open is a source that cannot be read.
            auto opened = media_lib::open_item_file(*db, location);
            if (!opened) return FrameExtract{FrameExtract::Kind::Missing, std::nullopt, {}};
            return extract_frame_set(hash, media_lib::opened_file_name(*opened), thumbs);
          } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
          }
        };
        auto result = run();
        // The lock is taken only after the extraction, so tasks can work in parallel and block
        // each other just for the append.
        std::lock_guard lock(finished->mutex);
        finished->done.emplace_back(hash, std::move(result));
        finished->cv.notify_all();
      };
      if (env_.runtime) {
        (void)env_.runtime->spawn_blocking(std::move(task));
      } else {
        // Run inline, the result is queued before collecting starts, so the wait below finds it at
        // once.
        task();
      }
    }
    size_t published = 0;
    for (size_t handled = 0; handled < spawned; ++handled) {
      std::optional<std::pair<std::string, std::expected<FrameExtract, std::string>>> taken;
      {
        // The callback takes the mutex before notifying; otherwise a cancellation between the
        // check of the condition and the sleep could go unnoticed. It is registered before this
        // thread locks the same mutex.
        auto cancel_wake = token_.on_cancel([finished] {
          std::lock_guard wake(finished->mutex);
          finished->cv.notify_all();
        });
        std::unique_lock lock(finished->mutex);
        finished->cv.wait(lock, [&] { return !finished->done.empty() || token_.is_cancelled(); });
        // Waiters of unfinished hashes are left to `run()`, which checks the token before it looks
        // at the round.
        if (token_.is_cancelled()) return round;
        taken.emplace(std::move(finished->done.front()));
        finished->done.pop_front();
      }
      auto& item = *taken;
      const std::string& hash = item.first;
      if (!item.second) {
        failed_.insert(hash);
        env_.waker->resolve_frame_waiter(hash, kOutcomeFailed);
        KZ_WARN(kStripWorkerLog, "[video-frames] extraction task failed: {}", item.second.error());
        continue;
      }
      // The gate may have closed while the extraction ran, so it is checked again before each
      // result is written.
      if (!app_support::wait_for_world_gate(env_.gate.get(), token_)) {
        env_.waker->resolve_frame_waiter(hash, kOutcomeCancelled);
        return round;
      }
      FrameExtract& extract = *item.second;
      if (extract.kind == FrameExtract::Kind::Missing) {
        // No set is recorded for a missing source, so its request stays and a later worker can try
        // again. An undecodable one goes on to `publish`, which records it.
        failed_.insert(hash);
        env_.waker->resolve_frame_waiter(hash, kOutcomeSkipped);
        continue;
      }
      const uint8_t outcome = publish(hash, extract);
      if (outcome == kOutcomeDone) ++published;
      env_.waker->resolve_frame_waiter(hash, outcome);
    }
    // The index is woken once per round, and only if new frames are in place.
    if (published > 0 && env_.wake_index) env_.wake_index();
    return round;
  }

  uint8_t publish(const std::string& hash, FrameExtract& extract) {
    auto guard = env_.waker->lock_publish(token_);
    // The wait for the lock can be long, so the token is checked again before anything is written.
    if (!guard || token_.is_cancelled()) return kOutcomeCancelled;
    auto fail = [&](const std::string& error) {
      failed_.insert(hash);
      KZ_WARN(kStripWorkerLog, "[video-frames] could not publish {}: {}", hash, error);
      return kOutcomeFailed;
    };
    const bool frames = extract.kind == FrameExtract::Kind::Frames;
    // The row goes first because its count tells whether the content is still public; with 0 rows,
    // the published folder is left untouched.
    auto recorded = record_frame_set(*env_.db, hash, frames ? std::optional<StripTimes>(extract.times) : std::nullopt);
    if (!recorded) return fail(recorded.error().text());
    if (*recorded == 0) return kOutcomeSkipped;  // the staging folder goes with the extract
    // The row without times already keeps this hash out of later batches, so it need not enter
    // `failed_`.
    if (!frames) return kOutcomeFailed;
    auto dir = frame_set_dir(hash);
    if (!dir) return fail("the hash may not name a folder");
    const auto final_dir = env_.thumbnails_dir / *dir;
    std::string error;
    // Each step runs only if the one before succeeded. For "abcdef", `frames/ab/cd` is created, an
    // old `abcdef` is removed, and the staging folder takes its name. The old one must go because
    // a rename cannot replace a folder that has files in it.
    if (auto p = fs_support::gate_create_dir_all(final_dir.parent_path()); !p) {
      error = p.error().message();
    } else if (auto r = fs_support::gate_remove_dir_all_if_exists(final_dir); !r) {
      error = r.error().message();
    } else if (auto m = fs_support::gate_rename(extract.staging->path(), final_dir); !m) {
      error = m.error().message();
    } else {
      extract.staging->release();
      return kOutcomeDone;
    }
    std::error_code ec;
    // If the old folder was removed but the rename failed, the row would promise frames that do
    // not exist, so it is taken back. If a folder is still there, the row stays.
    if (!std::filesystem::is_directory(final_dir, ec)) {
      if (auto d = delete_frame_set(*env_.db, hash); !d) error = d.error().text();
    }
    return fail(error);
  }

  const FrameWorkerEnv& env_;
  const app_support::CancellationToken& token_;
  std::set<std::string> failed_;
};

}  // namespace

FrameExtract extract_frame_set(const std::string& hash, const std::filesystem::path& source,
                               const std::filesystem::path& thumbnails_dir) {
  StagingDir staging = StagingDir::fresh(thumbnails_dir);
  auto rendered = render_frame_strip(staging.path(), source);
  if (rendered) {
    FrameExtract out{FrameExtract::Kind::Frames, std::nullopt, rendered->second};
    // The move empties the local `staging`, so the folder now lives as long as the result. On the
    // other paths the local one removes it on return.
    out.staging.emplace(std::move(staging));
    return out;
  }
  // Checked only after rendering failed, so a file that vanished midway counts as missing and is
  // not recorded as undecodable.
  if (!source_readable(source)) return FrameExtract{FrameExtract::Kind::Missing, std::nullopt, {}};
  KZ_DEBUG(kStripWorkerLog, "[video-frames] cannot extract {}: {}", hash, rendered.error());
  return FrameExtract{FrameExtract::Kind::Undecodable, std::nullopt, {}};
}

void publish_frame_progress(const FrameWorkerEnv& env, bool active) {
  auto remaining = count_pending_frames(*env.db);
  if (!remaining) {
    KZ_WARN(kStripWorkerLog, "[video-frames] could not count what is left: {}", remaining.error().text());
    return;
  }
  // After the last batch nothing is left, so no active event with 0 is sent; the next, empty round
  // sends the inactive one.
  if (active && *remaining == 0) return;
  if (!env.bus) return;
  app_support::PreviewFramesProgress p;
  p.remaining = static_cast<int64_t>(*remaining);
  p.active = active;
  p.started = false;
  app_support::publish_event(*env.bus,
                             app_support::WebviewEvent{app_support::WebviewEvent::PreviewFramesProgressChanged{p}});
}

void video_frames_worker(const FrameWorkerEnv& env, const app_support::CancellationToken& token) {
  // These two are used without further checks later on, while the runtime, the bus and
  // `wake_index` are tested where they are used.
  if (!env.db || !env.waker) {
    KZ_WARN(kStripWorkerLog, "[video-frames] database missing; worker not started");
    return;
  }
  FrameWorker(env, token).run();
}

app_support::TaskManager::Worker video_frames_hook(app::StateRegistry& states, const app::AppPaths& paths,
                                                   std::function<void()> wake_index) {
  FrameWorkerEnv env;
  env.db = states.get<media_lib::Database>();
  env.waker = states.get<FrameStripWaker>();
  env.bus = states.get<app_support::BusState>();
  env.gate = states.get<app_support::WorldGate>();
  // Only a plain pointer is kept, so the task manager has to outlive the worker.
  if (auto tasks = states.get<app_support::TaskManager>()) env.runtime = &tasks->runtime();
  env.thumbnails_dir = paths.thumbnails_dir;
  env.wake_index = std::move(wake_index);
  // The environment moves into the returned function, which keeps it alive for the references held
  // by `FrameWorker`.
  return [env = std::move(env)](const app_support::CancellationToken& token) { video_frames_worker(env, token); };
}

}  // namespace kz::video_frame
