/*
 * Checks the private-file helpers against real files and locks in a temporary folder: the sweep of
 * leftover temporary files, the tightening of modes and the start-up lock. Where reporting
 * matters, a test installs an observer before it calls the helper and compares the events with
 * what changed on disk. The lock tests rely on flock belonging to an open file, not to a process,
 * so a second open in the same process competes for the lock just as another process does.
 */
#include "fs-support/private_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fs-support-testing/files.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "fs-support/write_gate.hpp"
#include "test-support/env.hpp"

namespace kz::fs_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kz::testing::TempDir;
using testing::read_file;
using testing::write_plain_file;

// Uses lstat, so a link would give its own mode and not its target's. The mask drops the file type
// and keeps the permission and setuid, setgid and sticky bits: 0100644 becomes 0644. If lstat
// fails, the expectation is recorded and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Gives the access and the modification time the same value, split into whole seconds and the
// nanoseconds left over: 12.5 s becomes 12 and 500000000. The ASSERT returns only from this
// helper, so the calling test carries on after a failure.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = secs.count();
  times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(InterruptedWrites, OnlyOldIdleTemporaryFilesOfTheExactPatternGo) {
  TempDir dir;
  const fs::path d = dir.path();
  // An aged file is two hours old and a fresh one is an hour newer than the cut-off, so coarse
  // file timestamps cannot tip a case over.
  const auto cutoff = std::chrono::system_clock::now() - 1h;
  const auto old = cutoff - 1h;
  fs::create_directories(d / "e2e" / "vaults");
  fs::create_directories(d / "contents.noindex");
  fs::create_directories(d / "dir.tmp.0123456789abcdef");
  struct Case {
    const char* name;
    bool aged;
    bool removed;
  };
  const Case cases[] = {
      {"app-version.json.tmp.0123456789abcdef", true, true},
      {"e2e/keyring.bin.tmp.fedcba9876543210", true, true},
      {"e2e/vaults/v.json.tmp.00000000000000ff", true, true},
      {"settings.json.tmp.0123456789abcdef", false, false},   // newer than the cut-off: a writer's
      {"settings.json.tmp.0123456789ABCDEF", true, false},    // upper case: not ours
      {"settings.json.tmp.0123456789abcde", true, false},     // 15 digits
      {"settings.json.tmp.0123456789abcdef0", true, false},   // 17 digits
      {"settings.json.tmp.0123456789abcdeg", true, false},    // not hexadecimal
      {".tmp.0123456789abcdef", true, false},                 // no name before it
      {"settings.json.tmp", true, false},
      {"settings.json", true, false},
      {"contents.noindex/a.mp4.tmp.0123456789abcdef", true, false},  // a folder the sweep skips
  };
  for (const auto& c : cases) {
    write_plain_file(d / c.name, c.name);
    // Must follow the write, which itself sets the modification time to now.
    set_mtime(d / c.name, c.aged ? old : std::chrono::system_clock::now());
  }
  // A link with such a name, and a file a writer still holds, stay too.
  fs::create_symlink(d / "settings.json", d / "link.json.tmp.0123456789abcdef");
  write_plain_file(d / "busy.json.tmp.0123456789abcdef", "busy");
  // Old enough to go by its age, so only the lock taken below can keep it.
  set_mtime(d / "busy.json.tmp.0123456789abcdef", old);
  const int busy = ::open((d / "busy.json.tmp.0123456789abcdef").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  // The lock has to be held until the sweep has returned; closing the descriptor drops it.
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  testing::RecordingObserver rec;
  testing::ScopedObserver scope(rec);
  const auto removed = sweep_interrupted_writes(d, cutoff, {d / "contents.noindex"});
  ::close(busy);

  size_t expected_removed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(d / c.name), !c.removed) << c.name;
    if (c.removed) {
      ++expected_removed;
      EXPECT_NE(std::find(removed.begin(), removed.end(), d / c.name), removed.end()) << c.name;
    }
  }
  // Each expected path was found above, so an equal size (3 for this table) rules out extra
  // entries such as the link or the busy file.
  EXPECT_EQ(removed.size(), expected_removed);
  EXPECT_TRUE(fs::is_symlink(d / "link.json.tmp.0123456789abcdef"));
  EXPECT_TRUE(fs::exists(d / "busy.json.tmp.0123456789abcdef"));
  EXPECT_TRUE(fs::is_directory(d / "dir.tmp.0123456789abcdef"));
  // Every removal went through the gate.
  const auto events = rec.events();
  ASSERT_EQ(events.size(), expected_removed);
  for (const auto& e : events) EXPECT_EQ(e.op, WriteOp::RemoveFile);
}

// Sees the temporary file of a whole-file replacement while it exists and asks the sweep about it.
class SweepingObserver : public WriteObserver {
 public:
  // Runs inside write_file_atomic, right after the temporary file is reported as created and
  // before the replacement is finished. Other events are ignored, so seen keeps the temporary path
  // and not a later one.
  void observe(const WriteEvent& event) override {
    if (event.op != WriteOp::CreateFile || event.outcome != WriteOutcome::Done) return;
    seen = event.path;
    // A cut-off an hour ahead makes the brand-new file count as old, so its age cannot be what
    // saves it.
    swept = sweep_interrupted_writes(event.path.parent_path(), std::chrono::system_clock::now() + 1h);
  }
  fs::path seen;
  std::vector<fs::path> swept;
};

TEST(InterruptedWrites, AWriterHoldsItsTemporaryFileUntilItIsInPlace) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  SweepingObserver sweeping;
  testing::ScopedObserver scope(sweeping);
  ASSERT_TRUE(write_file_atomic(target, std::string_view("whole")));
  // Without this check the empty list below would prove nothing: it is also empty when no creation
  // was ever observed.
  ASSERT_TRUE(is_interrupted_write_name(sweeping.seen.filename().native())) << sweeping.seen;
  EXPECT_TRUE(sweeping.swept.empty());
  EXPECT_EQ(read_file(target), "whole");
}

TEST(InterruptedWrites, ProcessStartIsBeforeNowAndStable) {
  const auto start = process_start_time();
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(start, now + 1s);  // the boot time is given in whole seconds
  EXPECT_GT(start, now - 24h);
  // Exact equality is meant: a start worked out afresh from the moving clock could differ slightly
  // between two calls.
  EXPECT_EQ(process_start_time(), start);
}

TEST(PrivateFiles, ModesBecomePrivateAndChangesAreReported) {
  TempDir dir;
  const fs::path d = dir.path();
  write_plain_file(d / "data.db", "x");
  ::chmod((d / "data.db").c_str(), 0644);
  fs::create_directories(d / "logs");
  ::chmod((d / "logs").c_str(), 0755);
  write_plain_file(d / "already", "x");
  ::chmod((d / "already").c_str(), 0600);
  fs::create_symlink(d / "data.db", d / "link");

  testing::RecordingObserver rec;
  testing::ScopedObserver scope(rec);
  // The result says whether the mode was changed: true for 0644 to 0600, false when it is private
  // already and also when the path does not exist.
  EXPECT_EQ(make_private(d / "data.db", PrivateKind::File), true);
  EXPECT_EQ(make_private(d / "logs", PrivateKind::Folder), true);
  EXPECT_EQ(make_private(d / "already", PrivateKind::File), false);
  EXPECT_EQ(make_private(d / "missing", PrivateKind::File), false);
  ::chmod((d / "data.db").c_str(), 0644);
  EXPECT_EQ(make_private(d / "link", PrivateKind::File), false);  // a link is left alone
  // The target was opened up to 0644 just before the call, so following the link would show here
  // as 0600.
  EXPECT_EQ(mode_of(d / "data.db"), 0644u);
  ::chmod((d / "data.db").c_str(), 0600);
  EXPECT_EQ(mode_of(d / "logs"), 0700u);
  const auto events = rec.events();
  // Five calls, two changes, two events. The plain chmod calls of the test do not pass the gate,
  // and the list is taken before the folders below are created.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].op, WriteOp::SetPermissions);
  EXPECT_EQ(events[1].path, d / "logs");

  // New folders are private from the start; an existing ancestor keeps its mode.
  ::chmod(d.c_str(), 0755);
  ASSERT_TRUE(create_private_dir_all(d / "a" / "b" / "c"));
  EXPECT_EQ(mode_of(d / "a"), 0700u);
  EXPECT_EQ(mode_of(d / "a" / "b" / "c"), 0700u);
  EXPECT_EQ(mode_of(d), 0755u);
  ASSERT_TRUE(create_private_dir_all(d / "a" / "b" / "c"));  // existing: fine
  // A regular file stands where a parent folder is needed, so the call must fail and not treat the
  // existing path as good enough.
  auto onto_file = create_private_dir_all(d / "data.db" / "x");
  ASSERT_FALSE(onto_file);
}

// Another process holds the lock: acquire() says it waits, and gets the lock once the holder
// lets go, also when the holder is killed.
TEST(StartupLockTest, OneHolderAtATimeAcrossProcesses) {
  TempDir dir;
  const fs::path lock_path = dir.path() / "startup.lock";
  // The second round meets the lock file the first one left behind, so an existing file must be
  // lockable too.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder exits");
    // The child writes to ready once it holds the lock; a byte on release tells it to exit.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only system calls between fork and exit.
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
      // _exit skips destructors, so the child does not tear down objects it shares with the
      // parent's test, such as dir.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      char got;
      (void)::read(release[0], &got, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte;
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // instead of blocking for good.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder never took the lock";
    ::close(ready[0]);

    std::promise<void> waiting;
    auto said_wait = waiting.get_future();
    // A thread of its own is needed, as acquire() blocks until the holder goes. A second wait
    // report would throw from set_value, so it may come only once.
    auto acquired = std::async(std::launch::async, [&] {
      return StartupLock::acquire(lock_path, [&] { waiting.set_value(); });
    });
    ASSERT_EQ(said_wait.wait_for(60s), std::future_status::ready) << "acquire() did not report waiting";
    EXPECT_EQ(acquired.wait_for(50ms), std::future_status::timeout) << "the lock was taken while held";
    if (killed) {
      ::kill(child, SIGKILL);
    } else {
      // The child then exits, and the kernel drops its lock on closing the descriptor, just as it
      // does after SIGKILL.
      ASSERT_EQ(::write(release[1], "x", 1), 1);
    }
    ASSERT_EQ(acquired.wait_for(60s), std::future_status::ready);
    auto lock = acquired.get();
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->held());
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // While we hold it, a lock attempt of another descriptor fails.
    const int other = ::open(lock_path.c_str(), O_RDWR);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    // The lock object is still alive here, so it is release() and not the destructor that frees
    // the lock for the other descriptor.
    lock->release();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  EXPECT_EQ(mode_of(lock_path), 0600u);
}

// The bounded wait: a lock held throughout is given up at the limit; one let go while the
// caller waits is taken.
TEST(StartupLockTest, BoundedWaitGivesUpOrTakesTheLockOnceFree) {
  TempDir dir;
  const fs::path lock_path = dir.path() / "bounded.lock";
  const int holder = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);  // another open file: a holder of its own

  int waits = 0;
  auto refused = StartupLock::acquire_within(lock_path, 100ms, [&] { ++waits; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error() == std::errc::timed_out) << refused.error().message();
  // Waiting is reported once per call, not once per attempt.
  EXPECT_EQ(waits, 1);

  // The callback itself frees the lock, so the order is fixed without a second thread. The limit
  // is far longer than needed: success has to come from noticing the free lock.
  auto taken = StartupLock::acquire_within(lock_path, 600s, [&] { ::flock(holder, LOCK_UN); });
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->held());
  EXPECT_NE(::flock(holder, LOCK_EX | LOCK_NB), 0);
  taken->release();
  EXPECT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ::close(holder);

  // Free at once: no wait is reported; a missing folder is an error of its own.
  waits = 0;
  // Even a limit of zero must allow one attempt, which succeeds on a free lock.
  EXPECT_TRUE(StartupLock::acquire_within(lock_path, 0ms, [&] { ++waits; }));
  EXPECT_EQ(waits, 0);
  auto no_folder = StartupLock::acquire_within(dir.path() / "missing" / "x.lock", 100ms);
  ASSERT_FALSE(no_folder);
  // The cause of the failed open comes through, not timed_out, though a limit was given.
  EXPECT_TRUE(no_folder.error() == std::errc::no_such_file_or_directory) << no_folder.error().message();
}

}  // namespace
}  // namespace kz::fs_support
