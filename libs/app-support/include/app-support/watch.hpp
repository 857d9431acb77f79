// A watch channel: one current value with a version. Senders replace or modify the value
// (each change bumps the version and wakes every receiver); receivers remember the version
// they have seen and wait for a newer one. The channel is closed when the last sender is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app-support/cancellation.hpp"

namespace kz::app_support {

namespace detail {
template <class T>
struct WatchState : WaitCell {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;               // guarded by mutex
  uint64_t version = 0;  // guarded by mutex
  size_t senders = 1;    // guarded by mutex
  bool closed = false;   // guarded by mutex
};
}  // namespace detail

enum class WatchStatus { Changed, Closed, Cancelled };

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard guard(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard guard(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard guard(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until the value changes after the version last seen (Changed; the value is not
  // marked seen), the channel closes with nothing new (Closed) or the token is cancelled.
  WatchStatus changed(const CancellationToken& token) {
    std::unique_lock lock(state_->mutex);
    const auto status =
        wait_on(state_, lock, token, std::nullopt, [&] { return state_->version != seen_ || state_->closed; });
    if (status == WaitStatus::Cancelled) return WatchStatus::Cancelled;
    return state_->version != seen_ ? WatchStatus::Changed : WatchStatus::Closed;
  }

  // Waits until `pred(value)` holds (checking the current value first). Returns Changed when it
  // holds, Closed when the channel closed without it holding, Cancelled on cancellation.
  template <class Pred>
  WatchStatus wait_for(Pred pred, const CancellationToken& token) {
    std::unique_lock lock(state_->mutex);
    const auto status = wait_on(state_, lock, token, std::nullopt,
                                [&] { return pred(std::as_const(state_->value)) || state_->closed; });
    seen_ = state_->version;
    if (status == WaitStatus::Cancelled) return WatchStatus::Cancelled;
    return pred(std::as_const(state_->value)) ? WatchStatus::Changed : WatchStatus::Closed;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(const WatchSender& other) : state_(other.state_) {
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->mutex);
      if (--state_->senders != 0) return;
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  void send(T value) {
    send_modify([&](T& current) { current = std::move(value); });
  }

  // Changes the value in place under the lock; always bumps the version and wakes receivers.
  template <class F>
  void send_modify(F&& modify) {
    {
      std::lock_guard guard(state_->mutex);
      modify(state_->value);
      ++state_->version;
    }
    state_->cv.notify_all();
  }

  T borrow() const {
    std::lock_guard guard(state_->mutex);
    return state_->value;
  }

  // A receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard guard(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace kz::app_support
