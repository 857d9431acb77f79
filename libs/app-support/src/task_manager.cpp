#include "app-support/task_manager.hpp"

#include <pthread.h>

#include <exception>
#include <map>
#include <optional>

#include "app-support/runtime.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"

namespace kz::app_support {

namespace {
constexpr const char* kTaskTarget = "app_support::task_manager";

// Thread names are limited to 15 bytes.
void name_task_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

// Counts the workers that have not finished, by name; can be closed; drained when closed and
// empty.
struct TaskManager::Tracker : WaitCell {
  size_t live = 0;      // guarded by mutex
  bool closed = false;  // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> shutdown_began;  // guarded by mutex
  uint64_t next_id = 0;                                                 // guarded by mutex
  std::map<uint64_t, std::string> running;  // by registration; guarded by mutex

  uint64_t add(const std::string& name) {
    std::lock_guard guard(mutex);
    ++live;
    running.emplace(next_id, name);
    return next_id++;
  }
  void done(uint64_t id) {
    {
      std::lock_guard guard(mutex);
      --live;
      running.erase(id);
    }
    cv.notify_all();
  }
};

std::string short_duration_text(std::chrono::milliseconds duration) {
  const auto total = duration.count() < 0 ? 0 : duration.count();
  const auto secs = total / 1000;
  const auto ms = total % 1000;
  if (ms == 0) return fmt::format("{}s", secs);
  if (secs == 0) return fmt::format("{}ms", ms);
  return fmt::format("{}s {}ms", secs, ms);
}

TaskManager::TaskManager(Runtime& runtime) : runtime_(runtime), tracker_(std::make_shared<Tracker>()) {}

void TaskManager::spawn(std::string name, Worker worker, WorkerLife life) {
  CancellationToken child = root_.child_token();
  {
    std::lock_guard guard(names_mutex_);
    names_.push_back(name);
  }
  KZ_DEBUG(kTaskTarget, "[task] worker '{}' registered", name);
  const uint64_t id = tracker_->add(name);
  // Made here, so it is a child of the registering code's span and shares its trace.
  obs::Span span(obs::Level::Info, "worker", {{"worker", name}});
  auto tracker = tracker_;
  auto handle = runtime_.spawn_blocking([name, id, child, tracker, span, life, worker = std::move(worker)]() mutable {
    auto entered = span.enter();
    name_task_thread(name);
    if (!child.is_cancelled()) {
      try {
        worker(child);
      } catch (...) {
        // A worker that throws ends like a panicked task: its payload goes to the private log
        // and the task manager records no exit of its own.
        std::string payload = detail::panic_message(std::current_exception());
        KZ_ERROR(kTaskTarget, "[task] worker '{}' panicked; the payload was written to the private log", name);
        KZ_ERROR("private::sensitive", "{}", payload);
        name_task_thread("kz-blocking");
        entered.exit();
        worker = nullptr;  // what the worker holds is let go before it counts as finished
        tracker->done(id);
        return;
      }
    }
    if (child.is_cancelled()) {
      KZ_DEBUG(kTaskTarget, "[task] worker '{}' exited", name);
    } else if (life == WorkerLife::OnDemand) {
      KZ_DEBUG(kTaskTarget, "[task] worker '{}' finished its work; it is started again when there is more", name);
    } else {
      KZ_WARN(kTaskTarget, "[task] worker '{}' exited on its own; it will not run again this session", name);
    }
    name_task_thread("kz-blocking");
    entered.exit();
    // The worker's captures (guards, receivers, connections) are released before the drain
    // can see it finished, so nothing it held outlives a completed shutdown.
    worker = nullptr;
    tracker->done(id);
  });
  if (handle.is_finished() && !handle.join()) {
    // The runtime refused the task (it is shutting down): the worker never runs.
    KZ_WARN(kTaskTarget, "[task] worker '{}' could not be started: runtime is shutting down", name);
    tracker_->done(id);
  }
}

bool TaskManager::shutdown(std::chrono::milliseconds timeout) {
  {
    // Every request counts for the exit's wait (an exit that follows the shutdown before an
    // update install gets its own drain limit); only the first caller logs and cancels.
    std::lock_guard guard(tracker_->mutex);
    tracker_->shutdown_began = std::chrono::steady_clock::now();
    if (tracker_->closed || root_.is_cancelled()) return tracker_->live == 0;
    tracker_->closed = true;
  }
  KZ_INFO(kTaskTarget, "[task] shutdown requested; cancelling background workers");
  root_.cancel();
  tracker_->cv.notify_all();
  const auto deadline = deadline_after(timeout);
  std::unique_lock lock(tracker_->mutex);
  const auto all_done = [&] { return tracker_->live == 0; };
  bool drained = true;
  if (deadline) {
    drained = tracker_->cv.wait_until(lock, *deadline, all_done);
  } else {
    tracker_->cv.wait(lock, all_done);
  }
  lock.unlock();
  if (drained) {
    KZ_INFO(kTaskTarget, "[task] all background workers drained");
  } else {
    KZ_WARN(kTaskTarget, "[task] background workers did not drain within {}; abandoning", short_duration_text(timeout));
  }
  return drained;
}

std::vector<std::string> TaskManager::names() const {
  std::lock_guard guard(names_mutex_);
  return names_;
}

size_t TaskManager::running() const {
  std::lock_guard guard(tracker_->mutex);
  return tracker_->live;
}

std::vector<std::string> TaskManager::running_names() const {
  std::lock_guard guard(tracker_->mutex);
  std::vector<std::string> names;
  names.reserve(tracker_->running.size());
  for (const auto& [id, name] : tracker_->running) names.push_back(name);
  return names;
}

std::optional<std::chrono::steady_clock::time_point> TaskManager::shutdown_began() const {
  std::lock_guard guard(tracker_->mutex);
  return tracker_->shutdown_began;
}

}  // namespace kz::app_support
