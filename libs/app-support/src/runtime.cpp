#include "app-support/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kz::app_support {

std::string detail::panic_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked: <non-string panic payload>";
  }
}

namespace {

using Job = std::move_only_function<void()>;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The runtime whose pool the calling thread belongs to, if any.
thread_local const void* t_runtime = nullptr;

// Up to `max_threads` threads that take jobs from one queue. A thread starts when a job finds
// no idle one, and then stays until the executor stops.
struct Executor {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> queue;            // guarded by mutex
  bool stopping = false;            // guarded by mutex
  std::vector<std::thread> threads; // guarded by mutex
  size_t idle = 0;                  // guarded by mutex
  size_t max_threads = 2;
  const void* owner = nullptr;  // the runtime, for t_runtime

  void run() {
    name_thread("kz-runtime");
    t_runtime = owner;
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) return;  // stopping and drained
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release captures before taking the lock again
      lock.lock();
    }
  }

  bool submit(Job job) {
    std::unique_lock lock(mutex);
    if (stopping) return false;
    queue.push_back(std::move(job));
    if (queue.size() > idle && threads.size() < max_threads) {
      try {
        threads.emplace_back([this] { run(); });
      } catch (...) {
        // No new thread: a running one takes the job; with none at all, it runs here rather
        // than being lost.
        if (threads.empty()) {
          Job orphan = std::move(queue.back());
          queue.pop_back();
          lock.unlock();
          orphan();
          return true;
        }
      }
    }
    lock.unlock();
    cv.notify_one();
    return true;
  }

  void stop() {
    std::vector<std::thread> joining;
    {
      std::lock_guard guard(mutex);
      stopping = true;
      joining.swap(threads);
    }
    cv.notify_all();
    for (auto& t : joining) t.join();
  }
};

// Threads made on demand; an idle thread ends after the keep-alive time.
struct BlockingPool : std::enable_shared_from_this<BlockingPool> {
  std::mutex mutex;
  std::condition_variable cv;       // jobs and stop
  std::condition_variable exit_cv;  // the last thread left
  std::deque<Job> queue;            // guarded by mutex
  size_t threads = 0;               // guarded by mutex
  size_t idle = 0;                  // guarded by mutex
  bool stopping = false;            // guarded by mutex
  size_t max_threads = 512;
  std::chrono::milliseconds keep_alive{10'000};
  const void* owner = nullptr;  // the runtime, for t_runtime

  bool submit(Job job) {
    bool start_thread = false;
    {
      std::lock_guard guard(mutex);
      if (stopping) return false;
      queue.push_back(std::move(job));
      if (queue.size() > idle && threads < max_threads) {
        ++threads;
        start_thread = true;
      }
    }
    if (start_thread) {
      try {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
      } catch (...) {
        // No new thread: the job waits for a running one; with none left, run it here
        // rather than lose it.
        std::unique_lock lock(mutex);
        if (--threads == 0) exit_cv.notify_all();
        if (threads == 0 && !queue.empty()) {
          Job orphan = std::move(queue.back());
          queue.pop_back();
          lock.unlock();
          orphan();
        }
      }
    } else {
      cv.notify_one();
    }
    return true;
  }

  void run() {
    name_thread("kz-blocking");
    t_runtime = owner;
    std::unique_lock lock(mutex);
    for (;;) {
      while (!queue.empty()) {
        Job job = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
      }
      if (stopping) break;
      ++idle;
      const bool woke = cv.wait_for(lock, keep_alive, [&] { return stopping || !queue.empty(); });
      --idle;
      if (!woke) break;
    }
    if (--threads == 0) exit_cv.notify_all();
  }

  void stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    cv.notify_all();
    exit_cv.wait(lock, [&] { return threads == 0; });
  }
};

}  // namespace

// The tasks of both pools that are queued or running. A task counts from its submission until
// it has run and let go of what it captured, so work handed from one task to another (a task
// that spawns the next before it ends) never shows the runtime idle in between.
struct Activity {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  size_t busy = 0;  // guarded by mutex

  void begin() {
    std::lock_guard guard(mutex);
    ++busy;
  }
  void end() {
    bool idle = false;
    {
      std::lock_guard guard(mutex);
      idle = --busy == 0;
    }
    if (idle) cv.notify_all();
  }
};

struct Runtime::Impl {
  Executor executor;
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();
  Activity activity;

  // Lets the queued and running tasks finish and waits for every thread of both pools.
  void stop() {
    executor.stop();
    blocking->stop();
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  size_t n = options.worker_threads;
  if (n == 0) n = std::max<size_t>(2, std::thread::hardware_concurrency());
  impl_->blocking->max_threads = std::max<size_t>(1, options.max_blocking_threads);
  impl_->blocking->keep_alive = options.blocking_keep_alive;
  impl_->executor.owner = impl_.get();
  impl_->blocking->owner = impl_.get();
  impl_->executor.max_threads = n;
}

Runtime::~Runtime() {
  if (t_runtime != impl_.get()) {
    impl_->stop();
    return;
  }
  // The last owner went away on one of the runtime's own threads (a task held it), and a thread
  // cannot wait for itself: a thread outside both pools finishes the shutdown and frees the
  // pools once every one of their threads, this one included, has ended.
  Impl* impl = impl_.release();
  try {
    std::thread([impl] {
      name_thread("kz-runtime-end");
      impl->stop();
      delete impl;
    }).detach();
  } catch (...) {
    // No thread to wait with: stop taking tasks and leave the pools to run down on their own.
    // Their state is never freed, so no thread of theirs can outlive it.
    {
      std::lock_guard guard(impl->executor.mutex);
      impl->executor.stopping = true;
      for (auto& t : impl->executor.threads) t.detach();
    }
    impl->executor.cv.notify_all();
    std::lock_guard guard(impl->blocking->mutex);
    impl->blocking->stopping = true;
    impl->blocking->cv.notify_all();
  }
}

size_t Runtime::worker_threads() const { return impl_->executor.max_threads; }

bool Runtime::submit(Job job, bool blocking) {
  Activity& activity = impl_->activity;
  activity.begin();
  // The pools outlive every job they run (they are stopped only once their threads have ended).
  Job counted = [&activity, job = std::move(job)]() mutable {
    job();
    job = nullptr;
    activity.end();
  };
  const bool accepted =
      blocking ? impl_->blocking->submit(std::move(counted)) : impl_->executor.submit(std::move(counted));
  if (!accepted) activity.end();
  return accepted;
}

size_t Runtime::busy_tasks() const {
  std::lock_guard guard(impl_->activity.mutex);
  return impl_->activity.busy;
}

bool Runtime::wait_idle(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  const Activity& activity = impl_->activity;
  std::unique_lock lock(activity.mutex);
  const auto idle = [&] { return activity.busy == 0; };
  if (!deadline) {
    activity.cv.wait(lock, idle);
    return true;
  }
  return activity.cv.wait_until(lock, *deadline, idle);
}

}  // namespace kz::app_support
