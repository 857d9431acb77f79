// A process killed in the middle of moving media, renaming a folder and deleting a folder: a
// child runs the workflows and is killed with SIGKILL right after each file-system step in turn
// (and at a few random moments); after the start-up recovery every file exists exactly once,
// where the catalogue says, no move record, intent record, delete record or temporary file is
// left, the folder counts add up and the database passes its integrity check. The same for a move
// onto another volume (a tmpfs in a private mount namespace).
#include <cstring>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/core.h>

#include "fs-support-testing/crash_child.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "media_lib/folder/folder_action_test_support.hpp"
#include "media_lib/folder/folder_actions.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/crash_test_support.hpp"
#include "media_lib/media/media_move_service.hpp"
#include "media_lib/media/trash_intents.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

class FolderCrashTest : public LibraryCrashTest<FolderActionFixture> {
 protected:
  void SetUp() override {
    LibraryCrashTest::SetUp();
    trash_ = dir_ / "data/.trash";
    maintenance_ = dir_ / "data/maintenance";
    a_ = add_item({.name = "a.mov", .imported_at = 1});
    add_format(a_, {.name = "a.srt"});
    b_ = add_item({.name = "b.mov", .imported_at = 2});
    c_ = add_item({.name = "c.mov", .folder = "B", .imported_at = 3});
    add_folder_row("X", std::nullopt, dir_ / "lib/X");
    add_folder_row("T", std::nullopt, dir_ / "other");
    std::ofstream(dir_ / "lib/X/a.mov") << "someone else's a.mov";  // the move picks "a (1).mov"
    for (const fs::path& p : {folder_path("A") / "a.mov", folder_path("A") / "a.srt", folder_path("A") / "b.mov",
                              folder_path("B") / "c.mov"}) {
      const std::string content = fmt::format("the one and only {}", p.filename().string());
      std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
      contents_.push_back(content);
    }
    set_folder_count("A", 2);
    set_folder_count("B", 1);
    exec(fmt::format("UPDATE folders SET item_count_cache = 0 WHERE id IN ({}, {})", folder_id("X"), folder_id("T")));
    keep_library();
  }

  void reset_world() override {
    fs::remove_all(dir_ / "data");
    restore_library();
    if (fs::exists(dir_ / "other"))
      for (const auto& e : fs::directory_iterator(dir_ / "other")) fs::remove_all(e.path());
  }

  // The child's work, as the commands run it.
  int run_workflows(int kill_after) override {
    fs_support::testing::KillAfterWrites killer(kill_after);
    fs_support::testing::ScopedObserver scope(killer);
    auto db = open_db();
    if (!db) return 2;
    const fs::path records = move_record_dir_for(trash_);
    if (other_volume_) {
      if (!move_media(*db, std::vector<int64_t>{a_, c_}, folder_id("T"), {records})) return 3;
      return 0;
    }
    if (!move_media(*db, std::vector<int64_t>{a_, b_}, folder_id("X"), {records})) return 3;
    if (!rename_folder(*db, folder_id("X"), "Y", records)) return 4;
    auto plan = plan_folder_delete(*db, folder_id("X"), "default", false);
    if (!plan || !*plan) return 5;
    FolderDeleteEnv env{db, trash_, maintenance_, nullptr, {}, {}};
    if (!run_folder_delete(env, {"t", "default", (*plan)->folder_ids, (*plan)->kept_folder_ids, (*plan)->media}))
      return 6;
    return 0;
  }

  // Recovers as a restarted application does, then checks the world.
  void recover_and_check() override {
    auto db = open_db();
    ASSERT_TRUE(db);
    recover_trash_intents(*db, trash_, nullptr);
    recover_move_records(*db, move_record_dir_for(trash_));
    recover_folder_deletes(*db, trash_, maintenance_);

    // Every file by its bytes: exactly one place, and it is where a copy row of a live item says.
    std::map<std::string, std::vector<fs::path>> found;
    for (const fs::path& root : {dir_ / "lib", dir_ / "other", trash_}) {
      if (!fs::exists(root)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << "temporary left: " << e.path();
        if (name.ends_with(".original-path")) continue;
        found[fs_support::testing::read_file(e.path())].push_back(e.path());
      }
    }
    std::map<std::string, fs::path> recorded;
    bool any_trashed = false;
    for (int64_t id : {a_, b_, c_}) {
      any_trashed |= item_trashed(*db, id);
      auto rows = list_item_files(*db, id);
      ASSERT_TRUE(rows);
      for (const auto& r : *rows) {
        ASSERT_TRUE(fs::is_regular_file(r.path)) << id << " " << r.path;
        recorded[fs_support::testing::read_file(r.path)] = r.path;
      }
    }
    for (const std::string& content : contents_) {
      const auto& at = found[content];
      ASSERT_EQ(at.size(), 1u) << content << " is in " << at.size() << " places";
      ASSERT_TRUE(recorded.contains(content)) << content << " is not where the catalogue says";
      EXPECT_EQ(recorded[content], at[0]);
    }
    EXPECT_EQ(fs_support::testing::read_file(dir_ / "lib" / (fs::exists(dir_ / "lib/Y") ? "Y" : "X") / "a.mov"), "someone else's a.mov");
    // The renamed folder's row names the directory that exists.
    auto x = db->with_connection([&](sqlite::Connection& conn) { return list_folder_subtree_with_paths(conn, folder_id("X")); });
    ASSERT_TRUE(x);
    for (const auto& row : *x) {
      if (row.id == folder_id("X")) {
        EXPECT_TRUE(fs::is_directory(row.path)) << row.path;
      }
    }
    // Counts: moves are all or nothing; before a delete they match the items exactly.
    auto count = [&](int64_t folder) {
      return db->with_connection([&](sqlite::Connection& conn) {
        return conn.query_int(fmt::format("SELECT item_count_cache FROM folders WHERE id = {}", folder));
      });
    };
    int64_t sum = 0;
    for (const auto& key : {"A", "B", "X", "T"}) sum += count(folder_id(key)).value_or(std::optional<int64_t>(0)).value_or(0);
    EXPECT_EQ(sum, 3);
    if (!any_trashed) {
      for (const auto& key : {"A", "B", "X", "T"}) {
        auto real = db->with_connection([&](sqlite::Connection& conn) {
          return conn.query_int(fmt::format("SELECT COUNT(*) FROM assets a JOIN locations l ON l.resource_id = "
                                            "a.master_resource_id WHERE a.deleted_hlc IS NULL AND l.deleted_hlc IS NULL "
                                            "AND l.folder_id = {}",
                                            folder_id(key)));
        });
        EXPECT_EQ(count(folder_id(key)).value_or(std::nullopt), real.value_or(std::nullopt)) << key;
      }
    }
    for (const fs::path& dir : {move_record_dir_for(trash_), intent_dir_for(trash_), maintenance_}) {
      if (fs::exists(dir)) {
        EXPECT_TRUE(fs::is_empty(dir)) << "records left in " << dir;
      }
    }
    expect_database_intact(*db);
  }

  bool item_trashed(Database& db, int64_t id) {
    auto v = db.with_connection([&](sqlite::Connection& conn) {
      return conn.query_int(fmt::format("SELECT trashed_at_ms IS NOT NULL FROM assets WHERE id = {}", id));
    });
    return v && *v && **v != 0;
  }

  fs::path trash_, maintenance_;
  int64_t a_ = 0, b_ = 0, c_ = 0;
  bool other_volume_ = false;
  std::vector<std::string> contents_;
};

// Kills after each step in turn until a run gets through (a bounded number), then at a few
// random moments within this window after the child starts.
constexpr auto kRandomKillWindow = std::chrono::microseconds(150'000);

TEST_F(FolderCrashTest, MovesRenamesAndDeletesLeaveEveryFileOnceAfterAKillAtAnyStep) {
  EXPECT_GE(kill_everywhere(399, 4, kRandomKillWindow), 20) << "the child was never killed inside the workflows";
}

TEST_F(FolderCrashTest, AMoveOntoAnotherVolumeLeavesEveryFileOnceAfterAKillAtAnyStep) {
  const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
    if (!fs_support::testing::mount_tmpfs("tmpfs", (dir_ / "other").c_str())) {
      std::fprintf(stderr, "mount over %s: %s\n", (dir_ / "other").c_str(), std::strerror(errno));
      return 2;
    }
    // The person imports the folder as it is now, on the disk mounted there.
    db_ = open_db();
    if (!db_) return 3;
    choose(1, (dir_ / "other").string().substr(1), dir_ / "other");
    std::filesystem::remove_all(dir_ / "snapshot");
    keep_library();
    other_volume_ = true;
    EXPECT_GE(kill_everywhere(399, 4, kRandomKillWindow), 5) << "the child was never killed inside the workflows";
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (code == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kz::media_lib::test
