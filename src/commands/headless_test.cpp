#include "commands/headless.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test-support/env.hpp"

namespace kz::commands {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessInvoke, PrintsTheAnswerOrTheError) {
  struct Case {
    const char* command;
    const char* args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"get_app_capabilities", "{}", 0, "", ""},
      {"no_such_command", "{}", 1, "", "\"Command no_such_command not found\"\n"},
      {"import_task_status", R"({"taskId": 5})", 1, "",
       "\"invalid args `taskId` for command `import_task_status`: invalid type: integer `5`, expected a string\"\n"},
      {"library_detect_other_channels", "{}", 1, "",
       R"({"code":"INTERNAL_ERROR","message":"command library_detect_other_channels is not available in this build"})"
       "\n"},
      {"get_app_capabilities", "{not json", 1, "", "\"invalid JSON arguments for command get_app_capabilities\"\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run_headless_invoke(c.command, c.args, out, err, std::make_shared<app::StateRegistry>()), c.status)
        << c.command;
    if (c.status == 0) {
      EXPECT_FALSE(out.str().empty());
      EXPECT_TRUE(err.str().empty());
    } else {
      EXPECT_TRUE(out.str().empty());
      EXPECT_EQ(err.str(), c.err);
    }
  }
}

// The real executable, with its folders under a temporary home.
class Executable : public ::testing::Test {
 protected:
  struct Result {
    int status = -1;
    std::string out;
    std::string err;
  };

  Result run(const std::string& arguments) {
    const fs::path out = dir.path() / "out.txt";
    const fs::path err = dir.path() / "err.txt";
    const std::string home = dir.path().string();
    const std::string command = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME='" + home + "' '" KZ_KELMOZIB_EXE "' " +
                                arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  kz::testing::TempDir dir;
};

TEST_F(Executable, AnswersInvokeCalls) {
  const Result caps = run("invoke get_app_capabilities '{}'");
  EXPECT_EQ(caps.status, 0) << caps.err;
  const Json answer = Json::parse(caps.out);
  EXPECT_EQ(answer.size(), 14u);
  EXPECT_EQ(answer.at("vaultMode"), "multi");
  EXPECT_EQ(answer.begin().key(), "rating");

  const Result thumbs = run("invoke get_thumbnail_cache_dir");
  EXPECT_EQ(thumbs.status, 0) << thumbs.err;
  EXPECT_EQ(Json::parse(thumbs.out), (dir.path() / ".cache" / "com.quorvan.kelmozib" / "video_thumbs").string());

  const Result bad = run(R"(invoke import_task_status '{"taskId": 5}')");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_EQ(Json::parse(bad.err),
            "invalid args `taskId` for command `import_task_status`: invalid type: integer `5`, expected a string");

  const Result unknown = run("invoke 'get_app_capabilities ' '{}'");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(Json::parse(unknown.err), "Command get_app_capabilities  not found");
}

TEST_F(Executable, VersionSwitchPrintsItsVersion) {
  const Result r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "KelmoZib 1.3.0\n");
}

}  // namespace
}  // namespace kz::commands
