/*
 * Implements a tree of cancellation flags. A token is a handle onto a shared node; cancelling a
 * node sets its flag, wakes its waiters, runs its callbacks and then goes down to its live
 * children, never up to the parent. The node's mutex covers the flag change, the child list and
 * the callbacks, so a child or callback added during a cancel is either picked up by it or finds
 * the flag already set.
 */
#include "app-support/cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace kz::app_support {

namespace detail {

struct TokenNode {
  std::mutex mutex;
  std::condition_variable cv;  // wakes `CancellationToken::wait*`
  std::atomic<bool> cancelled{false};
  // Guarded by `mutex`. Children are held weakly: a child nobody uses any more is let go.
  std::vector<std::weak_ptr<TokenNode>> children;
  size_t prune_at = 16;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t next_callback_id = 1;
  // Parents are held strongly and children weakly, so a chain stays connected while its
  // deepest token is in use.
  std::shared_ptr<TokenNode> parent;

  // The first caller to set the flag does all the work and gets true; a later or concurrent caller
  // gets false, possibly while the first is still running callbacks.
  bool cancel() {
    std::vector<std::shared_ptr<TokenNode>> kids;
    std::vector<std::pair<uint64_t, std::function<void()>>> to_run;
    {
      std::lock_guard guard(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return false;
      // Stored under the mutex although it is atomic: a waiter that has just tested the flag and
      // is about to sleep would otherwise miss the notify. The release pairs with the acquire in
      // `is_cancelled`.
      cancelled.store(true, std::memory_order_release);
      for (auto& weak : children) {
        if (auto kid = weak.lock()) kids.push_back(std::move(kid));
      }
      children.clear();
      to_run = std::move(callbacks);
      callbacks.clear();
    }
    cv.notify_all();
    // Callbacks and children run without our lock held, so a callback may take other locks.
    for (auto& [id, callback] : to_run) callback();
    for (auto& kid : kids) kid->cancel();
    return true;
  }
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenNode>();
  child->parent = node_;
  std::lock_guard guard(node_->mutex);
  if (node_->cancelled.load(std::memory_order_relaxed)) {
    // Nothing will come down from a parent that is already cancelled, so the child starts
    // cancelled and is not linked.
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    auto& kids = node_->children;
    // Dead entries are swept only at the threshold, which then moves to twice the survivors: 10
    // left of 16 gives 20, 3 left gives 16.
    if (kids.size() >= node_->prune_at) {
      std::erase_if(kids, [](const std::weak_ptr<detail::TokenNode>& w) { return w.expired(); });
      node_->prune_at = std::max<size_t>(16, kids.size() * 2);
    }
    kids.push_back(child);
  }
  return CancellationToken(std::move(child));
}

bool CancellationToken::cancel() const { return node_->cancel(); }

bool CancellationToken::is_cancelled() const { return node_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::wait() const {
  std::unique_lock lock(node_->mutex);
  node_->cv.wait(lock, [&] { return node_->cancelled.load(std::memory_order_relaxed); });
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  const auto deadline = deadline_after(timeout);
  if (!deadline) {
    wait();
    return true;
  }
  return wait_until(*deadline);
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(node_->mutex);
  return node_->cv.wait_until(lock, deadline, [&] { return node_->cancelled.load(std::memory_order_relaxed); });
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  std::lock_guard guard(node_->mutex);
  // The callback is dropped without being run, and the empty registration has nothing to undo.
  if (node_->cancelled.load(std::memory_order_relaxed)) return {};
  const uint64_t id = node_->next_callback_id++;
  node_->callbacks.emplace_back(id, std::move(callback));
  return CancelRegistration(node_, id);
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : node_(std::move(other.node_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Takes out the callback held so far, which would otherwise stay registered with no owner.
    reset();
    node_ = std::move(other.node_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  // Ids start at 1, so 0 marks an empty, moved-from or already reset registration.
  if (id_ == 0) return;
  if (auto node = node_.lock()) {
    std::lock_guard guard(node->mutex);
    std::erase_if(node->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
  id_ = 0;
  node_.reset();
}

bool sleep_for(std::chrono::steady_clock::duration duration, const CancellationToken& token) {
  return !token.wait_for(duration);
}

}  // namespace kz::app_support
