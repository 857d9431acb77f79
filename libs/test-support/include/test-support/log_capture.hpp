// Installs a logger that keeps every record (level, target, message) for the test's scope.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "observability/log.hpp"

namespace kz::testing {

struct CapturedRecord {
  obs::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() { obs::set_logger(sink_); }
  ~LogCapture() { obs::set_logger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const { return sink_->records(); }
  // Messages of the records of `target` (all targets when empty).
  std::vector<std::string> messages(std::string_view target = {}) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (target.empty() || r.target == target) out.push_back(r.message);
    }
    return out;
  }
  // Messages at `level` that contain `part`.
  std::vector<std::string> find(obs::Level level, std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level && r.message.find(part) != std::string::npos) out.push_back(r.message);
    }
    return out;
  }
  // How many records carry exactly this message.
  size_t count(std::string_view message) const {
    const auto all = messages();
    return static_cast<size_t>(std::count(all.begin(), all.end(), message));
  }
  bool contains(std::string_view message) const { return count(message) > 0; }
  // Position of the first record with exactly this message, or -1.
  long index_of(std::string_view message) const {
    const auto all = messages();
    const auto it = std::find(all.begin(), all.end(), message);
    return it == all.end() ? -1 : static_cast<long>(it - all.begin());
  }
  // Polls until a record with this message arrives (lines logged by other threads), with a
  // generous deadline: a loaded machine is slow, not stuck.
  bool wait_for(std::string_view message, std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!contains(message)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  class Sink : public obs::Logger {
   public:
    bool enabled(obs::Level, std::string_view) const override { return true; }
    void log(const obs::Record& r) override {
      std::lock_guard lock(mutex_);
      records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::vector<CapturedRecord> records() const {
      std::lock_guard lock(mutex_);
      return records_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace kz::testing
