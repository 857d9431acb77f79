// Crash safety of the cover capture: a child process replaces a medium's cover (a user's own
// picture) and is killed with SIGKILL after its n-th file-system write. After every kill each
// live poster row of the medium names a file that exists, and the user's old picture is where it
// was, or in the desktop trash when the user asked for that.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app_state/active_session.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/session.hpp"
#include "fs-support-testing/files.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/media/crash_test_support.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "test-support/env.hpp"
#include "video_frame/cover_capture.hpp"
#include "video_frame/video_frame_test_support.hpp"


namespace kz::video_frame::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPlanVariable = "KZ_COVER_CAPTURE_CRASH_PLAN";

CaptureEnv env_for(const app::AppPaths& paths, std::shared_ptr<media_lib::Database> db,
                   app_support::Runtime& runtime) {
  CaptureEnv e;
  e.attach.paths = paths;
  e.attach.db = std::move(db);
  e.attach.runtime = std::shared_ptr<app_support::Runtime>(std::shared_ptr<void>(), &runtime);
  e.attach.sessions = std::make_shared<e2e_core::SessionStore>();
  e.attach.cleanup = std::make_shared<e2e_core::CleanupStore>();
  e.active = std::make_shared<app::ActiveSessionSlot>();
  return e;
}

class CoverCaptureCrashDriver : public media_lib::test::CrashChildTest {
 public:
  CoverCaptureCrashDriver() : CrashChildTest(kPlanVariable) {}
};

// The child: one capture as the plan file says. Skipped in an ordinary test run.
TEST_F(CoverCaptureCrashDriver, Run) {
  const nlohmann::json& plan = plan_;
  const auto paths = media_lib::test::plan_paths(plan);
  app_support::Runtime runtime;
  const CaptureEnv env = env_for(paths, db_, runtime);
  kill_at_planned_write();
  auto done = capture_cover(env, {plan["media_id"].get<int64_t>(), 0.5, ReplaceCover{plan["delete_old"].get<bool>()}});
  ASSERT_TRUE(done) << done.error().message;
  std::_Exit(0);  // finished without being killed
}

class CoverCaptureCrashTest : public media_lib::test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    make_video(dir_ / "source.mp4");
  }

  // Runs the child; true when it was killed, false when it finished.
  bool run_child(int64_t id, bool delete_old, int64_t kill_at_write) {
    nlohmann::json plan = media_lib::test::library_plan(dir_, paths_);
    plan.update({{"media_id", id}, {"delete_old", delete_old}, {"kill_at_write", kill_at_write}});
    return media_lib::test::killed_in_child(dir_, "CoverCaptureCrashDriver.Run", kPlanVariable, plan);
  }

  // A clip with a user's own picture as its cover; answers (item, picture).
  std::pair<int64_t, fs::path> medium_with_user_cover(const std::string& stem) {
    const int64_t id = add_item({.name = stem + ".mp4"});
    fs::copy_file(dir_ / "source.mp4", folder_path("A") / (stem + ".mp4"), fs::copy_options::overwrite_existing);
    const fs::path picture = folder_path("A") / (stem + " poster.jpg");
    make_image(picture, "80x60");
    app_support::Runtime& runtime = runtime_;
    auto attached = media_lib::attach_file_to_media(env_for(paths_, db_, runtime).attach, id, picture,
                                                    media_lib::ResourceRole::poster(), std::nullopt);
    EXPECT_TRUE(attached) << (attached ? "" : attached.error().message);
    return {id, picture};
  }

  void check_after_kill(int64_t id, const fs::path& picture, const std::string& bytes, bool delete_old,
                        const std::string& when) {
    auto files = media_lib::list_item_files(*db_, id);
    ASSERT_TRUE(files) << when;
    int posters = 0;
    for (const auto& f : *files) {
      if (f.role.kind() != media_lib::ResourceRole::Kind::Poster) continue;
      ++posters;
      EXPECT_TRUE(fs::is_regular_file(f.path)) << when << ": " << f.path;
    }
    EXPECT_GE(posters, 1) << when;
    const fs::path trashed = dir_ / "xdg/Trash/files" / picture.filename();
    if (fs::exists(picture)) {
      EXPECT_EQ(fs_support::testing::read_file(picture), bytes) << when;
    } else {
      EXPECT_TRUE(delete_old) << when << ": the user's picture is gone";
      ASSERT_TRUE(fs::exists(trashed)) << when << ": the user's picture is neither in place nor in the trash";
      EXPECT_EQ(fs_support::testing::read_file(trashed), bytes) << when;
    }
  }

  void kill_series(bool delete_old) {
    bool finished = false;
    int kills = 0;
    for (int64_t k = 1; k <= 120 && !finished; ++k) {
      const std::string stem = fmt::format("{}-{}", delete_old ? "trash" : "keep", k);
      const auto [id, picture] = medium_with_user_cover(stem);
      const std::string bytes = fs_support::testing::read_file(picture);
      const bool killed = run_child(id, delete_old, k);
      if (killed) ++kills;
      if (!killed) finished = true;
      check_after_kill(id, picture, bytes, delete_old, fmt::format("killed after write {}", k));
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(finished) << "the capture never ran to its end";
    EXPECT_GE(kills, 4);
  }

  app::AppPaths paths_ = app::AppPaths::build(dir_ / "appdata", dir_ / "cache");
};

TEST_F(CoverCaptureCrashTest, KilledAfterEveryWriteKeepingTheOldPicture) {
  kz::testing::ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "xdg").string());
  kill_series(false);
}

TEST_F(CoverCaptureCrashTest, KilledAfterEveryWriteTrashingTheOldPicture) {
  kz::testing::ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "xdg").string());
  kill_series(true);
}

}  // namespace
}  // namespace kz::video_frame::test
