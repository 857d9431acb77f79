/*
 * Runs both commands through a real dispatcher and checks the answers together with the config
 * file they leave on disk. The fixture's call helper turns the dispatcher's resolver into a plain
 * return value. The first test follows the stored choice through set, replace, refuse and clear,
 * so its steps depend on their order. The second makes the data folder read-only to force write
 * failures. The first also needs ffmpeg and ffprobe installed on the machine.
 */
#include "ffmpeg/ffmpeg_commands.hpp"

#include <sys/mount.h>

#include <fstream>
#include <future>
#include <iostream>

#include <gtest/gtest.h>

#include "app_state/app_paths.hpp"
#include "ffmpeg/ffmpeg_tools.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "test-support/env.hpp"

namespace kz::ffmpeg {
namespace {

namespace fs = std::filesystem;
using commands::Answer;
using commands::Json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FfmpegCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states->manage(paths);
    register_ffmpeg_commands(dispatcher);
  }

  // Blocks until the command resolves. The promise lives in this stack frame and the resolver
  // refers to it, so get() has to come before the return.
  Answer call(const std::string& command, Json payload = Json::object()) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    dispatcher.dispatch(
        {command, std::move(payload), commands::Resolver([&](Answer a) { promise.set_value(std::move(a)); })});
    return future.get();
  }

  kz::testing::TempDir dir;
  // Members initialize in declaration order: dir must come before paths, and states before
  // dispatcher.
  app::AppPaths paths = app::AppPaths::build(dir / "data", dir / "cache");
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  commands::Dispatcher dispatcher{states};
};

TEST_F(FfmpegCommandsTest, SetPathStoresClearsAndRefuses) {
  const fs::path file = paths.ffmpeg_config_file;
  // Debian's ffmpeg, chosen by its real path.
  const std::string real = find_program("ffmpeg")->string();
  // The padding checks the trimming: chosenPath and the file below hold the bare path. ffprobe has
  // to sit in the same folder for available to be true.
  Answer stored = call("ffmpeg_set_path", {{"path", "  " + real + " "}});
  ASSERT_TRUE(stored.ok) << stored.json;
  Json status = Json::parse(stored.json);
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["chosenPath"], real);
  EXPECT_EQ(read_text(file), "{\n  \"ffmpegPath\": \"" + real + "\"\n}");
  Answer read_back = call("ffmpeg_status");
  ASSERT_TRUE(read_back.ok);
  // Reading the choice back from disk gives the same answer, byte for byte.
  EXPECT_EQ(read_back.json, stored.json);

  // A missing file is stored as given; the status says so.
  Answer missing = call("ffmpeg_set_path", {{"path", "/opt/none/ffmpeg"}});
  ASSERT_TRUE(missing.ok);
  EXPECT_EQ(missing.json,
            R"({"available":false,"version":null,"chosenPath":"/opt/none/ffmpeg","problem":"chosen_missing",)"
            R"("detail":null,"installerAvailable":false})");

  // Not absolute: refused, the stored choice untouched.
  for (const char* refused : {"ffmpeg", "./ffmpeg", "~/bin/ffmpeg"}) {
    Answer a = call("ffmpeg_set_path", {{"path", refused}});
    EXPECT_FALSE(a.ok) << refused;
    EXPECT_EQ(a.json, R"({"code":"INVALID_PARAM","message":"choose the ffmpeg file itself"})") << refused;
  }
  // Still the path stored before the loop.
  EXPECT_EQ(read_text(file), "{\n  \"ffmpegPath\": \"/opt/none/ffmpeg\"\n}");

  // Blank and null clear; clearing twice is fine.
  for (Json blank : {Json("   "), Json(nullptr), Json("")}) {
    // The first pass removes the file; the next two find none and must succeed all the same.
    Answer cleared = call("ffmpeg_set_path", {{"path", blank}});
    ASSERT_TRUE(cleared.ok) << cleared.json;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Json::parse(cleared.json)["chosenPath"], nullptr);
  }
  // A payload without the "path" key counts as a clear too.
  Answer absent = call("ffmpeg_set_path");
  ASSERT_TRUE(absent.ok) << absent.json;
  // With nothing stored the status comes from the search: Debian's pair is found.
  EXPECT_EQ(Json::parse(call("ffmpeg_status").json)["available"], true);
}

TEST_F(FfmpegCommandsTest, AFailedWriteKeepsTheOldChoice) {
  const fs::path data = paths.data_dir;
  fs::create_directories(data);
  // The lambda reports through its return value: 0 for success, otherwise a number for the step
  // that broke, such as 6 when the file's text is no longer the old choice.
  const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
    if (!fs_support::testing::mount_tmpfs("kz-ffmpeg", data.c_str())) return 2;
    Answer stored = call("ffmpeg_set_path", {{"path", "/opt/old/ffmpeg"}});
    if (!stored.ok) return 3;
    if (!fs_support::testing::remount_read_only(data.c_str())) return 4;
    // A new path needs a write and null needs a removal; both must fail on the read-only mount.
    for (Json attempt : {Json("/opt/new/ffmpeg"), Json(nullptr)}) {
      Answer failed = call("ffmpeg_set_path", {{"path", attempt}});
      Json error = Json::parse(failed.json);
      if (failed.ok || error["code"] != "INVALID_PARAM" ||
          !error["message"].get<std::string>().starts_with("couldn't remember that location: ")) {
        std::cerr << "unexpected answer: " << failed.json << "\n";
        return 5;
      }
    }
    if (read_text(paths.ffmpeg_config_file) != "{\n  \"ffmpegPath\": \"/opt/old/ffmpeg\"\n}") return 6;
    if (Json::parse(call("ffmpeg_status").json)["chosenPath"] != "/opt/old/ffmpeg") return 7;
    return 0;
  });
  if (code == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kz::ffmpeg
