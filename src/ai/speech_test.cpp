/*
 * Tests the speech packs at three levels: the shipped specs as plain data, the commands through a
 * dispatcher, and the built program run as a child process. The middle level uses a fixture that
 * swaps the parakeet pack for five small files from a loopback server, so that downloads can be
 * held midway and imports compared byte by byte. Its calls wait for each answer, while background
 * installs are observed by polling the status. The last level starts from an empty home folder and
 * checks both the exit code and the JSON of each answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <future>

#include "ai/speech_commands.hpp"
#include "ai/speech_models.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "ipc/invoke.hpp"
#include "fs-support-testing/files.hpp"
#include "model-store-testing/pack_server.hpp"
#include "model-store-testing/test_units.hpp"
#include "model-store/install.hpp"
#include "test-support/env.hpp"

namespace kz::ai {
namespace {

using commands::Json;
using fs_support::testing::write_plain_file;
using model_store::testing::Fault;
using model_store::testing::PackServer;
using model_store::testing::pattern;
namespace ms = model_store;
namespace fs = std::filesystem;

// Fixes the order, sizes, versions and addresses of the shipped specs. The order matters most,
// because the lookup of installed files goes by position.
TEST(SpeechCatalogTest, PacksAreValidAndInTableOrder) {
  // Each setting has a distinct value, so a repository or revision used for the wrong file shows
  // up in the address.
  const app::ModelsBlock config{.hub_host = "hub.example",
                                .speech_parakeet_repository = "org/parakeet",
                                .speech_parakeet_revision = "abc123",
                                .speech_release_base = "https://releases.example/asr",
                                .speech_vad_repository = "org/vad",
                                .speech_vad_revision = "def456"};
  auto parakeet = speech_specs(SpeechModel::Parakeet, config);
  auto nano = speech_specs(SpeechModel::FunAsrNano, config);
  for (const auto* specs : {&parakeet, &nano}) {
    // The validator returns a problem or nothing; the name is printed to show which spec failed.
    for (const auto& s : *specs) EXPECT_EQ(ms::validate_spec(s), std::nullopt) << s.name;
  }
  std::vector<std::string> names;
  for (const auto& s : parakeet) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"silero_vad.onnx", "tokens.txt", "joiner.int8.onnx", "decoder.int8.onnx",
                                             "encoder.int8.onnx"}));
  EXPECT_EQ(parakeet[4].size, 652184296u);
  EXPECT_EQ(parakeet[0].version, "v4-fba88cd");
  EXPECT_EQ(parakeet[1].url, "https://hub.example/org/parakeet/resolve/abc123/tokens.txt");
  // The voice-activity model comes from its own repository, at its own fixed revision.
  EXPECT_EQ(parakeet[0].url, "https://hub.example/org/vad/resolve/def456/silero_vad.onnx");
  ASSERT_EQ(nano.size(), 2u);
  EXPECT_EQ(nano[0].version, "v5");
  EXPECT_EQ(nano[1].kind, ms::ModelSpecKind::TarBz2);
  EXPECT_EQ(nano[1].url, "https://releases.example/asr/sherpa-onnx-funasr-nano-int8-2025-12-30.tar.bz2");
  EXPECT_EQ(nano[1].unpacked_size, 1020000000u);
  EXPECT_EQ(nano[1].unpacked.size(), 6u);
  // The two detector files are different units, installed once per pack.
  EXPECT_NE(parakeet[0].id, nano[0].id);
  EXPECT_NE(parakeet[0].sha256, nano[0].sha256);
  EXPECT_EQ(speech_install_task(SpeechModel::Parakeet), "speech-model-install-parakeet");
  EXPECT_EQ(speech_install_task(SpeechModel::FunAsrNano), "speech-model-install");
  EXPECT_EQ(speech_credits(SpeechModel::FunAsrNano)[0].author, "FunAudioLLM (Alibaba Tongyi Lab)");
}

// An answer with its text already parsed, so tests can compare values instead of strings.
struct SpeechAnswer {
  bool ok = false;
  Json json;
};

// The speech commands over a parakeet pack of five small files served on loopback (under the
// engine's real file names) and the shipped fun_asr_nano pack.
class SpeechCommandsTest : public ::testing::Test {
 protected:
  // The bus, task manager and packs must be in the registry before a command is called, since the
  // bodies fetch them from there.
  void SetUp() override {
    states_->manage(bus_);
    states_->manage(tasks_);
    const char* names[] = {"silero_vad.onnx", "tokens.txt", "joiner.int8.onnx", "decoder.int8.onnx", "encoder.int8.onnx"};
    std::vector<ms::ModelSpec> specs;
    for (unsigned i = 0; i < 5; ++i) {
      // The sizes are 2000, 2001, 2002 and 2003 bytes, then 3 MiB for the encoder, which is large
      // enough to be stopped midway. Sizes and seeds differ from file to file, so a mix-up cannot
      // pass for a match.
      contents_.push_back(pattern(i == 4 ? 3 * 1024 * 1024 : 2000 + i, i + 1));
      server_.serve(std::string("/") + names[i], contents_.back());
      specs.push_back(ms::testing::file_unit("unit-" + std::to_string(i), names[i], contents_.back(),
                                             server_.url(std::string("/") + names[i])));
    }
    // The empty configuration leaves this pack without usable addresses, so tests must not
    // download it. Its sizes, credits and file list do not depend on the configuration.
    auto real = new_speech_models(models_, app::ModelsBlock{});
    // Built with the shipped credits and task name, so the status and the task list show what the
    // real pack would show.
    parakeet_ = ms::new_model_pack(models_, specs, speech_credits(SpeechModel::Parakeet),
                                   std::string(speech_install_task(SpeechModel::Parakeet)),
                                   [](const ms::InstallProgress& p) {
                                     return app_support::WebviewEvent{app_support::WebviewEvent::SpeechModelProgress{
                                         {app_support::SpeechModel::Parakeet, p}}};
                                   },
                                   ms::PackOptions{{}, std::chrono::seconds(120)});
    // Parakeet stays first, as in the shipped table, because the tests read it at index 0 and
    // fun_asr_nano at index 1.
    models_state_ = std::make_shared<SpeechModels>(std::vector<SpeechModels::Entry>{
        {SpeechModel::Parakeet, parakeet_}, {SpeechModel::FunAsrNano, real->pack_handle(SpeechModel::FunAsrNano)}});
    states_->manage(models_state_);
    register_speech_commands(dispatcher_);
  }
  // A held transfer is let go first, so that the shutdown does not wait on a download that cannot
  // move.
  void TearDown() override {
    server_.release();
    tasks_->shutdown(std::chrono::seconds(30));
  }

  // Turns the dispatcher's callback into a blocking call. The promise lives on this stack frame,
  // so the function waits for the answer before it returns.
  SpeechAnswer call(const std::string& command, const Json& args = Json::object()) {
    std::promise<SpeechAnswer> promise;
    auto future = promise.get_future();
    dispatcher_.dispatch_text(command, args.dump(), [&](commands::Answer a) {
      promise.set_value(SpeechAnswer{a.ok, Json::parse(a.json)});
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << command;
    return future.get();
  }
  // Polls the status every 20 milliseconds until the condition holds. After 120 seconds it returns
  // the last answer even though the condition failed, so callers must check the result again.
  Json status_when(const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      SpeechAnswer a = call("ai_speech_status");
      EXPECT_TRUE(a.ok) << a.json;
      if (done(a.json) || std::chrono::steady_clock::now() > deadline) return a.json;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The declaration order matters, because members are initialised from top to bottom: models_
  // needs dir_, dispatcher_ needs states_, and tasks_ needs the object behind rt_.
  kz::testing::TempDir dir_;
  fs::path models_ = dir_ / "models";
  ms::testing::NoProxy no_proxy_;
  PackServer server_;
  std::vector<std::string> contents_;
  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  commands::Dispatcher dispatcher_{states_};
  std::shared_ptr<app_support::BusState> bus_ = app_support::make_bus_state();
  std::shared_ptr<app_support::Runtime> rt_ = std::make_shared<app_support::Runtime>();
  std::shared_ptr<app_support::TaskManager> tasks_ = std::make_shared<app_support::TaskManager>(*rt_);
  std::shared_ptr<ms::ModelPack> parakeet_;
  std::shared_ptr<SpeechModels> models_state_;
};

TEST_F(SpeechCommandsTest, StatusWhenIdle) {
  SpeechAnswer a = call("ai_speech_status");
  ASSERT_TRUE(a.ok) << a.json;
  std::vector<std::string> keys;
  for (auto it = a.json.begin(); it != a.json.end(); ++it) keys.push_back(it.key());
  // The comparison includes the order of the keys, so adding or moving a key in speech_status
  // means changing this list too.
  EXPECT_EQ(keys, (std::vector<std::string>{"runtimeProblem", "runtimeDetail", "models"}));
  EXPECT_TRUE(a.json["runtimeProblem"].is_null());  // the private library folder holds the runtime
  EXPECT_TRUE(a.json["runtimeDetail"].is_null());
  ASSERT_EQ(a.json["models"].size(), 2u);
  const Json& p = a.json["models"][0];
  keys.clear();
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "installed", "downloadSize", "installedSize", "downloaded",
                                            "installing", "credits", "files", "folderImport", "modelsDir"}));
  EXPECT_EQ(p["model"], "parakeet");
  EXPECT_EQ(a.json["models"][1]["model"], "fun_asr_nano");
  for (const auto& m : a.json["models"]) {
    EXPECT_EQ(m["installed"], false);
    EXPECT_TRUE(m["installing"].is_null());
    EXPECT_EQ(m["downloaded"], 0);
    EXPECT_EQ(m["credits"].size(), 2u);
    EXPECT_EQ(m["modelsDir"], models_.string());
  }
  // The detector and the archive together: 643854 + 841730611 = 842374465 bytes.
  EXPECT_EQ(a.json["models"][1]["downloadSize"], 643854u + 841730611u);
  EXPECT_EQ(a.json["models"][1]["files"].size(), 2u);
  EXPECT_EQ(a.json["models"][1]["credits"][1]["name"], "Silero VAD");

  // With nothing running or installed, both commands still succeed with null, so a client need not
  // check the status first.
  for (const char* command : {"ai_speech_cancel_install", "ai_speech_remove"}) {
    SpeechAnswer r = call(command, {{"model", "fun_asr_nano"}});
    EXPECT_TRUE(r.ok) << command << r.json;
    EXPECT_TRUE(r.json.is_null());
  }
  SpeechAnswer unknown = call("ai_speech_status");
  EXPECT_EQ(unknown.json["models"][1]["installed"], false);
  // The name must be refused before the body runs: model_of would otherwise turn "whisper" into
  // Parakeet and the removal would go to the wrong pack.
  SpeechAnswer bad = call("ai_speech_remove", {{"model", "whisper"}});
  EXPECT_FALSE(bad.ok);
}

// Stops a download at a known point, so that the states in the middle of an install can be checked
// without a race against its end.
TEST_F(SpeechCommandsTest, DownloadShowsProgressRefusesRemovalAndCancels) {
  // The hold is at 1572864 of the encoder's 3145728 bytes: past the 1 MiB awaited below, yet well
  // short of the end.
  server_.set_fault("/encoder.int8.onnx", Fault{.hold_at = 1536 * 1024});
  SpeechAnswer started = call("ai_speech_install", {{"model", "parakeet"}, {"source", "official"}});
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_TRUE(started.json.is_null());
  ASSERT_TRUE(server_.wait_held());
  // Progress may reach the status later than the bytes reach the client, so the test polls until
  // at least 1048576 bytes are reported.
  Json during = status_when([](const Json& s) {
    const Json& i = s["models"][0]["installing"];
    return i.is_object() && i["done"].get<uint64_t>() >= 1024 * 1024;
  });
  // Needed because status_when also returns when its time runs out.
  ASSERT_TRUE(during["models"][0]["installing"].is_object()) << during;
  EXPECT_EQ(during["models"][0]["installing"]["phase"], "downloading");
  EXPECT_TRUE(during["models"][1]["installing"].is_null());
  EXPECT_GT(during["models"][0]["downloaded"].get<uint64_t>(), 0u);

  EXPECT_TRUE(call("ai_speech_install", {{"model", "parakeet"}}).json.is_null());  // starts nothing
  // Both installs answer null, so the task list is what proves that the second one added no
  // worker.
  EXPECT_EQ(tasks_->names(), std::vector<std::string>{"speech-model-install-parakeet"});
  SpeechAnswer refused = call("ai_speech_remove", {{"model", "parakeet"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, (Json{{"code", "INVALID_PARAM"}, {"message", "the model is still downloading — stop it first"}}));

  // The cancel comes before the release; the other way round, the rest of the file could arrive
  // and the install could finish first.
  EXPECT_TRUE(call("ai_speech_cancel_install", {{"model", "parakeet"}}).ok);
  server_.release();
  Json after = status_when([](const Json& s) {
    const Json& i = s["models"][0]["installing"];
    // A cancelled install may still show its last phase or may already be gone, depending on when
    // the poll lands, so both end the wait.
    return i.is_null() || i["phase"] == "cancelled";
  });
  EXPECT_EQ(after["models"][0]["installed"], false);
}

// Imports the pack in two parts, to show that files from an earlier call still count and that an
// incomplete pack gives no engine paths.
TEST_F(SpeechCommandsTest, ImportInstallsThePackAndGivesTheEngineFiles) {
  const fs::path picked = dir_ / "picked";
  fs::create_directories(picked);
  const char* names[] = {"silero_vad.onnx", "tokens.txt", "joiner.int8.onnx", "decoder.int8.onnx", "encoder.int8.onnx"};
  Json paths = Json::array();
  // All five files are written, but the first call is offered just three of them plus a text file,
  // so the pack stays incomplete.
  for (unsigned i = 0; i < 5; ++i) {
    write_plain_file(picked / names[i], contents_[i]);
    if (i < 3) paths.push_back((picked / names[i]).string());
  }
  write_plain_file(picked / "notes.txt", "not a model");
  paths.push_back((picked / "notes.txt").string());
  SpeechAnswer first = call("ai_speech_import", {{"model", "parakeet"}, {"paths", paths}});
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json["complete"], false);
  EXPECT_EQ(first.json["installed"].size(), 3u);
  // A file that belongs to no unit is reported, and does not make the whole import fail.
  EXPECT_EQ(first.json["unrecognized"].size(), 1u);
  // Three of five units are present, and the lookup gives nothing rather than a partial set.
  EXPECT_EQ(speech_model_paths(*models_state_, SpeechModel::Parakeet), std::nullopt);

  // Passes just the two missing files; completion therefore depends on the three kept from the
  // first call.
  SpeechAnswer rest = call("ai_speech_import", {{"model", "parakeet"},
                                          {"paths", Json::array({(picked / names[3]).string(), (picked / names[4]).string()})}});
  ASSERT_TRUE(rest.ok) << rest.json;
  EXPECT_EQ(rest.json["complete"], true);
  auto files = speech_model_paths(*models_state_, SpeechModel::Parakeet);
  ASSERT_TRUE(files);
  // The names are checked one by one because the lookup assigns folders by position: a changed
  // order would put a file in the wrong field.
  EXPECT_EQ(files->encoder.filename(), "encoder.int8.onnx");
  EXPECT_EQ(files->decoder.filename(), "decoder.int8.onnx");
  EXPECT_EQ(files->joiner.filename(), "joiner.int8.onnx");
  EXPECT_EQ(files->tokens.filename(), "tokens.txt");
  EXPECT_EQ(files->vad_model.filename(), "silero_vad.onnx");
  EXPECT_TRUE(sherpa_asr::missing_model_files(*files).empty());
  std::ifstream encoder(files->encoder, std::ios::binary);
  // Compares the whole 3 MiB, so a truncated or altered copy fails even though its name is right.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(encoder), {}), contents_[4]);
  SpeechAnswer status = call("ai_speech_status");
  EXPECT_EQ(status.json["models"][0]["installed"], true);
  EXPECT_EQ(status.json["models"][1]["installed"], false);

  EXPECT_TRUE(call("ai_speech_remove", {{"model", "parakeet"}}).ok);
  EXPECT_EQ(call("ai_speech_status").json["models"][0]["installed"], false);
  // The paths were taken before the removal, so this shows that the file itself is gone and not
  // just its entry in the status.
  EXPECT_FALSE(fs::exists(files->encoder));
}


// Every speech and subtitle command that needs no model, tool or item answers through the real
// executable on a fresh home.
TEST(SpeechExecutable, CommandsAnswerOnAFreshHome) {
  // One run of the program: the command, its JSON arguments, a check of the parsed answer and the
  // expected exit code.
  struct Case {
    const char* command;
    const char* args;
    std::function<void(const Json&)> check;
    int exit = 0;  // 1: the answer is an error, on standard error
  };
  // Declared before the cases because the status check refers to it when it runs. The cases share
  // this folder and run in the listed order.
  kz::testing::TempDir home;
  // Item 42 does not exist in a fresh home, so the expected refusal is a database error. The text
  // test rules out an answer saying that the command is not available.
  const auto no_item = [](const Json& e) {
    EXPECT_EQ(e.value("code", ""), "DATABASE_ERROR") << e.dump();
    EXPECT_EQ(e.value("message", "").find("not available"), std::string::npos) << e.dump();
  };
  const std::vector<Case> cases = {
      {"ai_speech_status", "{}",
       [&](const Json& s) {
         EXPECT_TRUE(s["runtimeProblem"].is_null());
         ASSERT_EQ(s["models"].size(), 2u);
         EXPECT_EQ(s["models"][0]["model"], "parakeet");
         EXPECT_EQ(s["models"][0]["installed"], false);
         EXPECT_EQ(s["models"][0]["files"].size(), 5u);
         EXPECT_EQ(s["models"][1]["downloadSize"], 643854u + 841730611u);
         // With XDG_CACHE_HOME removed from the environment, the models folder falls under .cache
         // in the given home.
         EXPECT_EQ(s["models"][1]["modelsDir"], (home / ".cache" / "com.quorvan.kelmozib" / "models").string());
       }},
      {"subtitle_generation_status", "{}", [](const Json& s) { EXPECT_TRUE(s.is_null()); }},
      {"cancel_subtitle_generation", "{}", [](const Json& s) { EXPECT_TRUE(s.is_null()); }},
      {"ai_speech_cancel_install", R"({"model":"fun_asr_nano"})", [](const Json& s) { EXPECT_TRUE(s.is_null()); }},
      {"ai_speech_remove", R"({"model":"parakeet"})", [](const Json& s) { EXPECT_TRUE(s.is_null()); }},
      {"list_media_subtitles", R"({"mediaId":42})", [](const Json& s) { EXPECT_EQ(s, Json::array()); }},
      // The tool and generation commands answer with their own refusal for an unknown item.
      {"generate_subtitles", R"({"mediaId":42,"resourceId":1,"model":"parakeet","replace":false})", no_item, 1},
      {"list_embedded_subtitles", R"({"mediaId":42,"resourceId":1})", no_item, 1},
      {"extract_embedded_subtitles", R"({"mediaId":42,"resourceId":1,"tracks":[{"streamIndex":2}]})", no_item, 1},
      {"embed_subtitles",
       R"({"mediaId":42,"resourceId":1,"keepStreamIndexes":[],"subtitleResourceIds":[],"subtitlePaths":["/x.srt"],)"
       R"("inPlace":false})",
       no_item, 1},
      {"remove_embedded_subtitles", R"({"mediaId":42,"resourceId":1,"streamIndexes":[2]})", no_item, 1},
      {"extract_embedded_subtitles", R"({"mediaId":42,"resourceId":1,"tracks":[]})",
       [](const Json& e) {
         // The item is unknown here too, yet the empty track list is what gets reported, so this
         // refusal takes precedence over the one for the item.
         EXPECT_EQ(e, Json({{"code", "INVALID_PARAM"}, {"message", "pick at least one track to extract"}}));
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path out = home / "out.json";
    // Removes inherited settings and points the home and runtime folders at the temporary one, so
    // the result does not depend on the user's own environment. The arguments stand in single
    // quotes for the shell, so a case must not contain a single quote.
    const std::string command = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS -u "
                                "KELMO_ZIB_DATABASE_KEY XDG_RUNTIME_DIR='" + home.path().string() + "' HOME='" +
                                home.path().string() + "' '" KZ_KELMOZIB_EXE "' invoke " + c.command + " '" + c.args +
                                "' >'" + out.string() + "' 2>'" + (home / "err.txt").string() + "'";
    const int raw = std::system(command.c_str());
    // A program ended by a signal has no exit code, so a normal exit is established before the
    // code is read.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.exit);
    // An error answer is the last line on standard error.
    std::ifstream in(c.exit == 0 ? out : home / "err.txt");
    std::string text, line;
    if (c.exit == 0) {
      text.assign((std::istreambuf_iterator<char>(in)), {});
    } else {
      // Keeps the last line that is not empty, so log lines printed before the error are passed
      // over.
      while (std::getline(in, line)) {
        if (!line.empty()) text = line;
      }
    }
    // Text that is not JSON makes the parser throw, which fails the test; the trace above names
    // the command concerned.
    c.check(Json::parse(text));
  }
}

}  // namespace
}  // namespace kz::ai
