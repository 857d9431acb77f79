// The import commands through the real executable, one process per call, on a fresh home; and
// a folder import killed at random moments, then resumed by adding the folder again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_state/app_config.hpp"
#include "media_lib/database.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/sync/revision.hpp"
#include "test-support/env.hpp"
#include "media_lib/support/statements.hpp"
#include "fs-support-testing/mount_layouts.hpp"
#include "fs-support-testing/mount_namespace.hpp"

extern char** environ;

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string invoke_line(const fs::path& home, const std::string& command, const std::string& args) {
  return "exec env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS -u KELMO_ZIB_DATABASE_KEY "
         "XDG_RUNTIME_DIR=" + quote(home.string()) + " HOME=" + quote(home.string()) + " " + quote(KZ_KELMOZIB_EXE) +
         " invoke " + command + " " + quote(args) + " >" + quote((home / "out.txt").string()) + " 2>" +
         quote((home / "err.txt").string());
}

struct Result {
  int status = -1;
  Json answer;
  std::string err;
};

Result read_result(const fs::path& home, int raw) {
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream o(home / "out.txt"), e(home / "err.txt");
  std::stringstream os, es;
  os << o.rdbuf();
  es << e.rdbuf();
  r.answer = Json::parse(os.str(), nullptr, false);
  r.err = es.str();
  return r;
}

Result invoke(const fs::path& home, const std::string& command, const Json& args) {
  return read_result(home, std::system(invoke_line(home, command, args.dump()).c_str()));
}

pid_t spawn_invoke(const fs::path& home, const std::string& command, const Json& args) {
  const std::string line = invoke_line(home, command, args.dump());
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -loglevel error -y " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// A tree of real media: ffmpeg-made images and a clip, nested folders, a document.
void make_tree(const fs::path& root, int files) {
  fs::create_directories(root / "clips");
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p " + (root / "clips/clip.mp4").string()));
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48 -frames:v 1 " + (root / "still.jpg").string()));
  for (int i = 0; i < files; ++i) {
    write_jpeg(root / ("d" + std::to_string(i % 5)) / ("e" + std::to_string(i % 3)) / ("p" + std::to_string(i) + ".jpg"));
  }
  write_bytes(root / "notes.pdf", "%PDF-1.4\n%%EOF\n");
}

fs::path data_dir(const fs::path& home) { return home / ".local/share/com.quorvan.kelmozib"; }

// Each library has an installation of its own: one is opened at a time.
std::shared_ptr<Database> open_library(const fs::path& home) {
  test_hooks::reset_process_identity_and_clock();
  auto key = app::database_key();
  EXPECT_TRUE(key);
  auto db = setup_database(DatabaseSetup{data_dir(home) / "data.db", data_dir(home) / "installation.json", false,
                                         key ? *key : std::string()});
  EXPECT_TRUE(db) << (db ? "" : db.error()) << " " << (key ? "" : key.error());
  return db ? *db : nullptr;
}

std::vector<std::string> rows(Database& db, const std::string& sql) {
  auto r = db.with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::vector<std::string>> {
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return sql::first_column_strings(*stmt);
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : std::vector<std::string>{};
}

TEST(ImportCommandsE2E, FoldersAndFilesThroughInvoke) {
  kz::testing::TempDir home;
  const fs::path tree = home.path() / "tree";
  make_tree(tree, 12);

  const auto added = invoke(home, "add_folder_v2", Json{{"rootPath", tree.string()}});
  ASSERT_EQ(added.status, 0) << added.err;
  const Json& scan = added.answer;
  EXPECT_EQ(scan["total_files"], 15);
  EXPECT_EQ(scan["existing_files"], 0);
  EXPECT_EQ(scan["new_files"], 14);
  EXPECT_EQ(scan["nothing_to_import"], false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : scan.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "total_files", "existing_files", "total_dirs", "new_files",
                                            "new_dirs", "nothing_to_import", "unsupported"}));
  // The import finished before the process ended: its items are listed by the next process.
  const auto listed = invoke(home, "list_medias", Json{{"limit", 100}});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json& items = listed.answer.is_array() ? listed.answer : listed.answer["items"];
  EXPECT_EQ(items.size(), 14u) << listed.answer.dump().substr(0, 400);
  // Again: nothing new.
  const auto again = invoke(home, "add_folder_v2", Json{{"rootPath", tree.string() + "/"}});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.answer["existing_files"], 14);
  EXPECT_EQ(again.answer["nothing_to_import"], true);
  // The task of another process is unknown here.
  const auto status = invoke(home, "import_task_status", Json{{"taskId", scan["task_id"]}});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.answer.is_null());
  const auto stopped = invoke(home, "stop_import_task", Json{{"taskId", "nope"}});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.answer, false);
  const auto root_refused = invoke(home, "add_folder_v2", Json{{"rootPath", "/"}});
  EXPECT_EQ(root_refused.status, 1);
  EXPECT_NE(root_refused.err.find("INTERNAL_ERROR"), std::string::npos) << root_refused.err;

  // Single files.
  write_jpeg(home.path() / "loose/a.jpg");
  write_jpeg(home.path() / "loose/b.jpg");
  const Json paths = {(home.path() / "loose/a.jpg").string(), (home.path() / "loose/b.jpg").string(),
                      (home.path() / "loose/missing.jpg").string(), (tree / "still.jpg").string()};
  const auto medias = invoke(home, "add_medias", Json{{"paths", paths}, {"taskId", "t-1"}});
  ASSERT_EQ(medias.status, 0) << medias.err;
  // The follow-up queues the two new items' covers on the real thumbnail queue; these files only
  // look like JPEGs, so both covers fail.
  EXPECT_EQ(medias.answer.dump(),
            R"({"processing":{"cancelled":false,"failed_count":2,"skipped_count":0,"error":null},"requested_count":4,)"
            R"("imported_count":2,"skipped_count":1,"failed_count":1})");
  std::string logs;
  for (const auto& f : fs::directory_iterator(data_dir(home) / "logs")) {
    std::ifstream in(f.path());
    std::stringstream s;
    s << in.rdbuf();
    logs += s.str();
  }
  EXPECT_NE(logs.find("add_medias"), std::string::npos);
  for (const Json& empty : {Json::array(), Json{"  ", ""}}) {
    const auto refused = invoke(home, "add_medias", Json{{"paths", empty}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("paths cannot be empty"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("INVALID_PARAM"), std::string::npos) << refused.err;
  }
}

// An import from inside the system's own folders is refused at once with the sentence the page
// tells, whichever way the folder is reached (as it is, through a link in the home, through a
// bind of "/"); nothing is imported. A folder of the system's disk outside them is taken.
TEST(ImportCommandsE2E, ImportsFromTheSystemsOwnFoldersAreRefusedAtOnce) {
  kz::testing::TempDir home;
  std::error_code ec;
  fs::create_directory_symlink("/etc", home.path() / "etc-link", ec);
  fs::create_symlink("/etc/passwd", home.path() / "passwd-link", ec);
  write_jpeg(home.path() / "tree/a.jpg");
  struct Case {
    std::string command, path, folder;  // folder: the system's own folder it is in; empty: taken
  };
  std::vector<Case> cases = {
      {"add_folder_v2", "/etc", "/etc"},
      {"add_folder_v2", "/proc", "/proc"},
      {"add_folder_v2", "/root", "/root"},
      {"add_folder_v2", "/usr/share", "/usr"},
      {"add_folder_v2", "/var/log", "/var"},
      {"add_folder_v2", (home.path() / "etc-link").string(), "/etc"},
      {"add_medias", "/etc/passwd", "/etc"},
      {"add_medias", (home.path() / "passwd-link").string(), "/etc"},
      {"add_medias", "/proc/self/status", "/proc"},
      {"add_folder_v2", (home.path() / "tree").string(), ""},
  };
  if (fs::exists("/boot")) cases.push_back({"add_folder_v2", "/boot", "/boot"});
  for (const auto& c : cases) {
    const Json args = c.command == "add_medias" ? Json{{"paths", {c.path}}} : Json{{"rootPath", c.path}};
    const auto r = invoke(home, c.command, args);
    if (c.folder.empty()) {
      EXPECT_EQ(r.status, 0) << c.path << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.path;
    const std::string sentence =
        c.path + " is in the system's own folder " + c.folder + "; KelmoZib does not import from the system's own folders.";
    EXPECT_NE(r.err.find(Json(sentence).dump()), std::string::npos) << c.path << ": " << r.err;
    EXPECT_NE(r.err.find("PERMISSION_DENIED"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SYSTEM_FOLDER"), std::string::npos) << r.err;
  }
  const auto listed = invoke(home, "list_medias", Json{{"limit", 100}});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json& items = listed.answer.is_array() ? listed.answer : listed.answer["items"];
  EXPECT_EQ(items.size(), 1u) << listed.answer.dump().substr(0, 400);  // the one folder taken

  // Through a bind of "/", in a mount namespace of the test's own.
  const int rc = fs_support::testing::run_in_mount_namespace([&] {
    fs::create_directories(home.path() / "mnt/x");
    if (::mount("/", (home.path() / "mnt/x").c_str(), nullptr, MS_BIND, nullptr) != 0) return 10;
    const std::string path = (home.path() / "mnt/x/etc").string();
    const auto r = invoke(home, "add_folder_v2", Json{{"rootPath", path}});
    const std::string sentence =
        path + " is in the system's own folder /etc; KelmoZib does not import from the system's own folders.";
    if (r.status != 1 || r.err.find(Json(sentence).dump()) == std::string::npos) {
      std::fprintf(stderr, "bind of /: %d %s\n", r.status, r.err.c_str());
      return 20;
    }
    return 0;
  });
  if (rc != fs_support::testing::kNoMountNamespace) EXPECT_EQ(rc, 0);
}

// A folder imported is walked past the system's own folders that a mount inside it shows (a bind
// of "/", a bind of a disk the system mounts at /var/tmp, the subvolume of a btrfs top level the
// system mounts at /var/log), and the person's files beside them are imported. Real mounts in a
// namespace of the test's own; the import answers and the library lists what was taken.
TEST(ImportCommandsE2E, AFolderImportedLeavesTheSystemsFoldersInsideItAlone) {
  namespace nst = fs_support::testing;
  kz::testing::TempDir home;
  const auto disks = nst::make_layout_disks(home.path());
  if (!disks) GTEST_SKIP() << "needs root and loop devices";
  struct Case {
    nst::MountLayout layout;
    std::string folder;                 // the folder imported
    std::vector<std::string> media;     // pictures made there after the layout
    std::vector<std::string> imported;  // the items it gives
  } cases[] = {
      {nst::MountLayout::RootBound, "/mnt", {"/mnt/mine/a.jpg", "/var/tmp/shot.jpg"}, {"/mnt/mine/a.jpg"}},
      {nst::MountLayout::BtrfsTopLevel,
       "/mnt/btrfs",
       {"/mnt/btrfs/@data/d.jpg", "/var/log/shot.jpg"},
       {"/mnt/btrfs/@data/d.jpg"}},
  };
  for (const auto& c : cases) {
    const std::string name(nst::mount_layout_name(c.layout));
    SCOPED_TRACE(name);
    const int rc = nst::run_in_mount_namespace([&] {
      kz::testing::TempDir library;
      const auto roots = nst::build_mount_layout(c.layout, disks->disks, home.path());
      if (!roots) return 10;
      if (c.layout == nst::MountLayout::RootBound) {
        // A disk the system mounts at /var/tmp, bound inside the folder too.
        if (!fs::is_directory("/var/tmp") || !nst::mount_tmpfs("kz-var-tmp", "/var/tmp")) return 11;
        fs::create_directories("/mnt/tmp-bind");
        if (::mount("/var/tmp", "/mnt/tmp-bind", nullptr, MS_BIND, nullptr) != 0) return 12;
      }
      for (const auto& m : c.media) write_jpeg(m);
      const auto r = invoke(library, "add_folder_v2", Json{{"rootPath", c.folder}});
      if (r.status != 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), r.err.c_str());
        return 20;
      }
      const auto listed = invoke(library, "list_medias", Json::object());
      std::vector<std::string> paths;
      for (const auto& item : listed.answer.is_array() ? listed.answer : Json::array())
        paths.push_back(item.value("localPath", std::string()));
      std::sort(paths.begin(), paths.end());
      if (paths != c.imported) {
        std::fprintf(stderr, "%s: %zu item(s) imported, %s\n", name.c_str(), paths.size(), r.answer.dump().c_str());
        for (const auto& p : paths) std::fprintf(stderr, "  %s\n", p.c_str());
        return 21;
      }
      return 0;
    });
    if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
    EXPECT_EQ(rc, 0);
  }
}

// Another user's home counts with the system's own folders: its import is refused at once in
// words, however it is reached. A folder's links are left out, and the answer says how many and
// why; a folder asked for through a link is imported where it really lies. Another user (in a
// password database of the test's own) and their home, in a mount namespace of the test's own.
TEST(ImportCommandsE2E, AnotherUsersHomeIsRefusedAndLinksAreLeftOutInWords) {
  kz::testing::TempDir home;
  const int rc = fs_support::testing::run_in_mount_namespace([&] {
    if (!fs_support::testing::mount_tmpfs("kz-homes", "/home")) return 10;
    const fs::path passwd = home.path() / "passwd";
    std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/sh\nbob:x:4711:4711::/home/bob:/bin/sh\n";
    if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 11;
    write_jpeg("/home/bob/Pics/a.jpg");
    std::error_code ec;
    fs::create_directory_symlink("/home/bob", home.path() / "bob-link", ec);
    for (const std::string path : {std::string("/home/bob/Pics"), (home.path() / "bob-link/Pics").string()}) {
      const auto r = invoke(home, "add_folder_v2", Json{{"rootPath", path}});
      const std::string sentence =
          path + " is in another user's home folder /home/bob; KelmoZib does not import from other people's homes.";
      EXPECT_EQ(r.status, 1) << path;
      EXPECT_NE(r.err.find(Json(sentence).dump()), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("SYSTEM_FOLDER"), std::string::npos) << r.err;
    }

    // A folder with a link to another picture of it and a link to a file elsewhere.
    const fs::path tree = home.path() / "tree";
    write_jpeg(tree / "a.jpg");
    write_jpeg(home.path() / "elsewhere/b.jpg");
    fs::create_symlink(tree / "a.jpg", tree / "again.jpg", ec);
    fs::create_symlink(home.path() / "elsewhere/b.jpg", tree / "b.jpg", ec);
    fs::create_directory_symlink(tree, home.path() / "tree-link", ec);
    const auto added = invoke(home, "add_folder_v2", Json{{"rootPath", (home.path() / "tree-link").string()}});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.answer.value("new_files", 0), 1) << added.answer.dump();
    EXPECT_EQ(added.answer.value("links_left_out", 0), 2) << added.answer.dump();
    EXPECT_EQ(added.answer.value("links_note", std::string()),
              "2 links were left out: a link is never followed, so what it leads to is imported only from where it "
              "lies.");
    const auto listed = invoke(home, "list_medias", Json::object());
    std::vector<std::string> paths;
    for (const auto& item : listed.answer.is_array() ? listed.answer : Json::array())
      paths.push_back(item.value("localPath", std::string()));
    EXPECT_EQ(paths, std::vector<std::string>{(tree / "a.jpg").string()});
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

TEST(ImportCommandsE2E, ListFilesV3) {
  kz::testing::TempDir home;
  fs::create_directories(home.path() / "empty");
  write_bytes(home.path() / "odd" / std::string("bad\xFFname.jpg"), "x");
  fs::create_directories(home.path() / "odd/.hidden");
  const auto empty = invoke(home, "list_files_v3", Json{{"path", (home.path() / "empty").string()}});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.answer, Json::array());
  // Arguments are JSON text: a name that is not UTF-8 cannot be one; the file's folder is.
  const auto file = invoke(home, "list_files_v3", Json{{"path", (home.path() / "odd/.hidden").string()}});
  ASSERT_EQ(file.status, 0);
  EXPECT_EQ(file.answer, Json::array());
  write_bytes(home.path() / "odd/.hidden/plain.txt", "x");
  const auto not_dir = invoke(home, "list_files_v3", Json{{"path", (home.path() / "odd/.hidden/plain.txt").string()}});
  EXPECT_EQ(not_dir.status, 1);
  EXPECT_EQ(not_dir.err, "\"Error\"\n");
  const auto missing = invoke(home, "list_files_v3", Json{{"path", (home.path() / "nowhere").string()}});
  EXPECT_EQ(missing.status, 1);
  const auto odd = invoke(home, "list_files_v3", Json{{"path", (home.path() / "odd").string()}});
  ASSERT_EQ(odd.status, 0) << odd.err;
  std::vector<std::string> names;
  for (const auto& e : odd.answer) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  // The answer's text is valid JSON with U+FFFD in place of the bad byte.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "bad\xEF\xBF\xBDname.jpg"}));
}

TEST(ImportCommandsE2E, AKilledFolderImportResumesToACleanCatalogue) {
  kz::testing::TempDir home, clean_home;
  const fs::path tree = home.path() / "tree";
  make_tree(tree, 800);
  const Json args{{"rootPath", tree.string()}};
  std::mt19937 rng(std::random_device{}());
  // Start-up takes a moment; most kills land inside the import, some before or after it.
  std::uniform_int_distribution<int> delay_ms(500, 3500);
  for (int run = 0; run < 5; ++run) {
    const pid_t pid = spawn_invoke(home, "add_folder_v2", args);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  const auto resumed = invoke(home, "add_folder_v2", args);
  ASSERT_EQ(resumed.status, 0) << resumed.err;

  // The same tree imported once, cleanly, from the same place.
  const auto clean = invoke(clean_home, "add_folder_v2", args);
  ASSERT_EQ(clean.status, 0) << clean.err;

  const std::string paths_sql =
      "SELECT COALESCE(f.rel_path, '') || '/' || l.file_name FROM locations l JOIN asset_resources r ON r.id = "
      "l.resource_id JOIN assets a ON a.id = r.asset_id AND a.master_resource_id = r.id LEFT JOIN folders f ON f.id = "
      "l.folder_id WHERE a.deleted_hlc IS NULL AND l.deleted_hlc IS NULL ORDER BY 1";
  std::vector<std::string> expected;
  {
    auto clean_db = open_library(clean_home);
    ASSERT_TRUE(clean_db);
    expected = rows(*clean_db, paths_sql);
  }
  auto db = open_library(home);
  ASSERT_TRUE(db);
  const auto got = rows(*db, paths_sql);
  EXPECT_EQ(got.size(), 802u);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM assets a WHERE a.deleted_hlc IS NULL AND (a.master_resource_id IS NULL OR "
                      "NOT EXISTS (SELECT 1 FROM locations l WHERE l.resource_id = a.master_resource_id))"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM (SELECT folder_id, file_name FROM locations WHERE deleted_hlc IS NULL "
                      "GROUP BY 1, 2 HAVING COUNT(*) > 1)"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM (SELECT endpoint_id, rel_path FROM folders WHERE deleted_hlc IS NULL "
                      "GROUP BY 1, 2 HAVING COUNT(*) > 1)"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows(*db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A folder the library holds, imported again under another spelling (a link to it, a link held
// first and the folder itself next, a bind of it, the same share mounted twice, a folder inside
// it through a bind, a tree holding a bind of it, a new file reached through a link): nothing is
// imported twice, the answer names the folder the library holds, and a new file is imported as
// the library holds its folder; a file of it added on its own through the link is skipped. Real mounts in a namespace of the test's own.
TEST(ImportCommandsE2E, AFolderHeldUnderAnotherSpellingIsNotImportedTwice) {
  namespace nst = fs_support::testing;
  kz::testing::TempDir base;
  struct Case {
    std::string name;
    std::string first, second;  // the folders imported, below the case's folder
    int existing, added;        // the second import's existing and new files
    std::vector<std::pair<std::string, std::string>> held;  // its held folders (path, held as)
    std::vector<std::string> items;                        // every item's path at the end
  };
  const std::vector<std::string> in_v = {"data/V/a.jpg", "data/V/sub/b.jpg"};
  const Case cases[] = {
      {"link", "data/V", "home/V", 2, 0, {{"home/V", "data/V"}}, in_v},
      // A folder asked for through a link is held where it really lies: the second spelling is
      // the one the library holds.
      {"link held first", "home/V", "data/V", 2, 0, {}, in_v},
      {"bind", "data/V", "mnt/b", 2, 0, {{"mnt/b", "data/V"}}, in_v},
      {"share twice", "share1/V", "share2/V", 2, 0, {{"share2/V", "share1/V"}}, {"share1/V/a.jpg", "share1/V/sub/b.jpg"}},
      {"folder inside, through a bind", "data/V", "mnt/b/sub", 1, 0, {{"mnt/b/sub", "data/V/sub"}}, in_v},
      {"tree holding a bind", "data/V", "tree", 0, 1, {{"tree/m", "data/V"}}, {"data/V/a.jpg", "data/V/sub/b.jpg", "tree/own.jpg"}},
      {"new file through a link", "data/V", "home/V", 2, 1, {{"home/V", "data/V"}},
       {"data/V/a.jpg", "data/V/new.jpg", "data/V/sub/b.jpg"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base.path() / std::to_string(++n);
    const int rc = nst::run_in_mount_namespace([&] {
      kz::testing::TempDir library;
      fs::create_directories(dir / "data/V/sub");
      if (c.name == "share twice") {
        fs::create_directories(dir / "share1");
        fs::create_directories(dir / "share2");
        if (!nst::mount_tmpfs("kz-share", (dir / "share1").c_str())) return 10;
        if (::mount((dir / "share1").c_str(), (dir / "share2").c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
        write_jpeg(dir / "share1/V/a.jpg");
        write_jpeg(dir / "share1/V/sub/b.jpg");
      }
      write_jpeg(dir / "data/V/a.jpg");
      write_jpeg(dir / "data/V/sub/b.jpg");
      fs::create_directories(dir / "home");
      fs::create_directory_symlink(dir / "data/V", dir / "home/V");
      fs::create_directories(dir / "mnt/b");
      if (::mount((dir / "data/V").c_str(), (dir / "mnt/b").c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
      write_jpeg(dir / "tree/own.jpg");
      fs::create_directories(dir / "tree/m");
      if (::mount((dir / "data/V").c_str(), (dir / "tree/m").c_str(), nullptr, MS_BIND, nullptr) != 0) return 13;

      const auto first = invoke(library, "add_folder_v2", Json{{"rootPath", (dir / c.first).string()}});
      if (first.status != 0 || first.answer.contains("held_folders")) {
        std::fprintf(stderr, "%s: first import %s %s\n", c.name.c_str(), first.answer.dump().c_str(), first.err.c_str());
        return 20;
      }
      if (c.name == "new file through a link") write_jpeg(dir / "data/V/new.jpg");
      const auto second = invoke(library, "add_folder_v2", Json{{"rootPath", (dir / c.second).string()}});
      Json held = Json::array();
      for (const auto& [path, as] : c.held) held.push_back({{"path", (dir / path).string()}, {"held_as", (dir / as).string()}});
      if (second.status != 0 || second.answer["existing_files"] != c.existing || second.answer["new_files"] != c.added ||
          second.answer.value("held_folders", Json::array()) != held) {
        std::fprintf(stderr, "%s: second import %s %s\n", c.name.c_str(), second.answer.dump().c_str(), second.err.c_str());
        return 21;
      }
      if (c.name == "link") {
        // A file of it, added on its own through the link, is the file the library holds.
        const auto file = invoke(library, "add_medias", Json{{"paths", {(dir / "home/V/a.jpg").string()}}});
        if (file.status != 0 || file.answer["imported_count"] != 0 || file.answer["skipped_count"] != 1) {
          std::fprintf(stderr, "%s: file import %s %s\n", c.name.c_str(), file.answer.dump().c_str(), file.err.c_str());
          return 23;
        }
      }
      const auto listed = invoke(library, "list_medias", Json{{"limit", 100}});
      std::vector<std::string> paths;
      for (const auto& item : listed.answer.is_array() ? listed.answer : Json::array())
        paths.push_back(fs::path(item.value("localPath", std::string())).lexically_relative(dir).string());
      std::sort(paths.begin(), paths.end());
      if (paths != c.items) {
        std::fprintf(stderr, "%s: %zu item(s)\n", c.name.c_str(), paths.size());
        for (const auto& p : paths) std::fprintf(stderr, "  %s\n", p.c_str());
        return 22;
      }
      return 0;
    });
    if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace kz::media_lib::test
