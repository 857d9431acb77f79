/*
 * Exercises the store move on real folders and a real database. The tests build blobs with
 * matching location rows, run the move and compare files, keys and the exact log lines. Whether
 * the new folder exists beforehand decides which path a test takes, a single rename or a
 * file-by-file merge. The last test kills a child process in mid-merge and checks that later runs
 * in the parent complete the work.
 */
#include "media_lib/content/content_store_move.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>

#include "e2e-core/cleanup_queue.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/paths.hpp"
#include "media_lib/media/backup_test_fixture.hpp"
#include "observability/log.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using fs_support::testing::read_file;

// Leaves the old and new store folders uncreated, because their presence selects the branch under
// test. The new name begins with the old one, "contents" and "contents.noindex", so a prefix match
// without the closing "/" would show up as wrong keys.
class ContentStoreMoveTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    paths_ = content_store_move_paths(dir_ / "data", dir_ / "data/contents.noindex", dir_ / "data/e2e");
    fs::create_directories(paths_.state_dir);
  }

  std::string prefix(const fs::path& dir) {
    return db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::string> {
      return local_key_prefix(c, dir);
    }).value_or("");
  }

  // A blob named by its hash in `store`, and a managed copy of a new item pointing at it.
  struct Blob {
    // The path inside the store, unchanged by the move, so a test can join it to either folder.
    std::string rel;
    int64_t location = 0;
  };
  // Writes the bytes to a scratch file first, because the final name depends on their hash. The
  // new item's row is then turned into a managed copy whose key uses the same local_key_prefix as
  // the move. Passing another endpoint gives a row with the same key that the move must ignore.
  Blob add_blob(const fs::path& store, const std::string& bytes, int64_t endpoint = 1) {
    const fs::path tmp = dir_ / "blob.tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
    const std::string hash = fs_support::sha256_file(tmp).value();
    const std::string rel = fs_support::shard_path(hash, "jpg").string();
    fs::create_directories((store / rel).parent_path());
    fs::rename(tmp, store / rel);
    const int64_t item = add_item({.name = "item" + std::to_string(++n_) + ".jpg", .create_file = false});
    exec("UPDATE locations SET storage_kind = 'managed', folder_id = NULL, endpoint_id = " + std::to_string(endpoint) +
         ", blob_key = '" + prefix(store) + rel + "' WHERE resource_id = " + master_of(item));
    return {rel, location_of(item)};
  }
  std::string key_of(int64_t location) { return text("SELECT blob_key FROM locations WHERE id = " + std::to_string(location)); }

  // Uses a fresh, empty cleanup queue, so only the file and location steps can have an effect.
  void run() {
    e2e_core::CleanupStore cleanup;
    move_content_store(*db_, cleanup, paths_);
  }

  // Keeps the lines with the move's own tag, so messages from other code cannot upset the exact
  // comparisons.
  std::vector<std::string> move_lines(const kz::testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& m : logs.messages()) {
      if (m.starts_with("[content-store-move]")) out.push_back(m);
    }
    return out;
  }

  ContentStoreMovePaths paths_;
  // Numbers the items so that their names differ: "item1.jpg", "item2.jpg" and so on.
  int n_ = 0;
};

TEST_F(ContentStoreMoveTest, NothingToMoveDoesNothingAndSaysNothing) {
  fs::create_directories(paths_.new_dir);
  const Blob b = add_blob(paths_.new_dir, "already here");
  const std::string key = key_of(b.location);
  // Starts after the setup, so what is captured comes from the runs.
  kz::testing::LogCapture logs;
  run();
  run();
  EXPECT_TRUE(move_lines(logs).empty());
  EXPECT_EQ(key_of(b.location), key);
}

// The new folder is not created, which leads to the single rename.
TEST_F(ContentStoreMoveTest, OldFolderAloneIsRenamedAndItsCopiesFollow) {
  const Blob a = add_blob(paths_.old_dir, "alpha");
  const Blob b = add_blob(paths_.old_dir, "beta");
  // Same prefix on another endpoint: not a copy of the store.
  const Blob other = add_blob(paths_.old_dir, "gamma", disk_endpoint_);
  const std::string other_key = key_of(other.location);

  kz::testing::LogCapture logs;
  run();
  EXPECT_FALSE(fs::exists(paths_.old_dir));
  EXPECT_EQ(read_file(paths_.new_dir / a.rel), "alpha");
  EXPECT_EQ(key_of(a.location), prefix(paths_.new_dir) + a.rel);
  EXPECT_EQ(key_of(b.location), prefix(paths_.new_dir) + b.rel);
  EXPECT_EQ(key_of(other.location), other_key);
  // Three files travel with the folder but two locations are counted: the third row belongs to
  // another endpoint and keeps its key.
  EXPECT_EQ(move_lines(logs), (std::vector<std::string>{
                                  "[content-store-move] moved " + paths_.old_dir.string() + " to " +
                                      paths_.new_dir.string(),
                                  "[content-store-move] 2 location(s) now point into " + paths_.new_dir.string()}));

  // Idempotent: a second start finds nothing to do.
  kz::testing::LogCapture again;
  run();
  EXPECT_TRUE(move_lines(again).empty());
}

// Three cases in one merge: a file that moves, a file present in both folders, and a row whose
// file is in neither.
TEST_F(ContentStoreMoveTest, MergeNeverReplacesAFileAndKeepsTheClashBehind) {
  const Blob moved = add_blob(paths_.old_dir, "moves over");
  const Blob twin = add_blob(paths_.old_dir, "in both");
  fs::create_directories((paths_.new_dir / twin.rel).parent_path());
  fs_support::testing::write_plain_file(paths_.new_dir / twin.rel, "in both");
  const Blob stays = add_blob(paths_.old_dir, "never moved");
  // A row with the old prefix whose file is not in the new folder keeps its key.
  exec("UPDATE locations SET blob_key = '" + prefix(paths_.old_dir) + "zz/zz/missing.jpg' WHERE id = " +
       std::to_string(stays.location));

  kz::testing::LogCapture logs;
  run();
  EXPECT_TRUE(fs::exists(paths_.old_dir / twin.rel));
  EXPECT_FALSE(fs::exists(paths_.old_dir / moved.rel));
  EXPECT_EQ(read_file(paths_.new_dir / moved.rel), "moves over");
  EXPECT_EQ(key_of(moved.location), prefix(paths_.new_dir) + moved.rel);
  // The old file stayed behind, yet the key changes, because the new folder has a file at the same
  // relative path.
  EXPECT_EQ(key_of(twin.location), prefix(paths_.new_dir) + twin.rel);
  EXPECT_EQ(key_of(stays.location), prefix(paths_.old_dir) + "zz/zz/missing.jpg");
  // One clash, and two rewritten rows: the moved file's and the twin's. The row for the missing
  // file is not counted.
  EXPECT_EQ(move_lines(logs), (std::vector<std::string>{
                                  "[content-store-move] 1 file(s) already in " + paths_.new_dir.string() +
                                      " left behind in " + paths_.old_dir.string(),
                                  "[content-store-move] 2 location(s) now point into " + paths_.new_dir.string()}));
}

// Creating the new folder first forces the merge. A merge without clashes logs nothing itself, so
// the location line stands alone.
TEST_F(ContentStoreMoveTest, MergeWithoutClashRemovesTheOldFolderSilently) {
  fs::create_directories(paths_.new_dir);
  const Blob a = add_blob(paths_.old_dir, "one");
  const Blob b = add_blob(paths_.old_dir, "two");
  kz::testing::LogCapture logs;
  run();
  EXPECT_FALSE(fs::exists(paths_.old_dir));
  EXPECT_EQ(read_file(paths_.new_dir / a.rel), "one");
  EXPECT_EQ(read_file(paths_.new_dir / b.rel), "two");
  EXPECT_EQ(move_lines(logs), (std::vector<std::string>{"[content-store-move] 2 location(s) now point into " +
                                                        paths_.new_dir.string()}));
}

// None of the files named by the task exist, and there is no old folder either. The rebase works
// on the stored paths alone and runs although the file step had nothing to do.
TEST_F(ContentStoreMoveTest, PendingCleanupTasksUnderTheOldFolderAreRebased) {
  fs::create_directories(paths_.new_dir);
  e2e_core::CleanupStore cleanup;
  ASSERT_TRUE(e2e_core::enqueue_cleanup_task(
      cleanup, paths_.state_dir,
      {"t1", 1, "vault", (paths_.old_dir / "ab/cd/x.jpg").string(), (paths_.old_dir / "ab/cd/x.kze").string(), 1, "r"}));
  kz::testing::LogCapture logs;
  move_content_store(*db_, cleanup, paths_);
  const auto tasks = e2e_core::pending_cleanup_tasks(cleanup);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_path, (paths_.new_dir / "ab/cd/x.jpg").string());
  EXPECT_EQ(move_lines(logs), (std::vector<std::string>{"[content-store-move] rebased 1 pending cleanup task(s)"}));
}

// Kills a child at a random rename of the merge; two starts later every managed copy resolves to
// a file whose bytes hash to its name.
TEST_F(ContentStoreMoveTest, AMergeKilledMidwayIsFinishedByTheNextStarts) {
  fs::create_directories(paths_.new_dir);
  std::vector<Blob> blobs;
  // The merge renames file by file, so 24 blobs mean 24 renames. The kill falls on one of the
  // first 20, which leaves the child no chance to finish before it dies.
  for (int i = 0; i < 24; ++i) blobs.push_back(add_blob(paths_.old_dir, "blob number " + std::to_string(i)));
  std::random_device rd;
  const int kill_at = 1 + static_cast<int>(rd() % 20);

  // Counts renames down and kills the process when the count reaches zero; with 3 that is the
  // third rename. SIGKILL cannot be caught, so no destructor or cleanup runs, as in a real crash.
  class KillAt : public fs_support::WriteObserver {
   public:
    explicit KillAt(int n) : left_(n) {}
    void observe(const fs_support::WriteEvent& e) override {
      if (e.op == fs_support::WriteOp::Rename && --left_ == 0) ::kill(::getpid(), SIGKILL);
    }

   private:
    std::atomic<int> left_;
  } killer(kill_at);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Installed after the fork, in the child alone, so the parent's later runs are not killed.
    fs_support::testing::ScopedObserver scoped(killer);
    // Just the file step: an SQLite connection must not be used across a fork, and the keys have
    // to be still unwritten when the parent takes over.
    move_content_store_files(paths_);
    ::_exit(3);  // not killed: the test's premise failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // The first run merges what is left and rewrites all the keys, including those of files the
  // child had moved; the second must leave that result intact.
  run();
  run();
  for (const auto& b : blobs) {
    // Keys on the local root are relative to "/", so joining them to it gives the file's full
    // path.
    const fs::path file = fs::path("/") / key_of(b.location);
    const auto hash = fs_support::sha256_file(file);
    ASSERT_TRUE(hash) << file;
    // The name is the hash followed by ".jpg", hence a prefix test rather than equality.
    EXPECT_TRUE(file.filename().string().starts_with(*hash)) << file;
    EXPECT_TRUE(file.string().starts_with(paths_.new_dir.string())) << file;
  }
  // Gone only if the resumed merge met no clash, so no file was left in both folders by the kill.
  EXPECT_FALSE(fs::exists(paths_.old_dir));
}

}  // namespace
}  // namespace kz::media_lib::test
