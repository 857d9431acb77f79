// Ordinary clients that keep a server busy: each on a thread of its own repeats one exchange, at
// most a given number of times, until stopped. Stopped and joined with the object.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kz::testing {

class RepeatingClients {
 public:
  // `each` clients from every address of `sources`, each asking at most `times` times; `ask` makes
  // one exchange from the given address and answers whether it was answered as it should be.
  RepeatingClients(const std::vector<std::string>& sources, size_t each, size_t times,
                   std::function<bool(const std::string& source)> ask)
      : ask_(std::move(ask)) {
    for (const auto& source : sources) {
      for (size_t i = 0; i < each; ++i) {
        threads_.emplace_back([this, source, times] {
          for (size_t k = 0; k < times && !stop_.load(); ++k) ++(ask_(source) ? answered_ : failed_);
          ++finished_;
        });
      }
    }
  }
  ~RepeatingClients() { stop(); }
  RepeatingClients(const RepeatingClients&) = delete;
  RepeatingClients& operator=(const RepeatingClients&) = delete;

  // Ends every client after its exchange under way, and waits for them.
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Exchanges answered as they should be, and the others.
  size_t answered() const { return answered_.load(); }
  size_t failed() const { return failed_.load(); }
  // Every client has made all its exchanges (or was stopped).
  bool done() const { return finished_ == threads_.size() || stop_.load(); }

 private:
  std::function<bool(const std::string&)> ask_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::atomic<size_t> failed_{0};
  std::atomic<size_t> finished_{0};
  std::vector<std::thread> threads_;
};

}  // namespace kz::testing
