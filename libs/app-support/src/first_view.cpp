/*
 * Lets background work wait until the first view has been shown, so long as a deadline has not
 * passed. `shown` sets a flag once and wakes the waiters.
 */
#include "app-support/first_view.hpp"

#include <mutex>
#include <utility>

namespace kz::app_support {

void FirstView::shown() {
  std::lock_guard lock(cell_->mutex);
  if (shown_) return;
  shown_ = true;
  cell_->cv.notify_all();
}

bool FirstView::is_shown() const {
  std::lock_guard lock(cell_->mutex);
  return shown_;
}

bool FirstView::wait(const CancellationToken& token, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(cell_->mutex);
  // A passed deadline counts as permission to go on; false is returned only for cancellation.
  return wait_on(cell_, lock, token, deadline, [this] { return shown_; }) != WaitStatus::Cancelled;
}

TaskManager::Worker after_first_view(std::shared_ptr<const FirstView> view,
                                     std::chrono::steady_clock::time_point deadline, TaskManager::Worker worker) {
  // Without a view there is nothing to wait for. An empty worker is returned as it is, so the
  // caller can still see that it is empty.
  if (!view || !worker) return worker;
  return [view = std::move(view), deadline, worker = std::move(worker)](const CancellationToken& token) {
    if (!view->wait(token, deadline)) return;
    worker(token);
  };
}

}  // namespace kz::app_support
