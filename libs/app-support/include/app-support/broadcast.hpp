// A bounded broadcast channel with a fixed capacity.
//
// - Every value sent while at least one receiver exists gets the next number of one 64-bit
//   sequence starting at 0; every receiver sees the values in that order.
// - The channel keeps the newest `capacity` numbered values; a value is released once every
//   receiver that existed when it was sent has read it, and is overwritten by the value
//   numbered `capacity` higher.
// - A new receiver reads from the next value sent. A receiver that fell more than `capacity`
//   behind gets one `Lagged` result with the number of values it missed and then continues
//   from the oldest value still kept.
// - With no receiver, a sent value is discarded and takes no number.
// - The channel is closed when the last sender is gone; receivers read what is left, then Closed.
// Senders never block beyond a short critical section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app-support/cancellation.hpp"

namespace kz::app_support {

namespace detail {
template <class T>
struct BroadcastState : WaitCell {
  struct Slot {
    std::optional<T> value;
    uint64_t seq = 0;
    size_t remaining = 0;  // receivers that have yet to read this value
  };
  explicit BroadcastState(size_t capacity) : capacity(capacity) {}
  const size_t capacity;
  // All guarded by mutex. The slots are made with the first value that is kept: a channel
  // nobody listens to costs no more than its state.
  std::vector<Slot> slots;
  uint64_t tail = 0;  // the number the next sent value gets
  size_t receivers = 0;
  size_t senders = 1;
  bool closed = false;

  Slot& slot(uint64_t seq) {
    if (slots.empty()) slots.resize(capacity);
    return slots[seq % capacity];
  }

  // One fewer reader for the value numbered `seq`; releases it after the last one.
  void release_one(Slot& s) {
    if (s.remaining > 0 && --s.remaining == 0) s.value.reset();
  }
};
}  // namespace detail

template <class T>
struct RecvResult {
  enum class Kind { Value, Lagged, Closed, Cancelled, Empty };
  Kind kind = Kind::Empty;
  std::optional<T> value;  // Kind::Value
  uint64_t lagged = 0;     // Kind::Lagged: how many values were skipped
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    --state_->receivers;
    // Give up our claim on every value we have not read.
    const uint64_t cap = state_->capacity;
    uint64_t from = position_;
    if (state_->tail > cap && from < state_->tail - cap) from = state_->tail - cap;
    for (uint64_t seq = from; seq < state_->tail; ++seq) {
      auto& s = state_->slot(seq);
      if (s.seq == seq) state_->release_one(s);
    }
  }

  // Blocks until a value, a lag report, the close of the channel, or cancellation.
  RecvResult<T> recv(const CancellationToken& token) {
    std::unique_lock lock(state_->mutex);
    const auto status =
        wait_on(state_, lock, token, std::nullopt, [&] { return position_ < state_->tail || state_->closed; });
    if (status == WaitStatus::Cancelled) return {RecvResult<T>::Kind::Cancelled};
    return take_locked();
  }

  // Like `recv` without waiting: Empty when nothing is there yet.
  RecvResult<T> try_recv() {
    std::lock_guard guard(state_->mutex);
    return take_locked();
  }

  // The number of the value this receiver reads next.
  uint64_t position() const { return position_; }

 private:
  template <class>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, uint64_t position)
      : state_(std::move(state)), position_(position) {}

  RecvResult<T> take_locked() {
    auto& st = *state_;
    if (position_ < st.tail) {
      const uint64_t cap = st.capacity;
      if (st.tail - position_ > cap) {
        const uint64_t oldest = st.tail - cap;
        const uint64_t skipped = oldest - position_;
        position_ = oldest;
        return {RecvResult<T>::Kind::Lagged, std::nullopt, skipped};
      }
      auto& s = st.slot(position_);
      ++position_;
      RecvResult<T> out{RecvResult<T>::Kind::Value};
      if (s.remaining == 1) {
        out.value = std::move(s.value);
        s.value.reset();
        s.remaining = 0;
      } else {
        out.value = s.value;
        st.release_one(s);
      }
      return out;
    }
    if (st.closed) return {RecvResult<T>::Kind::Closed};
    return {RecvResult<T>::Kind::Empty};
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  uint64_t position_;
};

template <class T>
class BroadcastSender {
 public:
  // A channel that keeps `capacity` values (at least 1), with no receiver yet.
  explicit BroadcastSender(size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->mutex);
      if (--state_->senders != 0) return;
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  // Sends to every live receiver; returns how many there were (0: the value was discarded).
  size_t send(T value) const {
    size_t receivers = 0;
    {
      std::lock_guard guard(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      auto& s = state_->slot(state_->tail);
      s.value.emplace(std::move(value));
      s.seq = state_->tail;
      s.remaining = receivers;
      ++state_->tail;
    }
    state_->cv.notify_all();
    return receivers;
  }

  // A receiver that reads from the next value sent.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard guard(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  size_t receiver_count() const {
    std::lock_guard guard(state_->mutex);
    return state_->receivers;
  }

  size_t capacity() const { return state_->capacity; }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace kz::app_support
