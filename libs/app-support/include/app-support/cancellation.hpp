// Cancellation tokens and the waits that honour them.
//
// A `CancellationToken` can be cancelled once. Tokens form a tree: `child_token()` derives a
// token that is cancelled together with its parent (and starts cancelled when the parent
// already is); cancelling a child leaves the parent alone. Copies of a token share its state.
//
// Every blocking wait of the runtime takes a token and returns early when it is cancelled;
// a background worker that only ever blocks in such waits stops promptly on shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kz::app_support {

namespace detail {
struct TokenNode;
}

class CancelRegistration;

class CancellationToken {
 public:
  // A fresh root token that nothing cancels until `cancel()` is called on it.
  CancellationToken();

  // A token cancelled with this one; already cancelled when this one is.
  CancellationToken child_token() const;

  // Cancels this token and every token derived from it. Returns true for the call that
  // actually cancelled it, false when it was cancelled already. Must not be called while
  // holding the lock of a channel or handle whose waits observe this token.
  bool cancel() const;

  bool is_cancelled() const;

  // Blocks until the token is cancelled.
  void wait() const;
  // Blocks until the token is cancelled or the time has passed; true when cancelled.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  // Runs `callback` once when the token is cancelled, on the cancelling thread, unless the
  // registration is dropped first. When the token is already cancelled nothing is run and the
  // registration is inert: callers check `is_cancelled()` after registering. The callback may
  // still be running on another thread after the registration is dropped, so it must own what
  // it touches (capture shared pointers, not references).
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  bool same_as(const CancellationToken& other) const { return node_ == other.node_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<detail::TokenNode> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  void reset();
  std::weak_ptr<detail::TokenNode> node_;
  uint64_t id_ = 0;
};

// The moment `timeout` from now, or none when that lies beyond what the clock can represent
// (a timeout of duration::max() and the like means "no deadline", not an overflow).
template <class Rep, class Period>
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::duration<Rep, Period> timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // Compared in the caller's unit, so that converting a huge timeout cannot overflow either.
  const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - now);
  if (timeout >= room) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Sleeps for `duration` unless the token is cancelled first. True when the whole time
// elapsed, false when the token was (or became) cancelled.
bool sleep_for(std::chrono::steady_clock::duration duration, const CancellationToken& token);

// The outcome of a wait on a condition.
enum class WaitStatus { Ready, Cancelled, TimedOut };

// A mutex and a condition variable that are shared (held through a shared pointer) by a
// channel or handle and the cancellation callbacks of the threads waiting on it.
struct WaitCell {
  std::mutex mutex;
  std::condition_variable cv;
};

// Waits on `cell` until `ready()` holds, the token is cancelled or the deadline passes.
// `lock` must hold `cell->mutex`; `ready` is evaluated under it. Readiness wins over
// cancellation when both hold.
template <class Ready>
WaitStatus wait_on(const std::shared_ptr<WaitCell>& cell, std::unique_lock<std::mutex>& lock,
                   const CancellationToken& token, std::optional<std::chrono::steady_clock::time_point> deadline,
                   Ready ready) {
  if (ready()) return WaitStatus::Ready;
  if (token.is_cancelled()) return WaitStatus::Cancelled;
  // Taking the cell's mutex in the callback orders the wake-up after our check: either we have
  // not checked yet (and will see the flag) or we are inside the wait (and get the notification).
  auto registration = token.on_cancel([cell] {
    std::lock_guard guard(cell->mutex);
    cell->cv.notify_all();
  });
  for (;;) {
    if (ready()) return WaitStatus::Ready;
    if (token.is_cancelled()) return WaitStatus::Cancelled;
    if (deadline) {
      if (cell->cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
        if (ready()) return WaitStatus::Ready;
        if (token.is_cancelled()) return WaitStatus::Cancelled;
        return WaitStatus::TimedOut;
      }
    } else {
      cell->cv.wait(lock);
    }
  }
}

// What a long walk (a folder tree, a list of files to read) asks before every entry, so that it
// ends within one entry of its token's cancellation: `next()` counts the entry and answers
// whether the walk goes on. Helpers of the walk (threads reading what it found) look at
// `stopped()`. `on_entry` sees each count as it is reached, on the walking thread (a test
// cancels there at a known entry).
class WalkStop {
 public:
  WalkStop() = default;
  explicit WalkStop(CancellationToken token, std::function<void(uint64_t)> on_entry = {})
      : token_(std::move(token)), on_entry_(std::move(on_entry)) {}
  WalkStop(const WalkStop&) = delete;
  WalkStop& operator=(const WalkStop&) = delete;

  bool next() {
    if (token_.is_cancelled()) return false;
    const uint64_t n = visited_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (on_entry_) on_entry_(n);
    return !token_.is_cancelled();
  }
  bool stopped() const { return token_.is_cancelled(); }
  uint64_t visited() const { return visited_.load(std::memory_order_relaxed); }
  const CancellationToken& token() const { return token_; }

 private:
  CancellationToken token_;
  std::function<void(uint64_t)> on_entry_;
  std::atomic<uint64_t> visited_{0};
};

}  // namespace kz::app_support
