/*
 * Follows records through LogDispatcher to their destinations: which target's filter takes a
 * record, how its line is formatted, and what ends up in each file. Files are written below a
 * temporary directory that reaches the writers through a LogDirSlot, and CaptureSink stands in
 * where a test needs to see lines without a file. Output is read back only once the logging calls
 * have returned, and the threaded tests join their threads first. Those tests number each thread's
 * lines, so a lost, repeated or reordered line shows up as a gap in the count.
 */
#include "observability/sinks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "observability/span.hpp"
#include "test-support/env.hpp"

namespace kz::obs {
namespace {
namespace fs = std::filesystem;

// Keeps each line as handed over, trailing newline included. The line has to be copied because it
// is a view of a buffer the dispatcher reuses for the next target. The mutex covers writing only;
// tests read `lines` directly once logging is over.
class CaptureSink : public LineSink {
 public:
  std::expected<void, std::error_code> write_line(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Binary mode keeps the string's size equal to the file's size in bytes, which the rotation test
// relies on. A file that can't be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Newlines are stripped, so code that works out byte counts from these lines must add one for
// each. A missing file gives no lines.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(RecordFilterTest, Table) {
  struct Case {
    const char* target;
    bool core, app, webview, priv, telemetry;
  };
  // webview matches as a bare prefix, so `webviewish` belongs to it too, while private and
  // telemetry need the `::` and without it count as core. Telemetry records are still app records,
  // just not core ones. Matching is case-sensitive, and an empty target is core.
  const Case cases[] = {
      {"media_lib::import", true, true, false, false, false},
      {"webview", false, false, true, false, false},
      {"webview::console", false, false, true, false, false},
      {"webviewish", false, false, true, false, false},
      {"telemetry::journal", false, true, false, false, true},
      {"telemetry", true, true, false, false, false},
      {"private::sensitive", false, false, false, true, false},
      {"private", true, true, false, false, false},
      {"Webview", true, true, false, false, false},
      {"", true, true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_log_filter(LogTarget{}).accepts(c.target), c.core) << c.target;
    EXPECT_EQ(app_log_filter(LogTarget{}).accepts(c.target), c.app) << c.target;
    EXPECT_EQ(webview_log_filter(LogTarget{}).accepts(c.target), c.webview) << c.target;
    EXPECT_EQ(private_log_filter(LogTarget{}).accepts(c.target), c.priv) << c.target;
    EXPECT_EQ(telemetry_log_filter(LogTarget{}).accepts(c.target), c.telemetry) << c.target;
  }
  // Every filter must hold.
  EXPECT_FALSE(webview_log_filter(core_log_filter(LogTarget{})).accepts("webview"));
}

TEST(AppLogTargetsTest, FiveTargetsWithTheirSpecsAndFormats) {
  // No directory is installed in this slot: building the targets and reading their specs doesn't
  // need one.
  LogDirSlot slot;
  const auto targets = app_log_targets(StructuredFormat{}, false, slot);
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<StdoutDestination>(targets[0].destination));
  ASSERT_TRUE(targets[0].format);
  const auto* pattern = std::get_if<PatternFormat>(&*targets[0].format);
  ASSERT_TRUE(pattern);
  EXPECT_FALSE(pattern->pattern->colour);
  // The terminal flag alone decides the console's colour, and the file format passed in leaves the
  // console's pattern format as it is.
  EXPECT_TRUE(std::get<PatternFormat>(*app_log_targets(PlainFormat{}, true, slot)[0].format).pattern->colour);

  struct Expected {
    const char* name;
    LogFileSpec spec;
  };
  // In the same order as the file targets, because the loop below pairs them by index. Sizes are
  // written out in bytes: 2 * 1024 * 1024 is 2097152.
  const Expected files[] = {
      {"core", LogFileSpec{14, LogRotation::DailyOrSize, 2097152, {0, 0}, 10}},
      {"telemetry", LogFileSpec{7, LogRotation::DailyOrSize, 524288, {0, 0}, 3}},
      {"private", LogFileSpec{7, LogRotation::Size, 262144, {0, 0}, 2}},
      {"webview", LogFileSpec{14, LogRotation::DailyOrSize, 524288, {0, 0}, 3}},
  };
  for (size_t i = 0; i < 4; ++i) {
    // Index 0 is the console, so file i is target i + 1.
    const auto* w = std::get_if<std::shared_ptr<RotatingLogWriter>>(&targets[i + 1].destination);
    ASSERT_TRUE(w && *w);
    EXPECT_EQ((*w)->name(), files[i].name);
    EXPECT_EQ((*w)->spec(), files[i].spec) << files[i].name;
  }
  EXPECT_TRUE(std::holds_alternative<StructuredFormat>(*targets[1].format));
  EXPECT_TRUE(std::holds_alternative<StructuredFormat>(*targets[2].format));
  EXPECT_TRUE(std::holds_alternative<PlainFormat>(*targets[3].format));
  EXPECT_TRUE(std::holds_alternative<StructuredFormat>(*targets[4].format));
  // Switching the file format changes core and telemetry only. The private file is plain and the
  // webview file structured in either case.
  const auto plain = app_log_targets(PlainFormat{}, false, slot);
  EXPECT_TRUE(std::holds_alternative<PlainFormat>(*plain[1].format));
  EXPECT_TRUE(std::holds_alternative<PlainFormat>(*plain[2].format));
  EXPECT_TRUE(std::holds_alternative<StructuredFormat>(*plain[4].format));
}

class DispatchTest : public ::testing::Test {
 protected:
  // Only the destination of the first target is replaced, so the captured lines still pass the
  // console's core filter and uncoloured pattern. This depends on app_log_targets putting the
  // console first.
  std::shared_ptr<LogDispatcher> dispatcher(const LogFormat& file_format) {
    auto targets = app_log_targets(file_format, false, slot);
    targets[0].destination = std::static_pointer_cast<LineSink>(console);  // standard output, captured
    return std::make_shared<LogDispatcher>(std::move(targets), Level::Trace, app_log_level_overrides());
  }
  kz::testing::TempDir tmp;
  // Initialised from tmp, so it must stay declared after it.
  fs::path dir = tmp.path();
  LogDirSlot slot;
  std::shared_ptr<CaptureSink> console = std::make_shared<CaptureSink>();
};

TEST_F(DispatchTest, RecordsAreSplitByTarget) {
  auto d = dispatcher(StructuredFormat{});
  // The target doubles as the module, which is why the console line further down shows
  // `media_lib::import:1`.
  auto log = [&](std::string_view target, std::string_view message) {
    d->log(Record{Level::Info, target, message, target, "src/x.cpp", 1});
  };
  log("webview", "message=boot");                 // before the folder is known: buffered
  // The dispatcher already exists at this point, so its writers must pick up a directory installed
  // later. The line logged before must still come first in webview.log.
  slot.install(dir);
  log("webview::console", "message=console");
  log("telemetry::journal", "kind=app_started");
  log("private::sensitive", "message=\"panic payload\"");
  log("media_lib::import", "event=import_done count=2");

  const auto webview = lines_of(dir / "webview.log");
  ASSERT_EQ(webview.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(webview[0])["message"], "boot");
  EXPECT_EQ(nlohmann::json::parse(webview[1])["message"], "console");
  const auto telemetry = lines_of(dir / "telemetry.log");
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(telemetry[0])["kind"], "app_started");
  const auto priv = lines_of(dir / "private.log");
  ASSERT_EQ(priv.size(), 1u);
  EXPECT_TRUE(priv[0].starts_with("ts=")) << priv[0];  // always plain
  EXPECT_NE(priv[0].find(R"(message="panic payload")"), std::string::npos);
  const auto core = lines_of(dir / "core.log");
  ASSERT_EQ(core.size(), 1u);
  const auto j = nlohmann::json::parse(core[0]);
  EXPECT_EQ(j["event"], "import_done");
  // The message text says `count=2`, and the structured format writes it as a JSON number, not a
  // string.
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["source"], "core");
  // The console carries the core filter, so of the five records only the import one reaches it.
  ASSERT_EQ(console->lines.size(), 1u);
  EXPECT_NE(console->lines[0].find("INFO  media_lib::import:1  count=2 event=import_done\n"), std::string::npos)
      << console->lines[0];
}

TEST_F(DispatchTest, PlainFileFormatAndLevelOverrides) {
  slot.install(dir);
  auto d = dispatcher(PlainFormat{});
  struct Case {
    Level level;
    const char* target;
    bool kept;
  };
  // An override covers its exact name and anything below it after `::`. `sqlite::pool` is
  // therefore held to Info, while `sqlitex` falls back to the dispatcher's Trace and keeps its
  // Debug record.
  const Case cases[] = {
      {Level::Debug, "sqlite", false},         {Level::Info, "sqlite", true},
      {Level::Debug, "sqlite::pool", false},   {Level::Debug, "sqlitex", true},
      {Level::Info, "media_metadata", false},  {Level::Warn, "media_metadata::tags", true},
      {Level::Trace, "app::anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d->enabled(c.level, c.target), c.kept) << c.target;
    // Logged even when enabled said no, since log makes the same check itself. Four of the seven
    // cases are kept, hence the four lines expected in core.log.
    d->log(Record{c.level, c.target, fmt::format("target={}", c.target), c.target, "", 0});
  }
  const auto core = lines_of(dir / "core.log");
  ASSERT_EQ(core.size(), 4u);
  for (const auto& l : core) EXPECT_TRUE(l.starts_with("ts=")) << l;
  EXPECT_NE(core[0].find("level=INFO module=sqlite source=core target=sqlite"), std::string::npos) << core[0];
}

TEST_F(DispatchTest, ManyThreadsThroughTheProcessLoggerLoseNoLine) {
  slot.install(dir);
  auto d = dispatcher(StructuredFormat{});
  set_logger(d);
  // The logger and the maximum level belong to the whole process, so both are put back after the
  // threads have joined; otherwise later tests would log into this fixture's dispatcher.
  const Level previous = max_level();
  set_max_level(Level::Trace);
  constexpr int kThreads = 8, kLines = 600;  // under the 2 MiB rotation size
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto span = KZ_SPAN(Level::Info, "worker", {{"worker", fmt::format("w{}", t)}});
      for (int i = 0; i < kLines; ++i) {
        // Alternates between a formatted message and an event with separate fields. Both routes
        // must end up as the same JSON fields, including a value with a space in it.
        if (i % 2 == 0) {
          KZ_INFO("app::load", "t={} i={} note=\"{}\"", t, i, "a b");
        } else {
          KZ_EVENT(Level::Info, "app::load", {"t", t}, {"i", i}, {"note", "a b"});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  set_logger(nullptr);
  set_max_level(previous);

  // Holds the number expected next from each thread. Threads may interleave freely, but log
  // returns only after its line was handed to the writer, so one thread's lines stay in order.
  std::vector<int> next(kThreads, 0);
  const auto core = lines_of(dir / "core.log");
  ASSERT_EQ(core.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : core) {
    const auto j = nlohmann::json::parse(l);
    const int t = j["t"], i = j["i"];
    ASSERT_EQ(i, next[t]);
    ++next[t];
    EXPECT_EQ(j["function"], "worker") << l;
    if (i % 2 == 1) {
      EXPECT_EQ(j["worker"], fmt::format("w{}", t)) << l;  // events carry the span's fields
    }
    EXPECT_EQ(j["note"], "a b") << l;
  }
  EXPECT_EQ(console->lines.size(), static_cast<size_t>(kThreads * kLines));
}

// Threads logging at once into a small rotating file: every line once, each thread's in order, and
// a new file started before the first line that finds the file at its size, as with one writer.
TEST(LogDispatcherTest, ThreadsSharingARotatingFileKeepEveryLineAndTheSizeRule) {
  kz::testing::TempDir tmp;
  LogDirSlot slot;
  slot.install(tmp.path());
  constexpr uint64_t kMaxBytes = 4096;
  // A fixed clock: every rotation falls in one second, so the numbered names give the file order.
  RotatingLogWriter::Clock clock{[] { return uint64_t{1709622489000}; }, [] { return int32_t{0}; }};
  auto target = filtered_log_dir_target("t", LogFileSpec{14, LogRotation::Size, kMaxBytes, {1, 0}, 1000}, slot, clock);
  target.format = PlainFormat{};
  LogDispatcher d(std::vector{std::move(target)});
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&d, t] {
      for (int i = 0; i < kLines; ++i) {
        // The padding runs from 0 to 39 characters, so line lengths vary and files fill up at
        // different points within a thread's sequence.
        const std::string message = fmt::format("t={} i={} pad={}", t, i, std::string(static_cast<size_t>(i % 40), 'p'));
        d.log(Record{Level::Info, "app::load", message, "app::load", "", 0});
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(tmp.path())) files.push_back(e.path().filename().string());
  // Puts the files in the order they were written, with t.log, the one still in use, last.
  // Comparing length first keeps a name numbered 9 ahead of one numbered 10, which plain string
  // order would reverse.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    if (a == "t.log") return false;
    if (b == "t.log") return true;
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  ASSERT_GT(files.size(), 3u);
  std::vector<int> next(kThreads, 0);
  for (const auto& f : files) {
    const std::string text = read(tmp.path() / f);
    ASSERT_FALSE(text.empty()) << f;
    const auto lines = lines_of(tmp.path() / f);
    // t.log is left out because it may still be below the limit. For the others, a file at 4090
    // bytes still takes a 60-byte line and closes at 4150; the next line then starts a new file.
    if (f != "t.log") {
      // Below the size before its last line, at or over it after.
      EXPECT_LT(text.size() - (lines.back().size() + 1), kMaxBytes) << f;
      EXPECT_GE(text.size(), kMaxBytes) << f;
    }
    for (const auto& l : lines) {
      // The leading space makes the search match a whole key and not the end of a longer one.
      const size_t t_at = l.find(" t="), i_at = l.find(" i=");  // the keys come in sorted order
      ASSERT_TRUE(t_at != std::string::npos && i_at != std::string::npos) << l;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(l.c_str() + t_at, " t=%d", &t) + std::sscanf(l.c_str() + i_at, " i=%d", &i), 2) << l;
      // Must come before next[t] is read, as a bad number would index outside the vector.
      ASSERT_TRUE(t >= 0 && t < kThreads) << l;
      ASSERT_EQ(i, next[t]) << "line out of order or lost: " << l;
      ++next[t];
    }
  }
  // Catches lines missing from the end of a thread's sequence, which the order check above can't
  // notice.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST(LogDispatcherTest, TargetWithoutFormatWritesPlainLines) {
  auto sink = std::make_shared<CaptureSink>();
  LogTarget t;
  t.destination = std::static_pointer_cast<LineSink>(sink);
  LogDispatcher d({t});
  d.log(Record{Level::Error, "x", "k=v", "", "", 0});
  ASSERT_EQ(sink->lines.size(), 1u);
  // The line opens with a timestamp from the real clock, so only the rest is compared. The empty
  // module leaves no key behind, and the newline is part of what the sink receives.
  EXPECT_TRUE(sink->lines[0].ends_with(" level=ERROR k=v source=core\n")) << sink->lines[0];
  // Off works only as a threshold; a record carrying it as its level is refused whatever the
  // maximum is.
  EXPECT_FALSE(d.enabled(Level::Off, "x"));
}

}  // namespace
}  // namespace kz::obs
