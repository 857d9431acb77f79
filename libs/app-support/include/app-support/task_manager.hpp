// The task manager: every long-running background activity runs as a named worker under its
// own child of one root cancellation token, on a thread of the runtime's blocking pool.
// Registration and exit are logged; shutdown cancels every worker at once and waits a bounded
// time for them to finish.
//
// A worker is a function of its token. It must do its waiting through the cancellable waits
// of the runtime so that it returns promptly once the token fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app-support/cancellation.hpp"

namespace kz::app_support {

class Runtime;

// The drain limit of the exit cleanup.
inline constexpr std::chrono::milliseconds kWorkerDrainTimeout{5000};

// "5s" for whole seconds; shorter or uneven limits as "250ms" or "1s 500ms".
std::string short_duration_text(std::chrono::milliseconds duration);

// How a worker's own end is read. A session worker runs until shutdown cancels it, so ending by
// itself is a fault worth a warning. An on-demand worker is started when work arrives and ends
// once it has done it; the next work starts a new one, so its end is routine.
enum class WorkerLife { Session, OnDemand };

class TaskManager {
 public:
  using Worker = std::function<void(const CancellationToken&)>;

  // The runtime must outlive the task manager's workers.
  explicit TaskManager(Runtime& runtime);
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Registers `name` and runs `worker` with a child token of the root. After shutdown the
  // token starts cancelled and the worker is not run at all (its exit is still logged).
  void spawn(std::string name, Worker worker, WorkerLife life = WorkerLife::Session);

  // Cancels every worker and waits at most `timeout` for them to finish; true when none runs
  // any more. A second call (or a call after the root was cancelled) returns at once, logs
  // nothing and answers whether a worker still runs.
  bool shutdown(std::chrono::milliseconds timeout = kWorkerDrainTimeout);

  // Every name registered so far, in registration order.
  std::vector<std::string> names() const;

  // The number of workers that have not finished yet.
  size_t running() const;
  // Their names, in registration order.
  std::vector<std::string> running_names() const;

  // When the last shutdown was requested (a second call counts too); none before the first.
  std::optional<std::chrono::steady_clock::time_point> shutdown_began() const;

  const CancellationToken& root_token() const { return root_; }
  Runtime& runtime() const { return runtime_; }

  struct Tracker;

 private:
  Runtime& runtime_;
  CancellationToken root_;
  mutable std::mutex names_mutex_;
  std::vector<std::string> names_;  // guarded by names_mutex_
  std::shared_ptr<Tracker> tracker_;
};

}  // namespace kz::app_support
