#include "media_lib/media/thumbnail_queue.hpp"

namespace kz::media_lib {

void OutcomeWaiter::answer(BatchOutcome outcome) {
  {
    std::lock_guard lock(cell_->mutex);
    if (outcome_) return;
    outcome_ = outcome;
  }
  cell_->cv.notify_all();
}

std::optional<BatchOutcome> OutcomeWaiter::settle(std::optional<BatchOutcome> outcome) const {
  std::lock_guard lock(cell_->mutex);
  if (!outcome_ && outcome) outcome_ = outcome;
  return outcome_;
}

std::optional<BatchOutcome> OutcomeWaiter::peek() const {
  {
    std::lock_guard lock(cell_->mutex);
    if (outcome_ || !source_) return outcome_;
  }
  return settle(source_->poll());
}

std::optional<BatchOutcome> OutcomeWaiter::wait_until(std::chrono::steady_clock::time_point deadline,
                                                      const app_support::CancellationToken& token) const {
  if (source_) {
    if (auto known = peek()) return known;
    return settle(source_->wait_until(deadline, token));
  }
  std::unique_lock lock(cell_->mutex);
  (void)app_support::wait_on(cell_, lock, token, deadline, [&] { return outcome_.has_value(); });
  return outcome_;
}

BatchOutcome tally_batch_outcome(const OutcomeWaiter& waiter) { return waiter.peek().value_or(BatchOutcome::Pending); }

FrameStripWaker& NoThumbnailQueue::frame_strip_waker() { return waker_; }

OutcomeWaiterPtr NoThumbnailQueue::Waker::register_waiter(const std::string&) {
  // Nothing will ever extract frames here: the waiter is answered at once.
  auto waiter = std::make_shared<OutcomeWaiter>();
  waiter->answer(BatchOutcome::Without);
  return waiter;
}

}  // namespace kz::media_lib
