/*
 * Sends the application information commands through a Dispatcher and checks the JSON they answer.
 * The fixture starts with an empty StateRegistry, and a test manages just the state its command
 * needs, so several tests first check the error for unmanaged state; the order of steps inside a
 * test matters for that reason. Update preparation builds its own dispatcher on a runtime, because
 * it has to stop a live task. Font grouping is tested directly on made-up faces, while the command
 * over the machine's own fonts is checked for shape and order.
 */
#include "commands/app_info.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app_state/app_config.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/client_identity.hpp"
#include "app_state/managed_state.hpp"
#include "app-support/run_events.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "ipc/runtime_spawner.hpp"
#include "test-support/env.hpp"

namespace kz::commands {
namespace {

namespace fs = std::filesystem;

// GoogleTest creates a new fixture object for each test, so state managed in one test is not seen
// by the next, and the temporary folder is new as well.
class AppInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { register_app_info_commands(dispatcher); }

  // Turns the callback style of dispatch into a blocking call: the resolver fills the promise and
  // get() waits for it. The lambda captures the promise by reference, which relies on this
  // function waiting for the answer. A command that never answers would hang the test here.
  Answer call(const std::string& command, Json payload = Json::object()) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    dispatcher.dispatch({command, std::move(payload), Resolver([&](Answer a) { promise.set_value(std::move(a)); })});
    return future.get();
  }

  // Data and cache get separate roots inside the temporary folder, so the tests can tell which
  // root a reported path comes from. The returned paths let a test prepare or inspect the same
  // folders the commands use.
  app::AppPaths manage_paths() {
    auto paths = app::AppPaths::build(dir.path() / "data", dir.path() / "cache");
    states->manage(paths);
    return paths;
  }

  kz::testing::TempDir dir;
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  // Members are initialised in the order they are declared, so the registry has to stay above the
  // dispatcher that is built from it.
  Dispatcher dispatcher{states};
};

TEST_F(AppInfoTest, CapabilitiesAreFixedAndOrdered) {
  const Answer a = call("get_app_capabilities");
  ASSERT_TRUE(a.ok);
  // Self-update only with both updater settings in the build (a plain build has neither).
  const std::string self_update = app::updater_build_settings().configured() ? "true" : "false";
  // The raw text is compared, not parsed Json, so a change in the order of the keys fails too.
  EXPECT_EQ(a.json,
            R"({"rating":true,"hardDelete":false,"selfUpdate":)" + self_update +
                R"(,"externalVolumes":true,"managedLibrary":false,)"
                R"("lanServer":true,"lanSync":false,"lanWebdav":true,"externalPlayer":true,"libraryMerge":true,)"
                R"("ffmpeg":true,"localAsr":true,"semanticSearch":true,"vaultMode":"multi"})");
  EXPECT_EQ(call("get_app_capabilities", Json{{"ignored", 1}}).json, a.json);
}

TEST_F(AppInfoTest, FoldersComeFromTheManagedPaths) {
  // An error is answered as a JSON string, so it is parsed to drop the quotes. This call has to
  // run before manage_paths(), or there would be no error to see.
  EXPECT_EQ(Json::parse(call("get_thumbnail_cache_dir").json),
            "state not managed for field `paths` on command `get_thumbnail_cache_dir`. You must call `.manage()` "
            "before using this command");
  const auto paths = manage_paths();
  const Answer thumbs = call("get_thumbnail_cache_dir");
  ASSERT_TRUE(thumbs.ok);
  EXPECT_EQ(Json::parse(thumbs.json), (dir.path() / "cache" / "video_thumbs").string());
  EXPECT_FALSE(fs::exists(paths.thumbnails_dir));  // reported, not created

  const Answer backups = call("app_upgrade_get_backup_dir");
  ASSERT_TRUE(backups.ok) << backups.json;
  EXPECT_EQ(Json::parse(backups.json), (dir.path() / "data" / "db-backups").string());
  EXPECT_TRUE(fs::is_directory(paths.db_backups_dir));
  EXPECT_EQ(call("app_upgrade_get_backup_dir").json, backups.json);  // present the second time: same answer
}

TEST_F(AppInfoTest, BackupDirCreationFailureIsAMessage) {
  const auto paths = manage_paths();
  fs::create_directories(paths.data_dir);
  // A regular file at the folder's path makes the creation fail whatever rights the user has. The
  // temporary stream closes at the end of the statement, so the file is in place before the
  // command runs.
  std::ofstream(paths.db_backups_dir) << "a file where the folder should be";
  const Answer a = call("app_upgrade_get_backup_dir");
  EXPECT_FALSE(a.ok);
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_TRUE(Json::parse(a.json).get<std::string>().starts_with("failed to create backup dir: ")) << a.json;
}

TEST_F(AppInfoTest, ClientIdentityAnswersTheMachineId) {
  const Answer missing = call("get_client_identity");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("state not managed for field `identity`"), std::string::npos) << missing.json;
  // The identity is managed after the first call on the same dispatcher, which shows that state is
  // looked up at each call and not when the bodies are registered.
  states->manage(app::ClientIdentity{"0b6f2f7e-9d1c-4c1e-8a51-3f3b0c9d7e21"});
  const Answer a = call("get_client_identity");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"machineId":"0b6f2f7e-9d1c-4c1e-8a51-3f3b0c9d7e21"})");
}

TEST_F(AppInfoTest, StartupFailureIsNullAfterANormalStart) {
  EXPECT_FALSE(call("app_startup_failure").ok);  // not managed yet
  // The test keeps its own pointer to the managed object, so it can set the failure later and see
  // the next call report it.
  auto shared = std::make_shared<app::StartupFailureState>();
  states->manage(shared);
  EXPECT_EQ(call("app_startup_failure").json, "null");
  shared->failure = app::StartupFailure{"database is locked", "/d/db-backups"};
  EXPECT_EQ(call("app_startup_failure").json, R"({"error":"database is locked","backup_dir":"/d/db-backups"})");
}

TEST_F(AppInfoTest, SettingsMigrationAnswersNull) {
  const auto paths = manage_paths();
  fs::create_directories(paths.data_dir);
  std::ofstream(paths.data_dir / "preferences.json") << R"({"importThumbnails": false})";
  const Answer a = call("settings_migrate_legacy_files");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  std::ifstream in(paths.settings_file);
  // A null answer says nothing about the work done, so the settings file is read back:
  // importThumbnails has become app.importThumbnails and kept its value false. The extra
  // parentheses stop the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ(Json::parse(in), (Json{{"app.importThumbnails", false}}));
}

TEST_F(AppInfoTest, MaintenanceStatusFollowsTheWorldGate) {
  EXPECT_NE(call("maintenance_status").json.find("state not managed for field `gate`"), std::string::npos);
  auto gate = std::make_shared<app_support::WorldGate>();
  states->manage(gate);
  EXPECT_EQ(call("maintenance_status").json, "null");
  {
    // The guard stands for the running work: its arguments come back as kind, done and total, and
    // leaving this block ends the work, so the status is null again below.
    auto guard = gate->begin("encrypted-names", 3, 10);
    EXPECT_EQ(call("maintenance_status").json, R"({"kind":"encrypted-names","done":3,"total":10})");
  }
  EXPECT_EQ(call("maintenance_status").json, "null");
}

TEST(AppPrepareUpdateInstall, StopsTheWorkersOnTheRuntime) {
  auto runtime = std::make_shared<app_support::Runtime>();
  auto states = std::make_shared<app::StateRegistry>();
  Dispatcher dispatcher(states, runtime_spawner(runtime));
  register_app_info_commands(dispatcher);
  auto answer = [&] {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    dispatcher.dispatch(
        {"app_prepare_update_install", Json::object(), Resolver([&](Answer a) { promise.set_value(std::move(a)); })});
    return future.get();
  };
  auto install_gate = std::make_shared<app_support::UpdateInstallGate>();
  states->manage(install_gate);
  EXPECT_EQ(answer().json, "null");  // nothing was started: nothing to stop
  EXPECT_TRUE(install_gate->workers_stopped.load());  // the updater may install now

  app_support::TaskManager tasks(*runtime);
  // The test waits for started before it asks for the stop; a task cancelled before its first step
  // might never reach the line that sets stopped.
  std::atomic<bool> started = false;
  std::atomic<bool> stopped = false;
  // The loop ends only on cancellation, so the task cannot finish by itself and make the test pass
  // by chance.
  tasks.spawn("media-sync", [&](const app_support::CancellationToken& token) {
    started = true;
    while (!token.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
  });
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto services = std::make_shared<app_support::RunServices>();
  // This is a plain pointer to a local object, so the services may be used only while tasks is
  // alive.
  services->task_manager = &tasks;
  states->manage(services);
  const Answer a = answer();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  // The answer must come after the worker has really ended, not just after it was told to: stopped
  // is set behind the loop, and no task may still be counted as running.
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(SystemFonts, OneEntryPerVisibleFamilyInByteOrder) {
  const std::vector<platform::FontFace> faces = {
      {"alpha", false}, {"Zeta Mono", true}, {".Hidden", true}, {"Mixed", false},
      {"Mixed", true},  {"Mixed", false},    {"Zeta Mono", false},
  };
  // Seven faces become three families: .Hidden is dropped, M and Z sort before a lower-case a, and
  // the later false face of Zeta Mono does not undo its earlier true.
  const std::vector<SystemFont> expected = {{"Mixed", true}, {"Zeta Mono", true}, {"alpha", false}};
  EXPECT_EQ(collect_system_fonts(faces), expected);
  EXPECT_TRUE(collect_system_fonts({}).empty());
}

TEST_F(AppInfoTest, SystemFontsAnswerFamiliesAndSpacing) {
  const Answer a = call("list_system_fonts");
  ASSERT_TRUE(a.ok);
  const Json list = Json::parse(a.json);
  ASSERT_TRUE(list.is_array());
  std::string previous;
  for (const auto& font : list) {
    ASSERT_EQ(font.size(), 2u);
    const auto family = font.at("family").get<std::string>();
    EXPECT_TRUE(font.at("monospaced").is_boolean());
    EXPECT_FALSE(family.starts_with("."));
    // Strictly less, so a repeated family fails as well as a misplaced one; since previous starts
    // empty, an empty first name fails too.
    EXPECT_LT(previous, family);
    previous = family;
  }
}

}  // namespace
}  // namespace kz::commands
