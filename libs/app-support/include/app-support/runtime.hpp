// The process's one runtime: a bounded pool of executor threads for asynchronous command bodies
// and spawned tasks, and an elastic blocking pool for long or blocking work (file scans, tool
// runs, background workers). Tasks are plain functions run to completion on a thread; waiting
// inside a task is done with the cancellable waits of cancellation.hpp and the channels.
//
//   Runtime rt;
//   auto handle = rt.spawn([] { return 42; });
//   std::expected<int, std::string> r = handle.join();
//
// A task that throws completes its handle with the error "task panicked: <what>".
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app-support/cancellation.hpp"

namespace kz::app_support {

namespace detail {
template <class T>
struct JoinState : WaitCell {
  std::optional<std::expected<T, std::string>> result;  // guarded by mutex
};

template <class T>
void finish(const std::shared_ptr<JoinState<T>>& state, std::expected<T, std::string> result) {
  {
    std::lock_guard guard(state->mutex);
    state->result.emplace(std::move(result));
  }
  state->cv.notify_all();
}

std::string panic_message(std::exception_ptr error);
}  // namespace detail

// The result of a spawned task. Copies share the task; `join` takes the result out once.
template <class T>
class JoinHandle {
 public:
  using Result = std::expected<T, std::string>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  bool is_finished() const {
    std::lock_guard guard(state_->mutex);
    return state_->result.has_value();
  }

  // Waits for the task to finish, the token to be cancelled or the deadline to pass.
  WaitStatus wait(const CancellationToken& token,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const {
    std::unique_lock lock(state_->mutex);
    return wait_on(state_, lock, token, deadline, [&] { return state_->result.has_value(); });
  }

  // True when the task finished within `timeout`.
  bool wait_for(std::chrono::steady_clock::duration timeout) const {
    return wait(CancellationToken(), deadline_after(timeout)) == WaitStatus::Ready;
  }

  // Blocks until the task finished and takes its result.
  Result join() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    Result out = std::move(*state_->result);
    if constexpr (std::is_copy_constructible_v<T> || std::is_void_v<T>) {
      state_->result.emplace(out);  // a second join sees the same result
    } else {
      state_->result.emplace(std::unexpected(std::string("result already taken")));
    }
    return out;
  }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

class Runtime {
 public:
  struct Options {
    // The executor's size: 0 is the number of hardware threads, at least 2. Its threads start
    // as tasks arrive (one whenever a task finds none idle) and stay until the runtime stops.
    size_t worker_threads = 0;
    size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};  // idle blocking threads end after this
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops accepting tasks, lets the queued and running ones finish, and waits for every thread.
  // The application never destroys its runtime (the process ends around it), so a worker that
  // ignores cancellation cannot hold up the exit.
  // When the last owner of a shared runtime is released by one of its own tasks, the runtime
  // cannot wait for the thread it runs on: the destructor then returns at once and a thread of
  // its own, outside the pools, lets the remaining tasks finish, waits for the threads and frees
  // the pools. A runtime is never torn down from one of its own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f` on an executor thread.
  template <class F>
  auto spawn(F f) -> JoinHandle<std::invoke_result_t<F>> {
    return submit_task(std::move(f), false);
  }

  // Runs `f` on a thread of the blocking pool (a new thread when none is idle, up to the cap).
  template <class F>
  auto spawn_blocking(F f) -> JoinHandle<std::invoke_result_t<F>> {
    return submit_task(std::move(f), true);
  }

  // The executor's size (the threads it may run; they start on demand).
  size_t worker_threads() const;

  // The tasks of both pools that are queued or running now.
  size_t busy_tasks() const;

  // Waits until no task of either pool is queued or running, or until the deadline; true when
  // the runtime is idle then. A task that spawns another before it ends keeps the runtime busy
  // through the hand-over. Not for the runtime's own tasks: a task would wait for itself.
  bool wait_idle(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

 private:
  using Job = std::move_only_function<void()>;
  bool submit(Job job, bool blocking);

  template <class F>
  auto submit_task(F f, bool blocking) -> JoinHandle<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto state = std::make_shared<detail::JoinState<T>>();
    Job job = [state, f = std::optional<F>(std::move(f))]() mutable {
      std::expected<T, std::string> result = std::unexpected(std::string());
      try {
        if constexpr (std::is_void_v<T>) {
          (*f)();
          result.emplace();
        } else {
          result = (*f)();
        }
      } catch (...) {
        result = std::unexpected(detail::panic_message(std::current_exception()));
      }
      // What the task captured goes before its waiter wakes: a joiner never races the
      // release of state it handed to the task (a database closing, a lock guard, ...).
      f.reset();
      detail::finish(state, std::move(result));
    };
    if (!submit(std::move(job), blocking)) {
      detail::finish<T>(state, std::unexpected(std::string("runtime is shutting down")));
    }
    return JoinHandle<T>(std::move(state));
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kz::app_support
