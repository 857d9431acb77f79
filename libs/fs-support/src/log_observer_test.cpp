/*
 * Drives the write gate with a LogObserver installed and compares the log lines that come out.
 * Calls pass from the gate to the observer, then through the log level checks to a
 * CapturingLogger, from which a test takes the lines. The logger and the maximum level are shared
 * state outside the fixture, so it sets both before each test and puts them back afterwards.
 * Redaction is tested directly, without gate or logger.
 */
#include "fs-support/log_observer.hpp"

#include "observability/encoder.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fs-support-testing/recording_observer.hpp"
#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "observability/log.hpp"

namespace kz::fs_support {
namespace {

using testing::ScopedObserver;
using kz::testing::TempDir;

// Holds owned copies of a record's text, so a test can compare it after the log call has returned.
struct Line {
  obs::Level level;
  std::string target, module, message;
};

// Stores what it is given under a lock and has a threshold of its own, separate from the level set
// with set_max_level.
class CapturingLogger : public obs::Logger {
 public:
  explicit CapturingLogger(obs::Level max) : max_(max) {}
  // Severe levels have the smaller values: with a maximum of Warn, Warn passes and Debug does not.
  bool enabled(obs::Level level, std::string_view) const override { return level <= max_; }
  void log(const obs::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.module), std::string(r.message)});
  }
  std::vector<Line> take() {
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so the next take returns only lines logged since.
    return std::exchange(lines_, {});
  }

 private:
  obs::Level max_;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Builds the expected caller text without the quoting of the real code, so it matches only while
// the source path needs no quotes.
std::string caller_of(const std::source_location& l) {
  return std::string(l.file_name()) + ":" + std::to_string(l.line()) + ":" + std::to_string(l.column());
}

// The order of the members matters: observer_ takes its home folder from dir_, and scope_ refers
// to observer_. Destruction runs in reverse, so the scope ends while the observer still exists.
class LogObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    obs::set_logger(logger_);
    obs::set_max_level(obs::Level::Trace);
  }
  void TearDown() override {
    obs::set_logger(nullptr);
    obs::set_max_level(obs::Level::Info);
  }
  TempDir dir_;
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>(obs::Level::Trace);
  LogObserver observer_{"fs_write", dir_.path().string()};
  ScopedObserver scope_{observer_};
};

TEST_F(LogObserverTest, LinesForEachCaseWithHomeRedacted) {
  const auto home = dir_.path();
  testing::write_plain_file(home / "a", "x");
  // One location is passed to all the gate calls, so each expected line can share the same caller
  // text.
  const auto here = std::source_location::current();
  const std::string caller = caller_of(here);

  ASSERT_TRUE(gate_write(home / "w.txt", "hello", here));
  ASSERT_TRUE(gate_copy(home / "a", home / "b", here));
  ASSERT_TRUE(gate_rename(home / "b", home / "c", here));
  // Removing a file that is not there succeeds here and is logged as a noop, while the next two
  // calls fail on missing paths and log at Warn.
  ASSERT_TRUE(gate_remove_file_if_exists(home / "missing", here));
  ASSERT_FALSE(gate_remove_dir_all(home / "nope", here));
  ASSERT_FALSE(gate_rename(home / "nope", home / "c2", here));
  ASSERT_FALSE(gate_write(home / "no/such", "abc", here));
  ASSERT_TRUE(gate_create_dir_all(home / "d", here));

  // The lines stand in the order of the calls above. The plain write of "a" has none, since it
  // does not pass through the gate, and the copy reports 1 byte because "a" holds just "x". The
  // module is left blank because the loop compares it with kModule instead.
  const std::vector<Line> want = {
      {obs::Level::Trace, "fs_write", "",
       "event=fs_write op=write outcome=done path=$HOME/w.txt bytes=5 caller=" + caller +
           " message=\"filesystem write\""},
      {obs::Level::Trace, "fs_write", "",
       "event=fs_write op=copy outcome=done path=$HOME/a bytes=1 caller=" + caller + " message=\"filesystem write\""},
      {obs::Level::Debug, "fs_write", "",
       "event=fs_write op=rename outcome=done path=$HOME/b to=$HOME/c caller=" + caller +
           " message=\"filesystem mutation\""},
      {obs::Level::Debug, "fs_write", "",
       "event=fs_write op=remove_file outcome=noop path=$HOME/missing caller=" + caller +
           " message=\"filesystem mutation\""},
      {obs::Level::Warn, "fs_write", "",
       "event=fs_write_failed op=remove_dir_all path=$HOME/nope caller=" + caller +
           " error=\"No such file or directory\" message=\"filesystem write failed\""},
      {obs::Level::Warn, "fs_write", "",
       "event=fs_write_failed op=rename path=$HOME/nope to=$HOME/c2 caller=" + caller +
           " error=\"No such file or directory\" message=\"filesystem write failed\""},
      {obs::Level::Warn, "fs_write", "",
       "event=fs_write_failed op=write path=$HOME/no/such caller=" + caller +
           " error=\"No such file or directory\" message=\"filesystem write failed\""},
      {obs::Level::Trace, "fs_write", "",
       "event=fs_write op=create_dir outcome=done path=$HOME/d caller=" + caller + " message=\"filesystem write\""},
  };
  const auto got = logger_->take();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].level, want[i].level) << i;
    EXPECT_EQ(got[i].target, "fs_write") << i;
    EXPECT_EQ(got[i].module, LogObserver::kModule) << i;
    EXPECT_EQ(got[i].message, want[i].message) << i;
  }
}

TEST_F(LogObserverTest, FileNamesCannotForgeFields) {
  // The name carries blanks, quotes, a line break and two would-be pairs, which would split the
  // line if it were written unquoted.
  const auto path = dir_.path() / "a b error=forged\nlevel=ERROR \"q\"";
  ASSERT_TRUE(gate_write(path, "x"));
  const auto got = logger_->take();
  ASSERT_EQ(got.size(), 1u);
  // Parsing the line back shows that the whole name returns as one value and that no extra field
  // appears.
  const auto fields = obs::lift_message_fields(got[0].message);
  EXPECT_EQ(fields.at("path"), obs::LogValue("$HOME/a b error=forged\nlevel=ERROR \"q\""));
  EXPECT_EQ(fields.at("event"), obs::LogValue("fs_write"));
  EXPECT_EQ(fields.at("message"), obs::LogValue("filesystem write"));
  EXPECT_FALSE(fields.contains("error"));
  EXPECT_FALSE(fields.contains("level"));
}

TEST_F(LogObserverTest, DisabledLevelsProduceNothing) {
  obs::set_max_level(obs::Level::Debug);
  ASSERT_TRUE(gate_write(dir_.path() / "f", "x"));        // TRACE: dropped
  ASSERT_TRUE(gate_remove_file(dir_.path() / "f"));       // DEBUG: kept
  auto got = logger_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, obs::Level::Debug);

  auto warn_only = std::make_shared<CapturingLogger>(obs::Level::Warn);  // the logger's own filter
  // The reverse of the case above: the shared level now lets everything through, and only the
  // logger's own threshold filters.
  obs::set_logger(warn_only);
  obs::set_max_level(obs::Level::Trace);
  ASSERT_TRUE(gate_write(dir_.path() / "g", "x"));
  ASSERT_TRUE(gate_remove_file(dir_.path() / "g"));
  // The file is already gone, so this strict removal fails, and its Warn line is the only one of
  // the three to be kept.
  ASSERT_FALSE(gate_remove_file(dir_.path() / "g"));
  got = warn_only->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, obs::Level::Warn);
}

TEST(LogObserverRedactTest, HomeIsReplacedAnywhereInThePath) {
  const LogObserver me("fs_write", "/Users/me");
  EXPECT_EQ(me.redact_home_path("/Users/me/Library/x"), "$HOME/Library/x");
  // The home path is replaced in the middle too; the slash that follows it stays.
  EXPECT_EQ(me.redact_home_path("/Volumes/d/Users/me/y"), "/Volumes/d$HOME/y");
  EXPECT_EQ(me.redact_home_path("/Users/me/a/Users/me"), "$HOME/a$HOME");
  EXPECT_EQ(me.redact_home_path("/Users/mex"), "$HOMEx");  // a plain substring replacement
  EXPECT_EQ(me.redact_home_path("/tmp/\xff"), "/tmp/\uFFFD");
  EXPECT_EQ(LogObserver("t", "").redact_home_path("/Users/me/x"), "/Users/me/x");
  // With no home folder known, the path stays as it is.
  EXPECT_EQ(LogObserver("t", std::nullopt).redact_home_path("/Users/me/x"), "/Users/me/x");
}

}  // namespace
}  // namespace kz::fs_support
