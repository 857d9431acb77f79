// Covers of items that arrive whole: a library file merged into a second library, or replacing
// it, brings items whose covers were never made there. The real start-up and the real bodies:
// the merge queues their covers at once, and a later start makes whatever is still missing,
// found again from the rows.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bootstrap.hpp"
#include "commands/testing/app_start.hpp"
#include "app_state/app_paths.hpp"
#include "app-support/run_events.hpp"
#include "app-support/runtime.hpp"
#include "commands/bodies.hpp"
#include "ipc/invoke.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "media_lib/sync/revision.hpp"
#include "platform/keychain_fake.hpp"
#include "platform/session_events.hpp"
#include "test-support/env.hpp"
#include "test-support/invoke.hpp"

namespace kz::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using app_testing::Start;

TEST(ArrivedCovers, ItemsMergedIntoASecondLibraryGetTheirCovers) {
  kz::testing::TempDir dir;
  const fs::path pics = dir.path() / "pics";
  fs::create_directories(pics);
  Json paths = Json::array();
  for (const char* spec : {"red:s=64x48", "blue:s=48x64", "green:s=33x17"}) {
    const fs::path file = pics / (std::string(spec).substr(0, std::string(spec).find(':')) + ".jpg");
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i color=c=" + std::string(spec) + " -frames:v 1 '" + file.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    paths.push_back(file.string());
  }

  // The first library, made and exported by the real program.
  kz::testing::InvokeEnv first{dir.path() / "first"};
  fs::create_directories(first.home);
  const auto added = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, first, "add_medias", Json{{"paths", paths}}.dump());
  ASSERT_EQ(added.status, 0) << added.err;
  const fs::path file = dir.path() / "first.kelmozib";
  const auto exported = kz::testing::invoke_executable(
      KZ_KELMOZIB_EXE, first, "library_export", Json{{"destination", file.string()}, {"includeVaultRows", false}}.dump());
  ASSERT_EQ(exported.status, 0) << exported.err;

  // The second library, in this process: the window's start-up under another home.
  const fs::path second = dir.path() / "second";
  fs::create_directories(second);
  kz::testing::ScopedEnv home{"HOME", second.string()};
  kz::testing::ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
  kz::testing::ScopedEnv cache{"XDG_CACHE_HOME", std::nullopt};
  kz::testing::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  auto runtime = app::make_process_runtime();
  fs::path data_dir;
  {
    Start start(runtime);
    ASSERT_TRUE(app::setup_app(start.host));
    data_dir = start.states->get<app::AppPaths>()->data_dir;
    // The person there keeps the same pictures in the same folder and imports them: the merged
    // items' copies lie in that folder, chosen on this computer, so they are here too.
    const Answer own = start.call("add_medias", Json{{"paths", paths}});
    ASSERT_TRUE(own.ok) << own.json;
    const Answer merged = start.call("library_import_merge", Json{{"path", file.string()}});
    ASSERT_TRUE(merged.ok) << merged.json;
    EXPECT_TRUE(start.wait_for_every_cover(6)) << start.covers().first << " of 6 covers made";
    // Nothing but the rows tells the next start what is left to make.
    EXPECT_FALSE(media_lib::covers_pending(data_dir));
    // Lose the covers, as a process that ended at once would have left them.
    auto db = start.states->get<media_lib::Database>();
    ASSERT_TRUE(db->with_connection([](sqlite::Connection& conn) -> sqlite::Result<void> {
      if (auto r = conn.exec("UPDATE asset_resources SET thumb_rel = NULL"); !r) return r;
      return conn.exec("UPDATE contents SET thumb_rel = NULL");
    }));
    EXPECT_EQ(start.covers().first, 0);
  }

  // The next start makes the missing covers.
  {
    Start start(runtime);
    ASSERT_TRUE(app::setup_app(start.host));
    EXPECT_TRUE(start.wait_for_every_cover(6)) << start.covers().first << " of 6 covers made at the next start";

    // A replace by the first library's file: its rows name covers of the first installation's
    // cache. With this cache emptied, none of them has a file here.
    const Answer replaced = start.call("library_import_replace", Json{{"path", file.string()}});
    ASSERT_TRUE(replaced.ok) << replaced.json;
    EXPECT_TRUE(media_lib::covers_pending(data_dir));
    const fs::path thumbs = start.states->get<app::AppPaths>()->thumbnails_dir;
    fs::remove_all(thumbs);
    fs::create_directories(thumbs);
  }

  // The replaced library brings no place chosen here: its items are on the first installation's
  // disk until the person imports their folder here. Then every cover is made again, in this
  // installation's cache, and the note goes once the covers without a file are forgotten.
  {
    Start start(runtime);
    ASSERT_TRUE(app::setup_app(start.host));
    const Answer own = start.call("add_medias", Json{{"paths", paths}});
    ASSERT_TRUE(own.ok) << own.json;
    EXPECT_TRUE(start.wait_for_every_cover(3)) << start.covers().first << " of 3 covers made after the replace";
    EXPECT_FALSE(media_lib::covers_pending(data_dir));
  }
}

}  // namespace
}  // namespace kz::commands
