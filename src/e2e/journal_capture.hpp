// The operation journal as the vault-service tests read it. The journal's sink list is set
// once per process, so a test binary installs one collecting sink the first time it is asked.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "monitoring/journal.hpp"

namespace kz::e2e::test {

class CollectingSink final : public monitoring::JournalSink {
 public:
  bool accepts(const monitoring::JournalEvent&) const override { return true; }
  void record(const monitoring::JournalEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<monitoring::JournalEvent> of_kind(std::string_view kind) {
    std::lock_guard lock(mutex_);
    std::vector<monitoring::JournalEvent> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Events of `kind` about one medium.
  std::vector<monitoring::JournalEvent> about(std::string_view kind, int64_t media_id) {
    auto all = of_kind(kind);
    std::erase_if(all, [&](const auto& e) { return e.media_id != media_id; });
    return all;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Every event so far, leaving none.
  std::vector<monitoring::JournalEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<monitoring::JournalEvent> events_;
};

inline CollectingSink& journal() {
  static auto sink = [] {
    auto s = std::make_shared<CollectingSink>();
    EXPECT_TRUE(monitoring::install_journal_sinks({s}));
    return s;
  }();
  return *sink;
}

}  // namespace kz::e2e::test
