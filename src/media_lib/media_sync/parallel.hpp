// Work over a list on the blocking pool, a fixed number of files at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "app-support/cancellation.hpp"
#include "app-support/runtime.hpp"

namespace kz::media_lib::media_sync {

// Runs `f(item)` for every item with at most `width` calls at once; a result is absent where `f`
// gave none, where its task failed, or where the token was cancelled before the item was
// started. Blocks until every started call is done.
template <class In, class F>
auto run_bounded(app_support::Runtime& runtime, const std::vector<In>& items, size_t width,
                 const app_support::CancellationToken& token, F f)
    -> std::vector<std::optional<typename std::invoke_result_t<F&, const In&>::value_type>> {
  using Out = typename std::invoke_result_t<F&, const In&>::value_type;
  auto results = std::make_shared<std::vector<std::optional<Out>>>(items.size());
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto shared_items = std::make_shared<const std::vector<In>>(items);
  const size_t workers = std::min(width, items.size());
  std::vector<app_support::JoinHandle<bool>> handles;
  handles.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    handles.push_back(runtime.spawn_blocking([results, next, shared_items, token, f]() mutable {
      for (size_t i = next->fetch_add(1); i < shared_items->size(); i = next->fetch_add(1)) {
        if (token.is_cancelled()) break;
        (*results)[i] = f((*shared_items)[i]);
      }
      return true;
    }));
  }
  for (auto& h : handles) (void)h.join();
  return std::move(*results);
}

}  // namespace kz::media_lib::media_sync
