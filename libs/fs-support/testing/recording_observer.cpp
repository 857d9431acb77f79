/*
 * Routes write events to whichever observer is in scope. One forwarder is installed for the whole
 * process on first use; a scope swaps the shared target pointer and restores the former one when
 * it ends, so nested scopes must end in reverse order. Recorded events are kept and read under a
 * mutex.
 */
#include "fs-support-testing/recording_observer.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kz::fs_support::testing {
namespace {

std::atomic<WriteObserver*> g_target{nullptr};

class Forwarder final : public WriteObserver {
 public:
  void observe(const WriteEvent& event) override {
    if (WriteObserver* t = g_target.load(std::memory_order_acquire)) t->observe(event);
  }
};

}  // namespace

WriteObserver& forwarding_observer() {
  // A function-local static runs this once even when first calls race, and the raw pointer is
  // taken before the move empties `f`.
  static WriteObserver* forwarder = [] {
    auto f = std::make_shared<Forwarder>();
    WriteObserver* raw = f.get();
    if (!install_write_observer(std::move(f))) {
      std::fprintf(stderr, "a write observer was installed before the test forwarder\n");
      std::abort();
    }
    return raw;
  }();
  return *forwarder;
}

ScopedObserver::ScopedObserver(WriteObserver& target) {
  forwarding_observer();
  previous_ = g_target.exchange(&target, std::memory_order_acq_rel);
}

ScopedObserver::~ScopedObserver() { g_target.store(previous_, std::memory_order_release); }

void RecordingObserver::observe(const WriteEvent& e) {
  // Building the record before locking keeps the critical section down to the push.
  RecordedEvent r{e.op,
                  e.path,
                  e.to ? std::optional<std::filesystem::path>(*e.to) : std::nullopt,
                  e.bytes,
                  e.outcome,
                  e.error,
                  e.caller.file_name(),
                  e.caller.line()};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(r));
}

std::vector<RecordedEvent> RecordingObserver::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingObserver::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace kz::fs_support::testing
