#include "util-common/start_limits.hpp"

#include <atomic>

namespace kz::util {
namespace {

// Written once, before the flag is set; read between fork and exec, where no lock may be taken.
rlimit g_start_nofile{};
std::atomic<bool> g_recorded{false};
std::atomic<bool> g_recording{false};

}  // namespace

void record_start_limits() {
  if (g_recording.exchange(true)) return;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) {
    g_recording = false;
    return;
  }
  g_start_nofile = now;
  g_recorded.store(true, std::memory_order_release);
}

std::optional<rlimit> start_descriptor_limit() {
  if (!g_recorded.load(std::memory_order_acquire)) return std::nullopt;
  return g_start_nofile;
}

bool restore_start_limits() noexcept {
  if (!g_recorded.load(std::memory_order_acquire)) return true;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return false;
  // Only the soft limit was raised: the hard limit stays as it is now.
  rlimit wanted = now;
  wanted.rlim_cur = g_start_nofile.rlim_cur;
  if (now.rlim_max != RLIM_INFINITY && (wanted.rlim_cur == RLIM_INFINITY || wanted.rlim_cur > now.rlim_max)) {
    wanted.rlim_cur = now.rlim_max;
  }
  if (wanted.rlim_cur == now.rlim_cur) return true;
  return ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

}  // namespace kz::util
