// The report path allocates nothing inside the observer (re-entry) and the log observer
// formats nothing for a disabled level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "fs-support-testing/recording_observer.hpp"
#include "fs-support/log_observer.hpp"
#include "observability/log.hpp"

namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Every form of new that the replaced deletes may free comes from malloc too: otherwise memory
// of the runtime's own nothrow new (a sorting buffer's) would be handed to free, which a
// sanitized build reports as a mismatch.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kz::fs_support {
namespace {

class Counting {
 public:
  Counting() {
    t_allocations = 0;
    t_counting = true;
  }
  ~Counting() { t_counting = false; }
  size_t count() const { return t_allocations; }
};

// Reports from inside its own observe call and counts what that costs.
class NestedReporter : public WriteObserver {
 public:
  void observe(const WriteEvent& e) override {
    Counting c;
    notify_write_observer(WriteOp::Write, e.path, nullptr, 3, WriteOutcome::Done, {}, e.caller);
    report_gate_result(WriteOp::RemoveFile, e.path, std::unexpected(std::make_error_code(std::errc::io_error)),
                       e.caller);
    nested_allocations = c.count();
    ++calls;
  }
  size_t nested_allocations = 99;
  int calls = 0;
};

TEST(ReportAllocTest, ReentrantReportsAllocateNothing) {
  NestedReporter nested;
  testing::ScopedObserver scope(nested);
  const fs::path p = "/nonexistent/kz/x";
  report_gate_result(WriteOp::CreateDir, p, {}, std::source_location::current());
  EXPECT_EQ(nested.calls, 1);  // the nested reports were not delivered
  EXPECT_EQ(nested.nested_allocations, 0u);
}

class NullLogger : public obs::Logger {
 public:
  bool enabled(obs::Level level, std::string_view) const override { return level <= obs::Level::Warn; }
  void log(const obs::Record&) override { ++lines; }
  int lines = 0;
};

TEST(ReportAllocTest, LogObserverFormatsNothingForDisabledLevels) {
  auto logger = std::make_shared<NullLogger>();
  obs::set_logger(logger);
  obs::set_max_level(obs::Level::Info);
  LogObserver observer("fs_write", std::string("/home/someone"));
  const fs::path path = "/home/someone/a/rather/long/path/to/a/file/that/would/need/a/heap/buffer.json";
  const fs::path to = "/home/someone/another/rather/long/path/to/a/file/name/for/the/heap.json";
  const auto here = std::source_location::current();
  size_t allocations;
  {
    Counting c;
    observer.observe(WriteEvent{WriteOp::Write, path, nullptr, 42, WriteOutcome::Done, {}, here});       // TRACE
    observer.observe(WriteEvent{WriteOp::Rename, path, &to, std::nullopt, WriteOutcome::Done, {}, here});  // DEBUG
    allocations = c.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(logger->lines, 0);
  // The enabled case does format and log (so the count above is not vacuous).
  {
    Counting c;
    observer.observe(WriteEvent{WriteOp::Rename, path, &to, std::nullopt, WriteOutcome::Failed,
                                std::make_error_code(std::errc::io_error), here});
    allocations = c.count();
  }
  EXPECT_GT(allocations, 0u);
  EXPECT_EQ(logger->lines, 1);
  obs::set_logger(nullptr);
}

}  // namespace
}  // namespace kz::fs_support
