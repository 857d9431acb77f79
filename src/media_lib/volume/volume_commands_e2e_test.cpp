// The folder and volume commands through the real executable, on a fresh home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"
#include "test-support/invoke.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Result {
  int status = -1;
  Json answer;
  std::string err;
};

Result invoke(const fs::path& home, const std::string& command, const std::string& args) {
  kz::testing::InvokeEnv env{.home = home};
  env.unset.push_back("KELMO_ZIB_DATABASE_KEY");
  auto run = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, env, command, args);
  return {run.status, Json::parse(run.out, nullptr, false), run.err};
}

TEST(FolderVolumeCommands, AnswerThroughInvokeOnAFreshHome) {
  kz::testing::TempDir home;
  const auto volumes = invoke(home, "list_volumes", "{}");
  ASSERT_EQ(volumes.status, 0) << volumes.err;
  EXPECT_EQ(volumes.answer, Json::array());
  const auto rescanned = invoke(home, "rescan_volumes", "{}");
  ASSERT_EQ(rescanned.status, 0) << rescanned.err;
  EXPECT_EQ(rescanned.answer, Json::array());

  const auto endpoints = invoke(home, "list_storage_endpoints", "{}");
  ASSERT_EQ(endpoints.status, 0) << endpoints.err;
  ASSERT_EQ(endpoints.answer.size(), 1u) << endpoints.answer.dump();
  const Json& root = endpoints.answer[0];
  EXPECT_EQ(root["id"], 1);
  EXPECT_EQ(root["isLibraryRoot"], true);
  EXPECT_EQ(root["mountPath"], "/");
  EXPECT_EQ(root["availability"], "online");
  EXPECT_EQ(root["copyCount"], 0);

  for (const char* args : {"{}", R"({"deletedOnly":true,"rootsOnly":true})", R"({"showProtectedItems":false})"}) {
    const auto folders = invoke(home, "find_all", args);
    ASSERT_EQ(folders.status, 0) << folders.err;
    EXPECT_EQ(folders.answer, Json::array()) << args;
  }
  const auto bad = invoke(home, "find_all", R"({"deletedOnly":"yes"})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("deletedOnly"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace kz::media_lib
