// Work spread over a few threads: many independent steps, each of which mostly waits (on a
// device, on the kernel), overlap instead of queueing behind each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace kz::util {

// Calls `work(k)` for every k below `count`, on up to `workers` threads (the calling one among
// them), each taking the next k as it finishes one. Without threads to be had the running ones
// (at least the caller) do it all. Returns when every call has returned.
template <class F>
void run_on_threads(size_t count, size_t workers, F&& work) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(k);
  };
  std::vector<std::thread> helpers;
  for (size_t w = 1; w < std::min(workers, count); ++w) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain();
  for (auto& t : helpers) t.join();
}

}  // namespace kz::util
