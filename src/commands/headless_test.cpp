#include "commands/headless.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <functional>
#include <future>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "commands/testing/exit_fixture.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "test-support/env.hpp"
#include "test-support/eventually.hpp"
#include "test-support/invoke.hpp"

namespace kz::commands {
namespace {

namespace fs = std::filesystem;

// A command of the table whose body this build does not have and that takes no required
// argument, if there is one.
const CommandRow* command_without_body() {
  Dispatcher dispatcher(std::make_shared<app::StateRegistry>());
  register_available_bodies(dispatcher);
  for (const CommandRow& row : command_table()) {
    const auto args = row.args();
    if (!dispatcher.has_body(row.name()) &&
        std::all_of(args.begin(), args.end(), [](const ArgSpec& a) { return a.optional; })) {
      return &row;
    }
  }
  return nullptr;
}

TEST(HeadlessInvoke, ACommandWithoutABodyInThisBuildSaysSo) {
  const CommandRow* row = command_without_body();
  if (!row) GTEST_SKIP() << "every command has its body in this build";
  std::ostringstream out, err;
  const std::string name(row->name());
  EXPECT_EQ(run_headless_invoke(name, "{}", out, err, std::make_shared<app::StateRegistry>()), 1);
  EXPECT_TRUE(out.str().empty());
  const std::string message = "command " + name + " is not available in this build";
  EXPECT_EQ(err.str(), (row->error_kind() == ErrorKind::ApiError
                            ? R"({"code":"INTERNAL_ERROR","message":")" + message + "\"}"
                            : "\"" + message + "\"") +
                           "\n");
}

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

// The program raises its descriptor limit as far as its hard limit allows before anything else:
// started with a soft limit of 256 under a higher hard one (as many a login leaves them), it runs
// its call with the soft limit at the hard one, so that the servers' share of it leaves the
// program's own work the descriptors it needs.
TEST(HeadlessInvoke, TheProgramRaisesItsDescriptorLimitAtStart) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) {
    GTEST_SKIP() << "the hard descriptor limit here is " << mine.rlim_max << ": nothing to raise";
  }
  // The call inherits this process's limits: lowered for its start, restored whatever happens.
  struct Lowered {
    rlimit before;
    bool lowered = false;
    explicit Lowered(rlimit b) : before(b) {
      const rlimit low{256, b.rlim_max};
      lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~Lowered() { (void)::setrlimit(RLIMIT_NOFILE, &before); }
  };
  kz::testing::TempDir dir;
  std::string limits;
  exit_testing::HeldAnswer answered;
  {
    const Lowered lowered(mine);
    ASSERT_TRUE(lowered.lowered);
    answered = exit_testing::invoke_with_answer_held(
        kz::testing::InvokeEnv{dir.path()}, "get_app_capabilities", "{}",
        [&](pid_t pid) {
          // The call has started (the launcher has made way for the program, which has begun its
          // work) and waits for its answer to be taken.
          const auto started = [&] {
            const std::string log = exit_testing::slurp(exit_testing::core_log(dir.path()));
            return log.find("[bootstrap] ready in") != std::string::npos;
          };
          EXPECT_TRUE(kz::testing::eventually_holds(started, std::chrono::seconds(120)));
          limits = exit_testing::slurp("/proc/" + std::to_string(pid) + "/limits");
        });
  }
  EXPECT_EQ(answered.status, 0) << answered.err;
  // "Max open files            <soft>               <hard>               files"
  const auto line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos) << limits;
  std::istringstream fields(limits.substr(line + std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));
  EXPECT_EQ(soft, hard) << "the call ran with a soft limit of " << soft;
}

// The calls answered without the library are rows of the table with a body; a call that may
// read the library, or the start-up's outcome, is never among them.
TEST(HeadlessInvoke, OnlyCallsThatReadNoLibraryStartWithoutIt) {
  const std::pair<const char*, bool> cases[] = {
      {"get_app_capabilities", false}, {"get_client_identity", false},     {"list_system_fonts", false},
      {"app_startup_failure", true},   {"list_medias", true},              {"maintenance_status", true},
      {"e2e_get_file_name_config", true}, {"add_folder_v2", true},         {"no_such_command", true},
      {"get_app_capabilities ", true},
  };
  for (const auto& [command, reads] : cases) EXPECT_EQ(reads_the_library(command), reads) << command;

  Dispatcher dispatcher(std::make_shared<app::StateRegistry>());
  register_available_bodies(dispatcher);
  int library_free = 0;
  for (const CommandRow& row : command_table()) {
    if (reads_the_library(row.name())) continue;
    ++library_free;
    EXPECT_TRUE(dispatcher.has_body(row.name())) << row.name();
    EXPECT_FALSE(work_goes_on_after_answer(row.name())) << row.name();
  }
  EXPECT_EQ(library_free, 7);
}

// The real executable, with its folders under a temporary home.
class Executable : public ::testing::Test {
 protected:
  struct Result {
    int status = -1;
    std::string out;
    std::string err;
  };

  // `redirect` replaces the capture of standard output (">/dev/full", ">&-"); `env` adds
  // NAME='value' settings to the program's environment.
  Result run(const std::string& arguments, const std::string& tag = "", const std::string& redirect = "",
             const std::string& env = "") {
    const fs::path out = dir.path() / ("out" + tag + ".txt");
    const fs::path err = dir.path() / ("err" + tag + ".txt");
    const fs::path pid = dir.path() / ("pid" + tag + ".txt");
    const std::string home = dir.path().string();
    // No session bus: the keychain uses its file store under the temporary home.
    const std::string command = "echo $$ >'" + pid.string() + "'; exec env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u "
                                "DBUS_SESSION_BUS_ADDRESS -u KELMO_ZIB_DATABASE_KEY XDG_RUNTIME_DIR='" + home +
                                "' HOME='" + home + "' " + env + " '" KZ_KELMOZIB_EXE "' " + arguments + " " +
                                (redirect.empty() ? ">'" + out.string() + "'" : redirect) + " 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  fs::path data() const { return dir.path() / ".local" / "share" / "com.quorvan.kelmozib"; }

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

TEST_F(Executable, InvokeRunsTheRealStartUpFirst) {
  const fs::path data = dir.path() / ".local" / "share" / "com.quorvan.kelmozib";
  const Result r = run("invoke app_startup_failure '{}'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_EQ(r.err, "");
  for (const char* name : {"data.db", "installation.json", "app-version.json", "client-identity.json", "logs"}) {
    EXPECT_TRUE(fs::exists(data / name)) << name;
  }
  const std::string core_log = slurp(data / "logs" / "core.log");
  EXPECT_NE(core_log.find("[bootstrap] start; app_data_dir=" + data.string()), std::string::npos) << core_log;
  // One call starts none of the workers that serve a session (the window's start does).
  EXPECT_NE(core_log.find("; background workers registered: []"), std::string::npos) << core_log;
  // The workers were stopped before the process ended.
  EXPECT_NE(core_log.find("[task] all background workers drained"), std::string::npos) << core_log;

  // A second start reuses the database; a damaged one is reported, not repaired.
  {
    std::ofstream(data / "data.db", std::ios::binary | std::ios::trunc) << std::string(2048, 'x');
  }
  const Result failed = run("invoke app_startup_failure");
  EXPECT_EQ(failed.status, 0) << failed.err;
  const Json failure = Json::parse(failed.out);
  EXPECT_EQ(failure.at("error"), "Failed to initialize database: file is not a database") << failed.out;
  EXPECT_EQ(failure.at("backup_dir"), (data / "db-backups").string());
  EXPECT_EQ(slurp(data / "data.db"), std::string(2048, 'x'));
}

// A library file the start cannot open: made with another key, garbage, a real library file
// damaged or cut short, or a plain database of another program. The database cannot tell a
// wrong key from a damaged file, so the calls that need the library say it may be either, in
// words and never as a parameter error, whether the command table names the library
// (list_volumes, count_medias, ...) or the body asks for it (library_export,
// library_import_merge, e2e_rename_encrypted_files, the backup copies and the storage places).
// A file the program cannot open at all (a folder in its place, a file or a journal file beside
// it of another user, a read-only disk) is said with the system's reason. The file is left as it
// was, and the key is never logged.
TEST_F(Executable, ALibraryTheStartCannotOpenIsSaidInWords) {
  const Result made = run("invoke list_volumes '{}'", "-made");
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path library_file = dir.path() / "good.kelmozib";
  const Result exported = run("invoke library_export '" +
                              Json{{"destination", library_file.string()}, {"includeVaultRows", false}}.dump() + "'",
                              "-export");
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string good = slurp(data() / "data.db");
  ASSERT_GE(good.size(), 16384u);
  EXPECT_NE(good.substr(0, 16), std::string("SQLite format 3\0", 16)) << "the library file is not encrypted";

  const std::string key_sentence = "The library could not be opened: the database key is wrong or the file is damaged.";
  const std::string other_key = std::string(64, 'c');
  // A file the program cannot open at all is said with the system's reason.
  const std::string cannot_open = "The library could not be opened: Failed to initialize database: ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // writes data.db
    bool other_key;
    std::string sentence;  // what the calls answer
    std::string runner;    // what the program runs under (as root): another user, a mount namespace
  };
  const auto write = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  // The whole temporary home to `uid`, but `root_only` to root alone.
  const auto home_of = [&](uid_t uid, gid_t gid, const fs::path& root_only) {
    ASSERT_EQ(::lchown(dir.path().c_str(), uid, gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(root_only.c_str(), 0, 0), 0);
    fs::permissions(root_only, fs::perms::owner_read | fs::perms::owner_write);
  };
  const std::string as_another_user = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  // Another user can start the program only where every folder above the build lets others in;
  // a build in a private temporary folder cannot be started by them, and those cases are left out.
  const bool another_user_starts_it =
      ::geteuid() == 0 && std::system((as_another_user + " test -x '" KZ_KELMOZIB_EXE "'").c_str()) == 0;
  const std::string data_dir = data().string();
  const std::vector<Case> cases = {
      {"made with another key", [&](const fs::path& db) { write(db, good); }, true, key_sentence},
      {"garbage", [&](const fs::path& db) { write(db, std::string(4096, 'z')); }, false, key_sentence},
      {"a real library whose first page is damaged",
       [&](const fs::path& db) {
         std::string damaged = good;
         for (size_t i = 200; i < 400; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
         write(db, damaged);
       },
       false, key_sentence},
      {"a real library cut short", [&](const fs::path& db) { write(db, good.substr(0, 6000)); }, false, key_sentence},
      {"a plain database of another program",
       [&](const fs::path& db) {
         fs::remove(db);
         ASSERT_EQ(std::system(("python3 -c \"import sqlite3; c = sqlite3.connect('" + db.string() +
                                "'); c.execute('CREATE TABLE notes(x)'); c.commit()\"")
                                   .c_str()),
                   0);
       },
       false, key_sentence},
      {"a folder in its place",
       [&](const fs::path& db) {
         fs::remove(db);
         fs::create_directory(db);
       },
       false, cannot_open + "the library file cannot be read and written (Is a directory)"},
      {"a file of another user",
       [&](const fs::path& db) {
         fs::remove_all(db);
         write(db, good);
         home_of(65534, 65534, db);
       },
       false, cannot_open + "the library file cannot be read and written (Permission denied)", as_another_user},
      {"a journal file of another user (left by a start as root)",
       [&](const fs::path& db) {
         const fs::path shm = db.string() + "-shm";
         write(shm, std::string(32768, '\0'));
         home_of(65534, 65534, shm);
       },
       false,
       cannot_open + "a journal file beside the library file cannot be read and written (Permission denied)",
       as_another_user},
      {"a library on a read-only disk",
       [&](const fs::path& db) {
         home_of(0, 0, db);
         write(db, good);
       },
       false, cannot_open + "the library file cannot be read and written (Read-only file system)",
       "unshare --mount --propagation private sh -c 'mount --bind " + data_dir + " " + data_dir +
           " && mount -o remount,ro,bind " + data_dir + " && exec \"$0\" \"$@\"'"},
  };
  struct Call {
    std::string command;
    Json args;
    bool api;       // answers an ApiError
    bool same_key;  // only with the key the library file was written with (its file is read first)
  };
  const std::vector<Call> calls = {
      {"list_volumes", Json::object(), false, false},
      {"rescan_volumes", Json::object(), false, false},
      {"libraries_list", Json::object(), false, false},
      {"count_medias", Json::object(), false, false},
      {"list_medias", Json{{"offset", 0}, {"limit", 10}}, false, false},
      {"e2e_rename_encrypted_files", Json{{"config", Json::object()}}, false, false},
      {"library_export", Json{{"destination", (dir.path() / "out.kelmozib").string()}, {"includeVaultRows", false}},
       true, false},
      {"library_import_merge", Json{{"path", library_file.string()}}, true, true},
      // The table names no library for these; their bodies ask for it.
      {"plaintext_backup_copies", Json{{"mediaId", 1}}, true, false},
      {"export_media_resource", Json{{"mediaId", 1}, {"resourceId", 1}, {"targetDir", dir.path().string()}}, true,
       false},
      {"relocate_storage_endpoint", Json{{"endpointId", 1}, {"dir", dir.path().string()}}, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runner.empty() && ::geteuid() != 0) continue;
    for (const char* suffix : {"-wal", "-shm"}) fs::remove((data() / "data.db").string() + suffix);
    c.make(data() / "data.db");
    if (HasFatalFailure()) return;
    // Made all the same: the cases after it start from what it leaves.
    if (c.runner == as_another_user && !another_user_starts_it) {
      std::cout << "left out: another user cannot start " KZ_KELMOZIB_EXE " where it lies\n";
      continue;
    }
    const std::string before = slurp(data() / "data.db");
    const std::string env = (c.other_key ? "KELMO_ZIB_DATABASE_KEY='" + other_key + "' " : "") + c.runner;
    for (const Call& call : calls) {
      if (call.same_key && c.other_key) continue;
      SCOPED_TRACE(call.command);
      const Result r = run("invoke " + call.command + " '" + call.args.dump() + "'", "-" + std::to_string(n++), "", env);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.out.empty()) << r.out;
      const Json answer = Json::parse(r.err, nullptr, false);
      if (call.api) {
        EXPECT_EQ(answer, (Json{{"code", "DATABASE_ERROR"}, {"message", c.sentence}})) << r.err;
      } else {
        EXPECT_EQ(answer, Json(c.sentence)) << r.err;
      }
    }
    // The start-up failure keeps its own record; the log says the sentence too, without the key.
    const Result failure = run("invoke app_startup_failure", "-failure" + std::to_string(n++), "", env);
    EXPECT_EQ(failure.status, 0) << failure.err;
    EXPECT_TRUE(Json::parse(failure.out).at("error").get<std::string>().starts_with("Failed to initialize database: "))
        << failure.out;
    const std::string core_log = slurp(data() / "logs" / "core.log");
    if (c.sentence == key_sentence) {
      EXPECT_NE(core_log.find("[bootstrap] " + key_sentence), std::string::npos);
    }
    EXPECT_EQ(core_log.find(other_key), std::string::npos) << "the key was logged";
    EXPECT_EQ(slurp(data() / "data.db"), before) << "the file was changed";
  }
  // The library opens again with its own file and key.
  fs::remove_all(data() / "data.db");
  write(data() / "data.db", good);
  const Result again = run("invoke list_volumes '{}'", "-again");
  EXPECT_EQ(again.status, 0) << again.err;
}

// A call that reads nothing of the library answers before the database exists, and the same
// once a call that needs it has made it.
TEST_F(Executable, CallsThatReadNoLibraryAnswerAlikeBeforeAndAfterItsStart) {
  const char* const commands[] = {"get_app_capabilities", "get_thumbnail_cache_dir", "get_client_identity",
                                  "list_system_fonts",    "e2e_get_capabilities",    "e2e_get_auto_lock",
                                  "player_engine_name"};
  std::vector<Result> before;
  for (const char* command : commands) {
    before.push_back(run(std::string("invoke ") + command + " '{}'", "-before"));
    EXPECT_EQ(before.back().status, 0) << command << ": " << before.back().err;
    EXPECT_FALSE(Json::parse(before.back().out, nullptr, false).is_discarded()) << command << ": " << before.back().out;
  }
  EXPECT_FALSE(fs::exists(data() / "data.db"));
  EXPECT_FALSE(fs::exists(data() / "app-version.json"));
  const std::string core_log = slurp(data() / "logs" / "core.log");
  EXPECT_EQ(core_log.find("[bootstrap] opening library"), std::string::npos) << core_log;
  EXPECT_NE(core_log.find("; background workers registered: []"), std::string::npos) << core_log;

  const Result opened = run("invoke app_startup_failure");
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "null\n");
  ASSERT_TRUE(fs::exists(data() / "data.db"));
  for (size_t i = 0; i < std::size(commands); ++i) {
    const Result after = run(std::string("invoke ") + commands[i] + " '{}'", "-after");
    EXPECT_EQ(after.status, before[i].status) << commands[i];
    EXPECT_EQ(after.out, before[i].out) << commands[i];
    EXPECT_EQ(after.err, before[i].err) << commands[i];
  }
}

TEST_F(Executable, MediaListsAnswerOnAFreshLibrary) {
  const Result list = run(R"(invoke list_medias '{"criteria": {}, "offset": 0, "limit": 50}')");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(Json::parse(list.out), Json::array());
  const Result count = run(R"(invoke count_medias '{"criteria": {}}')");
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(Json::parse(count.out), 0);
}

TEST_F(Executable, MediaListsTakeTheDefaultCriteriaWhenNoneAreGiven) {
  for (const char* args : {"'{}'", R"('{"criteria": null}')"}) {
    const Result list = run(std::string("invoke list_medias ") + args);
    EXPECT_EQ(list.status, 0) << args << " " << list.out << list.err;
    EXPECT_EQ(Json::parse(list.out), Json::array()) << args;
  }
  const Result histogram = run("invoke media_capture_histogram '{}'");
  EXPECT_EQ(histogram.status, 0) << histogram.out << histogram.err;
  const Result refused = run(R"(invoke count_medias '{"criteria": {"tags": null}}')");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(Json::parse(refused.err),
            "invalid args `criteria` for command `count_medias`: tags must be an array of strings")
      << refused.err;
}

TEST_F(Executable, MonitoringCommandsAnswer) {
  const fs::path logs = dir.path() / ".local" / "share" / "com.quorvan.kelmozib" / "logs";
  struct Case {
    std::string command;
    std::string args;
    int status;
    std::string answer;  // exact JSON, or the key the answer must hold when it starts with "key:"
  };
  const std::string export_to = (dir.path() / "out" / "report").string();
  const std::vector<Case> cases = {
      {"set_telemetry_consent", R"({"crash": false, "analytics": true})", 0, "null"},
      {"telemetry_track_event", R"({"name": "opened_settings", "props": {"tab": 2}})", 0, "null"},
      {"logs_get_overview", "{}", 0, "key:corePreview"},
      {"logs_build_report", "{}", 0, "key:retentionPolicy"},
      {"logs_export_report", R"({"request": {"destinationPath": ")" + export_to + R"("}})", 0, "key:savedPath"},
      {"logs_upload_report", "{}", 1, R"("Support log upload URL is not configured.")"},
      {"record_frontend_boot_error",
       R"({"payload": {"diagnosticId": "d-1", "phase": "mount", "message": "boom"}})", 0, "key:recordedAtMs"},
      {"feedback_submit", R"({"input": {"message": "hello"}})", 1, R"("Feedback endpoint is not configured")"},
      {"set_telemetry_consent", R"({"crash": 1, "analytics": true})", 1, "key:"},
  };
  for (const auto& c : cases) {
    const Result r = run("invoke " + c.command + " '" + c.args + "'");
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    const std::string text = c.status == 0 ? r.out : r.err;
    if (c.answer.starts_with("key:")) {
      const Json answer = Json::parse(text);
      if (c.answer.size() > 4) {
        EXPECT_TRUE(answer.contains(c.answer.substr(4))) << c.command << ": " << text;
      }
    } else {
      EXPECT_EQ(Json::parse(text), Json::parse(c.answer)) << c.command;
    }
  }
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "report.json"));
  EXPECT_NE(slurp(logs / "webview-boot.log").find(R"("diagnostic_id":"d-1")"), std::string::npos);
  // A plain build has no analytics key: no sink, and the start-up lines say so.
  const std::string core_log = slurp(logs / "core.log");
  EXPECT_NE(core_log.find("monitoring_config"), std::string::npos) << core_log;
  EXPECT_EQ(core_log.find("aptabase_batch_dropped"), std::string::npos);
}

TEST_F(Executable, VaultCommandsAnswer) {
  const Result caps = run("invoke e2e_get_capabilities '{}'");
  ASSERT_EQ(caps.status, 0) << caps.err;
  const Json answer = Json::parse(caps.out);
  EXPECT_EQ(answer.begin().key(), "native_core_enabled");
  EXPECT_EQ(answer.at("protocols").size(), 1u);

  struct Case {
    std::string command;
    std::string args;
    int status;
    std::string answer;  // exact JSON, or the key the answer must hold when it starts with "key:"
  };
  const std::vector<Case> cases = {
      {"e2e_active_session", "{}", 0, "null"},
      {"e2e_close_session", R"({"request": {"session_id": "none"}})", 0, "false"},
      {"e2e_get_audit_log", R"({"request": {}})", 0, R"({"events": [], "pending_cleanup_count": 0})"},
      {"e2e_run_cleanup_now", "{}", 0, R"({"cleanedCount": 0, "retainedCount": 0, "deferredLockedVaults": 0})"},
      {"e2e_open_workspace", R"({"request": {"password": "correct horse"}})", 0, "key:session_id"},
      {"e2e_set_workspace_label", R"({"request": {"session_id": "none", "label": null}})", 1,
       R"("label can only be set on a freshly opened vault before its first save")"},
      {"e2e_delete_workspace", R"({"request": {"session_id": "none", "vault_id": "v"}})", 1,
       R"("no active recovery session; import your recovery files first")"},
  };
  for (const auto& c : cases) {
    const Result r = run("invoke " + c.command + " '" + c.args + "'");
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    const std::string text = c.status == 0 ? r.out : r.err;
    if (c.answer.starts_with("key:")) {
      EXPECT_TRUE(Json::parse(text).contains(c.answer.substr(4))) << c.command << ": " << text;
    } else {
      EXPECT_EQ(Json::parse(text), Json::parse(c.answer)) << c.command;
    }
  }
  // The vault opened above was saved before the answer.
  EXPECT_TRUE(fs::exists(data() / "e2e" / "keyring.bin"));
}

TEST_F(Executable, FfmpegAndPlayerCommandsAnswer) {
  // Debian's ffmpeg and ffprobe are found on PATH when nothing is chosen.
  const Result status = run("invoke ffmpeg_status '{}'");
  ASSERT_EQ(status.status, 0) << status.err;
  const Json answer = Json::parse(status.out);
  EXPECT_EQ(answer.at("available"), true);
  EXPECT_EQ(answer.at("chosenPath"), nullptr);
  EXPECT_EQ(answer.begin().key(), "available");

  const Result refused = run(R"(invoke ffmpeg_set_path '{"path": "ffmpeg"}')");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(Json::parse(refused.err), Json::parse(R"({"code":"INVALID_PARAM","message":"choose the ffmpeg file itself"})"));
  const Result chosen = run(R"(invoke ffmpeg_set_path '{"path": "/nonexistent/ffmpeg"}')");
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(Json::parse(chosen.out).at("problem"), "chosen_missing");
  EXPECT_EQ(Json::parse(run("invoke ffmpeg_status '{}'").out).at("chosenPath"), "/nonexistent/ffmpeg");

  struct Case {
    std::string command;
    std::string args;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"player_engine_name", "{}", 0, R"("mpv")"},  // Debian's mpv on PATH
      {"player_list", "{}", 0, "[]"},
      {"player_close", R"({"request": {"instance_id": "none"}})", 0, "false"},
      {"player_close", R"({"request": {"instance_id": " "}})", 1, R"("instance_id is required")"},
      {"player_control", R"({"request": {"instance_id": "none", "command": {"type": "seek", "seconds": -10}}})", 0,
       "false"},
      {"player_open", R"({"request": {"session_id": "none", "media_id": 1}})", 1, R"("session not found")"},
      {"player_window_stream", R"({"request": {"session_id": "none", "media_id": 1}})", 1, R"("session not found")"},
      {"player_file_stream", R"({"request": {"media_id": 987654}})", 1,
       R"("failed to load media record: Query returned no rows")"},
      {"player_window_stream", R"({"request": {"session_id": "  ", "media_id": 1}})", 1,
       R"("session_id is required")"},
  };
  for (const auto& c : cases) {
    const Result r = run("invoke " + c.command + " '" + c.args + "'");
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    EXPECT_EQ(Json::parse(c.status == 0 ? r.out : r.err), Json::parse(c.answer)) << c.command;
  }
  const Result bad = run(R"(invoke player_control '{"request": {"instance_id": "x", "command": {"type": "rewind"}}}')");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("unknown variant `rewind`"), std::string::npos) << bad.err;
}

TEST_F(Executable, TagsAndCollectionsAnswerOnAFreshLibrary) {
  const Result created = run(R"(invoke create_collection '{"name": " Trips "}')");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(Json::parse(created.out).at("name"), "Trips");
  const Result listed = run("invoke list_collections '{}'");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(Json::parse(listed.out).size(), 1u) << listed.out;
  for (const char* command : {"list_tag_details", "list_tag_facets", "list_media_tags"}) {
    const Result r = run(std::string("invoke ") + command + " '{}'");
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_EQ(Json::parse(r.out), Json::array()) << command;
  }
  const Result missing = run(R"(invoke update_media_tags '{"id": 42, "tags": ["Sun"]}')");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(Json::parse(missing.err).at("code"), "DATABASE_ERROR") << missing.err;
}

TEST_F(Executable, LibraryCommandsAnswerOnAFreshLibrary) {
  const Result created = run(R"(invoke libraries_create '{"name": " Travel "}')");
  ASSERT_EQ(created.status, 0) << created.err;
  const Json info = Json::parse(created.out);
  EXPECT_EQ(info.at("name"), "Travel");
  const std::string id = info.at("id");
  ASSERT_EQ(run(R"(invoke libraries_rename '{"id": ")" + id + R"(", "name": "Trips"}')").status, 0);
  const Result listed = run("invoke libraries_list '{}'");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json view = Json::parse(listed.out);
  EXPECT_EQ(view.at("folderUiStorePath"), "folder-ui.json");
  ASSERT_EQ(view.at("libraries").size(), 2u) << listed.out;
  EXPECT_EQ(view.at("libraries")[1].at("name"), "Trips");
  const Result switched = run(R"(invoke libraries_switch '{"id": ")" + id + R"("}')");
  EXPECT_EQ(switched.status, 0) << switched.err;
  const fs::path data = dir.path() / ".local" / "share" / "com.quorvan.kelmozib";
  EXPECT_EQ(Json::parse(slurp(data / "libraries.json")).at("current"), id);
  const Result hidden = run(R"(invoke libraries_set_hidden '{"id": ")" + id + R"(", "hidden": true}')");
  EXPECT_EQ(hidden.status, 1);
  EXPECT_EQ(Json::parse(hidden.err).at("reason"), "VAULT_LOCKED") << hidden.err;
  // The next start opens the remembered library, which therefore cannot be deleted until the
  // default library is open again.
  const Result refused = run(R"(invoke libraries_delete '{"id": ")" + id + R"("}')");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(Json::parse(refused.err).at("message"),
            "This library is open. Switch to another library before deleting it.");
  ASSERT_EQ(run(R"(invoke libraries_switch '{"id": "default"}')").status, 0);
  const Result deleted = run(R"(invoke libraries_delete '{"id": ")" + id + R"("}')");
  EXPECT_EQ(deleted.status, 0) << deleted.err;
}

TEST_F(Executable, SuggestionCommandsAnswerOnAFreshLibrary) {
  const Result made = run(R"(invoke create_manual_media '{"title": "Sunrise", "fileType": 1}')");
  ASSERT_EQ(made.status, 0) << made.err;
  const int64_t id = Json::parse(made.out).at("id");
  const std::string item = std::to_string(id);
  ASSERT_EQ(run(R"(invoke update_media_tags '{"id": )" + item + R"(, "tags": ["Sun"]}')").status, 0);

  const Result suggested = run(R"(invoke search_suggestions '{"query": " su "}')");
  ASSERT_EQ(suggested.status, 0) << suggested.err;
  EXPECT_EQ(Json::parse(suggested.out), Json::parse(R"([{"kind":"tag","label":"Sun","tagName":"Sun","count":1}])"));

  struct Case {
    std::string command;
    std::string args;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      // An item without a file is nobody's merge candidate and has no companion files.
      {"list_media_merge_candidates", R"({"assetId": )" + item + R"(, "limit": 10})", 0, "[]"},
      // An id without a live item: loading it fails, and that is the answer.
      {"list_media_merge_candidates", R"({"assetId": 987654, "query": "x", "limit": 10})", 1,
       R"({"code":"DATABASE_ERROR","message":"no rows returned by a query that expected to return at least one row"})"},
      {"suggest_media_resources", R"({"assetId": 987654})", 1,
       R"({"code":"DATABASE_ERROR","message":"no rows returned by a query that expected to return at least one row"})"},
      {"list_media_resources", R"({"mediaId": 987654})", 0, "[]"},
      {"suggest_media_resources", R"({"assetId": )" + item + "}", 0, "[]"},
      {"list_resource_suggestion_queue", R"({"library": "another"})", 0, "[]"},
  };
  for (const auto& c : cases) {
    const Result r = run("invoke " + c.command + " '" + c.args + "'");
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    EXPECT_EQ(Json::parse(c.status == 0 ? r.out : r.err), Json::parse(c.answer)) << c.command;
  }
}

// The real start-up's state, not a test's: a format made the poster renders the item's cover.
TEST_F(Executable, APosterRoleRendersTheItemsCover) {
  const fs::path photo = dir.path() / "pics" / "photo.jpg";
  const fs::path poster = dir.path() / "pics" / "art.jpg";
  fs::create_directories(photo.parent_path());
  for (const auto& [file, spec] : {std::pair{photo, "c=red:s=64x48"}, std::pair{poster, "c=blue:s=40x40"}}) {
    const std::string make = "ffmpeg -v error -y -f lavfi -i color=" + std::string(spec) + " -frames:v 1 '" +
                             file.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
  }
  const Result added = run(R"(invoke add_medias '{"paths": [")" + photo.string() + R"("]}')");
  ASSERT_EQ(added.status, 0) << added.err;
  const Result listed = run(R"(invoke list_medias '{}')");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json items = Json::parse(listed.out);
  const Json& list = items.is_array() ? items : items.at("items");
  ASSERT_EQ(list.size(), 1u) << listed.out;
  const std::string item = std::to_string(list[0].at("id").get<int64_t>());

  const Result attached = run(R"(invoke attach_media_resource '{"assetId": )" + item + R"(, "path": ")" +
                              poster.string() + R"(", "role": "sidecar"}')");
  ASSERT_EQ(attached.status, 0) << attached.err;
  const Json before = Json::parse(attached.out).at("thumbs");
  const Result formats = run(R"(invoke list_media_resources '{"mediaId": )" + item + "}'");
  ASSERT_EQ(formats.status, 0) << formats.err;
  int64_t sidecar = 0;
  for (const Json& f : Json::parse(formats.out)) {
    if (f.at("role") == "sidecar") sidecar = f.at("resourceId");
  }
  ASSERT_NE(sidecar, 0) << formats.out;

  const Result made = run(R"(invoke update_media_resource_role '{"resourceId": )" + std::to_string(sidecar) +
                          R"(, "role": "poster"}')");
  ASSERT_EQ(made.status, 0) << made.err;
  const Json after = Json::parse(made.out).at("thumbs");
  ASSERT_TRUE(after.is_string()) << made.out;
  EXPECT_NE(after, before);
  const fs::path cover = dir.path() / ".cache" / "com.quorvan.kelmozib" / "video_thumbs" / after.get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(cover)) << cover;
  // The item as listed afterwards shows the poster's cover too.
  const Json again = Json::parse(run(R"(invoke list_medias '{}')").out);
  EXPECT_EQ((again.is_array() ? again : again.at("items"))[0].at("thumbs"), after);
}

TEST_F(Executable, WithoutACrashReportDsnTheReporterSwitchDoesNothing) {
  const Result r = run("--crash-reporter-server 0 </dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(Executable, CommandNamesAndArgumentsThatAreNotUtf8GetTheUsualError) {
  struct Case {
    const char* arguments;
    const char* error;
  };
  const Case cases[] = {
      {"invoke \"$(printf '\\377')\" '{}'", "Command \xef\xbf\xbd not found"},
      {"invoke \"get_app$(printf '\\300\\200')\" '{}'", "Command get_app\xef\xbf\xbd not found"},
      {"invoke get_app_capabilities \"{\\\"a\\\": \\\"$(printf '\\377')\\\"}\"",
       "invalid JSON arguments for command get_app_capabilities"},
      {"invoke \"$(printf '\\377')\" \"$(printf '\\377')\"", "invalid JSON arguments for command \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.arguments);
    EXPECT_EQ(r.status, 1) << c.arguments << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << c.arguments;
    const Json error = Json::parse(r.err, nullptr, false);
    ASSERT_FALSE(error.is_discarded()) << c.arguments << ": " << r.err;
    EXPECT_EQ(error, c.error) << c.arguments;
  }
}

// A signal also ends a call whose answer nobody reads: the reader takes the first bytes of the
// answer and then stops, while far more of it than the pipe holds is still to be written.
// SIGTERM and SIGINT end the process through its normal exit there too, with their status.
TEST_F(Executable, TerminationSignalsEndACallWhoseAnswerNobodyReads) {
  // A library whose listing is several times what the pipe holds: copies of one picture, each
  // made a file of its own by the bytes after its end.
  const fs::path pictures = dir.path() / "pictures";
  fs::create_directories(pictures);
  const fs::path first = pictures / "picture0.jpg";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=0x336699:s=48x32 -frames:v 1 '" + first.string() + "'")
                            .c_str()),
            0);
  Json paths = Json::array({first.string()});
  for (int i = 1; i < 60; ++i) {
    const fs::path copy = pictures / ("picture" + std::to_string(i) + ".jpg");
    fs::copy_file(first, copy);
    std::ofstream(copy, std::ios::binary | std::ios::app) << "copy " << i;
    paths.push_back(copy.string());
  }
  const Result added = run("invoke add_medias '" + Json{{"paths", paths}}.dump() + "'", "-add");
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(Json::parse(added.out).at("imported_count"), 60) << added.out;

  kz::testing::InvokeEnv env{dir.path()};
  env.unset.push_back("KELMO_ZIB_DATABASE_KEY");
  for (const int signo : {SIGTERM, SIGINT}) {
    const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
    std::FILE* err = std::tmpfile();
    const pid_t pid = kz::testing::spawn_invoke(KZ_KELMOZIB_EXE, env, "list_medias",
                                                Json{{"offset", 0}, {"limit", 100}}.dump(), out[1], ::fileno(err));
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    // The answer has begun: its first bytes are here, and the reader reads no more.
    char begun[64];
    ssize_t n = -1;
    while ((n = ::read(out[0], begun, sizeof begun)) < 0 && errno == EINTR) {
    }
    ASSERT_GT(n, 0) << "no answer";
    EXPECT_EQ(begun[0], '[');
    ASSERT_EQ(::kill(pid, signo), 0);
    int raw = 0;
    const bool ended = kz::testing::eventually_holds([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; },
                                                     std::chrono::seconds(120), std::chrono::milliseconds(20));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
    }
    ::close(out[0]);
    const std::string errors = kz::testing::detail::read_all(err);
    std::fclose(err);
    ASSERT_TRUE(ended) << "the call went on writing its answer after " << name;
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), 128 + signo) << errors;
    const std::string core_log = slurp(data() / "logs" / "core.log");
    const auto received = core_log.rfind("[app] " + name + " received; stopping");
    ASSERT_NE(received, std::string::npos) << core_log;
    EXPECT_NE(core_log.find("[task] all background workers drained", received), std::string::npos);
  }
}

TEST_F(Executable, AnAnswerThatCannotBeWrittenIsAFailure) {
  ASSERT_EQ(run("invoke get_app_capabilities '{}'").status, 0);  // the data folder exists
  for (const char* redirect : {">/dev/full", ">&-"}) {
    const Result r = run("invoke get_app_capabilities '{}'", "", redirect);
    EXPECT_EQ(r.status, 1) << redirect;
    EXPECT_NE(r.err.find("failed to write the answer of command get_app_capabilities"), std::string::npos)
        << redirect << ": " << r.err;
  }
  // A reader that went away is the same failure, not a silent death by SIGPIPE.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const std::string home = "HOME=" + dir.path().string();
  const std::string runtime_dir = "XDG_RUNTIME_DIR=" + dir.path().string();
  const fs::path err = dir.path() / "err-pipe.txt";
  std::vector<std::string> env_text = {home, runtime_dir, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = KZ_KELMOZIB_EXE;
  std::string verb = "invoke";
  std::string command = "get_app_capabilities";
  char* argv[] = {exe.data(), verb.data(), command.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(slurp(err).find("failed to write the answer of command get_app_capabilities"), std::string::npos)
      << slurp(err);
}

// The headless uses start without the window's libraries: the loader's lists for the
// launcher and for the headless program it becomes for `invoke` name no GTK or WebKitGTK,
// while the window program, which the launcher becomes when a window is asked for, has them;
// all three print the same version.
TEST_F(Executable, HeadlessStartLeavesTheWindowLibrariesToTheWindowProgram) {
  const fs::path exe = KZ_KELMOZIB_EXE;
  const fs::path headless = exe.parent_path() / "kelmozib-headless";
  const fs::path window = exe.parent_path() / "kelmozib-window";
  ASSERT_TRUE(fs::exists(window)) << window;
  ASSERT_TRUE(fs::exists(headless)) << headless;
  auto loaded = [&](const fs::path& program) {
    const fs::path list = dir.path() / "libraries.txt";
    const std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + program.string() + "' >'" + list.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return slurp(list);
  };
  for (const fs::path& program : {exe, headless}) {
    const std::string list = loaded(program);
    EXPECT_NE(list.find("libc.so"), std::string::npos) << list;
    for (const char* gui : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"}) {
      EXPECT_EQ(list.find(gui), std::string::npos) << gui << " in\n" << list;
    }
  }
  const std::string with_window = loaded(window);
  for (const char* gui : {"libgtk-3", "libwebkit2gtk"}) {
    EXPECT_NE(with_window.find(gui), std::string::npos) << gui << " in\n" << with_window;
  }
  const Result version = run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("KelmoZib ")) << version.out;
  for (const fs::path& program : {headless, window}) {
    const fs::path out = dir.path() / "version.txt";
    const std::string command = "'" + program.string() + "' --version >'" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(slurp(out), version.out) << program;
  }
}

// `kelmozib --version` and `--help` are answered by the launcher alone: the only files the
// dynamic loader opens are the C and C++ runtime's, and no other program is started.
TEST_F(Executable, TheLauncherAnswersVersionAndHelpWithTheCRuntimeOnly) {
  const fs::path traces = dir.path() / "loader";
  int round = 0;
  for (const char* arguments : {"--version", "--help", "-h"}) {
    SCOPED_TRACE(arguments);
    fs::remove_all(traces);
    fs::create_directories(traces);
    const Result r = run(arguments, "-launcher" + std::to_string(++round), "",
                         "LD_DEBUG=files LD_DEBUG_OUTPUT='" + (traces / "files").string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    std::vector<fs::path> files(fs::directory_iterator(traces), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u) << "one process, no program started in its place";
    std::istringstream trace(slurp(files.front()));
    int opened = 0;
    for (std::string line; std::getline(trace, line);) {
      const auto at = line.find("file=");
      if (at == std::string::npos) continue;
      const std::string name = line.substr(at + 5, line.find_first_of(" \t[;", at + 5) - (at + 5));
      ++opened;
      const bool runtime = name.starts_with("libc.so") || name.starts_with("libstdc++.so") ||
                           name.starts_with("libm.so") || name.starts_with("libgcc_s.so");
      EXPECT_TRUE(runtime) << name << " was loaded";
    }
    EXPECT_GT(opened, 0) << "the loader wrote no trace";
  }
  EXPECT_FALSE(fs::exists(data())) << "the launcher must not start the application";
}

// The launcher without the programs it starts, or with programs of another version, says so
// and fails; it never answers in their place, and nothing of the data folder is touched.
TEST_F(Executable, AMissingOrForeignProgramBesideTheLauncherIsAClearError) {
  const fs::path exe = KZ_KELMOZIB_EXE;
  const fs::path alone = dir.path() / "alone" / "bin";
  fs::create_directories(alone);
  fs::copy_file(exe, alone / "kelmozib");
  struct Case {
    std::string command;
    int status;
    std::string error;
  };
  const std::string version_argument = "--launched-by=0.0.1/1";
  const Case cases[] = {
      {"'" + (alone / "kelmozib").string() + "' invoke get_app_capabilities '{}'", 1,
       "cannot start " + (alone / "kelmozib-headless").string() + ": the program is missing"},
      {"'" + (alone / "kelmozib").string() + "'", 1,
       "cannot start " + (alone / "kelmozib-window").string() + ": the program is missing"},
      {"'" + (exe.parent_path() / "kelmozib-headless").string() + "' " + version_argument +
           " invoke get_app_capabilities '{}'",
       1, (exe.parent_path() / "kelmozib-headless").string() + " belongs to another version of this program"},
      {"'" + (exe.parent_path() / "kelmozib-window").string() + "' " + version_argument, 1,
       (exe.parent_path() / "kelmozib-window").string() + " belongs to another version of this program"},
      // Without the programs beside it the launcher still answers what it answers itself.
      {"'" + (alone / "kelmozib").string() + "' --version", 0, ""},
  };
  const fs::path out = dir.path() / "out.txt";
  const fs::path err = dir.path() / "err.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + dir.path().string() +
                                "' XDG_RUNTIME_DIR='" + dir.path().string() + "' " + c.command + " >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << slurp(err);
    if (c.status != 0) {
      EXPECT_NE(slurp(err).find(c.error), std::string::npos) << slurp(err);
      EXPECT_TRUE(slurp(out).empty()) << slurp(out);
    } else {
      EXPECT_EQ(slurp(out), "KelmoZib 1.3.0\n");
    }
  }
  EXPECT_FALSE(fs::exists(data())) << "nothing may start the application";
}

// Commands that touch no media start without the image and codec libraries, without the
// desktop session's client libraries (Xlib, Avahi, fontconfig) and, making no request, without
// the HTTP module and libcurl with its TLS and directory libraries: the dynamic loader of
// `--version`, `--help` and a warm `invoke` maps neither module nor anything they link. (The
// platform tests show the first media call bringing them in.)
TEST_F(Executable, HeadlessCommandsLeaveTheMediaLibrariesUnloaded) {
  ASSERT_EQ(run("invoke get_app_capabilities '{}'").status, 0);  // a warm data folder
  const fs::path traces = dir.path() / "loader";
  int round = 0;
  for (const char* arguments : {"--version", "--help", "invoke get_app_capabilities '{}'"}) {
    SCOPED_TRACE(arguments);
    fs::remove_all(traces);
    fs::create_directories(traces);
    // One trace file per process ("files.<pid>"), children included.
    const Result r = run(arguments, std::to_string(++round), "",
                         "LD_DEBUG=files LD_DEBUG_OUTPUT='" + (traces / "files").string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string loaded;
    for (const auto& entry : fs::directory_iterator(traces)) loaded += slurp(entry.path());
    ASSERT_NE(loaded.find("libc.so"), std::string::npos) << "the loader wrote no trace";
    std::vector<std::string_view> unloaded{"libkelmozib-media", "libvips", "libavformat", "libavcodec", "libavutil",
                                           "libswscale", "libexif", "libkelmozib-desktop", "libX11", "libXss",
                                           "libavahi-client", "libfontconfig", "libkelmozib-http", "libcurl",
                                           "libgnutls", "libldap"};
#if defined(__x86_64__)
    unloaded.insert(unloaded.end(), {"libcrypto", "libssl"});  // loaded on first use there
#endif
    for (const std::string_view lazy : unloaded) {
      EXPECT_EQ(loaded.find(lazy), std::string::npos) << lazy << " was loaded";
    }
  }
}

// The headless program maps OpenSSL on the first call of one of its functions, not at start:
// a call that hashes and encrypts (a new vault's keyring) loads it and works.
TEST_F(Executable, OpenSslIsLoadedByTheFirstCallThatNeedsIt) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "OpenSSL is linked as usual on this processor";
#endif
  const fs::path headless = fs::path(KZ_KELMOZIB_EXE).parent_path() / "kelmozib-headless";
  const fs::path list = dir.path() / "libraries.txt";
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + headless.string() + "' >'" + list.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string mapped = slurp(list);
  ASSERT_NE(mapped.find("libc.so"), std::string::npos) << mapped;
  for (const char* library : {"libcrypto", "libssl"}) {
    EXPECT_EQ(mapped.find(library), std::string::npos) << library << " in\n" << mapped;
  }

  const fs::path traces = dir.path() / "loader";
  fs::create_directories(traces);
  const Result opened = run(R"(invoke e2e_open_workspace '{"request": {"password": "correct horse"}}')", "-vault", "",
                            "LD_DEBUG=files LD_DEBUG_OUTPUT='" + (traces / "files").string() + "'");
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_TRUE(Json::parse(opened.out).contains("session_id")) << opened.out;
  std::string loaded;
  for (const auto& entry : fs::directory_iterator(traces)) loaded += slurp(entry.path());
  for (const char* library : {"libcrypto.so.3", "libssl.so.3"}) {
    bool initialised = false;
    std::istringstream lines(loaded);
    for (std::string line; std::getline(lines, line);) {
      initialised = initialised || (line.find("calling init: ") != std::string::npos && line.ends_with(library));
    }
    EXPECT_TRUE(initialised) << library << " was not loaded";
  }
  EXPECT_TRUE(fs::exists(data() / "e2e" / "keyring.bin"));
}

TEST_F(Executable, HelpPrintsTheUsage) {
  for (const char* flag : {"--help", "-h"}) {
    const Result r = run(flag);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_TRUE(r.out.starts_with("usage: kelmozib ")) << r.out;
    EXPECT_NE(r.out.find("invoke <command>"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
  EXPECT_FALSE(fs::exists(data())) << "--help must not start the application";
}

TEST_F(Executable, TheDataFolderIsPrivate) {
  // As an earlier version left it: open to others.
  fs::create_directories(data() / "logs");
  fs::create_directories(data() / "e2e");
  fs::permissions(data(), fs::perms(0755));
  fs::permissions(data() / "logs", fs::perms(0755));
  fs::permissions(data() / "e2e", fs::perms(0755));
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()); };
  // A call that reads nothing of the library keeps the folders private all the same.
  ASSERT_EQ(run("invoke get_app_capabilities '{}'").status, 0);
  for (const fs::path& folder : {data(), data() / "logs", data() / "e2e"}) EXPECT_EQ(mode(folder), 0700u) << folder;
  fs::permissions(data(), fs::perms(0755));
  ASSERT_EQ(run("invoke app_startup_failure '{}'").status, 0);
  {
    std::ofstream(data() / "logs" / "core_2020-01-01.log") << "old\n";
    fs::permissions(data() / "logs" / "core_2020-01-01.log", fs::perms(0644));
    fs::permissions(data() / "data.db", fs::perms(0644));
  }
  // An upgrade backup is private too.
  {
    Json version = Json::parse(slurp(data() / "app-version.json"));
    version["last_version"] = "0.9.0";
    std::ofstream(data() / "app-version.json", std::ios::trunc) << version.dump(2);
  }
  const Result second = run("invoke app_startup_failure '{}'");
  ASSERT_EQ(second.status, 0) << second.err;

  EXPECT_EQ(mode(data()), 0700u);
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(data()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) continue;
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      EXPECT_EQ(mode(it->path()), 0700u) << it->path();
    } else if (name.starts_with("data.db") || it->path().parent_path().filename() == "logs" ||
               it->path().parent_path().filename() == "db-backups") {
      ++files;
      EXPECT_EQ(mode(it->path()), 0600u) << it->path();
    }
  }
  EXPECT_GE(files, 3u);  // data.db, a backup, the log files
  EXPECT_FALSE(fs::is_empty(data() / "db-backups"));
}

TEST_F(Executable, StartUpSweepsTemporaryFilesOfInterruptedWrites) {
  ASSERT_EQ(run("invoke get_app_capabilities '{}'").status, 0);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(48);
  struct Case {
    fs::path path;
    bool aged;
    bool removed;
  };
  const Case cases[] = {
      {data() / "settings.json.tmp.0123456789abcdef", true, true},
      {data() / "e2e" / "keyring.bin.tmp.fedcba9876543210", true, true},
      {data() / "settings.json.tmp.0123456789abcdef0", true, false},  // not the exact pattern
      {data() / "my.tmp.notes", true, false},
      {data() / "libraries.json.tmp.00000000000000aa", false, false},  // newer than the start
  };
  fs::create_directories(data() / "e2e");
  for (const auto& c : cases) {
    std::ofstream(c.path) << "partial";
    fs::last_write_time(c.path, c.aged ? long_ago : later);
  }
  ASSERT_EQ(run("invoke get_app_capabilities '{}'").status, 0);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
}

TEST_F(Executable, AnEmptyDatabaseIsNeverBackedUp) {
  // A start that could write nothing (a full disk) left an empty database and no version.
  fs::create_directories(data());
  std::ofstream(data() / "data.db").close();
  for (int i = 0; i < 2; ++i) {
    const Result r = run("invoke app_startup_failure '{}'");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(!fs::exists(data() / "db-backups") || fs::is_empty(data() / "db-backups"));
}

TEST_F(Executable, ConcurrentStartsOnOneDataFolderAllSucceed) {
  // The first start of a data folder by several processes at once, as scripts do, then warm
  // starts of a newer version at once: one start-up at a time, every one answers.
  for (const char* phase : {"first", "upgrade"}) {
    if (std::string_view(phase) == "upgrade") {
      Json version = Json::parse(slurp(data() / "app-version.json"));
      version["last_version"] = "0.9.0";
      std::ofstream(data() / "app-version.json", std::ios::trunc) << version.dump(2);
    }
    constexpr int kProcesses = 8;
    std::vector<std::future<Result>> runs;
    for (int i = 0; i < kProcesses; ++i) {
      runs.push_back(std::async(std::launch::async, [this, i, phase] {
        return run("invoke count_medias '{\"criteria\": {}}'", std::string(phase) + std::to_string(i));
      }));
    }
    for (auto& f : runs) {
      const Result r = f.get();
      EXPECT_EQ(r.status, 0) << phase << ": " << r.err;
      EXPECT_EQ(r.out, "0\n") << phase;
    }
    // The version record is whole and nothing was set aside as damaged.
    const Json version = Json::parse(slurp(data() / "app-version.json"), nullptr, false);
    ASSERT_FALSE(version.is_discarded());
    EXPECT_EQ(version.at("last_version"), "1.3.0");
    for (const auto& e : fs::directory_iterator(data())) {
      EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
    }
  }
  // Exactly one backup: the one before the upgrade (no defensive copies).
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(data() / "db-backups")) {
    if (!e.path().filename().string().ends_with("-wal")) {
      ++backups;
      EXPECT_TRUE(e.path().filename().string().starts_with("data.0.9.0-to-1.3.0.")) << e.path();
    }
  }
  EXPECT_EQ(backups, 1u);
}

TEST_F(Executable, TerminationSignalsTakeTheNormalExitPath) {
  ASSERT_EQ(run("invoke get_app_capabilities '{}'").status, 0);
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    // Holding the start-up lock keeps the call waiting in its start-up: the signal arrives then.
    const fs::path lock_path = data() / "startup.lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::string tag = "-signal" + std::to_string(signo);
    auto call = std::async(std::launch::async, [&] { return run("invoke get_app_capabilities '{}'", tag); });
    // Wait until the process waits for the lock (a blocked request appears in /proc/locks).
    struct stat st {};
    ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    bool waiting = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !waiting && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::istringstream locks(slurp("/proc/locks"));
      for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) waiting = true;
      }
    }
    ASSERT_TRUE(waiting) << "the call never waited for the start-up lock";
    const pid_t pid = static_cast<pid_t>(std::stol(slurp(dir.path() / ("pid" + tag + ".txt"))));
    ASSERT_EQ(::kill(pid, signo), 0);
    ::close(lock);  // start-up goes on; the call is given up, the workers are stopped
    const Result r = call.get();
    EXPECT_EQ(r.status, 128 + signo) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    const std::string core_log = slurp(data() / "logs" / "core.log");
    const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGINT";
    const auto received = core_log.rfind("[app] " + name + " received; stopping");
    ASSERT_NE(received, std::string::npos) << core_log;
    EXPECT_NE(core_log.find("[task] shutdown requested; cancelling background workers", received), std::string::npos);
    EXPECT_NE(core_log.find("[task] all background workers drained", received), std::string::npos);
  }
}

TEST_F(Executable, VersionSwitchPrintsItsVersion) {
  const Result r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "KelmoZib 1.3.0\n");
}

}  // namespace
}  // namespace kz::commands
