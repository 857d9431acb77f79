// Crash safety of the toggle: a child process runs one toggle and is killed with SIGKILL after
// its n-th file-system write (and, in a second series, at a random moment). After every kill the
// rows must name a file that exists and yields the original bytes; the next start must leave the
// old item or the new one (never both files, never neither); a cleanup pass must delete nothing
// the rows name, and a second toggle must finish the job.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "e2e/attach_vault.hpp"
#include "e2e/e2e_test_support.hpp"
#include "e2e/plaintext_temp.hpp"
#include "e2e/sealed_covers.hpp"
#include "e2e/toggle_fixture.hpp"
#include "e2e/toggle_work.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "media_lib/media/crash_test_support.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/support/statements.hpp"
#include "video_frame/video_frame_test_support.hpp"


namespace kz::e2e {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPlanVariable = "KZ_TOGGLE_CRASH_PLAN";

class ToggleCrashDriver : public media_lib::test::CrashChildTest {
 public:
  ToggleCrashDriver() : CrashChildTest(kPlanVariable) {}
};

// Kills the process (SIGKILL) right after the `nth` completed write-gate step of one kind (any
// kind when `op` is empty) on a path that ends in `suffix` and lies under `under`: a point the
// work is sure to reach.
class KillAtToggleStep final : public fs_support::WriteObserver {
 public:
  KillAtToggleStep(std::string op, std::string suffix, std::string under, int nth)
      : op_(std::move(op)), suffix_(std::move(suffix)), under_(std::move(under)), nth_(nth) {}
  void observe(const fs_support::WriteEvent& event) override {
    if (event.outcome != fs_support::WriteOutcome::Done) return;
    if (!op_.empty() && fs_support::to_string(event.op) != op_) return;
    const std::string path = event.path.string();
    if (path.ends_with(suffix_) && path.starts_with(under_) && ++seen_ == nth_) ::kill(::getpid(), SIGKILL);
  }

 private:
  const std::string op_, suffix_, under_;
  const int nth_;
  std::atomic<int> seen_{0};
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
  std::optional<KillAtToggleStep> step_killer;
  std::optional<fs_support::testing::ScopedObserver> step_observer;
  if (plan.contains("kill_at_step")) {
    const auto& at = plan["kill_at_step"];
    step_killer.emplace(at["op"].get<std::string>(), at["suffix"].get<std::string>(), at["under"].get<std::string>(),
                        at.value("nth", 1));
    step_observer.emplace(*step_killer);
  }
  std::thread timer;
  if (const int64_t us = plan["kill_after_us"].get<int64_t>(); us > 0) {
    timer = std::thread([us] {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      ::raise(SIGKILL);
    });
    timer.detach();
  }
  if (plan.contains("attach_poster")) {
    // Attaches a poster to the vault item instead.
    app_support::Runtime runtime;
    media_lib::AttachEnv attach;
    attach.paths = paths;
    attach.db = db_;
    attach.runtime = std::shared_ptr<app_support::Runtime>(std::shared_ptr<void>(), &runtime);
    attach.sessions = std::shared_ptr<e2e_core::SessionStore>(std::shared_ptr<void>(), &sessions);
    attach.cleanup = std::shared_ptr<e2e_core::CleanupStore>(std::shared_ptr<void>(), &cleanup);
    attach.vault = make_attach_vault();
    auto attached = media_lib::attach_file_to_media(attach, plan["media_id"], plan["attach_poster"].get<std::string>(),
                                                    media_lib::ResourceRole::poster(), session->id);
    ASSERT_TRUE(attached) << attached.error().message;
    std::_Exit(0);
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

  // Runs the child until the first write-gate step `op` ("append_file", "rename", ...) on a path
  // under `under` that ends in `suffix`, and kills it right after that step.
  bool run_child_killed_at_step(int64_t id, bool encrypt, const std::string& location, const std::string& op,
                                const std::string& suffix, const fs::path& under, int nth = 1) {
    nlohmann::json plan = child_plan(id, encrypt, location);
    plan.update({{"kill_at_write", 0},
                 {"kill_after_us", 0},
                 {"kill_at_step", {{"op", op}, {"suffix", suffix}, {"under", under.string()}, {"nth", nth}}}});
    return media_lib::test::killed_in_child(dir_, "ToggleCrashDriver.Run", kPlanVariable, plan);
  }

  // Runs the child attaching `poster` to the vault item and kills it after its `nth` write-gate
  // step anywhere in the test's folder; true when it was killed, false when it finished.
  bool run_attach_killed_after_step(int64_t id, const fs::path& poster, int nth) {
    nlohmann::json plan = child_plan(id, true, "app_data");
    plan.update({{"kill_at_write", 0},
                 {"kill_after_us", 0},
                 {"attach_poster", poster.string()},
                 {"kill_at_step", {{"op", ""}, {"suffix", ""}, {"under", dir_.path().string()}, {"nth", nth}}}});
    return media_lib::test::killed_in_child(dir_, "ToggleCrashDriver.Run", kPlanVariable, plan);
  }

  // Every cover a row names, with the poster a GIF cover may have.
  std::set<std::string> named_covers() {
    auto rels = db_->with_connection([](sqlite::Connection& conn) -> sqlite::Result<std::vector<std::string>> {
      auto stmt = conn.prepare("SELECT thumb_rel FROM asset_resources WHERE thumb_rel IS NOT NULL UNION "
                               "SELECT thumb_rel FROM contents WHERE thumb_rel IS NOT NULL");
      if (!stmt) return std::unexpected(stmt.error());
      return media_lib::sql::first_column_strings(*stmt);
    });
    EXPECT_TRUE(rels);
    std::set<std::string> out;
    for (const auto& rel : rels ? *rels : std::vector<std::string>{}) {
      out.insert(rel);
      out.insert(rel + ".jpg");
    }
    return out;
  }

  // Every file in the thumbnail folder is a cover a row names.
  void expect_every_cover_named() {
    const auto named = named_covers();
    for (const auto& f : test::files_under(paths_.thumbnails_dir)) {
      EXPECT_TRUE(named.contains(f)) << f << " is named by no row";
    }
  }

  // The next start's sweep, on the same data folder.
  std::vector<fs::path> next_start_sweep() {
    return remove_interrupted_toggle_outputs({paths_.e2e_dir, paths_.vault_media_dir, paths_.thumbnails_dir}, *db_);
  }

  // Every regular file in the folders a toggle writes to (the medium's folder, the vault media
  // folder, the thumbnail folder), the notes left out.
  std::set<fs::path> files_in(const std::vector<fs::path>& dirs) {
    std::set<fs::path> out;
    for (const auto& d : dirs) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) out.insert(it->path());
      }
    }
    return out;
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

  // The files of a medium before its toggle: where they lie, which of them the rows name.
  struct Before {
    std::string path;
    std::vector<fs::path> places;
    std::set<fs::path> files;
  };
  Before before_toggle(int64_t id) {
    Before b{item_path(id), {folder_path("A"), paths_.vault_media_dir}, {}};
    b.files = files_in(b.places);
    return b;
  }

  // The old item or the new one, alone: the rows name the old file and the files are as they
  // were, or they name the new file, which took the old one's place.
  void expect_old_or_new(int64_t id, const Before& before, const std::string& when) {
    const std::string now = item_path(id);
    std::set<fs::path> expected = before.files;
    if (now != before.path) {
      expected.erase(before.path);
      expected.insert(now);
    }
    EXPECT_EQ(files_in(before.places), expected) << when << (now == before.path ? ": the old item" : ": the new item");
  }

  // A plain cover for the medium, so that its toggle converts it.
  void add_cover(int64_t id) {
    const std::string rel = "ab/cd/" + util::new_uuid_simple() + ".jpg";
    fs::create_directories((paths_.thumbnails_dir / rel).parent_path());
    fs_support::testing::write_plain_file(paths_.thumbnails_dir / rel, std::string(3000, 'c'));
    ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, id, rel));
  }

  // One kill, then the next start, the checks, the cleanup pass and the finishing toggle.
  void check_after_kill(int64_t id, const std::string& name, bool encrypt, const Before& before,
                        const std::string& when) {
    expect_whole(id, name, when + ", after the kill");
    // What the next start clears: the unfinished outputs of the toggle and the source it was
    // to remove, empty item folders of the vault media folder.
    (void)next_start_sweep();
    (void)remove_empty_vault_item_folders(paths_.vault_media_dir, std::chrono::system_clock::now());
    expect_whole(id, name, when + ", after the start-up sweep");
    expect_old_or_new(id, before, when + ", after the start-up sweep");
    e2e_core::CleanupStore queue(e2e_core::load_cleanup_queue_at_startup(paths_.e2e_dir));
    auto pass = e2e_core::run_cleanup_pass(paths_.e2e_dir, queue, {session_.vault_id});
    ASSERT_TRUE(pass) << pass.error();
    expect_whole(id, name, when + ", after a cleanup pass");
    expect_old_or_new(id, before, when + ", after a cleanup pass");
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
      // With a cover, the cover's conversion (its sealing, into the vault) is among the writes.
      add_cover(id);
      if (!encrypt) {
        ASSERT_TRUE(toggle(id, true, location));
      }
      const Before before = before_toggle(id);
      const bool killed = run_child(id, encrypt, location, k, 0);
      if (killed) ++kills;
      if (!killed) finished = true;
      check_after_kill(id, name, encrypt, before,
                       dir_word + " " + location + " killed after write " + std::to_string(k));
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
    // Killed once the new copy is opened to take its chunks (its header and checkpoint written).
    ASSERT_TRUE(run_child_killed_at_step(id, c.encrypt, c.location, "append_file", ".partial", dir_.path()))
        << "the toggle finished first";
    ASSERT_FALSE(unfinished_outputs().empty()) << "the kill came while the new copy was being written";
    EXPECT_EQ(plaintext_of(item_path(id), session_), big) << "the rows still name the whole old copy";

    // The next start, on the same data folder.
    const auto removed = next_start_sweep();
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

// Killed after the new file was finished and took its name, before its rows were committed:
// nothing names the new file, and the next start removes it (and the step's note); the rows
// still name the old file, untouched, and a toggle run again leaves one finished file.
TEST_F(ToggleCrashTest, AToggleKilledAfterItsNewFileIsFinishedLeavesItNotAfterTheNextStart) {
  struct Case {
    bool encrypt;
    std::string location;
  };
  const std::vector<Case> cases = {{true, "app_data"}, {true, "in_place"}, {false, "app_data"}, {false, "in_place"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string when = std::string(c.encrypt ? "encrypt " : "decrypt ") + c.location;
    SCOPED_TRACE(when);
    const std::string name = "finished-" + std::to_string(++n) + ".mp4";
    const int64_t id = add_item({.name = name});
    const fs::path folder = fs::path(item_path(id)).parent_path();
    if (!c.encrypt) {
      ASSERT_TRUE(toggle(id, true, c.location));
    }
    const std::string old_path = item_path(id);
    const std::vector<fs::path> places = {folder, paths_.vault_media_dir};
    const auto before = files_in(places);
    // The step that gives the finished file its name: the partial file renamed into place.
    ASSERT_TRUE(run_child_killed_at_step(id, c.encrypt, c.location, "rename", ".partial", dir_.path()))
        << "the toggle finished first";
    std::vector<fs::path> left;
    std::ranges::set_difference(files_in(places), before, std::back_inserter(left));
    ASSERT_FALSE(left.empty()) << "the finished new file lies beside the old one";
    EXPECT_EQ(item_path(id), old_path) << "the rows were not committed";

    const auto removed = next_start_sweep();
    EXPECT_FALSE(removed.empty());
    EXPECT_EQ(files_in(places), before) << "the next start left the finished file nothing names";
    EXPECT_TRUE(fs::is_empty(toggle_work_dir(paths_.e2e_dir))) << "the step's note went with it";
    EXPECT_EQ(item_path(id), old_path);
    expect_whole(id, name, when + ", after the start-up sweep");
    EXPECT_TRUE(next_start_sweep().empty()) << "a second start finds nothing more";

    auto again = toggle(id, c.encrypt, c.location);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->media.is_encrypted, c.encrypt);
    expect_whole(id, name, when + ", after the second toggle");
    EXPECT_EQ(unfinished_outputs(), std::vector<fs::path>{});
    if (HasFatalFailure()) return;
  }
}

// The same kill, on a volume whose times do not agree with the note's: a FAT volume keeps times
// in 2 s steps (a file finished just after its note reads as older than it), a network share
// keeps its own clock. The finished file is still known for the step's own, and goes.
TEST_F(ToggleCrashTest, AFinishedNewFileOlderThanItsNoteStillGoesAtTheNextStart) {
  struct Case {
    bool encrypt;
    std::string location;
    std::chrono::seconds lag;
  };
  const std::vector<Case> cases = {{true, "app_data", std::chrono::seconds(2)},
                                   {true, "in_place", std::chrono::hours(1)},
                                   {false, "app_data", std::chrono::hours(1)},
                                   {false, "in_place", std::chrono::seconds(2)}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string when = std::string(c.encrypt ? "encrypt " : "decrypt ") + c.location;
    SCOPED_TRACE(when);
    const std::string name = "lagging-" + std::to_string(++n) + ".mp4";
    const int64_t id = add_item({.name = name});
    if (!c.encrypt) {
      ASSERT_TRUE(toggle(id, true, c.location));
    }
    const Before before = before_toggle(id);
    ASSERT_TRUE(run_child_killed_at_step(id, c.encrypt, c.location, "rename", ".partial", dir_.path()))
        << "the toggle finished first";
    std::vector<fs::path> left;
    std::ranges::set_difference(files_in(before.places), before.files, std::back_inserter(left));
    std::erase_if(left, [](const fs::path& p) { return p.string().ends_with(".partial.checkpoint.json"); });
    ASSERT_EQ(left.size(), 1u) << "the finished new file lies beside the old one";
    std::vector<fs::path> notes;
    for (const auto& e : fs::directory_iterator(toggle_work_dir(paths_.e2e_dir))) notes.push_back(e.path());
    ASSERT_EQ(notes.size(), 1u) << "the step's note";
    fs::last_write_time(left[0], fs::last_write_time(notes[0]) - c.lag);

    EXPECT_FALSE(next_start_sweep().empty());
    EXPECT_EQ(files_in(before.places), before.files) << "the next start left the finished file nothing names";
    EXPECT_TRUE(fs::is_empty(toggle_work_dir(paths_.e2e_dir))) << "the step's note went with it";
    expect_whole(id, name, when + ", after the start-up sweep");
    if (HasFatalFailure()) return;
  }
}

// A medium whose folder is gone is decrypted where the encryption core picks (no target is
// given); the step names that output in its note once it is written. Killed right after (the
// note's second write), before the rows commit: the next start removes the decrypted file,
// which nothing names, and leaves the vault item as it was.
TEST_F(ToggleCrashTest, ADecryptionWithoutATargetKilledBeforeItsRowsLeavesNoPlainFile) {
  const std::string name = "folderless.mp4";
  const int64_t id = add_item({.name = name});
  ASSERT_TRUE(toggle(id, true, "app_data"));
  exec("UPDATE folders SET trashed_at_ms = 1 WHERE id = " + std::to_string(folder_id("A")));
  const Before before = before_toggle(id);
  ASSERT_TRUE(run_child_killed_at_step(id, false, "app_data", "rename", "", toggle_work_dir(paths_.e2e_dir), 2))
      << "the step noted its output before committing its rows";
  std::vector<fs::path> left;
  std::ranges::set_difference(files_in(before.places), before.files, std::back_inserter(left));
  ASSERT_EQ(left.size(), 1u) << "the decrypted file";
  EXPECT_EQ(fs_support::testing::read_file(left[0]), fixture_bytes(name));
  EXPECT_EQ(item_path(id), before.path) << "the rows were not committed";

  EXPECT_FALSE(next_start_sweep().empty());
  expect_old_or_new(id, before, "after the start-up sweep");
  EXPECT_EQ(item_path(id), before.path);
  expect_whole(id, name, "after the start-up sweep");
  EXPECT_TRUE(fs::is_empty(toggle_work_dir(paths_.e2e_dir)));
}

// Killed while a sealed cover is written (the medium's plain cover being sealed after its file
// was encrypted and its rows committed, before the plain source was removed): the cover's
// partial file and checkpoint go at the next start, and so does the plain source, since the
// rows say the medium is in the vault, and the plain cover its row still names; the rows are
// whole.
TEST_F(ToggleCrashTest, ACoverSealingKilledPartWayLeavesNoPartialFileAfterTheNextStart) {
  const int64_t id = add_item({.name = "covered.mp4"});
  const std::string plain = item_path(id);
  const std::string rel = "ab/cd/abcd00000000000000000000000001.jpg";
  fs::create_directories((paths_.thumbnails_dir / rel).parent_path());
  fs_support::testing::write_plain_file(paths_.thumbnails_dir / rel, std::string(3000, 'c'));
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, id, rel));
  const fs::path sealed = paths_.thumbnails_dir / "sealed";
  ASSERT_TRUE(run_child_killed_at_step(id, true, "app_data", "append_file", ".partial", sealed))
      << "the toggle finished first";
  auto sealed_partials = [&] {
    std::vector<fs::path> out;
    for (const auto& p : unfinished_outputs()) {
      if (p.string().starts_with(sealed.string())) out.push_back(p);
    }
    return out;
  };
  ASSERT_EQ(sealed_partials().size(), 2u) << "the cover's partial file and its checkpoint";
  expect_whole(id, "covered.mp4", "after the kill");
  ASSERT_NE(item_path(id), plain) << "the rows name the vault copy";
  ASSERT_TRUE(fs::exists(plain)) << "the kill came before the plain source was removed";

  const auto removed = next_start_sweep();
  EXPECT_EQ(removed.size(), 4u);
  EXPECT_EQ(sealed_partials(), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(plain)) << "the plain source of a medium the rows put in the vault";
  EXPECT_TRUE(fs::is_empty(toggle_work_dir(paths_.e2e_dir))) << "the step's note went with it";
  EXPECT_TRUE(next_start_sweep().empty());
  expect_whole(id, "covered.mp4", "after the start-up sweep");
  // The plain cover was never sealed: the vault item's row lets it go and its file goes (the
  // cover backfill makes a sealed one once the vault is open).
  EXPECT_EQ(media_lib::get_media_item(*db_, id)->thumbs.value_or(""), "");
  EXPECT_FALSE(fs::exists(paths_.thumbnails_dir / rel)) << "no plain picture of a vault item is left";

  // The medium stays in the vault, with nothing left to dispose of.
  auto again = toggle(id, true, "app_data");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->sources_removed + again->sources_pending_cleanup, 0u);
  EXPECT_FALSE(fs::exists(plain));
}

// Cover work killed after every step it takes in the cache folder: encrypting an item seals its
// plain cover, decrypting it makes the sealed cover plain again. After the next start no vault
// item names a plain cover, no cover file is left that no row names (finished, partial or
// temporary), no plain render is left and no note; the item's rows name its whole file.
TEST_F(ToggleCrashTest, CoverWorkKilledAfterEveryStepLeavesNoPlainOrUnnamedCoverAfterTheNextStart) {
  for (const bool encrypt : {true, false}) {
    const std::string dir_word = encrypt ? "sealing" : "unsealing";
    bool finished = false;
    int kills = 0;
    for (int k = 1; k <= 40 && !finished; ++k) {
      const std::string when = dir_word + " killed after cache step " + std::to_string(k);
      SCOPED_TRACE(when);
      const std::string name = dir_word + "-" + std::to_string(k) + ".mp4";
      const int64_t id = add_item({.name = name});
      add_cover(id);
      if (!encrypt) {
        ASSERT_TRUE(toggle(id, true, "app_data"));
        ASSERT_TRUE(is_sealed_thumb_rel(media_lib::get_media_item(*db_, id)->thumbs.value_or("")));
      }
      const bool killed = run_child_killed_at_step(id, encrypt, "app_data", "", "", paths_.cache_dir, k);
      if (killed) ++kills;
      finished = !killed;

      // The next start: the plain work folders, then the sweep.
      sweep_plaintext_temp(paths_, "startup");
      (void)next_start_sweep();
      expect_whole(id, name, when);
      const auto item = media_lib::get_media_item(*db_, id);
      ASSERT_TRUE(item);
      EXPECT_EQ(item->is_encrypted, encrypt) << "the cover work follows the committed rows";
      const std::string cover = item->thumbs.value_or("");
      if (item->is_encrypted) {
        EXPECT_TRUE(cover.empty() || is_sealed_thumb_rel(cover)) << "a vault item names a plain cover: " << cover;
      }
      expect_every_cover_named();
      EXPECT_TRUE(test::files_under(paths_.cover_capture_dir).empty());
      EXPECT_TRUE(fs::is_empty(toggle_work_dir(paths_.e2e_dir)));
      EXPECT_TRUE(next_start_sweep().empty()) << "a second start finds nothing more";
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(finished) << dir_word << ": the toggle never ran to its end";
    // Sealing: the plain copy, the partial file, its checkpoint, the finished cover, the old
    // cover's removal; unsealing: the plain cover's temporary file, its name, the sealed one's removal.
    EXPECT_GE(kills, encrypt ? 6 : 3) << dir_word;
  }
}

// Attaching a poster to a vault item, killed after every step it takes: the new cover sealed,
// the poster encrypted into the vault, the row moved to the new cover and the old one removed.
// After the next start the thumbnail folder holds only covers a row names (never the new one
// unnamed, never the replaced one), the item names a sealed cover and no note is left.
TEST_F(ToggleCrashTest, APosterAttachKilledAfterEveryStepLeavesNoUnnamedSealedCoverAfterTheNextStart) {
  if (!video_frame::test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  bool finished = false;
  int kills = 0;
  for (int k = 1; k <= 80 && !finished; ++k) {
    const std::string when = "poster attach killed after step " + std::to_string(k);
    SCOPED_TRACE(when);
    const std::string name = "postered-" + std::to_string(k) + ".mp4";
    const int64_t id = add_item({.name = name});
    add_cover(id);
    ASSERT_TRUE(toggle(id, true, "app_data"));
    const std::string old_cover = media_lib::get_media_item(*db_, id)->thumbs.value_or("");
    ASSERT_TRUE(is_sealed_thumb_rel(old_cover)) << "the item came with a sealed cover";
    const fs::path poster = folder_path("A") / ("poster-" + std::to_string(k) + ".jpg");
    video_frame::test::make_image(poster, "96x64");
    const bool killed = run_attach_killed_after_step(id, poster, k);
    if (killed) ++kills;
    finished = !killed;

    sweep_plaintext_temp(paths_, "startup");
    (void)next_start_sweep();
    expect_whole(id, name, when);
    const auto item = media_lib::get_media_item(*db_, id);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->is_encrypted);
    const std::string cover = item->thumbs.value_or("");
    EXPECT_TRUE(cover.empty() || is_sealed_thumb_rel(cover)) << "a vault item names a plain cover: " << cover;
    if (finished) {
      EXPECT_NE(cover, old_cover) << "the finished attach moved the item to the new cover";
    }
    expect_every_cover_named();
    EXPECT_TRUE(test::files_under(paths_.cover_capture_dir).empty());
    // No note is left (a note's own write cut short may leave its temporary file).
    for (const auto& f : test::files_under(toggle_work_dir(paths_.e2e_dir))) {
      EXPECT_FALSE(f.ends_with(".json")) << "a note is left: " << f;
    }
    EXPECT_TRUE(next_start_sweep().empty()) << "a second start finds nothing more";
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(finished) << "the attach never ran to its end";
  // The cover's note, its partial file, checkpoint and name, the poster's encryption, the old
  // cover's removal: each a kill point.
  EXPECT_GE(kills, 8);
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
    const Before before = before_toggle(id);
    (void)run_child(id, encrypt, i % 4 < 2 ? "in_place" : "app_data", 0, after_us);
    check_after_kill(id, name, encrypt, before,
                     "random kill " + std::to_string(i) + " after " + std::to_string(after_us) + "us");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kz::e2e
