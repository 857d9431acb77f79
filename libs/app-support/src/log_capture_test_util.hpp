// Test helper: captures every log record of the process while alive.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "observability/log.hpp"

namespace kz::app_support::testing {

struct CapturedRecord {
  obs::Level level;
  std::string target;
  std::string message;
};

class LogCapture : public obs::Logger {
 public:
  bool enabled(obs::Level, std::string_view) const override { return true; }
  void log(const obs::Record& r) override {
    std::lock_guard guard(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }

  std::vector<CapturedRecord> records() const {
    std::lock_guard guard(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.message);
    return out;
  }
  size_t count(std::string_view message) const {
    auto all = messages();
    return static_cast<size_t>(std::count(all.begin(), all.end(), message));
  }
  bool contains(std::string_view message) const { return count(message) > 0; }
  // Index of the first record with this message, or -1.
  long index_of(std::string_view message) const {
    auto all = messages();
    auto it = std::find(all.begin(), all.end(), message);
    return it == all.end() ? -1 : static_cast<long>(it - all.begin());
  }
  // Polls (briefly) until the message shows up; for lines logged by other threads.
  bool wait_for(std::string_view message, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (contains(message)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return contains(message);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs a capture as the process logger (all levels) for the scope.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) {
    obs::set_max_level(obs::Level::Trace);
    obs::set_logger(capture_);
  }
  ~ScopedLogCapture() { obs::set_logger(nullptr); }
  LogCapture* operator->() const { return capture_.get(); }
  LogCapture& operator*() const { return *capture_; }

 private:
  std::shared_ptr<LogCapture> capture_;
};

}  // namespace kz::app_support::testing
