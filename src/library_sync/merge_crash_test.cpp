// A merge killed at any moment: a child process merges a large snapshot into a copy of the
// library and is killed with SIGKILL at random points; the reopened library is always either
// exactly as before the merge or exactly as a finished merge leaves it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "library_sync/merge_test_support.hpp"

namespace kz::library_sync {
namespace {

namespace fs = std::filesystem;
using media_lib::test::exec_ok;
using media_lib::test::query_text;
using media_lib::test::rows;
using test::keyed;
using test::stamp;
using Strings = std::vector<std::string>;

constexpr std::string_view kChildDirVar = "KZ_SNAPSHOT_MERGE_CHILD_DIR";
constexpr int kProgressFd = 3;

// Merges "snapshot.db" into "target.db" of the folder the parent names, reporting 'b' before
// the transaction begins and 'c' once it is committed, then waits to be killed.
TEST(SnapshotMergeChild, MergesUntilKilled) {
  const char* dir = std::getenv(std::string(kChildDirVar).c_str());
  if (!dir) GTEST_SKIP() << "the child of MergeCrashTest";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* id = std::getenv("KZ_SNAPSHOT_MERGE_CHILD_ID");
  ASSERT_TRUE(id);
  ASSERT_TRUE(media_lib::install_local_identity(id));
  auto target = keyed(fs::path(dir) / "target.db", false);
  auto snapshot = keyed(fs::path(dir) / "snapshot.db", true);
  const char begun = 'b';
  ASSERT_EQ(::write(kProgressFd, &begun, 1), 1);
  auto tx = sqlite::Transaction::begin(target);
  ASSERT_TRUE(tx);
  auto report = merge_library_snapshot(snapshot, target);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_TRUE(tx->commit());
  const char committed = 'c';
  ASSERT_EQ(::write(kProgressFd, &committed, 1), 1);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class MergeCrashTest : public test::MergeTest {
 protected:
  // Every row of the merged tables, in id order, as the library reopened after a crash reads.
  Strings dump(const fs::path& file) {
    auto c = keyed(file, false);
    Strings out;
    for (const char* table : {"installations", "storage_endpoints", "folders", "contents", "assets",
                              "asset_resources", "locations", "tags", "tag_names", "asset_tags", "collections",
                              "collection_items"}) {
      for (auto& row : rows(c, fmt::format("SELECT * FROM {} ORDER BY rowid", table))) {
        out.push_back(fmt::format("{}|{}", table, row));
      }
    }
    EXPECT_EQ(query_text(c, "PRAGMA integrity_check"), "ok");
    return out;
  }

  void copy_file(const fs::path& from, const fs::path& to) {
    auto c = keyed(from, true);
    fs::remove(to);
    auto stmt = c.prepare("VACUUM INTO ?");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, to.string()));
    ASSERT_TRUE(stmt->run());
  }

  std::pair<pid_t, int> start_child(const fs::path& dir) {
    return test::spawn_test_child("SnapshotMergeChild.MergesUntilKilled",
                                  {fmt::format("{}={}", kChildDirVar, dir.string()),
                                   "KZ_SNAPSHOT_MERGE_CHILD_ID=" + ours_.id},
                                  kProgressFd);
  }

  // Reads progress bytes until `wanted` arrives or the child closes the pipe.
  static bool wait_for(int fd, char wanted) {
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
      if (c == wanted) return true;
    }
    return false;
  }
};

TEST_F(MergeCrashTest, AKilledMergeLeavesTheLibraryAsBeforeOrAsAfter) {
  // Their library: a few thousand rows over every table the merge writes.
  const std::string b = theirs_.id, at = stamp(2'000'000'000'000, b);
  exec_ok(b_, fmt::format(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                  "INSERT INTO assets (uuid, imported_at_ms, title, revision_hlc, revision_actor_id, created_at_ms, "
                  "updated_at_ms) SELECT 'a' || i, 1, 'item ' || i, '{0}', '{1}', 1, 1 FROM n; "
                  "INSERT INTO asset_resources (uuid, asset_id, role, revision_hlc, revision_actor_id, created_at_ms, "
                  "updated_at_ms) SELECT 'r' || uuid, id, 1, '{0}', '{1}', 1, 1 FROM assets; "
                  "INSERT INTO locations (uuid, resource_id, endpoint_id, file_name, storage_kind, revision_hlc, "
                  "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'l' || uuid, id, 1, uuid || '.jpg', "
                  "'reference', '{0}', '{1}', 1, 1 FROM asset_resources; "
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                  "INSERT INTO tags (uuid, kind, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
                  "SELECT 't' || i, 'user', '{0}', '{1}', 1, 1 FROM n; "
                  "INSERT INTO tag_names (uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, "
                  "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'n' || uuid, id, uuid, uuid, 1, '{0}', "
                  "'{1}', 1, 1 FROM tags; "
                  "INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, "
                  "updated_at_ms) SELECT 'x' || a.id, a.id, 1 + a.id % 200, '{0}', '{1}', 1, 1 FROM assets a; "
                  "INSERT INTO collections (uuid, name, revision_hlc, revision_actor_id, created_at_ms, "
                  "updated_at_ms) VALUES ('c', 'Picks', '{0}', '{1}', 1, 1); "
                  "INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                  "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'i' || id, 1, id, id, '{0}', '{1}', 1, "
                  "1 FROM assets",
                  at, b));
  const fs::path work = ours_.dir / "crash";
  fs::create_directories(work);
  copy_file(theirs_.db_path(), work / "snapshot.db");
  copy_file(ours_.db_path(), work / "base.db");
  const Strings before = dump(work / "base.db");

  // What a finished merge leaves.
  copy_file(work / "base.db", work / "target.db");
  {
    auto [pid, fd] = start_child(work);
    ASSERT_TRUE(wait_for(fd, 'c'));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
  }
  const Strings after = dump(work / "target.db");
  ASSERT_NE(before, after);

  std::mt19937 rng(std::random_device{}());
  int torn_before = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    for (const char* side : {"-wal", "-shm", "-journal"}) fs::remove(work / (std::string("target.db") + side));
    copy_file(work / "base.db", work / "target.db");
    auto [pid, fd] = start_child(work);
    ASSERT_TRUE(wait_for(fd, 'b'));
    // Kill somewhere inside the merge (or, now and then, just after it).
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
    const Strings now = dump(work / "target.db");
    EXPECT_TRUE(now == before || now == after) << "a killed merge left a mixed library";
    if (now == before) ++torn_before;
  }
  RecordProperty("killed_before_commit", torn_before);
}

}  // namespace
}  // namespace kz::library_sync
