#include "video_frame/import_thumbnails.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "video_frame/batch_outcome.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace kz::video_frame {
namespace {

using media_lib::BatchOutcome;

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
    if (receiver_.wait(token, deadline) == OutcomeReceiver::State::Pending) return std::nullopt;
    const auto state = receiver_.poll(&code);
    return outcome_of(state, code);
  }

 private:
  OutcomeReceiver receiver_;
};

}  // namespace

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

media_lib::QueueResult ImportThumbnailQueue::request_preview_frames(media_lib::Database& db,
                                                                   std::span<const int64_t> item_ids) {
  return frames_.request_preview_frames(db, item_ids);
}

std::expected<std::vector<std::string>, std::string> ImportThumbnailQueue::pending_frame_hashes(
    media_lib::Database& db, std::span<const int64_t> item_ids) {
  return frames_.pending_frame_hashes(db, item_ids);
}

media_lib::FrameStripWaker& ImportThumbnailQueue::frame_strip_waker() { return frames_.frame_strip_waker(); }

}  // namespace kz::video_frame
