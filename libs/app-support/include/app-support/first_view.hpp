// The window's first view: the first listing the page asked for has been answered. Work the
// person does not wait for (the background library pass, frame and cover backfills, indexing)
// holds its start until then, so it does not compete with that listing and the page's first
// paint for the database and the processor; a deadline starts it anyway when no listing comes
// (the window opened on another screen).
#pragma once

#include <chrono>
#include <memory>

#include "app-support/cancellation.hpp"
#include "app-support/task_manager.hpp"

namespace kz::app_support {

class FirstView {
 public:
  // The first listing has been answered: every waiter goes on. Later calls change nothing.
  void shown();
  bool is_shown() const;

  // Waits until shown, the deadline passes or the token is cancelled; false only when the token
  // was cancelled first.
  bool wait(const CancellationToken& token, std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<WaitCell> cell_ = std::make_shared<WaitCell>();
  bool shown_ = false;  // under cell_->mutex
};

// `worker` run once `view` is shown or `deadline` has passed; without a view, `worker` itself.
TaskManager::Worker after_first_view(std::shared_ptr<const FirstView> view,
                                     std::chrono::steady_clock::time_point deadline, TaskManager::Worker worker);

}  // namespace kz::app_support
