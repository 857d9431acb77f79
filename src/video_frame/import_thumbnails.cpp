/*
 * Translates between the import follow-up's interfaces and this program's own thumbnail queue and
 * frame waker. Cover requests go to the queue with waiting turned on, and each receiver that comes
 * back is wrapped so that the follow-up can poll it or wait on it. Frame requests are written to
 * the database, while waiting for them and waking their worker go through an adapter around the
 * shared waker. When the registry holds no waker, a built-in fallback answers the frame calls
 * instead.
 */
#include "video_frame/import_thumbnails.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "video_frame/batch_outcome.hpp"
#include "video_frame/frame_strip_store.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace kz::video_frame {
namespace {

using media_lib::BatchOutcome;

// Folds a channel state and an answer code into one outcome; nullopt means there is no answer yet.
// The code is looked at only in the Answered state, so callers may pass whatever it holds in the
// other two.
std::optional<BatchOutcome> outcome_of(OutcomeReceiver::State state, uint8_t code) {
  switch (state) {
    case OutcomeReceiver::State::Pending:
      return std::nullopt;
    case OutcomeReceiver::State::Dropped:
      return BatchOutcome::Cancelled;  // the queue went away without answering
    case OutcomeReceiver::State::Answered:
      break;
  }
  switch (code) {
    case kOutcomeDone:
      return BatchOutcome::Done;
    case kOutcomeSkipped:
      return BatchOutcome::Without;
    case kOutcomeCancelled:
      return BatchOutcome::Cancelled;
    // Takes in kOutcomeFailed and any code not listed above, so an unknown answer still ends the
    // wait.
    default:
      return BatchOutcome::Failed;
  }
}

// One thumbnail-queue answer, read through the follow-up's waiter.
class ReceiverSource final : public media_lib::OutcomeSource {
 public:
  explicit ReceiverSource(OutcomeReceiver receiver) : receiver_(std::move(receiver)) {}

  std::optional<BatchOutcome> poll() override {
    uint8_t code = 0;
    const auto state = receiver_.poll(&code);
    return outcome_of(state, code);
  }
  std::optional<BatchOutcome> wait_until(std::chrono::steady_clock::time_point deadline,
                                         const app_support::CancellationToken& token) override {
    uint8_t code = 0;
    // A wait that ends while the state is still Pending gives nullopt, so the caller has to look
    // at its token to tell a cancellation from a passed deadline. The wait yields just the state,
    // so the code is fetched by the poll that follows.
    if (receiver_.wait(token, deadline) == OutcomeReceiver::State::Pending) return std::nullopt;
    const auto state = receiver_.poll(&code);
    return outcome_of(state, code);
  }

 private:
  OutcomeReceiver receiver_;
};

// The frame worker's waiters and wake-up as the follow-up sees them.
class WakerAdapter final : public media_lib::FrameStripWaker {
 public:
  explicit WakerAdapter(std::shared_ptr<video_frame::FrameStripWaker> waker) : waker_(std::move(waker)) {}
  media_lib::OutcomeWaiterPtr register_waiter(const std::string& content_hash) override {
    // Views the one hash as a span of length one without copying it; the receiver for it is then
    // the front of the result.
    auto receivers = waker_->register_waiters(std::span<const std::string>(&content_hash, 1));
    return std::make_shared<media_lib::OutcomeWaiter>(std::make_shared<ReceiverSource>(std::move(receivers.front())));
  }
  void wake() override { waker_->wake(); }
  // Reports a closed waker, which is the state the frame worker leaves behind when it ends.
  bool flag() const override { return waker_->closed(); }
  void cancel_frame_waiters() override { waker_->cancel_frame_waiters(); }

 private:
  std::shared_ptr<video_frame::FrameStripWaker> waker_;
};

}  // namespace

ImportThumbnailQueue::ImportThumbnailQueue(const app::StateRegistry& states) : states_(states) {}
ImportThumbnailQueue::~ImportThumbnailQueue() = default;

// Works on the registry's database, not on the one passed in. The waiters follow the order of the
// candidates found, and an id that needs no cover gets none: for ids 7, 8, 9 where 8 is no
// candidate, two waiters come back, for 7 and then 9. Callers therefore must not match waiters to
// ids by index.
std::expected<std::vector<media_lib::OutcomeWaiterPtr>, std::string> ImportThumbnailQueue::enqueue_missing_thumbnails(
    media_lib::Database&, std::span<const int64_t> item_ids) {
  auto env = thumbnail_env(states_);
  if (!env) return std::unexpected(env.error());
  auto queued = video_frame::enqueue_missing_thumbnails(
      *env, ThumbnailScope::of_ids(std::vector<int64_t>(item_ids.begin(), item_ids.end())), true);
  if (!queued) return std::unexpected(queued.error().message);
  std::vector<media_lib::OutcomeWaiterPtr> waiters;
  waiters.reserve(queued->batch.count());
  for (auto& receiver : queued->batch.receivers) {
    waiters.push_back(std::make_shared<media_lib::OutcomeWaiter>(std::make_shared<ReceiverSource>(std::move(receiver))));
  }
  return waiters;
}

// Records the requests without waking the worker; the wake is a separate call on
// frame_strip_waker().
media_lib::QueueResult ImportThumbnailQueue::request_preview_frames(media_lib::Database& db,
                                                                   std::span<const int64_t> item_ids) {
  if (!states_.get<video_frame::FrameStripWaker>()) return frames_.request_preview_frames(db, item_ids);
  auto inserted = video_frame::request_preview_frames(db, item_ids);
  if (!inserted) return std::unexpected(inserted.error().text());
  return {};
}

std::expected<std::vector<std::string>, std::string> ImportThumbnailQueue::pending_frame_hashes(
    media_lib::Database& db, std::span<const int64_t> item_ids) {
  auto waker = states_.get<video_frame::FrameStripWaker>();
  if (!waker) return frames_.pending_frame_hashes(db, item_ids);
  // No frame worker runs in this process: the frames are made by a later start, not waited for.
  if (waker->without_worker()) return std::vector<std::string>{};
  auto pending = video_frame::pending_frame_hashes(db, item_ids);
  if (!pending) return std::unexpected(pending.error().text());
  return std::vector<std::string>(pending->begin(), pending->end());
}

// The adapter is built on the first call and lives as long as this queue, so the returned
// reference stays valid until then. The registry is asked once: if it has no waker at that moment,
// later calls keep returning the fallback.
media_lib::FrameStripWaker& ImportThumbnailQueue::frame_strip_waker() {
  std::call_once(waker_once_, [&] {
    if (auto waker = states_.get<video_frame::FrameStripWaker>()) waker_ = std::make_unique<WakerAdapter>(std::move(waker));
  });
  return waker_ ? *waker_ : frames_.frame_strip_waker();
}

}  // namespace kz::video_frame
