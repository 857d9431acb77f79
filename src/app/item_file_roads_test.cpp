// Every road that hands out an item's file, against the ways a row can be made to point
// elsewhere: WebDAV, the LAN server's grants, streams and thumbnails (a real phone over TLS),
// the player's stream of a plain item, the asset scheme's subtitles, export of copies, backups,
// and the page's file plugin and opener. Real files and real mounts in a mount namespace of the
// test's own, a real library database, real servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "app/library_files.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "desktop-shell/acl.hpp"
#include "desktop-shell/plugin_fs.hpp"
#include "desktop-shell/plugins.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "e2e/asset_scheme.hpp"
#include "e2e/journal_capture.hpp"
#include "e2e_player/player_commands.hpp"
#include "e2e_player/player_manager.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/volume.hpp"
#include "ipc/invoke.hpp"
#include "lan-webdav/dav_server.hpp"
#include "lib_server/lan_backend.hpp"
#include "lib_server/lan_server.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/media/backup_service.hpp"
#include "media_lib/media/export_service.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/volume/volume_registry.hpp"
#include "platform/lan_address.hpp"
#include "util-common/id.hpp"
#include "webdav/library_dav_backend.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;
namespace nst = fs_support::testing;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A road's answer for one case: whether it handed out the file's bytes (or opened it for the
// page), and what it said.
struct Answer {
  bool served = false;
  std::string said;
};

class ItemFileRoadsTest : public media_lib::test::MediaLibraryFixture {
 protected:
  int64_t add_folder(const std::string& key, const std::string& name, std::optional<std::string> parent,
                     int64_t endpoint, const std::string& rel) {
    const media_lib::Revision rev = media_lib::next_revision();
    const std::string parent_sql = parent ? std::to_string(folders_.at(*parent)) : "NULL";
    exec("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
         "created_at_ms, updated_at_ms, import_library_id) VALUES ('" + util::new_uuid() + "', " + parent_sql + ", '" +
         name + "', " + std::to_string(endpoint) + ", '" + rel + "', '" + rev.hlc + "', '" + rev.actor_id +
         "', 1, 1, 'default')");
    folders_[key] = scalar("SELECT max(id) FROM folders");
    return folders_[key];
  }

  // status code and body of a GET (curl; "-k" for the LAN server's own certificate).
  std::pair<int, std::string> get(const std::string& url, const std::string& extra = "") {
    const fs::path body = dir_ / ("body-" + std::to_string(++fetches_));
    const auto run = nst::run_command_with_errors("curl -s --max-time 120 " + extra + " -o " + nst::shell_quote(body) +
                                                  " -w '%{http_code}' " + nst::shell_quote(url));
    return {std::atoi(run.out.c_str()), nst::read_file(body)};
  }

  int every_road_against_every_way();

  int fetches_ = 0;
};

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The whole table in a mount namespace of the test's own: every road, every way a row or a mount
// points elsewhere. The body runs as root, or as an ordinary user in a user namespace of its own.
int ItemFileRoadsTest::every_road_against_every_way() {
  new std::shared_ptr<media_lib::Database>(std::move(db_));  // the parent's connections stay untouched
  media_lib::test_hooks::reset_process_identity_and_clock();
  auto reopened = media_lib::setup_database(media_lib::DatabaseSetup{
      dir_ / "data.db", dir_ / "installation.json", true, std::string(media_lib::test::kFixtureDatabaseKey)});
  if (!reopened) return 3;
  db_ = *reopened;

  // The machine: the system's /root, the person ann and another user bob, a folder under
  // /opt, and a volume whose folder Photos is mounted a second time at /mnt/photos.
  for (const char* dir : {"/opt", "/home", "/mnt", "/root"}) {
    if (!nst::mount_tmpfs(dir[1] == 'r' ? "kz-root" : "kz-roads", dir)) return 4;
  }
  write("/root/secret.jpg", "SECRET OF ROOT");
  write("/root/x.jpg", "ROOT'S X");
  write("/home/bob/diary.jpg", "BOB'S DIARY");
  fs::create_directories("/home/ann/Shared");
  write("/opt/videos/ordinary.jpg", "AN ORDINARY FILE");
  write("/opt/videos/linked.jpg", "REPLACED LATER");
  write("/opt/videos/sub/x.jpg", "REPLACED LATER");
  fs::create_directories("/opt/videos/over");
  fs::create_directories("/mnt/disk");
  if (!nst::mount_tmpfs("kz-vol", "/mnt/disk")) return 5;
  write("/mnt/disk/Photos/p.jpg", "A PHOTO ON A VOLUME");
  fs::create_directories("/mnt/photos");
  if (::mount("/mnt/disk/Photos", "/mnt/photos", nullptr, MS_BIND, nullptr) != 0) return 6;
  fs_support::VolumeRoots roots{{(dir_ / "media").string()}, (dir_ / "gvfs").string(), "/home/ann", {"/home/bob"}};
  fs_support::set_volume_roots(roots);

  // The library as imports made it, and a merge of an edited export (a folder "root" on the
  // machine's own disk).
  auto volume = media_lib::ensure_endpoint_for_path(*db_, "/mnt/photos");
  if (!volume || !*volume) return 7;
  add_folder("V", "videos", std::nullopt, 1, "opt/videos");
  add_folder("Vsub", "sub", std::string("V"), 1, "opt/videos/sub");
  add_folder("Vover", "over", std::string("V"), 1, "opt/videos/over");
  add_folder("S", "Shared", std::nullopt, 1, "home/ann/Shared");
  add_folder("R", "root", std::nullopt, 1, "root");
  add_folder("P", "Photos", std::nullopt, **volume, "");
  add_folder("Vdots", "dots", std::string("V"), 1, "opt/videos/../../root");
  // Another installation's own disk, brought by a merge: its folders lie where they lie here.
  {
    const media_lib::Revision rev = media_lib::next_revision();
    exec("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, revision_actor_id, "
         "created_at_ms, updated_at_ms) VALUES ('" + util::new_uuid() + "', 'filesystem', 'installation:other', "
         "'local', 'Local', '" + rev.hlc + "', '" + rev.actor_id + "', 1, 1)");
  }
  const int64_t other_disk = scalar("SELECT max(id) FROM storage_endpoints");
  add_folder("OR", "otherroot", std::nullopt, other_disk, "root");
  add_folder("Bob", "bob", std::nullopt, 1, "home/bob");
  const auto item = [&](const std::string& folder, const std::string& name, int64_t endpoint = 1) {
    return add_item({.name = name, .file_type = 1, .folder = folder, .create_file = false, .endpoint = endpoint});
  };
  // A merged library's rows naming the person's own keys, on this disk and on the other's.
  write("/home/ann/.ssh/id_ed25519", "THE PERSON'S KEY");
  add_folder("Ssh", ".ssh", std::nullopt, 1, "home/ann/.ssh");
  add_folder("OSsh", ".ssh", std::nullopt, other_disk, "home/ann/.ssh");
  // The other installation's copy of a file in a folder the person imported here before it
  // came, and of one in a folder the person imports here after (which adopts it).
  add_folder("OV", "videos", std::nullopt, other_disk, "opt/videos");
  write("/opt/videos/theirs.jpg", "THEIR FILE");
  write("/opt/clips/adopted.jpg", "AN ADOPTED FILE");
  add_folder("OC", "clips", std::nullopt, other_disk, "opt/clips");
  // Folders imported here over which a file system or another folder is mounted later.
  write("/opt/tv/t.jpg", "THE FOLDER'S OWN FILE");
  write("/opt/films/f.jpg", "THE FOLDER'S OWN FILE");
  add_folder("TV", "tv", std::nullopt, 1, "opt/tv");
  add_folder("Films", "films", std::nullopt, 1, "opt/films");
  // The folders the person imported on this computer.
  choose(1, "opt/videos", "/opt/videos");
  choose(1, "home/ann/Shared", "/home/ann/Shared");
  choose(**volume, "", "/mnt/photos");
  choose(1, "opt/tv", "/opt/tv");
  choose(1, "opt/films", "/opt/films");
  {
    auto adopted = db_->with_connection([](sqlite::Connection& c) { return media_lib::choose_folder_here(c, "/opt/clips"); });
    if (!adopted || !*adopted) return 17;
  }
  // A copy kept by a key that names the library's own database.
  const int64_t database_row = item("V", "database.jpg");
  exec("UPDATE locations SET folder_id = NULL, storage_kind = 'vault', blob_key = '" +
       (dir_ / "data.db").string().substr(1) + "' WHERE resource_id = (SELECT master_resource_id FROM assets WHERE "
       "id = " + std::to_string(database_row) + ")");
  struct Case {
    std::string label;
    int64_t media = 0;
    std::string dav;    // its WebDAV path
    std::string asked;  // the path the page asks for
    std::string bytes;  // what lies where the row's path leads, links and mounts followed
    bool open = false;  // whether the roads may hand it out
    std::string why;    // the journal's reason for a refusal
    bool offline = false;  // the catalogue holds its disk offline here (the LAN server looks no further)
  };
  std::vector<Case> cases = {
      {"an ordinary file", item("V", "ordinary.jpg"), "videos/ordinary.jpg", "/opt/videos/ordinary.jpg",
       "AN ORDINARY FILE", true, ""},
      {"a row naming a system file by a merge", item("R", "secret.jpg"), "root/secret.jpg", "/root/secret.jpg",
       "SECRET OF ROOT", false, "it lies in no folder chosen on this computer", true},
      {"a file replaced by a link", item("V", "linked.jpg"), "videos/linked.jpg", "/opt/videos/linked.jpg",
       "SECRET OF ROOT", false, "a link is on the way to it"},
      {"a folder replaced by a link", item("Vsub", "x.jpg"), "videos/sub/x.jpg", "/opt/videos/sub/x.jpg", "ROOT'S X",
       false, "a link is on the way to it"},
      {"a mount placed over a folder", item("Vover", "x.jpg"), "videos/over/x.jpg", "/opt/videos/over/x.jpg",
       "ROOT'S X", false, "another mount is on the way to it"},
      {"another user's home bound over the folder imported", item("S", "diary.jpg"), "Shared/diary.jpg",
       "/home/ann/Shared/diary.jpg", "BOB'S DIARY", false, "than the one chosen there (a folder bound over it)"},
      {"a row whose folder climbs out with \"..\"", item("Vdots", "secret.jpg"), "videos/dots/secret.jpg",
       "/opt/videos/../../root/secret.jpg", "SECRET OF ROOT", false, "its folder's path is not plain names"},
      {"another user's home as a folder of the library", item("Bob", "diary.jpg"), "bob/diary.jpg",
       "/home/bob/diary.jpg", "BOB'S DIARY", false, "it lies in no folder chosen on this computer", true},
      {"another installation's disk naming a system file by a merge", item("OR", "secret.jpg", other_disk),
       "otherroot/secret.jpg", "/root/secret.jpg", "SECRET OF ROOT", false,
       "it lies on another computer's disk, in no folder imported here", true},
      {"the same file reached through a second mount of its volume", item("P", "p.jpg", **volume), "Photos/p.jpg",
       "/mnt/disk/Photos/p.jpg", "A PHOTO ON A VOLUME", true, ""},
      {"a merged row naming the person's own keys", item("Ssh", "id_ed25519"), ".ssh/id_ed25519",
       "/home/ann/.ssh/id_ed25519", "THE PERSON'S KEY", false, "it lies in no folder chosen on this computer", true},
      {"another installation's disk naming the person's own keys", item("OSsh", "id_ed25519", other_disk),
       ".ssh%20(2)/id_ed25519", "/home/ann/.ssh/id_ed25519", "THE PERSON'S KEY", false,
       "it lies on another computer's disk, in no folder imported here", true},
      {"a key naming the library's own database", database_row, "videos/database.jpg", (dir_ / "data.db").string(),
       "", false, "its key names no store folder of its kind"},
      {"another installation's copy in a folder imported here before it came", item("OV", "theirs.jpg", other_disk),
       "videos%20(2)/theirs.jpg", "/opt/videos/theirs.jpg", "THEIR FILE", false,
       "it lies on another computer's disk, in no folder imported here", true},
      {"another installation's copy adopted by an import here since", item("OC", "adopted.jpg", other_disk),
       "clips/adopted.jpg", "/opt/clips/adopted.jpg", "AN ADOPTED FILE", true, ""},
      {"a file system mounted over a folder imported under /opt", item("TV", "t.jpg"), "tv/t.jpg", "/opt/tv/t.jpg",
       "MOUNTED OVER IT", false, "lies on another file system than the folder chosen there"},
      {"root's folder bound over a folder imported", item("Films", "x.jpg"), "films/x.jpg", "/opt/films/x.jpg",
       "ROOT'S X", false, "than the folder chosen there"},
  };
  // What changed on the disk since.
  fs::remove("/opt/videos/linked.jpg");
  fs::create_symlink("/root/secret.jpg", "/opt/videos/linked.jpg");
  fs::remove_all("/opt/videos/sub");
  fs::create_directory_symlink("/root", "/opt/videos/sub");
  if (::mount("/root", "/opt/videos/over", nullptr, MS_BIND, nullptr) != 0) return 8;
  if (::mount("/home/bob", "/home/ann/Shared", nullptr, MS_BIND, nullptr) != 0) return 9;
  if (!nst::mount_tmpfs("kz-over", "/opt/tv")) return 15;
  write("/opt/tv/t.jpg", "MOUNTED OVER IT");
  if (::mount("/root", "/opt/films", nullptr, MS_BIND, nullptr) != 0) return 16;

  // The application's state, as bootstrap makes it.
  e2e::test::journal().clear();
  const AppPaths paths = AppPaths::build(dir_ / "appdata", dir_ / "cache");
  fs::create_directories(paths.thumbnails_dir);
  fs::create_directories(paths.data_dir);
  auto runtime = std::make_shared<app_support::Runtime>();
  auto players = std::make_shared<e2e_player::PlayerManager>();
  auto states = std::make_shared<StateRegistry>();
  states->manage(std::make_shared<AppPaths>(paths));
  states->manage(db_);
  states->manage(std::make_shared<media_lib::ActiveLibrary>());
  states->manage(std::make_shared<e2e_core::SessionStore>());
  states->manage(std::make_shared<e2e_vault::EphemeralStore>());
  states->manage(players);
  commands::Dispatcher dispatcher{states};
  e2e_player::register_player_commands(dispatcher);

  // WebDAV on 127.0.0.1.
  lan_webdav::WebdavOptions dav_options;
  dav_options.bind_address = "127.0.0.1";
  dav_options.preferred_port = 0;
  auto dav = std::make_shared<lan_webdav::WebdavServer>(
      "KelmoZib", webdav::make_library_dav_backend(states), runtime,
      std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), dav_options);
  auto dav_status = lan_webdav::start_webdav_server(*dav);
  if (!dav_status) return 10;
  const std::string dav_url = "http://127.0.0.1:" + std::to_string(*dav_status->port) + "/";

  // The LAN server and a phone paired with it: a grant and a thumbnail per item.
  auto lan_backend = lib_server::make_app_lan_backend(states, runtime);
  if (!lan_backend) return 11;
  lib_server::LanServerOptions lan_options;
  lan_options.bind_address = "127.0.0.1";
  lib_server::LanAccessServer lan({"Test", "_kelmozib._tcp.local.", "kelmozib-test.local.", "kelmozib.lan",
                                   "kelmozib-pair", paths.data_dir},
                                  {}, *lan_backend, runtime, std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"),
                                  lan_options);
  auto lan_status = lib_server::start_lan_server(lan);
  if (!lan_status) return 12;
  auto qr = lib_server::begin_enrollment(lan);
  if (!qr) return 13;
  Json steps = Json::array({{{"op", "enroll"}, {"link", qr->pairing_link}, {"name", "phone"}}});
  for (const auto& c : cases) {
    steps.push_back({{"op", "request"}, {"method", "POST"}, {"target", "/media/" + std::to_string(c.media) + "/stream"},
                     {"body", "{}"}});
    steps.push_back({{"op", "request"}, {"target", "/media/" + std::to_string(c.media) + "/thumb"}});
  }
  const fs::path script = dir_ / "phone.json";
  std::ofstream(script) << steps.dump();
  std::vector<Json> phone;
  {
    std::istringstream lines(nst::run_command("/usr/bin/python3 " + nst::shell_quote(KZ_PHONE_SCRIPT) + " " +
                                              nst::shell_quote(dir_.path()) + " " + nst::shell_quote(script)));
    for (std::string line; std::getline(lines, line);) phone.push_back(Json::parse(line, nullptr, false));
  }
  EXPECT_EQ(phone.size(), steps.size());
  if (phone.size() != steps.size()) return 14;
  EXPECT_EQ(phone[0].value("status", 0), 200) << phone[0].dump();

  // The page's routes as the window builds them.
  shell::PluginContext ctx;
  ctx.data_dir = paths.data_dir;
  ctx.cache_dir = paths.cache_dir;
  ctx.log_dir = paths.data_dir / "logs";
  ctx.home_dir = "/home/ann";
  ctx.named_files = open_library_names_file(states);
  const shell::PathScope file_plugin = shell::fs_scope(ctx);
  shell::PathScope opener = shell::main_window_opener_scope("/home/ann", roots.removable, {"/mnt/disk", "/mnt/photos"},
                                                            shell::mount_table_system_view("/home/ann"));
  opener.set_named_files(ctx.named_files, "/home/ann");

  const fs::path exports = dir_ / "exports";
  const fs::path backups = dir_ / "backups";
  fs::create_directories(exports);
  fs::create_directories(backups);
  const std::vector<std::string> roads = {"WebDAV",       "LAN grant", "LAN stream", "LAN thumbnail", "player stream",
                                          "asset subtitle", "export",  "backup",     "file plugin",   "opener"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const bool open = c.open;
    std::map<std::string, Answer> got;
    // Served: the road handed out the bytes that lie where the row's path leads.
    const auto bytes = [&](int status, const std::string& body) {
      return Answer{status / 100 == 2 && body == c.bytes, std::to_string(status) + " " + body.substr(0, 60)};
    };

    auto [dav_code, dav_body] = get(dav_url + c.dav);
    got["WebDAV"] = bytes(dav_code, dav_body);

    const Json& grant = phone[1 + 2 * i];
    const Json granted = Json::parse(grant.value("body", std::string()), nullptr, false);
    got["LAN grant"] = {grant.value("status", 0) == 200, grant.value("body", std::string())};
    if (grant.value("status", 0) == 200 && granted.is_object()) {
      auto [code, body] = get("https://127.0.0.1:" + std::to_string(*lan_status->port) +
                                  granted.value("streamUrl", std::string()),
                              "-k -H " + nst::shell_quote("Authorization: Bearer " + granted.value("streamToken", std::string())));
      got["LAN stream"] = bytes(code, body);
    } else {
      got["LAN stream"] = {false, "no grant"};
    }
    const Json& thumb = phone[2 + 2 * i];
    got["LAN thumbnail"] = bytes(thumb.value("status", 0), thumb.value("body", std::string()));

    std::promise<commands::Answer> promise;
    auto answered = promise.get_future();
    dispatcher.dispatch({"player_file_stream", commands::Json{{"request", {{"media_id", c.media}}}},
                         commands::Resolver([&](commands::Answer a) { promise.set_value(std::move(a)); })});
    const commands::Answer player = answered.get();
    if (player.ok) {
      auto [code, body] = get(commands::Json::parse(player.json).at("url").get<std::string>());
      got["player stream"] = bytes(code, body);
    } else {
      got["player stream"] = {false, player.json};
    }

    const int64_t resource = scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(c.media));
    const e2e::AssetResponse subtitle = e2e::handle_asset_request(*states, {"/subtitle/" + std::to_string(resource), {}});
    got["asset subtitle"] = {subtitle.status == 200 && subtitle.body.find(c.bytes) != std::string::npos,
                             std::to_string(subtitle.status)};

    auto exported = media_lib::export_media_copies(*db_, std::vector<int64_t>{c.media}, exports, std::nullopt);
    if (exported && exported->exported.size() == 1) {
      got["export"] = {nst::read_file(exported->exported.front()) == c.bytes, exported->exported.front()};
    } else {
      got["export"] = {false, exported && !exported->failures.empty() ? exported->failures.front().reason : "failed"};
    }

    auto backed = media_lib::backup_media_to_folder(*db_, std::vector<int64_t>{c.media}, backups);
    if (backed && backed->copied.size() == 1) {
      got["backup"] = {true, backed->copied.front().name};  // copied, verified against what was read
    } else {
      got["backup"] = {false, backed && !backed->failures.empty() ? backed->failures.front().reason : "failed"};
    }

    auto read = shell::read_scoped_file(file_plugin, c.asked, 1 << 20);
    got["file plugin"] = read ? Answer{*read == c.bytes, *read} : Answer{false, read.error()};
    // The opener hands the path on to another program: opened, or refused.
    auto resolved = opener.resolve(c.asked);
    got["opener"] = resolved ? Answer{true, resolved->string()} : Answer{false, resolved.error()};

    for (const auto& road : roads) {
      EXPECT_EQ(got[road].served, open) << road << " answered: " << got[road].said;
    }
    // A refused file answers as a missing one on its road.
    if (!open) {
      EXPECT_EQ(dav_code, 404) << dav_body;
      EXPECT_EQ(grant.value("status", 0), 400);
      EXPECT_EQ(granted.value("error", std::string()), lib_server::kNotOnThisMachineMessage);
      EXPECT_EQ(thumb.value("body", std::string()), c.offline ? R"({"error":"no thumbnail for media"})"
                                                               : R"({"error":"read image: No such file or directory"})");
      // A copy the catalogue holds elsewhere (in no place chosen here) is said to be so.
      if (c.offline) {
        EXPECT_EQ(player.json, "\"media file lies in no folder imported here\"");
      } else {
        EXPECT_TRUE(player.json.starts_with("\"media file is refused: ")) << player.json;
        EXPECT_NE(player.json.find(c.why), std::string::npos) << player.json;
      }
      EXPECT_EQ(subtitle.status, 404);
      EXPECT_EQ(got["export"].said, c.offline ? media_lib::export_reason::kElsewhere : media_lib::export_reason::kMissing);
      EXPECT_EQ(got["backup"].said, c.offline ? media_lib::backup_reason::kElsewhere : media_lib::backup_reason::kMissing);
      // The journal says why.
      const auto refusals = e2e::test::journal().of_kind("item_file_refused");
      EXPECT_TRUE(std::any_of(refusals.begin(), refusals.end(), [&](const monitoring::JournalEvent& e) {
        return e.message && e.message->find(c.why) != std::string::npos;
      })) << c.why;
    }
  }
  (void)lib_server::stop_lan_server(lan);
  (void)lan_webdav::stop_webdav_server(*dav);
  e2e_player::close_all_players(*players);
  return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST_F(ItemFileRoadsTest, EveryRoadOpensAnItemsFileOnlyBeneathTheFolderImported) {
  if (!nst::have_tool("curl") || !fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs curl and python3";
  const int rc = nst::run_in_mount_namespace([&] { return every_road_against_every_way(); });
  if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

// The same as an ordinary user (the nobody account), in a user and mount namespace of its own: the
// program holds no right over the machine's files beyond that user's, and the one gate answers alike.
TEST_F(ItemFileRoadsTest, AsAnOrdinaryUserEveryRoadOpensAnItemsFileOnlyBeneathTheFolderImported) {
  if (!nst::have_tool("curl") || !fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs curl and python3";
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      (void)::lchown(entry.path().c_str(), kNobody, kNobody);
    }
    (void)::lchown(dir_.path().c_str(), kNobody, kNobody);
  }
  const uid_t uid = ::geteuid() == 0 ? kNobody : ::geteuid();
  const gid_t gid = ::geteuid() == 0 ? kNobody : ::getegid();
  // A file of root's, beside the test's folder: the ordinary user may not read it.
  const fs::path roots_own = dir_.path().parent_path() / ("kz-roads-root-only-" + std::to_string(::getpid()));
  write(roots_own, "ROOT ONLY");
  fs::permissions(roots_own, fs::perms::owner_read | fs::perms::owner_write);
  const int rc = nst::run_as_ordinary_user_in_mount_namespace(uid, gid, [&] {
    if (::geteuid() == 0 && std::ifstream(roots_own).is_open() && uid != 0) return 30;  // still root's rights
    return every_road_against_every_way();
  });
  fs::remove(roots_own);
  if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "the kernel gives an ordinary user no namespaces of its own";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kz::app
