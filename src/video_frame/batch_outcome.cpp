/*
 * Carries a one-byte answer between two owners through a shared, mutex-guarded cell, and folds
 * such answers into counts. Sending stores the code and then gives up the sender's share, so an
 * answered cell has a dead sender too, and readers must look at the code first.
 * tally_batch_outcome polls without blocking and empties the receiver it has counted.
 */
#include "video_frame/batch_outcome.hpp"

namespace kz::video_frame {
namespace detail {

struct OutcomeCell : app_support::WaitCell {
  std::optional<uint8_t> code;  // guarded by mutex
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

std::pair<OutcomeSender, OutcomeReceiver> outcome_channel() {
  auto cell = std::make_shared<detail::OutcomeCell>();
  return {OutcomeSender(cell), OutcomeReceiver(cell)};
}

// Reached from send, move assignment and the destructor; a repeated call finds cell_ null and does
// nothing. The flag is set under the mutex before the notify, so a woken waiter sees it.
void OutcomeSender::release() {
  if (!cell_) return;
  {
    std::lock_guard guard(cell_->mutex);
    cell_->sender_alive = false;
  }
  cell_->cv.notify_all();
  cell_.reset();
}

OutcomeSender& OutcomeSender::operator=(OutcomeSender&& other) noexcept {
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

OutcomeSender::~OutcomeSender() { release(); }

void OutcomeSender::send(uint8_t code) {
  if (!cell_) return;
  {
    std::lock_guard guard(cell_->mutex);
    // The first code stays. With the receiver gone nothing is stored, but the release below still
    // runs and ends this sender.
    if (!cell_->code && cell_->receiver_alive) cell_->code = code;
  }
  release();
}

bool OutcomeSender::receiver_dropped() const {
  if (!cell_) return true;
  std::lock_guard guard(cell_->mutex);
  return !cell_->receiver_alive;
}

void OutcomeReceiver::release() {
  if (!cell_) return;
  std::lock_guard guard(cell_->mutex);
  cell_->receiver_alive = false;
  cell_.reset();
}

OutcomeReceiver& OutcomeReceiver::operator=(OutcomeReceiver&& other) noexcept {
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

OutcomeReceiver::~OutcomeReceiver() { release(); }

OutcomeReceiver::State OutcomeReceiver::poll(uint8_t* code) const {
  if (!cell_) return State::Dropped;
  std::lock_guard guard(cell_->mutex);
  if (cell_->code) {
    if (code) *code = *cell_->code;
    return State::Answered;
  }
  return cell_->sender_alive ? State::Pending : State::Dropped;
}

OutcomeReceiver::State OutcomeReceiver::wait(const app_support::CancellationToken& token,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (!cell_) return State::Dropped;
  std::shared_ptr<app_support::WaitCell> cell = cell_;
  std::unique_lock lock(cell_->mutex);
  // The wait may also end on the token or the deadline, so the state is read afresh below; Pending
  // then means neither answer nor drop was seen.
  app_support::wait_on(cell, lock, token, deadline, [&] { return cell_->code || !cell_->sender_alive; });
  if (cell_->code) return State::Answered;
  return cell_->sender_alive ? State::Pending : State::Dropped;
}

TallyState tally_batch_outcome(BatchTally& tally, OutcomeReceiver& receiver) {
  uint8_t code = 0;
  const auto state = receiver.poll(&code);
  if (state == OutcomeReceiver::State::Pending) return TallyState::Pending;
  tally.done += 1;
  if (state == OutcomeReceiver::State::Dropped) {
    tally.failed += 1;
  } else if (code == kOutcomeFailed) {
    tally.failed += 1;
  } else if (code == kOutcomeSkipped) {
    tally.skipped += 1;
  } else if (code == kOutcomeCancelled) {
    tally.cancelled += 1;
  }
  // An emptied receiver polls as Dropped, so passing it in again would add one more to both done
  // and failed.
  receiver = OutcomeReceiver();
  return TallyState::Counted;
}

}  // namespace kz::video_frame
