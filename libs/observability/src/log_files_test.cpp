/*
 * Checks the rotating log writer, the folder slot it waits for, and the listing, retention and
 * text helpers against real files in a temporary folder. The fixture holds the time in `now` and
 * `local_offset`, which writers read through the clock they are given, so a test moves a day or an
 * hour by changing a number. Files standing for earlier runs get their modification times set by
 * hand, because those times feed the day and age checks. Tests install the folder, write flushed
 * lines and compare names and contents; those on the early buffer install it late.
 */
#include "observability/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "test-support/env.hpp"

namespace kz::obs {
namespace {
namespace fs = std::filesystem;

constexpr uint64_t kDay = 86400000;
constexpr uint64_t kHour = 3600000;
// 2024-03-05 07:08:09.000 UTC
constexpr uint64_t kT0 = 1709622489000;

// gtest builds a fresh fixture for each test, so slot, clock and folder do not carry over. Writers
// made here must not outlive it, because their clock reads its members through `this`.
class LogFilesTest : public ::testing::Test {
 protected:

  // Both lambdas read the members when called, so a change to `now` or `local_offset` reaches
  // writers that already exist.
  RotatingLogWriter::Clock clock() {
    return {[this] { return now; }, [this] { return local_offset; }};
  }
  std::unique_ptr<RotatingLogWriter> writer(std::string name, LogFileSpec spec) {
    return std::make_unique<RotatingLogWriter>(std::move(name), spec, slot, clock());
  }
  // The newline added here counts towards a size limit. A failed ASSERT leaves only this helper,
  // and the calling test goes on.
  static void line(RotatingLogWriter& w, std::string_view text) {
    w.write(std::string(text) + "\n");
    ASSERT_TRUE(w.flush());
  }
  // Yields an empty string when the file cannot be opened.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write_file(const fs::path& p, std::string_view content, std::optional<uint64_t> mtime_ms = {}) {
    // The temporary stream closes at the end of this statement, before the time is set; closing it
    // later would write the content out and replace the chosen time.
    std::ofstream(p, std::ios::binary) << content;
    if (mtime_ms) set_mtime(p, *mtime_ms);
  }
  static void set_mtime(const fs::path& p, uint64_t ms) {
    struct timespec times[2];
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // Sorted because directory iteration has no fixed order. '.' sorts before '_', which puts
  // `core.log` ahead of its rotated files in the expected lists.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declaration order matters: `root` is initialised from `tmp`, and `dir` from `root`.
  kz::testing::TempDir tmp;
  fs::path root = tmp.path();
  fs::path dir = root / "logs";
  LogDirSlot slot;
  uint64_t now = kT0;
  int32_t local_offset = 0;
};

// The argument order differs from the field order of LogFileSpec. In `tz`, a first number of 0
// follows the clock's local offset, and 2 uses the second number as a fixed offset in seconds.
LogFileSpec spec(LogRotation rotation, uint64_t max_bytes = 0, uint64_t max_files = 10,
                 std::optional<uint64_t> days = 14, LogTimeZone tz = {1, 0}) {
  return LogFileSpec{days, rotation, max_bytes, tz, max_files};
}

TEST_F(LogFilesTest, LogDirSlotIsSetOnce) {
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.install(dir));
  EXPECT_FALSE(slot.install(root / "other"));
  EXPECT_EQ(*slot.get(), dir);
}

TEST_F(LogFilesTest, EarlyLinesAreWrittenFirstOnceTheFolderIsKnown) {
  auto w = writer("core", spec(LogRotation::DailyOrSize, 1 << 20));
  line(*w, "one");
  line(*w, "two");
  EXPECT_FALSE(fs::exists(dir));
  // Two lines of three letters and a newline: 2 * 4 = 8 bytes held in memory, although flush()
  // already reported success.
  EXPECT_EQ(w->early_bytes(), 8u);
  slot.install(dir);
  // The first line after the install creates the folder, writes out the buffered lines and then
  // itself.
  line(*w, "three");
  EXPECT_EQ(read(dir / "core.log"), "one\ntwo\nthree\n");
  EXPECT_EQ(w->early_bytes(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "core.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFilesTest, LogFilesAreReadableByTheUserAlone) {
  // A file an earlier version left readable by others is closed to them when it is reopened.
  fs::create_directories(dir);
  write_file(dir / "core.log", "old line\n");
  // Set explicitly, since the mode of a new file depends on the umask. `core` covers reopening an
  // existing file, `private` creating one.
  ASSERT_EQ(::chmod((dir / "core.log").c_str(), 0644), 0);
  slot.install(dir);
  auto core = writer("core", spec(LogRotation::Size, 1 << 20));
  auto other = writer("private", spec(LogRotation::Size, 1 << 20));
  line(*core, "new line");
  line(*other, "first");
  for (const char* name : {"core.log", "private.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(read(dir / "core.log"), "old line\nnew line\n");
}

TEST_F(LogFilesTest, EarlyBufferDropsOldestLinesAndSaysHowMany) {
  auto w = writer("core", spec(LogRotation::Size, 1 << 30));
  const std::string body(99, 'x');  // 100 bytes per line
  // A three-digit number, 96 x's and the newline make exactly 100 bytes, so the loop writes 70000
  // bytes.
  for (int i = 0; i < 700; ++i) line(*w, fmt::format("{:03d}{}", i, body.substr(3)));
  EXPECT_LE(w->early_bytes(), kEarlyLogBufferBytes);
  // Whole lines are dropped: 655 lines fit, so 45 go and numbers 045 to 699 stay.
  EXPECT_EQ(w->dropped_lines(), 700u - kEarlyLogBufferBytes / 100);
  slot.install(dir);
  line(*w, "after");
  const std::string text = read(dir / "core.log");
  const std::string notice =
      "level=WARN message=\"dropped early log lines before the log dir was installed\" dropped=45\n";
  ASSERT_TRUE(text.starts_with(notice)) << text.substr(0, 120);
  EXPECT_TRUE(text.substr(notice.size()).starts_with("045"));  // the oldest kept line
  EXPECT_TRUE(text.ends_with("699" + body.substr(3) + "\nafter\n"));
  EXPECT_EQ(w->dropped_lines(), 0u);
}

TEST_F(LogFilesTest, OpenFailureKeepsTheEarlyLinesForTheNextAttempt) {
  auto w = writer("core", spec(LogRotation::Size, 1 << 20));
  line(*w, "early");
  write_file(root / "blocker", "not a folder");
  // The slot accepts only one folder, so the test recovers by removing the file that blocks this
  // path, not by installing another.
  dir = root / "blocker" / "logs";
  slot.install(dir);
  // Written without line(), whose ASSERT would fail on the expected flush error. With the folder
  // already installed, this line does not join the early buffer, which stays at the 6 bytes of
  // `early` and its newline.
  w->write("lost\n");
  EXPECT_FALSE(w->flush());
  EXPECT_EQ(w->early_bytes(), 6u);
  fs::remove(root / "blocker");
  line(*w, "next");
  EXPECT_EQ(read(dir / "core.log"), "early\nnext\n");
}

TEST_F(LogFilesTest, DailyRotationAtTheFirstLineOfANewDay) {
  slot.install(dir);
  auto w = writer("core", spec(LogRotation::DailyOrSize, 1 << 20));
  line(*w, "day one");
  now += 10 * kHour;  // 17:08 the same day
  line(*w, "day one later");
  EXPECT_EQ(names(), (std::vector<std::string>{"core.log"}));
  // The rotated file is named after the moment of rotation, not the day of its lines, so the text
  // of day one ends up under 2024-03-06.
  now = kT0 + kDay;  // 2024-03-06 07:08:09
  line(*w, "day two");
  EXPECT_EQ(names(), (std::vector<std::string>{"core.log", "core_2024-03-06_07-08-09.log"}));
  EXPECT_EQ(read(dir / "core_2024-03-06_07-08-09.log"), "day one\nday one later\n");
  EXPECT_EQ(read(dir / "core.log"), "day two\n");
}

TEST_F(LogFilesTest, TheDayBeginsInTheSpecsTimeZone) {
  slot.install(dir);
  // 07:08 UTC is 23:08 the previous day at UTC-8; 17:08 UTC is 09:08 the next local day.
  auto w = writer("tz", spec(LogRotation::Daily, 0, 10, 14, {2, -8 * 3600}));
  line(*w, "a");
  now += 10 * kHour;
  line(*w, "b");
  EXPECT_EQ(names(), (std::vector<std::string>{"tz.log", "tz_2024-03-05_09-08-09.log"}));
  // Local time: the offset is read at every check.
  auto local = writer("local", spec(LogRotation::Hourly, 0, 10, 14, {0, 0}));
  line(*local, "a");
  local_offset = 1800;  // the zone moved half an hour: 17:38 local, the same hour
  line(*local, "b");
  EXPECT_FALSE(fs::exists(dir / "local_2024-03-05_17-38-09.log"));
  // `now` stays at 17:08:09 UTC, so the new hour comes from the offset alone.
  local_offset = 3600;  // 18:08 local: a new hour
  line(*local, "c");
  EXPECT_EQ(read(dir / "local_2024-03-05_18-08-09.log"), "a\nb\n");
}

TEST_F(LogFilesTest, FileOfAPreviousDayIsRotatedAfterARestart) {
  fs::create_directories(dir);
  // A new writer has seen no earlier line, so the modification time, one day back, tells which day
  // the file belongs to. The rotated name still carries today's time.
  write_file(dir / "core.log", "yesterday\n", kT0 - kDay);
  slot.install(dir);
  auto w = writer("core", spec(LogRotation::DailyOrSize, 1 << 20));
  line(*w, "today");
  EXPECT_EQ(read(dir / "core_2024-03-05_07-08-09.log"), "yesterday\n");
  EXPECT_EQ(read(dir / "core.log"), "today\n");
}

TEST_F(LogFilesTest, AnEmptyFileIsNeverRotated) {
  fs::create_directories(dir);
  // The old time would make a file with content due for rotation; with no bytes in it, the file is
  // kept and written to.
  write_file(dir / "core.log", "", kT0 - 3 * kDay);
  slot.install(dir);
  auto w = writer("core", spec(LogRotation::DailyOrSize, 0));  // even a zero size limit
  line(*w, "first");
  EXPECT_EQ(names(), (std::vector<std::string>{"core.log"}));
  EXPECT_EQ(read(dir / "core.log"), "first\n");
}

TEST_F(LogFilesTest, SizeLimitRotatesBeforeTheNextLineNotDuringOne) {
  constexpr uint64_t kLimit = 2 * 1024 * 1024;
  fs::create_directories(dir);
  // The time is set to kT0 so that the file belongs to the test clock's today. Left at the real
  // time, the day check could rotate it before its size matters.
  write_file(dir / "core.log", std::string(kLimit - 10, 'x'), kT0);
  slot.install(dir);
  auto w = writer("core", spec(LogRotation::DailyOrSize, kLimit));
  line(*w, std::string(20, 'c'));  // crosses the limit: still in the old file
  EXPECT_EQ(names(), (std::vector<std::string>{"core.log"}));
  // kLimit - 10 bytes already there plus 20 characters and a newline give kLimit + 11.
  EXPECT_EQ(fs::file_size(dir / "core.log"), kLimit + 11);
  line(*w, "next");
  EXPECT_EQ(names(), (std::vector<std::string>{"core.log", "core_2024-03-05_07-08-09.log"}));
  EXPECT_EQ(read(dir / "core.log"), "next\n");

  // Exactly at the limit: rotated before the next line.
  fs::remove(dir / "core_2024-03-05_07-08-09.log");
  auto exact = writer("exact", spec(LogRotation::DailyOrSize, kLimit));
  write_file(dir / "exact.log", std::string(kLimit - 1, 'x'), kT0);
  line(*exact, "");  // a lone "\n" brings it to exactly 2 MiB
  EXPECT_EQ(fs::file_size(dir / "exact.log"), kLimit);
  now += 1000;
  line(*exact, "after");
  EXPECT_EQ(fs::file_size(dir / "exact_2024-03-05_07-08-10.log"), kLimit);
  EXPECT_EQ(read(dir / "exact.log"), "after\n");
}

TEST_F(LogFilesTest, RotationsWithinOneSecondGetNumberedNames) {
  slot.install(dir);
  // Each five-byte line passes the limit of 4, so each later line rotates the one before it: four
  // lines make three rotations in one second of the test clock.
  auto w = writer("private", spec(LogRotation::Size, 4));
  line(*w, "aaaa");
  line(*w, "bbbb");
  line(*w, "cccc");
  line(*w, "dddd");
  EXPECT_EQ(names(), (std::vector<std::string>{"private.log", "private_2024-03-05_07-08-09.log",
                                               "private_2024-03-05_07-08-09_1.log",
                                               "private_2024-03-05_07-08-09_2.log"}));
  EXPECT_EQ(read(dir / "private_2024-03-05_07-08-09.log"), "aaaa\n");
  EXPECT_EQ(read(dir / "private_2024-03-05_07-08-09_1.log"), "bbbb\n");
  EXPECT_EQ(read(dir / "private.log"), "dddd\n");
}

TEST_F(LogFilesTest, WhenEveryNumberedNameIsTakenTheFileKeepsGrowing) {
  fs::create_directories(dir);
  write_file(dir / "p_2024-03-05_07-08-09.log", "taken", kT0);
  for (int i = 1; i <= 999; ++i) write_file(dir / fmt::format("p_2024-03-05_07-08-09_{}.log", i), "taken", kT0);
  slot.install(dir);
  // Room for 2000 files and no age limit keep pruning from removing any of the 1000 taken names,
  // which would free one.
  auto w = writer("p", spec(LogRotation::Size, 1, 2000, std::nullopt));
  line(*w, "a");
  line(*w, "b");  // due, but no free name: nothing is overwritten
  EXPECT_EQ(read(dir / "p.log"), "a\nb\n");
  EXPECT_EQ(read(dir / "p_2024-03-05_07-08-09_999.log"), "taken");
  now += 1000;  // the next second has free names again
  line(*w, "c");
  EXPECT_EQ(read(dir / "p_2024-03-05_07-08-10.log"), "a\nb\n");
  EXPECT_EQ(read(dir / "p.log"), "c\n");
}

TEST_F(LogFilesTest, RotationPrunesItsOwnLogByCountAndAge) {
  fs::create_directories(dir);
  write_file(dir / "telemetry_2024-02-01_00-00-00.log", "old\n", kT0 - 30 * kDay);  // older than 7 days
  write_file(dir / "telemetry_2024-03-01_00-00-00.log", "a\n", kT0 - 4 * kDay);
  write_file(dir / "telemetry_2024-03-02_00-00-00.log", "b\n", kT0 - 3 * kDay);
  write_file(dir / "core_2024-01-01_00-00-00.log", "other log\n", kT0 - 60 * kDay);
  slot.install(dir);
  auto w = writer("telemetry", spec(LogRotation::Size, 1, 2, 7));
  line(*w, "x");
  now += 1000;
  line(*w, "y");  // rotates x; keeps the newest 2 of the telemetry files
  // Of the two dated files within 7 days only the newer stays, next to the freshly rotated one.
  // The live `telemetry.log` comes on top of the limit of 2, and the much older `core` file is
  // another log's.
  EXPECT_EQ(names(), (std::vector<std::string>{"core_2024-01-01_00-00-00.log", "telemetry.log",
                                               "telemetry_2024-03-02_00-00-00.log",
                                               "telemetry_2024-03-05_07-08-10.log"}));
}

TEST_F(LogFilesTest, ApplyRetentionKeepsTheNewestAndNeverAgesUnknownTimes) {
  fs::create_directories(dir);
  // Times run from five hours before kT0 for core_0 to one hour for core_4, so a limit of 3
  // removes 0 and 1.
  for (int i = 0; i < 5; ++i) write_file(dir / fmt::format("core_{}.log", i), "x", kT0 - (5 - i) * kHour);
  ASSERT_TRUE(apply_log_retention(dir, {"core"}, 14, 3, kT0));
  EXPECT_EQ(names(), (std::vector<std::string>{"core_2.log", "core_3.log", "core_4.log"}));

  // Same times: ascending path order decides.
  for (const char* n : {"b.log", "a.log", "c.log"}) write_file(dir / n, "x", kT0);
  ASSERT_TRUE(apply_log_retention(dir, {"a", "b", "c"}, 14, 2, kT0));
  EXPECT_FALSE(fs::exists(dir / "c.log"));
  EXPECT_TRUE(fs::exists(dir / "a.log"));

  // A time of 0 is unknown: never deleted for age, but sorts last by count.
  write_file(dir / "z_epoch.log", "x", 0);
  write_file(dir / "z_old.log", "x", kT0 - 20 * kDay);
  write_file(dir / "z_new.log", "x", kT0);
  ASSERT_TRUE(apply_log_retention(dir, {"z"}, 14, 10, kT0));
  EXPECT_TRUE(fs::exists(dir / "z_epoch.log"));
  EXPECT_FALSE(fs::exists(dir / "z_old.log"));
  // With room for one file only, the unknown time ranks as the oldest and goes.
  ASSERT_TRUE(apply_log_retention(dir, {"z"}, 14, 1, kT0));
  EXPECT_FALSE(fs::exists(dir / "z_epoch.log"));
  EXPECT_TRUE(fs::exists(dir / "z_new.log"));
  // max_files 0 deletes them all.
  ASSERT_TRUE(apply_log_retention(dir, {"z"}, 14, 0, kT0));
  EXPECT_FALSE(fs::exists(dir / "z_new.log"));
}

TEST_F(LogFilesTest, WebviewRetentionCountsTheBootLogToo) {
  fs::create_directories(dir);
  write_file(dir / "webview-boot.log", "boot", kT0 - 2 * kHour);
  write_file(dir / "webview.log", "now", kT0);
  write_file(dir / "webview_2024-03-05_05-00-00.log", "r", kT0 - kHour);
  // Three files match and two may stay. The live `webview.log` is one of those counted here.
  ASSERT_TRUE(apply_log_retention(dir, {"webview"}, 14, 2, kT0));
  EXPECT_EQ(names(), (std::vector<std::string>{"webview.log", "webview_2024-03-05_05-00-00.log"}));
}

TEST_F(LogFilesTest, ListingRules) {
  fs::create_directories(dir / "core.log.d");
  write_file(dir / "telemetry_2024-03-05_07-08-09.log", "t", kT0);
  write_file(dir / "telemetry", "no extension", kT0);
  write_file(dir / "a.log.bak", "bak", kT0);
  write_file(root / "target.log", "linked", kT0);
  // Links are followed: the time expected below is the target's. The dangling link has no target
  // and is left out.
  fs::create_symlink(root / "target.log", dir / "core-link.log");
  fs::create_symlink(root / "missing.log", dir / "core-dangling.log");
  write_file(dir / "core\xFF.log", "bad name", kT0);

  auto listed = list_log_files(dir, {"telemetry", "a", "core"});
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (const auto& e : *listed) got.push_back(e.name);
  std::sort(got.begin(), got.end());
  // `.log` need not end the name, as `a.log.bak` shows, but a name without it is left out, and so
  // are the folder and the name that is not valid UTF-8.
  EXPECT_EQ(got, (std::vector<std::string>{"a.log.bak", "core-link.log", "telemetry_2024-03-05_07-08-09.log"}));
  for (const auto& e : *listed) {
    EXPECT_EQ(e.modified_ms, kT0);
    EXPECT_EQ(e.path, dir / e.name);
  }
  auto none = list_log_files(dir, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A folder that cannot be read is an error, whereas the empty prefix list above succeeds with no
  // entries.
  auto missing = list_log_files(root / "nope", {"core"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to read log dir: ")) << missing.error();
  auto retention = apply_log_retention(root / "nope", {"core"}, 14, 1);
  ASSERT_FALSE(retention);
  EXPECT_TRUE(retention.error().starts_with("failed to read log dir: "));
}

TEST_F(LogFilesTest, ConcurrentAppendsThroughOneWriterUnderALock) {
  slot.install(dir);
  // About 617 KB of lines at 64 KiB per file give some nine rotations, far below the 100 files
  // kept, so pruning removes no line.
  auto w = writer("core", spec(LogRotation::Size, 64 * 1024, 100, 14));
  std::mutex m;
  constexpr int kThreads = 6, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // One lock covers the write, its flush and the step of `now`, which the writer reads
        // through its clock.
        std::lock_guard lock(m);
        w->write(fmt::format("t={} i={} {}\n", t, i, std::string(40, 'p')));
        ASSERT_TRUE(w->flush());
        now += 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  int total = 0;
  auto listed = list_log_files(dir, {"core"});
  ASSERT_TRUE(listed);
  EXPECT_GT(listed->size(), 2u);  // it rotated on size
  std::vector<std::string> files;
  for (const auto& e : *listed) files.push_back(e.name);
  // Orders files as they were written, the live one last. Lines have at most 52 bytes, so a file
  // takes at least 1261 lines, and as many milliseconds of `now`, to fill. No two rotations
  // therefore share a second, and no numbered names appear, which this order would place after all
  // the plain ones.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    if (a == "core.log") return false;
    if (b == "core.log") return true;
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const auto& f : files) {
    std::istringstream in(read(dir / f));
    std::string l;
    while (std::getline(in, l)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(l.c_str(), "t=%d i=%d", &t, &i), 2) << l;
      // Each thread's numbers must run without a gap; how the threads mix is left open.
      ASSERT_EQ(i, next[t]) << "line out of order or lost: " << l;
      ++next[t];
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// Lines handed over together (as the dispatcher does when threads log at once) give the same
// files, names and contents as the same lines flushed one by one.
TEST_F(LogFilesTest, LinesWrittenTogetherRotateAsLinesWrittenOneByOne) {
  struct Case {
    const char* name;
    LogFileSpec spec;
    std::vector<std::string> before;  // flushed one by one into both folders first
    bool next_day;                    // the clock moves a day before the lines
    std::vector<std::string> lines;
  };
  const std::vector<std::string> short_lines = {"aaaa\n", "bbbb\n", "cccc\n", "dd\n", "e\n",
                                                "ffffffffffffffff\n", "g\n", "hhh\n"};
  // The first case with its limit of 10: `aaaa` and `bbbb` fill 10 bytes, `cccc`, `dd` and `e`
  // fill 10 again, the long line takes 17, and `g` and `hhh` stay in the live file, which makes
  // four files.
  const Case cases[] = {
      {"size, short lines", spec(LogRotation::Size, 10), {}, false, short_lines},
      {"lines longer than the size", spec(LogRotation::Size, 4), {"x\n"}, false, short_lines},
      {"empty lines", spec(LogRotation::Size, 2), {}, false, {"\n", "\n", "\n", "\n", "\n"}},
      {"one line", spec(LogRotation::Size, 3), {"abc\n"}, false, {"d\n"}},
      {"a new day before the lines", spec(LogRotation::DailyOrSize, 1 << 20), {"day one\n"}, true, short_lines},
      {"a new day and the size", spec(LogRotation::DailyOrSize, 6), {"xxxxx\n"}, true, short_lines},
      {"no size limit", spec(LogRotation::Daily), {"a\n"}, false, short_lines},
  };
  auto contents = [](const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = read(e.path());
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    now = kT0;
    // Fresh slots and folders for each case, because a slot keeps its first folder and leftover
    // files would enter the comparison.
    LogDirSlot one_slot, together_slot;
    const fs::path one_dir = root / fmt::format("one-{}", n), together_dir = root / fmt::format("together-{}", n);
    ++n;
    one_slot.install(one_dir);
    together_slot.install(together_dir);
    RotatingLogWriter one("core", c.spec, one_slot, clock());
    RotatingLogWriter together("core", c.spec, together_slot, clock());
    for (const auto& l : c.before) {
      ASSERT_TRUE(one.write_and_flush(l));
      ASSERT_TRUE(together.write_and_flush(l));
    }
    if (c.next_day) now += kDay;
    std::string joined;
    std::vector<size_t> ends;
    for (const auto& l : c.lines) {
      ASSERT_TRUE(one.write_and_flush(l));
      joined += l;
      // Offset just past each line within `joined`: 5, 10, 15, 18, 20, 37, 39, 43 for
      // `short_lines`. It tells write_lines where one line ends and a rotation may fall.
      ends.push_back(joined.size());
    }
    // No flush follows, so the comparison also requires write_lines to have put its bytes into the
    // files.
    together.write_lines(joined, ends);
    EXPECT_EQ(contents(together_dir), contents(one_dir)) << c.name;
    // Keeps a case from passing without any rotation. Daily is exempt, as its case never changes
    // the day.
    EXPECT_GT(contents(one_dir).size(), c.spec.rotation == LogRotation::Daily ? 0u : 1u) << c.name << ": no rotation";
  }
}

TEST(LogTextTest, ExcerptAndRedaction) {
  struct Case {
    std::string text;
    size_t limit;
    std::string out;
  };
  // The explicit lengths keep the embedded NULs, at which a plain literal would end. NULs are
  // dropped before counting, so five bytes with three letters fit a limit of 3 without dots. The
  // limit counts characters: two of two bytes each fit a limit of 2.
  const Case cases[] = {
      {"0123456789", 10, "0123456789"},
      {"0123456789", 9, "012345678..."},
      {std::string("a\0b\0c", 5), 3, "abc"},
      {std::string("a\0b\0cd", 6), 3, "abc..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9..."},
      {"", 0, ""},
      {"x", 0, "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text_excerpt(c.text, c.limit), c.out) << c.text;
  // The home path is replaced wherever it occurs, even in the middle of another path. An empty or
  // absent home leaves the text as it is.
  EXPECT_EQ(redact_home("/home/me/a and /mnt/home/me/b", "/home/me"), "$HOME/a and /mnt$HOME/b");
  EXPECT_EQ(redact_home("/home/me/a", ""), "/home/me/a");
  EXPECT_EQ(redact_home("/home/me/a", std::nullopt), "/home/me/a");
}

}  // namespace
}  // namespace kz::obs
