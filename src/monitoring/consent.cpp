/*
 * Keeps the consent choice of the process in three atomics and tells one listener of each change.
 * Readers take no lock; a mutex guards the listener and keeps writers apart. The decided mark is
 * stored last, so a thread that sees it also sees the flags stored before it.
 */
#include "monitoring/consent.hpp"

#include <atomic>
#include <mutex>

namespace kz::monitoring {

namespace {

std::atomic<bool> g_crash{false};
std::atomic<bool> g_analytics{false};
std::atomic<bool> g_decided{false};

struct Listener {
  std::mutex mutex;
  std::function<void(bool, bool)> fn;
};

Listener& listener() {
  static auto* l = new Listener();  // kept for the life of the process
  return *l;
}

}  // namespace

const std::atomic<bool>* crash_consent_flag() { return &g_crash; }

bool crash_consent() { return g_crash.load(std::memory_order_acquire); }
bool analytics_consent() { return g_analytics.load(std::memory_order_acquire); }
bool consent_decided() { return g_decided.load(std::memory_order_acquire); }

void set_consent_flags(bool crash, bool analytics) {
  std::function<void(bool, bool)> fn;
  {
    std::lock_guard lock(listener().mutex);
    g_crash.store(crash, std::memory_order_release);
    g_analytics.store(analytics, std::memory_order_release);
    g_decided.store(true, std::memory_order_release);
    // Copied under the lock and called after its release, so the listener may itself call
    // functions here that take the mutex.
    fn = listener().fn;
  }
  if (fn) fn(crash, analytics);
}

void set_consent_listener(std::function<void(bool, bool)> fn) {
  std::lock_guard lock(listener().mutex);
  listener().fn = std::move(fn);
}

void reset_consent_for_tests() {
  std::lock_guard lock(listener().mutex);
  g_crash = false;
  g_analytics = false;
  g_decided = false;
  listener().fn = nullptr;
}

}  // namespace kz::monitoring
