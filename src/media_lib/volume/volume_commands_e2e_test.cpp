// The folder and volume commands through the real executable, on a fresh home.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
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

// Two cards of one name, used in turn as a camera's cards are, and the other ways a place changes
// hands: a place belongs to the disk mounted there now. Each card is its own registration, found by
// its key; an item of a card that is not mounted reads offline and is not exported as that item
// while the other card sits at its place; a folder of a disk bound where the whole disk was is a
// volume of its own; a card that comes back, under its name or another, is the same registration
// and brings nothing in twice; an item of a card that is not there is never moved, trashed or
// deleted through the file the other card holds at its place. Real ext4 cards (same label, their
// own UUIDs) on loop devices, mounted in a private mount namespace over a tmpfs at /mnt; one
// process per call, as separate starts of the application.
TEST(FolderVolumeCommands, APlaceBelongsToTheDiskMountedThereNow) {
  namespace nst = fs_support::testing;
  kz::testing::TempDir disks;
  auto card1 = nst::LoopDisk::make(disks / "card1.img", "mkfs.ext4 -q -F -L KZSAME");
  auto card2 = nst::LoopDisk::make(disks / "card2.img", "mkfs.ext4 -q -F -L KZSAME");
  if (!card1 || !card2) GTEST_SKIP() << "needs root and loop devices";
  const std::string u1 = card1->uuid(), u2 = card2->uuid();
  ASSERT_EQ(u1.size(), 36u);
  ASSERT_NE(u1, u2);
  // The cards' files: a JPEG header and what tells them apart.
  const auto jpeg = [](const std::string& what) { return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + what + std::string(64, 'x'); };
  const std::map<std::string, std::map<std::string, std::string>> files{
      {u1, {{"DCIM/IMG_0001.jpg", jpeg("card 1, picture 1")}, {"DCIM/IMG_0003.jpg", jpeg("card 1, picture 3")}}},
      {u2, {{"DCIM/IMG_0001.jpg", jpeg("card 2, picture 1")}, {"More/IMG_0002.jpg", jpeg("card 2, picture 2")}}}};

  struct Item {
    std::string path;
    bool exists = false;
    int64_t volume = 0;
  };
  // One case's calls, in its own namespace and home; failures are said on stderr.
  struct Run {
    fs::path home;
    const std::map<std::string, std::string>& devices;  // key -> loop device
    int failures = 0;
    bool check(bool ok, const std::string& what) {
      if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what.c_str());
        ++failures;
      }
      return ok;
    }
    Json call(const std::string& command, const Json& args) {
      const auto r = invoke(home, command, args.dump());
      check(r.status == 0, command + " " + args.dump() + ": " + r.err);
      return r.answer;
    }
    bool mount(const std::string& key, const std::string& at) {
      fs::create_directories(at);
      return ::mount(devices.at(key).c_str(), at.c_str(), "ext4", 0, nullptr) == 0;
    }
    bool bind_folder(const std::string& key, const std::string& folder, const std::string& at) {
      fs::create_directories(at);
      fs::create_directories("/mnt/.card");
      return mount(key, "/mnt/.card") && ::mount(("/mnt/.card/" + folder).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             ::umount2("/mnt/.card", MNT_DETACH) == 0;
    }
    void unmount(const std::string& at) { check(::umount2(at.c_str(), MNT_DETACH) == 0, "unmount " + at); }
    // add_folder_v2 finds `new_files` new files and `existing` ones already there.
    void add_folder(const std::string& folder, int64_t new_files, int64_t existing, const std::string& what) {
      const Json a = call("add_folder_v2", Json{{"rootPath", folder}});
      if (!check(a.value("new_files", int64_t{-1}) == new_files && a.value("existing_files", int64_t{-1}) == existing,
                 what + ": " + a.dump())) {
        // What the library held then (the next start brings the volumes up to date first).
        std::fprintf(stderr, "  volumes: %s\n  items: %s\n", call("list_volumes", Json::object()).dump().c_str(),
                     call("list_medias", Json{{"limit", 100}}).dump().substr(0, 3000).c_str());
        // And what the start and the volume watcher logged about the disks they saw.
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(home, ec)) {
          if (!e.is_regular_file() || e.path().string().find("log") == std::string::npos) continue;
          std::istringstream lines(file_text(e.path()));
          for (std::string line; std::getline(lines, line);) {
            const bool about_volumes = line.find("[volume]") != std::string::npos ||
                                       (line.find("[bootstrap]") != std::string::npos && line.find("volume") != std::string::npos);
            if (about_volumes) std::fprintf(stderr, "  log: %s\n", line.substr(0, 400).c_str());
          }
        }
      }
    }
    bool add_file(const std::string& path) {
      const Json a = call("add_medias", Json{{"paths", Json::array({path})}});
      return a.value("imported_count", int64_t{0}) == 1;
    }
    // Registered volumes by key: (id, online, where).
    std::map<std::string, std::tuple<int64_t, bool, std::string>> volumes() {
      std::map<std::string, std::tuple<int64_t, bool, std::string>> out;
      for (const auto& v : call("rescan_volumes", Json::object())) {
        out[v["stableKey"]] = {v["id"], v["isOnline"] == true, v["lastMountPath"].is_string() ? v["lastMountPath"] : ""};
      }
      return out;
    }
    // Items by their file's place on their card: "<key>:<path on the card>".
    std::map<std::string, Item> items(const std::map<std::string, std::tuple<int64_t, bool, std::string>>& volumes,
                                      const std::map<std::string, std::string>& folder_of_key = {}) {
      std::map<int64_t, std::string> key_of;
      for (const auto& [key, v] : volumes) key_of[std::get<0>(v)] = key;
      const Json listed = call("list_medias", Json{{"limit", 100}});
      std::map<std::string, Item> out;
      for (const auto& m : listed.is_array() ? listed : listed["items"]) {
        const int64_t volume = m.value("volumeId", int64_t{0});
        const std::string key = key_of.count(volume) ? key_of[volume] : "?";
        const std::string path = m["localPath"].is_string() ? m["localPath"] : "";
        const std::string where = std::get<2>(volumes.count(key) ? volumes.at(key) : std::tuple<int64_t, bool, std::string>{});
        std::string on_card = path.starts_with(where + "/") ? path.substr(where.size() + 1) : path;
        if (folder_of_key.count(key)) on_card = folder_of_key.at(key) + "/" + on_card;
        out[key.substr(0, 36) + ":" + on_card] = Item{path, m["fileExists"] == true, volume};
      }
      return out;
    }
  };
  const std::map<std::string, std::string> devices{{u1, card1->device()}, {u2, card2->device()}};
  struct Case {
    const char* name;
    std::function<void(Run&)> steps;
  };
  // Card 1's DCIM imported at /mnt/S, then card 2 at the same place: its picture is new.
  const auto cards_in_turn = [&](Run& r) {
    r.check(r.mount(u1, "/mnt/S"), "card 1 at /mnt/S");
    r.add_folder("/mnt/S/DCIM", 2, 0, "card 1 imported");
    r.unmount("/mnt/S");
    r.check(r.mount(u2, "/mnt/S"), "card 2 at /mnt/S");
    r.add_folder("/mnt/S/DCIM", 1, 0, "card 2's picture is new");
  };
  const std::vector<Case> cases{
      {"two cards of one name in turn",
       [&](Run& r) {
         cards_in_turn(r);
         r.check(r.add_file("/mnt/S/More/IMG_0002.jpg"), "a file of card 2 added");
         const auto volumes = r.volumes();
         r.check(volumes.size() == 2 && !std::get<1>(volumes.at(u1)) && std::get<1>(volumes.at(u2)) &&
                     std::get<2>(volumes.at(u2)) == "/mnt/S",
                 "card 1 offline, card 2 online at /mnt/S");
         auto items = r.items(volumes);
         r.check(items.size() == 4, "four items");
         r.check(!items[u1 + ":DCIM/IMG_0001.jpg"].exists && !items[u1 + ":DCIM/IMG_0003.jpg"].exists,
                 "card 1's items read offline");
         for (const char* f : {"DCIM/IMG_0001.jpg", "More/IMG_0002.jpg"}) {
           const Item& item = items[u2 + ":" + f];
           r.check(item.exists && file_text(item.path) == files.at(u2).at(f), std::string("card 2's ") + f + " at " + item.path);
         }
         // Card 1's items are not exported or backed up as the pictures card 2 holds at their place.
         fs::create_directories(r.home / "out");
         fs::create_directories(r.home / "backup");
         const Json listed = r.call("list_medias", Json{{"limit", 100}});
         for (const auto& m : listed.is_array() ? listed : listed["items"]) {
           if (m.value("volumeId", int64_t{0}) != std::get<0>(volumes.at(u1))) continue;
           const Json out = r.call("export_media_copies", Json{{"mediaIds", Json::array({m["id"]})},
                                                              {"targetDir", (r.home / "out").string()}});
           r.check(out["exported"].empty() && out["failures"].size() == 1, "card 1's item not exported: " + out.dump());
           const Json kept = r.call("backup_media_copies", Json{{"mediaIds", Json::array({m["id"]})},
                                                                {"targetDir", (r.home / "backup").string()}});
           r.check(kept["copied"].empty() && kept["failures"].size() == 1, "card 1's item not backed up: " + kept.dump());
         }
       }},
      {"an item of the card that is not there moved, trashed and deleted",
       [&](Run& r) {
         // A folder of the machine's own disk to move to.
         const fs::path local = r.home / "Pictures";
         fs::create_directories(local);
         std::ofstream(local / "local.jpg", std::ios::binary) << jpeg("local picture");
         r.add_folder(local.string(), 1, 0, "a folder of the machine's own disk");
         cards_in_turn(r);
         const auto volumes = r.volumes();
         const int64_t gone = [&] {
           const Json listed = r.call("list_medias", Json{{"limit", 100}});
           for (const auto& m : listed.is_array() ? listed : listed["items"]) {
             if (m.value("volumeId", int64_t{0}) == std::get<0>(volumes.at(u1)) && m["name"] == "IMG_0001.jpg")
               return m.value("id", int64_t{0});
           }
           return int64_t{0};
         }();
         r.check(gone != 0, "card 1's IMG_0001.jpg is an item");
         int64_t local_folder = 0;
         for (const auto& f : r.call("find_all", Json::object())) {
           if (f.value("path", std::string()) == local.string()) local_folder = f.value("id", int64_t{0});
         }
         r.check(local_folder != 0, "the local folder is listed");
         const std::string card2_file = "/mnt/S/DCIM/IMG_0001.jpg";
         const std::string card2_bytes = files.at(u2).at("DCIM/IMG_0001.jpg");
         // Each road that would take card 1's file from its place leaves card 2's file there.
         const std::vector<std::pair<std::string, Json>> roads{
             {"move_medias_to_folder", Json{{"ids", Json::array({gone})}, {"folderId", local_folder}}},
             {"trash_medias", Json{{"ids", Json::array({gone})}}},
             {"restore_media_from_trash", Json{{"id", gone}}},
             {"trash_medias", Json{{"ids", Json::array({gone})}}},
             {"delete_media_permanently", Json{{"id", gone}}},
             {"empty_media_trash", Json::object()},
         };
         for (const auto& [command, args] : roads) {
           const auto answered = invoke(r.home, command, args.dump());
           r.check(file_text(card2_file) == card2_bytes,
                   command + " of card 1's item left card 2's file alone (answered " + answered.answer.dump() + " " +
                       answered.err.substr(0, 300) + ")");
           r.check(!fs::exists(local / "IMG_0001.jpg"), command + " moved nothing into the local folder");
         }
         auto after = r.items(r.volumes());
         const Item& other = after[u2 + ":DCIM/IMG_0001.jpg"];
         r.check(other.exists && other.path == card2_file, "card 2's item is still there");
         // A folder of card 2 that card 1 does not have, with card 1 at its place: not there, and
         // not missing either.
         r.add_folder("/mnt/S/More", 1, 0, "card 2's More imported");
         r.unmount("/mnt/S");
         r.check(r.mount(u1, "/mnt/S"), "card 1 back at /mnt/S");
         for (const auto& f : r.call("find_all", Json::object())) {
           if (f.value("path", std::string()) == "/mnt/S/More")
             r.check(f["missing"] == false, "card 2's folder reads offline, not missing: " + f.dump());
         }
       }},
      {"two cards of one name at once",
       [&](Run& r) {
         r.check(r.mount(u1, "/mnt/S") && r.mount(u2, "/mnt/S1"), "cards at /mnt/S and /mnt/S1");
         r.add_folder("/mnt/S/DCIM", 2, 0, "card 1 imported");
         r.add_folder("/mnt/S1/DCIM", 1, 0, "card 2 imported");
         const auto volumes = r.volumes();
         r.check(volumes.size() == 2 && std::get<2>(volumes.at(u1)) == "/mnt/S" && std::get<2>(volumes.at(u2)) == "/mnt/S1",
                 "each online at its place");
         auto items = r.items(volumes);
         r.check(items.size() == 3, "three items");
         for (const auto& [key, card] : files) {
           const Item& item = items[key + ":DCIM/IMG_0001.jpg"];
           r.check(item.exists && file_text(item.path) == card.at("DCIM/IMG_0001.jpg"), "IMG_0001.jpg of " + key);
         }
       }},
      {"a folder of a disk bound where the whole disk was",
       [&](Run& r) {
         r.check(r.mount(u1, "/mnt/S"), "card 1 at /mnt/S");
         r.check(r.add_file("/mnt/S/DCIM/IMG_0001.jpg"), "a file of the whole card added");
         r.unmount("/mnt/S");
         r.check(r.bind_folder(u1, "DCIM", "/mnt/S"), "its folder DCIM at /mnt/S");
         r.check(r.add_file("/mnt/S/IMG_0003.jpg"), "a file of the folder added");
         auto volumes = r.volumes();
         r.check(volumes.size() == 2 && volumes.count(u1 + "/DCIM") && std::get<1>(volumes.at(u1 + "/DCIM")) &&
                     !std::get<1>(volumes.at(u1)),
                 "the folder is a volume of its own");
         auto items = r.items(volumes, {{u1 + "/DCIM", "DCIM"}});
         r.check(!items[u1 + ":DCIM/IMG_0001.jpg"].exists, "the whole card's item reads offline");
         r.check(items[u1 + ":DCIM/IMG_0003.jpg"].exists, "the folder's item is there");
         // The whole card back at its place: both items are there, each at its own path.
         r.unmount("/mnt/S");
         r.check(r.mount(u1, "/mnt/S"), "card 1 back whole at /mnt/S");
         volumes = r.volumes();
         items = r.items(volumes, {{u1 + "/DCIM", "DCIM"}});
         r.check(items.size() == 2, "two items");
         for (const char* f : {"DCIM/IMG_0001.jpg", "DCIM/IMG_0003.jpg"}) {
           const Item& item = items[u1 + ":" + f];
           r.check(item.exists && item.path == std::string("/mnt/S/") + f && file_text(item.path) == files.at(u1).at(f),
                   std::string(f) + " at " + item.path);
         }
       }},
      {"the same card back",
       [&](Run& r) {
         cards_in_turn(r);
         r.unmount("/mnt/S");
         r.check(r.mount(u1, "/mnt/S"), "card 1 back at /mnt/S");
         r.add_folder("/mnt/S/DCIM", 0, 2, "nothing of card 1 twice");
         const auto volumes = r.volumes();
         r.check(volumes.size() == 2 && std::get<1>(volumes.at(u1)) && !std::get<1>(volumes.at(u2)), "card 1 online");
         auto items = r.items(volumes);
         r.check(items.size() == 3, "three items");
         const Item& back = items[u1 + ":DCIM/IMG_0001.jpg"];
         r.check(back.exists && file_text(back.path) == files.at(u1).at("DCIM/IMG_0001.jpg"), "card 1's picture");
         r.check(!items[u2 + ":DCIM/IMG_0001.jpg"].exists, "card 2's item reads offline");
       }},
      {"a card whose name changed",
       [&](Run& r) {
         r.check(r.mount(u1, "/mnt/S"), "card 1 at /mnt/S");
         r.add_folder("/mnt/S/DCIM", 2, 0, "card 1 imported");
         r.unmount("/mnt/S");
         r.check(std::system(("e2label " + card1->device() + " KZNEW >/dev/null 2>&1").c_str()) == 0, "renamed");
         r.check(r.mount(u1, "/mnt/KZNEW"), "card 1 at /mnt/KZNEW");
         r.add_folder("/mnt/KZNEW/DCIM", 0, 2, "nothing imported twice");
         const auto volumes = r.volumes();
         r.check(volumes.size() == 1 && std::get<2>(volumes.at(u1)) == "/mnt/KZNEW", "one registration, at /mnt/KZNEW");
         auto items = r.items(volumes);
         const Item& item = items[u1 + ":DCIM/IMG_0001.jpg"];
         r.check(items.size() == 2 && item.exists && item.path == "/mnt/KZNEW/DCIM/IMG_0001.jpg", "its item follows it");
         r.unmount("/mnt/KZNEW");
         r.check(std::system(("e2label " + card1->device() + " KZSAME >/dev/null 2>&1").c_str()) == 0, "named back");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kz::testing::TempDir home;
    const int rc = nst::run_in_mount_namespace([&]() -> int {
      if (!nst::mount_tmpfs("kz-mnt", "/mnt")) return 10;
      Run r{home, devices};
      // The cards' files, written once each.
      for (const auto& [key, card] : files) {
        fs::create_directories("/mnt/.fill");
        if (!r.mount(key, "/mnt/.fill")) return 11;
        for (const auto& [rel, bytes] : card) {
          fs::create_directories(fs::path("/mnt/.fill/" + rel).parent_path());
          std::ofstream("/mnt/.fill/" + rel, std::ios::binary) << bytes;
        }
        if (::umount2("/mnt/.fill", 0) != 0) return 12;
      }
      c.steps(r);
      return r.failures == 0 ? 0 : 20;
    });
    if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace kz::media_lib
