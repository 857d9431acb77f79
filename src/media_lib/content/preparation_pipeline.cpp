/*
 * Prepares files on several workers while one writer takes the results in order. Both sides share
 * a ring of slots: a worker claims the next index under the mutex, does the slow work without it,
 * then stores the outcome in the slot and wakes the writer if that file is the one due. Taking a
 * file empties its slot and moves the window on, which lets a waiting worker claim another. The
 * destructor cancels the work still running and joins the workers.
 */
#include "media_lib/content/preparation_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "media_lib/content/file_mapping.hpp"

namespace kz::media_lib {

struct PreparationPipeline::Shared {
  struct Slot {
    std::optional<Outcome> outcome;
    size_t file = 0;  // the file whose outcome it holds
    std::atomic<uint64_t> bytes{0};
  };

  Shared(std::vector<std::string> p, app_support::CancellationToken c, size_t window)
      : paths(std::move(p)), cancel(std::move(c)), slots(std::max<size_t>(1, std::min(window, paths.size()))) {}
  Slot& slot(size_t k) { return slots[k % slots.size()]; }
  // The index is compared too, because files share slots: with 4 slots, a writer asking for file
  // 30 looks at slot 2, where the outcome of file 2 may lie.
  bool prepared(size_t k) {
    const Slot& s = slot(k);
    return s.outcome && s.file == k;
  }
  // Call it with the mutex held, since `stopping` is a plain bool.
  bool cancelled() const { return stopping || cancel.is_cancelled(); }

  const std::vector<std::string> paths;
  const app_support::CancellationToken cancel;  // a child of the caller's: stopping cancels it alone
  std::vector<Slot> slots;                      // a ring: file k waits in slot k % size
  std::mutex mutex;
  std::condition_variable ready;  // the writer waits here
  std::condition_variable room;   // workers wait here for the writer to take files
  size_t next = 0;                // the next file no worker took
  size_t taken = 0;               // the files the writer took
  size_t waiting_for_room = 0;
  bool stopping = false;
};

namespace {

void prepare_files(PreparationPipeline::Shared& s, bool managed, const std::filesystem::path& root) {
  for (;;) {
    size_t k = 0;
    {
      std::unique_lock lock(s.mutex);
      // With 4 slots and 1 file taken, files 1 to 4 may be claimed; file 4 goes to slot 0, which
      // file 0 has left. The bound keeps a worker from overwriting an outcome not yet taken.
      const auto can_take = [&] { return s.cancelled() || s.next >= s.paths.size() || s.next < s.taken + s.slots.size(); };
      if (!can_take()) {
        ++s.waiting_for_room;
        s.room.wait(lock, can_take);
        --s.waiting_for_room;
      }
      if (s.cancelled() || s.next >= s.paths.size()) return;
      k = s.next++;
    }
    auto& slot = s.slot(k);
    slot.bytes.store(0, std::memory_order_relaxed);
    ProbeOptions options;
    options.cancel = &s.cancel;
    options.bytes_read = &slot.bytes;
    PreparationPipeline::Outcome outcome;
    try {
      outcome = adopt_file(s.paths[k], managed, root, options);
    } catch (...) {
      // An exception becomes the file's outcome; with nothing stored, the writer would wait for
      // this file until its deadline.
      outcome = std::unexpected(app_support::detail::panic_message(std::current_exception()));
    }
    bool wake;
    {
      std::lock_guard guard(s.mutex);
      slot.outcome = std::move(outcome);
      slot.file = k;
      // A file further ahead needs no wake-up, because wait() checks the slot before it sleeps.
      wake = k == s.taken;
    }
    if (wake) s.ready.notify_one();
  }
}

}  // namespace

PreparationPipeline::PreparationPipeline(app_support::Runtime& runtime, std::vector<std::string> paths,
                                         const app_support::CancellationToken& cancel,
                                         const PreparationOptions& options)
    : shared_(std::make_shared<Shared>(std::move(paths), cancel.child_token(), options.window)) {
  registration_ = shared_->cancel.on_cancel([s = shared_] {
    // Taking the mutex before notifying keeps a waiter that has checked its condition but not yet
    // gone to sleep from missing the notice.
    std::lock_guard guard(s->mutex);
    s->ready.notify_all();
    s->room.notify_all();
  });
  const size_t workers = std::min(std::max<size_t>(1, options.workers), shared_->paths.size());
  for (size_t i = 0; i < workers; ++i) {
    workers_.push_back(runtime.spawn_blocking(
        [s = shared_, managed = options.managed, root = options.store_root] { prepare_files(*s, managed, root); }));
  }
}

PreparationPipeline::~PreparationPipeline() {
  {
    std::lock_guard guard(shared_->mutex);
    shared_->stopping = true;
  }
  // The lock is released before this call, because the callback registered in the constructor
  // takes the same mutex.
  shared_->cancel.cancel();
  shared_->room.notify_all();
  for (auto& w : workers_) (void)w.join();
}

app_support::WaitStatus PreparationPipeline::wait(size_t k, std::chrono::steady_clock::time_point deadline) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    // A finished result wins over a stop, and it is looked for again after a timeout, as it may
    // have been stored while the writer was waking.
    if (s.prepared(k)) return app_support::WaitStatus::Ready;
    if (s.cancel.is_cancelled()) return app_support::WaitStatus::Cancelled;
    if (s.ready.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (s.prepared(k)) return app_support::WaitStatus::Ready;
      return s.cancel.is_cancelled() ? app_support::WaitStatus::Cancelled : app_support::WaitStatus::TimedOut;
    }
  }
}

uint64_t PreparationPipeline::bytes_read(size_t k) const {
  return shared_->slot(k).bytes.load(std::memory_order_relaxed);
}

PreparationPipeline::Outcome PreparationPipeline::take(size_t k) {
  Shared& s = *shared_;
  bool wake;
  Outcome out;
  {
    std::lock_guard guard(s.mutex);
    if (!s.prepared(k)) return std::unexpected(std::string("file not prepared"));
    auto& slot = s.slot(k);
    out = std::move(*slot.outcome);
    slot.outcome.reset();
    s.taken = k + 1;
    wake = s.waiting_for_room > 0;
  }
  // One file taken makes room for one more, so waking one worker is enough.
  if (wake) s.room.notify_one();
  return out;
}

}  // namespace kz::media_lib
