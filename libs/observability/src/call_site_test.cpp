// Each logging statement caches the level its target gets; every change of logger or level, and
// an explicit refresh, makes it ask again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "observability/log.hpp"
#include "observability/sinks.hpp"
#include "observability/span.hpp"

namespace kz::obs {
namespace {

// Tallies the questions put to enabled() and keeps accepted records as "target message" lines, so
// a test can tell a cached answer from a fresh one.
class CountingLogger : public Logger {
 public:
  bool enabled(Level level, std::string_view target) const override {
    asked.fetch_add(1, std::memory_order_relaxed);
    // The "quiet" target passes up to Warn whatever max holds; other targets follow max.
    return target == "quiet" ? level <= Level::Warn : level <= max.load();
  }
  void log(const Record& r) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(r.target) + " " + std::string(r.message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Writing to this alone tells the logging statements nothing; they keep their cached answers
  // until a refresh or a change of logger or level.
  std::atomic<Level> max{Level::Trace};
  mutable std::atomic<int> asked{0};
  std::mutex mutex;
  std::vector<std::string> seen;
};

constexpr std::string_view kQuiet = "quiet";

class CallSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_logger(logger);
    // With the facade's own limit at Trace, the logger's answers alone decide what is kept.
    set_max_level(Level::Trace);
  }
  void TearDown() override {
    // The logger and the level outlive the fixture, so both are put back for the next test.
    set_logger(nullptr);
    set_max_level(Level::Info);
  }
  // One statement per level, reached from a loop so the same sites are asked each time.
  void log_all(std::string_view tag) {
    for (const Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      KZ_LOG(l, "loud", "{} {}", tag, level_name(l));
      KZ_LOG(l, kQuiet, "{} {}", tag, level_name(l));
    }
  }
  std::shared_ptr<CountingLogger> logger = std::make_shared<CountingLogger>();
};

TEST_F(CallSiteTest, TheLoggerIsAskedOncePerStatementUntilSomethingChanges) {
  for (int i = 0; i < 50; ++i) KZ_DEBUG(kQuiet, "never {}", i);
  EXPECT_LE(logger->asked.load(), 5);  // one resolution: at most one question per level
  EXPECT_TRUE(logger->lines().empty());

  log_all("a");
  // The first pass has resolved both sites in log_all, so the second pass must leave this count
  // unchanged.
  const int asked = logger->asked.load();
  log_all("b");
  EXPECT_EQ(logger->asked.load(), asked);
  const auto lines = logger->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "loud b TRACE"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "quiet b WARN"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "quiet b INFO"), 0);
  EXPECT_EQ(lines.size(), 14u);  // (5 loud + 2 quiet) x 2
}

TEST_F(CallSiteTest, ChangesOfLoggerLevelOrAnswersReachEveryStatement) {
  log_all("warm");
  // This cap applies on top of the logger's answers: "loud" keeps ERROR and WARN, although the
  // logger itself would still accept TRACE.
  set_max_level(Level::Warn);
  log_all("capped");
  set_max_level(Level::Trace);
  log_all("restored");
  logger->max = Level::Info;
  log_all("stale");  // the logger's own answers changed without a refresh: the cache still holds
  refresh_log_levels();
  log_all("refreshed");
  auto other = std::make_shared<CountingLogger>();
  other->max = Level::Error;
  set_logger(other);
  log_all("other");
  set_logger(logger);

  const auto lines = logger->lines();
  // Requires exactly one match, so a line logged twice fails the EXPECT_TRUE checks just as a lost
  // one does.
  auto has = [&](const char* l) { return std::count(lines.begin(), lines.end(), l) == 1; };
  EXPECT_TRUE(has("loud capped WARN"));
  EXPECT_FALSE(has("loud capped INFO"));
  EXPECT_TRUE(has("loud restored TRACE"));
  EXPECT_TRUE(has("loud stale TRACE"));
  EXPECT_TRUE(has("loud refreshed INFO"));
  EXPECT_FALSE(has("loud refreshed DEBUG"));
  EXPECT_TRUE(has("quiet refreshed WARN"));
  const auto others = other->lines();
  // With max at Error, "loud" passes one level, while the fixed rule for "quiet" still passes
  // Error and Warn, which gives three lines.
  EXPECT_EQ(others, (std::vector<std::string>{"loud other ERROR", "quiet other ERROR", "quiet other WARN"}));
}

TEST_F(CallSiteTest, OffRecordsAndDynamicTargetsAreHandled) {
  Level off = Level::Off;
  KZ_LOG(off, "loud", "never");
  KZ_EVENT(off, "loud", {"k", "never"});
  // One statement serves both targets. The refused one comes first, so an answer remembered from
  // "quiet" would lose the "loud" record.
  for (const std::string target : {"quiet", "loud"}) {
    KZ_LOG_DYNAMIC_AT(Level::Info, target, target, "dynamic");
  }
  EXPECT_EQ(logger->lines(), (std::vector<std::string>{"loud dynamic"}));
}

// The application's own table: the database target is cut below info, the media-metadata reader
// below warn, and other targets pass everything.
class LineCounter : public LineSink {
 public:
  std::expected<void, std::error_code> write_line(std::string_view line) override {
    // Lines are recognised by a word of the message, which keeps the counts independent of how the
    // rest of the line is laid out. The counters are atomic because four threads log.
    if (line.find("statement") != std::string_view::npos) statements.fetch_add(1);
    if (line.find("tag") != std::string_view::npos) tags.fetch_add(1);
    return {};
  }
  std::atomic<int> statements{0}, tags{0};
};

TEST_F(CallSiteTest, AppLevelOverridesHoldOnEveryThread) {
  auto lines = std::make_shared<LineCounter>();
  LogTarget target;
  // The test keeps its own reference so that it can read the counters after the target is handed
  // over.
  target.destination = std::shared_ptr<LineSink>(lines);
  install_app_logging({target});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        KZ_DEBUG(kDatabaseLogTarget, "statement {}", i);
        KZ_INFO(kMediaMetadataLogTarget, "tag {}", i);
        KZ_WARN(kMediaMetadataLogTarget, "tag {}", i);
        KZ_INFO(kDatabaseLogTarget, "statement {}", i);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads times 500 rounds gives 2000 for the INFO statement alone; letting DEBUG through
  // as well would give 4000. The tags work the same way, with WARN passing and INFO refused.
  EXPECT_EQ(lines->statements.load(), 2000);
  EXPECT_EQ(lines->tags.load(), 2000);
  EXPECT_FALSE(enabled(Level::Debug, kDatabaseLogTarget));
  EXPECT_TRUE(enabled(Level::Trace, "media_lib::import"));
}

}  // namespace
}  // namespace kz::obs
