// A process killed in the middle of trashing, restoring and deleting: a child runs the trash
// workflows over a small batch and is killed with SIGKILL right after each file-system step in
// turn (and at a few random moments); after recovery every item is wholly in the app trash,
// wholly back, or wholly deleted (the items of one call all alike), no intent record or stray
// sidecar is left, and the database passes its integrity check. The series runs once with the app trash on the library's volume
// and once with it on a volume of its own (a tmpfs in a private mount namespace), where every
// move in or out of it is a verified copy; and once more over an emptying of many items at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <thread>

#include <fmt/core.h>

#include "fs-support-testing/crash_child.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/crash_test_support.hpp"
#include "media_lib/media/permanent_delete_service.hpp"
#include "media_lib/media/resource_test_support.hpp"
#include "media_lib/media/trash_intents.hpp"
#include "media_lib/media/trash_restore_service.hpp"
#include "platform/system_trash.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

// The app trash and the desktop trash of a crash test, and the checks every round shares.
class DesktopTrashCrashTest : public LibraryCrashTest<ResourceFixture> {
 protected:
  struct File {
    int64_t item;
    fs::path original;
    std::string content;
  };
  enum class State { Live, Trashed, Deleted };

  void SetUp() override {
    LibraryCrashTest::SetUp();
    trash_ = dir_ / "data/.trash";
    home_trash_ = dir_ / "home/.local/share/Trash";
  }

  void reset_world() override {
    fs::remove_all(dir_ / "home");
    // "data" may be a mount point: only what is inside it goes.
    fs::create_directories(dir_ / "data");
    for (const auto& e : fs::directory_iterator(dir_ / "data")) fs::remove_all(e.path());
    restore_library();
  }

  std::unique_ptr<platform::SystemTrash> desktop() const {
    return std::make_unique<platform::FreedesktopTrash>(platform::TrashPlaces{
        home_trash_, static_cast<uint32_t>(::getuid()), [] { return fs_support::read_mount_table(); }});
  }

  // Writes a file of the item with content of its own, remembered for the checks.
  void add_file(int64_t item, const fs::path& path) {
    const std::string content = fmt::format("the one and only {}", path.string());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    files_.push_back({item, path, content});
  }

  // The child's work on the opened library and desktop trash (see run_workflows).
  virtual int workflows(Database& db, platform::SystemTrash& trash) = 0;

  int run_workflows(int kill_after) final {
    fs_support::testing::KillAfterWrites killer(kill_after);
    fs_support::testing::ScopedObserver scope(killer);
    auto db = open_db();
    if (!db) return 2;
    return workflows(*db, *desktop());
  }

  // The library as a restarted application finds it once its recovery step ran.
  std::shared_ptr<Database> open_recovered() {
    auto db = open_db();
    if (db) recover_trash_intents(*db, trash_, desktop().get());
    return db;
  }

  // Empties `items` from the trash in one call: true when every one of them was deleted.
  bool emptied(Database& db, std::span<const MediaItem> items, platform::SystemTrash& trash) {
    return std::ranges::all_of(permanently_delete_media_batch(trash_, db, items, false, trash), [](const auto& r) {
      return r && r->kind == PermanentDeleteOutcome::Kind::Deleted;
    });
  }

  State state_of(Database& db, int64_t id) {
    auto row = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::pair<bool, bool>> {
      auto stmt = conn.prepare("SELECT deleted_hlc IS NOT NULL, trashed_at_ms IS NOT NULL FROM assets WHERE id = ?");
      if (!stmt) return std::unexpected(stmt.error());
      (void)stmt->bind(1, id);
      auto r = stmt->step();
      if (!r) return std::unexpected(r.error());
      return std::pair{stmt->column_int(0) != 0, stmt->column_int(1) != 0};
    });
    EXPECT_TRUE(row);
    return !row ? State::Live : row->first ? State::Deleted : row->second ? State::Trashed : State::Live;
  }

  // Where every file of `files_` is now, found by its bytes: in exactly one place, the one its
  // item's state says; `deleted_as` names the desktop trash entry a deleted file must have.
  void expect_files_where_their_items_are(const std::map<int64_t, State>& states,
                                          const std::function<std::optional<fs::path>(const File&)>& deleted_as = {}) {
    std::map<std::string, std::vector<fs::path>> found;
    for (const fs::path& root : {dir_ / "lib", trash_, home_trash_ / "files"}) {
      if (!fs::exists(root)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) found[fs_support::testing::read_file(e.path())].push_back(e.path());
      }
    }
    for (const File& f : files_) {
      const auto& at = found[f.content];
      ASSERT_EQ(at.size(), 1u) << f.original << " is in " << at.size() << " places";
      const fs::path where = at[0];
      switch (states.at(f.item)) {
        case State::Live:
          EXPECT_EQ(where, f.original) << f.item;
          break;
        case State::Trashed:
          EXPECT_EQ(where.parent_path(), trash_) << f.item;
          EXPECT_TRUE(fs::exists(trash_sidecar_path(where))) << where;
          break;
        case State::Deleted:
          EXPECT_EQ(where.parent_path(), home_trash_ / "files") << f.item;
          EXPECT_TRUE(fs::exists(home_trash_ / "info" / (where.filename().string() + ".trashinfo"))) << where;
          if (auto name = deleted_as ? deleted_as(f) : std::nullopt; name) {
            EXPECT_EQ(where.filename(), *name) << f.original;
          }
          break;
      }
    }
  }

  // Nothing stray: every sidecar has its file, every trash file its sidecar, no records; the
  // database passes its check.
  void expect_nothing_stray(Database& db) {
    if (fs::exists(trash_)) {
      for (const auto& e : fs::directory_iterator(trash_)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".original-path")) {
          EXPECT_TRUE(fs::exists(trash_ / name.substr(0, name.size() - 14))) << "stray sidecar " << name;
        } else {
          EXPECT_TRUE(fs::exists(trash_sidecar_path(e.path()))) << "trash file without sidecar " << name;
        }
      }
    }
    const fs::path intents = intent_dir_for(trash_);
    if (fs::exists(intents)) {
      EXPECT_TRUE(fs::is_empty(intents)) << "intent records left";
    }
    expect_database_intact(db);
  }

  fs::path trash_, home_trash_;
  std::vector<File> files_;
};

class TrashCrashTest : public DesktopTrashCrashTest {
 protected:
  void SetUp() override {
    DesktopTrashCrashTest::SetUp();
    a_ = add_item({.name = "a.mov", .imported_at = 1});
    add_format(a_, {.name = "a.mkv", .folder = "B"});
    b_ = add_item({.name = "b.mov", .folder = "B", .imported_at = 2});
    c_ = add_item({.name = "c.mov", .imported_at = 3});
    d_ = add_item({.name = "d.mov", .folder = "B", .imported_at = 4});
    for (const auto& [item, path] : std::vector<std::pair<int64_t, fs::path>>{{a_, folder_path("A") / "a.mov"},
                                                                              {a_, folder_path("B") / "a.mkv"},
                                                                              {b_, folder_path("B") / "b.mov"},
                                                                              {c_, folder_path("A") / "c.mov"},
                                                                              {d_, folder_path("B") / "d.mov"}}) {
      add_file(item, path);
    }
    keep_library();
  }

  // The child's work: trash a batch, restore one item, delete one from the trash and one live
  // item, then empty the trash (two items, one call).
  int workflows(Database& db, platform::SystemTrash& trash) override {
    auto item = [&](int64_t id) { return get_media_item(db, id).value_or(MediaItem{}); };
    const std::vector<MediaItem> batch{item(a_), item(b_), item(c_), item(d_)};
    if (!trash_media(trash_, db, batch, 1'718'000'000'000)) return 3;
    if (!restore_trash_batch(trash_, db, std::vector<int64_t>{a_}, std::vector<int64_t>{})) return 4;
    auto deleted = permanently_delete_media(trash_, db, item(b_), false, trash);
    if (!deleted || deleted->kind != PermanentDeleteOutcome::Kind::Deleted) return 5;
    auto live = permanently_delete_media(trash_, db, item(a_), false, trash);
    if (!live || live->kind != PermanentDeleteOutcome::Kind::Deleted) return 6;
    const std::vector<MediaItem> rest{item(c_), item(d_)};
    return emptied(db, rest, trash) ? 0 : 7;
  }

  // Recovers as a restarted application does and checks that every item is whole.
  void recover_and_check() override {
    auto db = open_recovered();
    ASSERT_TRUE(db);

    std::map<int64_t, State> states;
    for (int64_t id : {a_, b_, c_, d_}) states[id] = state_of(*db, id);
    // The items of one call commit together: c and d are trashed in one call and deleted in
    // another, so they are always in the same state.
    EXPECT_EQ(states[c_], states[d_]);
    expect_files_where_their_items_are(states);
    // The rows of live and trashed items point at their files.
    for (int64_t id : {a_, b_, c_, d_}) {
      if (states[id] == State::Deleted) continue;
      auto rows = list_item_files(*db, id);
      ASSERT_TRUE(rows);
      for (const auto& r : *rows) EXPECT_TRUE(fs::is_regular_file(r.path)) << id << " " << r.path;
    }
    expect_nothing_stray(*db);
  }

  int64_t a_ = 0, b_ = 0, c_ = 0, d_ = 0;

  // Kills the child after each write-gate step in turn, until a run gets through (bounded),
  // then at a few random moments; every time, recovery must leave every item whole.
  void kill_at_every_step() { kill_everywhere(599, 4, std::chrono::microseconds(200'000)); }
};

TEST_F(TrashCrashTest, EveryItemIsWholeAfterAKillAtAnyStep) { kill_at_every_step(); }

TEST_F(TrashCrashTest, EveryItemIsWholeAfterAKillAtAnyStepWithTheAppTrashOnAnotherVolume) {
  const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
    fs::create_directories(dir_ / "data");
    if (!fs_support::testing::mount_tmpfs("kz-app-data", (dir_ / "data").c_str())) return 3;
    struct stat lib {}, data {};
    if (::stat(folder_path("A").c_str(), &lib) != 0 || ::stat((dir_ / "data").c_str(), &data) != 0 ||
        lib.st_dev == data.st_dev) {
      return 4;
    }
    kill_at_every_step();
    return ::testing::Test::HasFailure() ? 10 : 0;
  });
  if (code == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(code, 0) << "the series failed in its mount namespace (details above)";
}

// Emptying a trash of many items at once, their files sent to the desktop trash by several
// threads: files of one name from two folders take their names in the call's order, and a kill
// at any step leaves every item whole (the items of each call all alike).
class LargeEmptyingCrashTest : public DesktopTrashCrashTest {
 protected:
  static constexpr int kNames = 6;

  void SetUp() override {
    DesktopTrashCrashTest::SetUp();
    // A0, B0, A1, B1, ...: the two files of a name are sent in that order.
    for (int k = 0; k < kNames; ++k) {
      for (const char* folder : {"A", "B"}) {
        const std::string name = fmt::format("clip {}.mov", k);
        const int64_t id = add_item({.name = name, .folder = folder, .imported_at = 10 + k});
        add_file(id, folder_path(folder) / name);
        ids_.push_back(id);
      }
    }
    keep_library();
  }

  int workflows(Database& db, platform::SystemTrash& trash) override {
    auto items = [&] {
      std::vector<MediaItem> out;
      for (const int64_t id : ids_) out.push_back(get_media_item(db, id).value_or(MediaItem{}));
      return out;
    };
    if (!trash_media(trash_, db, items(), 1'718'000'000'000)) return 3;
    return emptied(db, items(), trash) ? 0 : 4;
  }

  void recover_and_check() override {
    auto db = open_recovered();
    ASSERT_TRUE(db);
    std::map<int64_t, State> states;
    for (const int64_t id : ids_) states[id] = state_of(*db, id);
    for (const int64_t id : ids_) EXPECT_EQ(states[id], states[ids_.front()]) << "item " << id;
    // The file of folder A goes first under its name, the one of folder B takes the next.
    expect_files_where_their_items_are(states, [&](const File& f) -> std::optional<fs::path> {
      const fs::path name = f.original.filename();
      if (f.original.parent_path() == folder_path("A")) return name;
      return fs::path(name.stem().string() + ".2" + name.extension().string());
    });
    expect_nothing_stray(*db);
  }

  std::vector<int64_t> ids_;
};

TEST_F(LargeEmptyingCrashTest, EveryItemIsWholeAfterAKillAtAnyStep) {
  const int kills = kill_everywhere(999, 4, std::chrono::microseconds(400'000));
  EXPECT_GT(kills, 0);
}

}  // namespace
}  // namespace kz::media_lib::test
