// A replace or an export killed at any moment: a child process replaces the library (or exports
// it) and is killed with SIGKILL right after each of its file steps in turn, and at random
// moments; afterwards data.db always opens as the old or the new library, the backup opens
// once it was written, and an export's destination is the old file or a complete export.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "fs-support/write_gate.hpp"
#include "library_sync/merge_test_support.hpp"
#include "library_transfer/file_steps.hpp"
#include "library_transfer/library_file.hpp"

namespace kz::library_transfer {
namespace {

using library_sync::test::keyed;
using library_sync::test::kKey;
using library_sync::test::stamp;
using media_lib::test::exec_ok;
using media_lib::test::query_text;
using media_lib::test::rows;
using Strings = std::vector<std::string>;

constexpr int kProgressFd = 3;
constexpr const char* kDirVar = "KZ_TRANSFER_CHILD_DIR";

// Kills this process right after its n-th file step, first telling the parent which step it
// was ('s' and the path, then a newline).
class KillAfter final : public fs_support::WriteObserver {
 public:
  explicit KillAfter(int n) : left_(n) {}
  void observe(const fs_support::WriteEvent& event) override {
    if (left_.fetch_sub(1) != 1) return;
    const std::string line = "s" + event.path.string() + "\n";
    (void)!::write(kProgressFd, line.data(), line.size());
    ::kill(::getpid(), SIGKILL);
  }

 private:
  std::atomic<int> left_;
};

// The child: replaces (or exports) the library of the folder the parent names, then reports 'c'.
TEST(TransferChild, RunsUntilKilled) {
  const char* dir_text = std::getenv(kDirVar);
  if (!dir_text) GTEST_SKIP() << "the child of TransferCrashTest";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const fs::path dir(dir_text);
  if (const char* n = std::getenv("KZ_TRANSFER_KILL_AFTER")) {
    ASSERT_TRUE(fs_support::install_write_observer(std::make_shared<KillAfter>(std::atoi(n))));
  }
  auto options = media_lib::library_pool_options({dir / "data.db", dir / "installation.json", false, std::string(kKey)});
  ASSERT_TRUE(options);
  auto pool = media_lib::Database::open(*options);
  ASSERT_TRUE(pool) << pool.error().message;
  if (std::getenv("KZ_TRANSFER_EXPORT")) {
    ExportRequest request;
    request.destination = (dir / "out" / "export.db").string();
    request.key_hex = std::string(kKey);
    auto done = export_library(**pool, request);
    ASSERT_TRUE(done) << done.error().message;
  } else {
    ReplaceRequest request;
    request.path = (dir / "snapshot.db").string();
    request.database_file = dir / "data.db";
    request.backup_dir = dir / "db-backups";
    request.data_dir = dir;
    request.key_hex = std::string(kKey);
    request.now_ms = 1;
    auto done = import_replace(**pool, request, nullptr);
    ASSERT_TRUE(done) << done.error().message;
  }
  ASSERT_EQ(::write(kProgressFd, "c", 1), 1);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class TransferCrashTest : public library_sync::test::MergeTest {
 protected:
  void SetUp() override {
    MergeTest::SetUp();
    const std::string at = stamp(2'000'000'000'000, ours_.id);
    for (auto [conn, prefix] : {std::pair{&a_, "ours"}, std::pair{&b_, "theirs"}}) {
      exec_ok(*conn, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                                 "INSERT INTO assets (uuid, imported_at_ms, title, revision_hlc, revision_actor_id, "
                                 "created_at_ms, updated_at_ms) SELECT '{0}' || i, 1, 'item ' || i, '{1}', '{2}', 1, "
                                 "1 FROM n",
                                 prefix, at, ours_.id));
    }
    copy_file(ours_.db_path(), work_ / "base.db");
    copy_file(theirs_.db_path(), work_ / "snapshot.db");
  }

  static void copy_file(const fs::path& from, const fs::path& to) {
    auto c = keyed(from, true);
    fs::remove(to);
    auto stmt = c.prepare("VACUUM INTO ?");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, to.string()));
    ASSERT_TRUE(stmt->run());
  }

  // A fresh library folder: data.db from the base, nothing else.
  fs::path fresh_folder() {
    const fs::path dir = work_ / "run";
    fs::remove_all(dir);
    fs::create_directories(dir);
    copy_file(work_ / "base.db", dir / "data.db");
    fs::copy_file(work_ / "snapshot.db", dir / "snapshot.db");
    return dir;
  }

  // Runs the child; answers what it reported: "c" when it finished, "s<path>" when a step killed
  // it, "" when it died otherwise (then after `kill_after_ms`, if given).
  std::string run_child(const fs::path& dir, std::optional<int> kill_after_step, bool export_mode,
                        std::optional<int> kill_after_ms = {}) {
    std::vector<std::string> extra = {fmt::format("{}={}", kDirVar, dir.string())};
    if (kill_after_step) extra.push_back(fmt::format("KZ_TRANSFER_KILL_AFTER={}", *kill_after_step));
    if (export_mode) extra.push_back("KZ_TRANSFER_EXPORT=1");
    auto [pid, fd] = library_sync::test::spawn_test_child("TransferChild.RunsUntilKilled", std::move(extra), kProgressFd);
    std::string said;
    if (kill_after_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(*kill_after_ms));
      ::kill(pid, SIGKILL);
    }
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
      said += c;
      if (said == "c") break;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
    if (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
  }

  // The items of a library file, checking that it opens whole. Opened for writing, as the next
  // start opens it: a child killed while writing leaves a write-ahead log to recover, which a
  // read-only connection is not allowed to do.
  static Strings items(const fs::path& file) {
    auto c = keyed(file, false);
    EXPECT_EQ(query_text(c, "PRAGMA integrity_check"), "ok") << file;
    return rows(c, "SELECT uuid FROM assets ORDER BY id");
  }

  // No copy in preparation beside the library, no unfinished backup: every backup opens whole.
  static void expect_no_leftovers(const fs::path& dir, const Strings& before, const std::string& when) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(dir / ("data.db.replacing" + std::string(suffix)))) << when << ": " << suffix;
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir / "db-backups", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      EXPECT_TRUE(name.ends_with(".db")) << when << ": " << name;
      if (name.ends_with(".db")) {
        EXPECT_EQ(items(it->path()), before) << when << ": " << name;
      }
    }
  }

  ::kz::testing::TempDir work_;
};

// The sweep leaves a file another process is still working on, and takes it once nobody holds it.
TEST_F(TransferCrashTest, TheStartUpSweepLeavesFilesInUseAlone) {
  const fs::path dir = fresh_folder();
  fs::create_directories(dir / "db-backups");
  const fs::path replacing = dir / "data.db.replacing";
  const fs::path partial = dir / "db-backups" / "data-replaced-7.db.partial";
  const fs::path empty_old = dir / "db-backups" / "data-replaced-5.db";  // an earlier version's cut-short backup
  std::ofstream(empty_old).flush();
  {
    auto held = create_held_file(replacing);
    ASSERT_TRUE(held) << held.error().message();
    auto held_partial = create_held_file(partial);
    ASSERT_TRUE(held_partial) << held_partial.error().message();
    EXPECT_TRUE(held_by_a_writer(replacing));
    (void)remove_interrupted_replace(dir / "data.db", dir / "db-backups");
    EXPECT_TRUE(fs::exists(replacing));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(empty_old));
  }
  EXPECT_FALSE(held_by_a_writer(replacing));
  std::ofstream(dir / "data.db.replacing-journal") << "j";
  const auto removed = remove_interrupted_replace(dir / "data.db", dir / "db-backups");
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_FALSE(fs::exists(replacing));
  EXPECT_FALSE(fs::exists(dir / "data.db.replacing-journal"));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(items(dir / "data.db"), items(work_ / "base.db"));  // the library itself is never touched
}

TEST_F(TransferCrashTest, AKilledReplaceLeavesTheOldOrTheNewLibraryAndAUsableBackup) {
  const Strings before = items(work_ / "base.db"), after = items(work_ / "snapshot.db");
  ASSERT_EQ(run_child(fresh_folder(), std::nullopt, false), "c");
  ASSERT_EQ(items(work_ / "run" / "data.db"), after);

  bool saw_new = false;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(fmt::format("killed after file step {}", step));
    const fs::path dir = fresh_folder();
    const std::string said = run_child(dir, step, false);
    if (said == "c") break;  // the replace has fewer steps
    ASSERT_EQ(said.substr(0, 1), "s") << said;
    const Strings now = items(dir / "data.db");
    EXPECT_TRUE(now == before || now == after) << "a killed replace left a mixed library";
    saw_new = saw_new || now == after;
    const fs::path backup = dir / "db-backups" / "data-replaced-1.db";
    // A backup under its own name is whole; the swap never starts without one.
    if (fs::exists(backup)) {
      EXPECT_EQ(items(backup), before);
    }
    if (now == after) {
      EXPECT_TRUE(fs::exists(backup));
    }
    // The next start finds nothing half-made beside the library or among its backups.
    (void)remove_interrupted_replace(dir / "data.db", dir / "db-backups");
    expect_no_leftovers(dir, before, said);
    ASSERT_LT(step, 100);
  }
  EXPECT_TRUE(saw_new);

  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    const fs::path dir = fresh_folder();
    (void)run_child(dir, std::nullopt, false, std::uniform_int_distribution<int>(0, 300)(rng));
    const Strings now = items(dir / "data.db");
    EXPECT_TRUE(now == before || now == after) << "round " << round;
    (void)remove_interrupted_replace(dir / "data.db", dir / "db-backups");
    expect_no_leftovers(dir, before, "round " + std::to_string(round));
  }
}

TEST_F(TransferCrashTest, AKilledExportLeavesTheOldFileOrACompleteExport) {
  const Strings ours = items(work_ / "base.db");
  for (int step = 1;; ++step) {
    SCOPED_TRACE(fmt::format("killed after file step {}", step));
    const fs::path dir = fresh_folder();
    fs::create_directories(dir / "out");
    copy_file(work_ / "snapshot.db", dir / "out" / "export.db");  // the file the export replaces
    const std::string said = run_child(dir, step, true);
    const Strings now = items(dir / "out" / "export.db");
    EXPECT_TRUE(now == ours || now == items(work_ / "snapshot.db")) << "a killed export left a partial file";
    if (said == "c") {
      EXPECT_EQ(now, ours);
      break;
    }
    ASSERT_LT(step, 100);
  }
}

}  // namespace
}  // namespace kz::library_transfer
