// The folder and volume commands through the real executable, on a fresh home.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include "fs-support-testing/mount_namespace.hpp"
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

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two folders of one disk bound at mount points of their own (as bind mounts or subvolumes are)
// are two volumes: an item imported through each keeps its own path across new processes and a
// sweep of the mounts, and opens there; the whole disk, imported from too, keeps the key a whole
// disk had before folders were told apart. In a private mount namespace with a disk of the test's
// own (a tmpfs) and a tmpfs over /mnt, so nothing is mounted on the machine.
TEST(FolderVolumeCommands, TwoFoldersOfOneDiskKeepTheirOwnPaths) {
  kz::testing::TempDir home;
  const int rc = fs_support::testing::run_in_mount_namespace([&]() -> int {
    int failures = 0;
    const auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "%s\n", what.c_str());
      ++failures;
    };
    namespace nst = fs_support::testing;
    if (!nst::mount_tmpfs("kz-mnt", "/mnt")) return 10;
    for (const char* d : {"/mnt/KZDisk", "/mnt/Clips", "/mnt/Photos"}) fs::create_directories(d);
    if (!nst::mount_tmpfs("kz-two-folders", "/mnt/KZDisk")) return 11;
    for (const char* d : {"/mnt/KZDisk/Media/Clips", "/mnt/KZDisk/Media/Photos", "/mnt/KZDisk/Other"})
      fs::create_directories(d);
    const auto ffmpeg = [](const std::string& args) {
      return std::system(("ffmpeg -nostdin -loglevel error -y " + args + " >/dev/null 2>&1").c_str()) == 0;
    };
    if (!ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p /mnt/KZDisk/Media/Clips/clip.mp4") ||
        !ffmpeg("-f lavfi -i testsrc=size=64x48 -frames:v 1 /mnt/KZDisk/Media/Photos/photo.jpg") ||
        !ffmpeg("-f lavfi -i testsrc=size=32x24 -frames:v 1 /mnt/KZDisk/Other/other.jpg")) {
      return 12;
    }
    if (::mount("/mnt/KZDisk/Media/Clips", "/mnt/Clips", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("/mnt/KZDisk/Media/Photos", "/mnt/Photos", nullptr, MS_BIND, nullptr) != 0) {
      return 13;
    }
    // One process per call, as separate starts of the application.
    for (const char* folder : {"/mnt/Clips", "/mnt/Photos", "/mnt/KZDisk/Other"}) {
      const auto added = invoke(home, "add_folder_v2", Json{{"rootPath", folder}}.dump());
      if (added.status != 0) fail(std::string("add_folder_v2 ") + folder + ": " + added.err);
    }
    const auto rescanned = invoke(home, "rescan_volumes", "{}");
    if (rescanned.status != 0) fail("rescan_volumes: " + rescanned.err);
    std::map<std::string, std::string> volumes;  // stable key -> where it is mounted
    for (const auto& v : rescanned.answer) {
      if (v["isOnline"] == true) volumes[v["stableKey"]] = v["lastMountPath"].is_string() ? v["lastMountPath"] : "";
    }
    const std::map<std::string, std::string> want{{"dev:kz-two-folders", "/mnt/KZDisk"},
                                                  {"dev:kz-two-folders/Media/Clips", "/mnt/Clips"},
                                                  {"dev:kz-two-folders/Media/Photos", "/mnt/Photos"}};
    if (volumes != want) fail("volumes: " + rescanned.answer.dump());

    // A later start lists every item where it was imported from, and the file is there.
    const auto listed = invoke(home, "list_medias", Json{{"limit", 100}}.dump());
    if (listed.status != 0) fail("list_medias: " + listed.err);
    const Json& items = listed.answer.is_array() ? listed.answer : listed.answer["items"];
    std::map<std::string, std::string> paths;  // name -> path
    for (const auto& item : items) {
      paths[item["name"]] = item["localPath"].is_string() ? item["localPath"] : "";
      if (item["fileExists"] != true) fail("not there: " + item.dump());
    }
    const std::map<std::string, std::string> want_paths{{"clip.mp4", "/mnt/Clips/clip.mp4"},
                                                        {"photo.jpg", "/mnt/Photos/photo.jpg"},
                                                        {"other.jpg", "/mnt/KZDisk/Other/other.jpg"}};
    if (paths != want_paths) fail("items: " + listed.answer.dump().substr(0, 2000));
    for (const auto& [name, path] : paths) {
      const std::string on_disk = name == "other.jpg" ? "/mnt/KZDisk/Other/" + name
                                  : name == "clip.mp4" ? "/mnt/KZDisk/Media/Clips/" + name
                                                       : "/mnt/KZDisk/Media/Photos/" + name;
      if (path.empty() || file_text(path).empty() || file_text(path) != file_text(on_disk)) fail(name + " does not open at " + path);
    }
    return failures == 0 ? 0 : 20;
  });
  if (rc == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kz::media_lib
