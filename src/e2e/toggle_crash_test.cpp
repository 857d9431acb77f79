// Crash safety of the toggle: a child process runs one toggle and is killed with SIGKILL after
// its n-th file-system write (and, in a second series, at a random moment). After every kill the
// rows must name a file that exists and yields the original bytes, a cleanup pass must delete
// nothing the rows name, and a second toggle must finish the job.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/toggle_fixture.hpp"
#include "e2e/toggle_work.hpp"
#include "media_lib/media/crash_test_support.hpp"


namespace kz::e2e {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPlanVariable = "KZ_TOGGLE_CRASH_PLAN";

class ToggleCrashDriver : public media_lib::test::CrashChildTest {
 public:
  ToggleCrashDriver() : CrashChildTest(kPlanVariable) {}
};

// The child: runs one toggle as the plan file says. Skipped in an ordinary test run.
TEST_F(ToggleCrashDriver, Run) {
  const nlohmann::json& plan = plan_;
  const auto key = util::hex_decode(fs_support::testing::read_file(plan["key_file"].get<std::string>()));
  ASSERT_TRUE(key);
  e2e_core::SessionStore sessions;
  auto session = sessions.open_session(plan["vault_id"], 1, 3600, e2e_core::SecretBytes(*key));
  ASSERT_TRUE(session);
  const auto paths = media_lib::test::plan_paths(plan);
  e2e_core::CleanupStore cleanup(e2e_core::load_cleanup_queue_at_startup(paths.e2e_dir));

  kill_at_planned_write();
  std::thread timer;
  if (const int64_t us = plan["kill_after_us"].get<int64_t>(); us > 0) {
    timer = std::thread([us] {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      ::raise(SIGKILL);
    });
    timer.detach();
  }
  // Killed while an output grows: once a partial file under the watched folder holds this much.
  if (const int64_t bytes = plan.value("kill_when_partial_bytes", int64_t{0}); bytes > 0) {
    const fs::path watched = plan["watch_dir"].get<std::string>();
    std::thread([watched, bytes] {
      for (;;) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(watched, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code fec;
          if (it->path().filename().string().ends_with(".partial") && it->is_regular_file(fec) &&
              static_cast<int64_t>(it->file_size(fec)) >= bytes && !fec) {
            ::raise(SIGKILL);
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }).detach();
  }
  const ToggleEnv env{paths, *db_, sessions, cleanup, app::default_file_name_config(), nullptr};
  auto done = toggle_media_encryption(env, {session->id, plan["media_id"], plan["encrypt"], plan["location"],
                                            plan["handling"]});
  ASSERT_TRUE(done) << done.error();
  std::_Exit(0);  // finished without being killed
}

class ToggleCrashTest : public test::ToggleFixture {
 protected:
  // The child's plan: the library, the vault key and the toggle to make.
  nlohmann::json child_plan(int64_t id, bool encrypt, const std::string& location) {
    const fs::path key_file = dir_ / "vault.key";
    fs_support::testing::write_plain_file(key_file, util::hex_encode(session_.vault_key.span()));
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
    nlohmann::json plan = media_lib::test::library_plan(dir_, paths_);
    plan.update({{"key_file", key_file.string()},
                 {"vault_id", session_.vault_id},
                 {"media_id", id},
                 {"encrypt", encrypt},
                 {"location", location},
                 {"handling", "delete_source"}});
    return plan;
  }

  // Runs the child; true when it was killed, false when it finished.
  bool run_child(int64_t id, bool encrypt, const std::string& location, int64_t kill_at_write, int64_t kill_after_us) {
    nlohmann::json plan = child_plan(id, encrypt, location);
    plan.update({{"kill_at_write", kill_at_write}, {"kill_after_us", kill_after_us}});
    return media_lib::test::killed_in_child(dir_, "ToggleCrashDriver.Run", kPlanVariable, plan);
  }

  // Runs the child until an output of the toggle has grown to `bytes`, then kills it.
  bool run_child_killed_while_writing(int64_t id, bool encrypt, const std::string& location, int64_t bytes) {
    nlohmann::json plan = child_plan(id, encrypt, location);
    plan.update({{"kill_at_write", 0},
                 {"kill_after_us", 0},
                 {"kill_when_partial_bytes", bytes},
                 {"watch_dir", dir_.path().string()}});
    return media_lib::test::killed_in_child(dir_, "ToggleCrashDriver.Run", kPlanVariable, plan);
  }


  // Every unfinished output (partial file or its checkpoint) under the test's folder.
  std::vector<fs::path> unfinished_outputs() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".partial") || name.ends_with(".partial.checkpoint.json")) out.push_back(e.path());
    }
    return out;
  }

  // The rows name a file that exists and holds the original bytes.
  void expect_whole(int64_t id, const std::string& name, const std::string& when) {
    const std::string path = item_path(id);
    EXPECT_TRUE(fs::is_regular_file(path)) << when << ": " << path;
    EXPECT_EQ(plaintext_of(path, session_), fixture_bytes(name)) << when << ": " << path;
  }

  // One kill, then the checks, the cleanup pass and the finishing toggle.
  void check_after_kill(int64_t id, const std::string& name, bool encrypt, const std::string& when) {
    expect_whole(id, name, when + ", after the kill");
    e2e_core::CleanupStore queue(e2e_core::load_cleanup_queue_at_startup(paths_.e2e_dir));
    auto pass = e2e_core::run_cleanup_pass(paths_.e2e_dir, queue, {session_.vault_id});
    ASSERT_TRUE(pass) << pass.error();
    expect_whole(id, name, when + ", after a cleanup pass");
    // What the next start clears: empty item folders of the vault media folder.
    (void)remove_empty_vault_item_folders(paths_.vault_media_dir, std::chrono::system_clock::now());
    expect_whole(id, name, when + ", after the start-up sweep");
    const ToggleEnv finish_env{paths_, *db_, sessions_, queue, names_, nullptr};
    auto again = toggle_media_encryption(finish_env, {session_.id, id, encrypt, "app_data", "delete_source"});
    ASSERT_TRUE(again) << when << ": " << again.error();
    EXPECT_EQ(again->media.is_encrypted, encrypt) << when;
    expect_whole(id, name, when + ", after the second toggle");
    // Out of the vault: no empty folder of the item is left in the vault media folder.
    const fs::path item_folder = paths_.vault_media_dir / session_.vault_id / std::to_string(id);
    if (!encrypt) {
      EXPECT_FALSE(fs::is_directory(item_folder) && fs::is_empty(item_folder)) << when << ": " << item_folder;
    }
  }

  void kill_series(bool encrypt, const std::string& location) {
    const std::string dir_word = encrypt ? "encrypt" : "decrypt";
    bool finished = false;
    int kills = 0;
    for (int64_t k = 1; k <= 80 && !finished; ++k) {
      const std::string name = dir_word + "-" + location + "-" + std::to_string(k) + ".mp4";
      const int64_t id = add_item({.name = name});
      if (!encrypt) {
        ASSERT_TRUE(toggle(id, true, location));
      }
      const bool killed = run_child(id, encrypt, location, k, 0);
      if (killed) ++kills;
      if (!killed) finished = true;
      check_after_kill(id, name, encrypt, dir_word + " " + location + " killed after write " + std::to_string(k));
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(finished) << "the toggle never ran to its end";
    // Every write of the toggle is a kill point: the file, the rows' neighbours, the queue, the removal.
    EXPECT_GE(kills, 4) << dir_word << " " << location;
  }
};

// One series per direction and location: each kill starts a child, so a series is long on a
// busy machine, and four tests run side by side.
TEST_F(ToggleCrashTest, EncryptingInPlaceKilledAfterEveryWrite) { kill_series(true, "in_place"); }

TEST_F(ToggleCrashTest, EncryptingIntoAppDataKilledAfterEveryWrite) { kill_series(true, "app_data"); }

TEST_F(ToggleCrashTest, DecryptingInPlaceKilledAfterEveryWrite) { kill_series(false, "in_place"); }

TEST_F(ToggleCrashTest, DecryptingFromAppDataKilledAfterEveryWrite) { kill_series(false, "app_data"); }

// A toggle killed while a large file's new copy grows leaves that copy unfinished beside its
// checkpoint; the next toggle writes under a new name, so only the next start can clear it.
TEST_F(ToggleCrashTest, AToggleKilledWhileWritingLeavesNoPartialFileAfterTheNextStart) {
  struct Case {
    bool encrypt;
    std::string location;
  };
  const std::vector<Case> cases = {{true, "app_data"}, {true, "in_place"}, {false, "app_data"}, {false, "in_place"}};
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  int n = 0;
  for (const auto& c : cases) {
    const std::string when = std::string(c.encrypt ? "encrypt " : "decrypt ") + c.location;
    SCOPED_TRACE(when);
    const int64_t id = add_item({.name = "big-" + std::to_string(++n) + ".mp4"});
    fs_support::testing::write_plain_file(item_path(id), big);
    if (!c.encrypt) {
      ASSERT_TRUE(toggle(id, true, c.location));
    }
    ASSERT_TRUE(run_child_killed_while_writing(id, c.encrypt, c.location, 1 << 20)) << "the toggle finished first";
    ASSERT_FALSE(unfinished_outputs().empty()) << "the kill came while the new copy was being written";
    EXPECT_EQ(plaintext_of(item_path(id), session_), big) << "the rows still name the whole old copy";

    // The next start, on the same data folder.
    const auto removed = remove_interrupted_toggle_outputs(paths_.e2e_dir, paths_.vault_media_dir,
                                                           std::chrono::system_clock::now());
    EXPECT_FALSE(removed.empty());
    EXPECT_EQ(unfinished_outputs(), std::vector<fs::path>{});
    EXPECT_TRUE(!fs::exists(toggle_work_dir(paths_.e2e_dir)) || fs::is_empty(toggle_work_dir(paths_.e2e_dir)));
    EXPECT_EQ(plaintext_of(item_path(id), session_), big) << "nothing the rows name was touched";

    // The toggle run again finishes and leaves only its finished file.
    auto again = toggle(id, c.encrypt, c.location);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->media.is_encrypted, c.encrypt);
    EXPECT_EQ(plaintext_of(item_path(id), session_), big);
    EXPECT_EQ(unfinished_outputs(), std::vector<fs::path>{});
    EXPECT_TRUE(fs::is_empty(toggle_work_dir(paths_.e2e_dir))) << "a finished step keeps no note";
    const fs::path item_folder = paths_.vault_media_dir / session_.vault_id / std::to_string(id);
    if (c.encrypt && c.location == "app_data") {
      EXPECT_EQ(std::distance(fs::directory_iterator(item_folder), fs::directory_iterator()), 1);
    }
    if (HasFatalFailure()) return;
  }
}

TEST_F(ToggleCrashTest, KilledAtRandomMoments) {
  std::mt19937 rng(20261214);
  for (int i = 0; i < 8; ++i) {
    const bool encrypt = i % 2 == 0;
    const std::string name = "random-" + std::to_string(i) + ".mp4";
    const int64_t id = add_item({.name = name});
    if (!encrypt) {
      ASSERT_TRUE(toggle(id, true));
    }
    const int64_t after_us = std::uniform_int_distribution<int64_t>(1, 400'000)(rng);
    (void)run_child(id, encrypt, i % 4 < 2 ? "in_place" : "app_data", 0, after_us);
    check_after_kill(id, name, encrypt, "random kill " + std::to_string(i) + " after " + std::to_string(after_us) + "us");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kz::e2e
