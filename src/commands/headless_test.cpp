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
    // No session bus: the keychain uses its file store under the temporary home.
    const std::string command = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS -u "
                                "KELMO_ZIB_DATABASE_KEY XDG_RUNTIME_DIR='" + home + "' HOME='" + home + "' '"
                                KZ_KELMOZIB_EXE "' " + arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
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
  // The plain log format quotes the message, so its quotes appear escaped.
  EXPECT_NE(core_log.find(R"(; background workers registered: [\"event-bus\", \"maintenance-events\"])"),
            std::string::npos)
      << core_log;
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
      if (c.answer.size() > 4) EXPECT_TRUE(answer.contains(c.answer.substr(4))) << c.command << ": " << text;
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

TEST_F(Executable, WithoutACrashReportDsnTheReporterSwitchDoesNothing) {
  const Result r = run("--crash-reporter-server 0 </dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(Executable, VersionSwitchPrintsItsVersion) {
  const Result r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "KelmoZib 1.3.0\n");
}

}  // namespace
}  // namespace kz::commands
