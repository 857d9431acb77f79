/*
 * Tests the semantic search commands at two levels. The fixture sends commands through a
 * dispatcher against a real database and a loopback server, so that install, cancel, import and
 * removal run with small files and can be stopped midway. The executable tests start the built
 * program on an empty home folder and read its JSON from standard output. Between them a plain
 * test checks the pack table made from a build configuration. Installs run as background tasks, so
 * the tests wait on the status, the install token or the wake counter before they look at results.
 */
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "ai/semantic_catalog.hpp"
#include "ai/semantic_commands.hpp"
#include "ai/semantic_dao.hpp"
#include "ai/semantic_search.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "ipc/invoke.hpp"
#include "fs-support-testing/files.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "model-store-testing/pack_server.hpp"
#include "model-store/install.hpp"
#include "model-store-testing/test_units.hpp"

namespace kz::ai {
namespace {

using commands::Json;
using fs_support::testing::write_plain_file;
using model_store::testing::Fault;
using model_store::testing::PackServer;
using model_store::testing::pattern;
namespace ms = model_store;
namespace fs = std::filesystem;

// For a refused command `json` holds the error object with its code and message, so tests read
// both outcomes from the same field.
struct Answer {
  bool ok = false;
  Json json;
};

// Commands against a real library database, a loopback server holding the pack's files and a
// semantic pack of three small units.
class SemanticCommandsTest : public media_lib::test::MediaLibraryFixture {
 protected:
  // The text file is 3 MiB while the others have a few kilobytes, so that a download can be held
  // in the middle of it. The specs take the URLs of the loopback server, and the database is
  // attached to the search state before any command can ask for it.
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    states_->manage(db_);
    states_->manage(bus_);
    states_->manage(tasks_);
    tokenizer_ = pattern(3000, 1);
    text_ = pattern(3 * 1024 * 1024, 2);
    vision_ = pattern(5000, 3);
    server_.serve("/tokenizer.json", tokenizer_);
    server_.serve("/onnx/text_model_int8.onnx", text_);
    server_.serve("/onnx/vision_model.onnx", vision_);
    std::vector<ms::ModelSpec> specs = {
        ms::testing::file_unit("siglip2-b16-tokenizer", "tokenizer.json", tokenizer_, server_.url("/tokenizer.json")),
        ms::testing::file_unit("siglip2-b16-text", "text_model_int8.onnx", text_, server_.url("/onnx/text_model_int8.onnx")),
        ms::testing::file_unit("siglip2-b16-vision", "vision_model.onnx", vision_, server_.url("/onnx/vision_model.onnx")),
    };
    pack_ = ms::new_model_pack(models_, specs, semantic_credits(app::ModelsBlock{.hub_host = "hub.example"}),
                               std::string(kSemanticTaskName), &semantic_progress_event,
                               ms::PackOptions{{}, std::chrono::seconds(120)});
    search_ = std::make_shared<SemanticSearch>(pack_);
    search_->attach_database(db_);
    states_->manage(search_);
    register_semantic_commands(dispatcher_);
  }
  // The server lets go of held responses first: a test that ended early may have left a download
  // waiting on one, and the shutdown below would then wait for that task.
  void TearDown() override {
    server_.release();
    tasks_->shutdown(std::chrono::seconds(30));
    MediaLibraryFixture::TearDown();
  }

  // Turns the callback answer into a return value. The promise is captured by reference, which
  // works because this function waits on the future before it returns.
  Answer call(const std::string& command, const Json& args = Json::object()) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    dispatcher_.dispatch_text(command, args.dump(), [&](commands::Answer a) {
      promise.set_value(Answer{a.ok, Json::parse(a.json)});
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << command;
    return future.get();
  }

  // Polls the status until `done` holds (a generous deadline; never a fixed sleep).
  Json status_when(const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      Answer a = call("ai_semantic_status");
      EXPECT_TRUE(a.ok) << a.json;
      // The last status is returned after the deadline too, so a caller has to check the condition
      // again on the result, as the download test does with is_object().
      if (done(a.json) || std::chrono::steady_clock::now() > deadline) return a.json;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // An install counts as running while its token is set. Commands and wake-ups can come back
  // before the task has ended, so tests call this before they read the final progress or the
  // files.
  bool wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pack_->install_state().token) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Puts the file outside the models folder, as if the user had chosen it. The same name written
  // twice replaces the first file.
  fs::path pick(const std::string& name, const std::string& data) {
    const fs::path p = dir_ / "picked" / name;
    fs::create_directories(p.parent_path());
    write_plain_file(p, data);
    return p;
  }

  // Can use the base fixture's dir_ because bases are constructed before the members of this
  // class.
  fs::path models_ = dir_ / "cache" / "models";
  ms::testing::NoProxy no_proxy_;
  PackServer server_;
  std::string tokenizer_, text_, vision_;
  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  // Built from states_, which therefore has to be declared above it.
  commands::Dispatcher dispatcher_{states_};
  std::shared_ptr<app_support::BusState> bus_ = app_support::make_bus_state();
  // Declared before tasks_, which is constructed with a reference to it, and so also destroyed
  // after it.
  std::shared_ptr<app_support::Runtime> rt_ = std::make_shared<app_support::Runtime>();
  std::shared_ptr<app_support::TaskManager> tasks_ = std::make_shared<app_support::TaskManager>(*rt_);
  std::shared_ptr<ms::ModelPack> pack_;
  std::shared_ptr<SemanticSearch> search_;
};

TEST_F(SemanticCommandsTest, StatusAtStartCountsLeftoverDownloads) {
  fs::create_directories(models_ / ".partial");
  // A partial download is named after the digest of its unit, here the text unit at index 1. Its
  // 1234 bytes must show up as `downloaded` although no install runs.
  write_plain_file(models_ / ".partial" / (pack_->specs()[1].sha256 + ".download"), std::string(1234, 'p'));
  Answer a = call("ai_semantic_status");
  ASSERT_TRUE(a.ok) << a.json;
  std::vector<std::string> keys;
  for (auto it = a.json.begin(); it != a.json.end(); ++it) keys.push_back(it.key());
  // Compares the order of the keys as well as their names, because both sides are vectors.
  EXPECT_EQ(keys, (std::vector<std::string>{"runtimeMissing", "installed", "downloadSize", "installedSize", "downloaded",
                                            "installing", "indexed", "total", "indexing", "credits", "files",
                                            "folderImport", "modelsDir"}));
  EXPECT_EQ(a.json["runtimeMissing"], false);  // the private library folder holds the runtime
  EXPECT_EQ(a.json["installed"], false);
  EXPECT_EQ(a.json["downloadSize"], tokenizer_.size() + text_.size() + vision_.size());
  EXPECT_EQ(a.json["downloaded"], 1234);
  EXPECT_TRUE(a.json["installing"].is_null());
  EXPECT_EQ(a.json["indexed"], 0);
  EXPECT_EQ(a.json["total"], 0);
  EXPECT_EQ(a.json["indexing"], false);
  EXPECT_EQ(a.json["credits"][0]["name"], "SigLIP 2 (base, patch16-224)");
  EXPECT_EQ(a.json["files"].size(), 3u);
  EXPECT_EQ(a.json["files"][1]["name"], "text_model_int8.onnx");
  EXPECT_EQ(a.json["folderImport"], false);
  EXPECT_EQ(a.json["modelsDir"], models_.string());

  // Cancelling with nothing running answers null and changes nothing.
  Answer cancel = call("ai_semantic_cancel_install");
  EXPECT_TRUE(cancel.ok);
  EXPECT_TRUE(cancel.json.is_null());
  EXPECT_TRUE(call("ai_semantic_status").json["installing"].is_null());
}

TEST_F(SemanticCommandsTest, DownloadShowsProgressRefusesRemovalAndCancels) {
  // The text file stops after 1.5 of its 3 MiB, so the install is surely still running while the
  // refusals below are checked.
  server_.set_fault("/onnx/text_model_int8.onnx", Fault{.hold_at = 1536 * 1024});
  Answer started = call("ai_semantic_install", {{"source", "official"}});
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_TRUE(started.json.is_null());
  ASSERT_TRUE(server_.wait_held());
  // Sent bytes are not counted at once, hence the polling. The threshold is 3000 + 1,048,576 =
  // 1,051,576 bytes: the whole tokenizer and 1 MiB of text, well below the 1,575,864 at which the
  // server holds, so progress may be reported in coarse steps.
  Json during = status_when([](const Json& s) {
    return s["installing"].is_object() && s["installing"]["done"].get<uint64_t>() >= 3000 + 1024 * 1024;
  });
  ASSERT_TRUE(during["installing"].is_object()) << during;
  EXPECT_EQ(during["installing"]["phase"], "downloading");
  EXPECT_EQ(during["installing"]["total"], tokenizer_.size() + text_.size() + vision_.size());
  EXPECT_EQ(during["installed"], false);

  EXPECT_TRUE(call("ai_semantic_install").ok);  // a second install does nothing
  // One name in the list shows that the second install started no second task.
  EXPECT_EQ(tasks_->names(), std::vector<std::string>{"semantic-model-install"});
  Answer refused = call("ai_semantic_remove");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, (Json{{"code", "INVALID_PARAM"}, {"message", "the model is still downloading — stop it first"}}));
  // The picked file has the right content for the vision unit, so it is the running install that
  // causes the refusal and not the file.
  Answer import = call("ai_semantic_import", {{"paths", Json::array({pick("v.onnx", vision_).string()})}});
  EXPECT_FALSE(import.ok);
  EXPECT_EQ(import.json["message"], "the model is still downloading — stop it first");

  // The command may answer before the task has stopped, so the final progress is read only after
  // the token is gone.
  EXPECT_TRUE(call("ai_semantic_cancel_install").ok);
  ASSERT_TRUE(wait_idle());
  auto last = pack_->install_state().progress;
  EXPECT_EQ(last.phase, ms::InstallPhase::Cancelled);
  // After a cancel the progress counts finished units only, here the tokenizer's 3000 bytes. The
  // status further down adds the partial text file that stays on disk, so the two numbers differ.
  EXPECT_EQ(last.done, tokenizer_.size());
  // A cancelled install must not wake the index worker, as there is no complete model to work
  // with.
  EXPECT_EQ(search_->wake_count(), 0u);
  Json after = call("ai_semantic_status").json;
  EXPECT_TRUE(after["installing"].is_null());
  const uint64_t kept = fs::file_size(models_ / ".partial" / (pack_->specs()[1].sha256 + ".download"));
  EXPECT_GE(kept, 1024u * 1024);
  EXPECT_EQ(after["downloaded"], tokenizer_.size() + kept);
}

TEST_F(SemanticCommandsTest, SuccessfulInstallWakesTheIndexWorker) {
  // Read before the install starts, so that even a very quick install is seen as a change of the
  // count.
  const uint64_t before = search_->wake_count();
  ASSERT_TRUE(call("ai_semantic_install", {{"source", nullptr}}).ok);
  ASSERT_EQ(search_->wait_for_wake(before, app_support::CancellationToken(), std::chrono::seconds(120)),
            app_support::WaitStatus::Ready);
  // The wake-up can arrive while the install task is still finishing, so its end is awaited
  // separately.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(pack_->install_state().progress.phase, ms::InstallPhase::Done);
  EXPECT_EQ(call("ai_semantic_status").json["installed"], true);
}

TEST_F(SemanticCommandsTest, ImportIndexCountsAndRemovalOfModelAndVectors) {
  // Public images and a video, a vault item, an audio file and a trashed image.
  const int64_t photo = add_item({.name = "a.jpg", .file_type = 1, .hash = "hash-a"});
  add_item({.name = "b.png", .file_type = 1, .hash = "hash-b"});
  add_item({.name = "c.mp4", .file_type = 2, .hash = "hash-c"});
  add_item({.name = "v.jpg", .file_type = 1, .vault = true, .hash = "hash-v"});
  add_item({.name = "s.mp3", .file_type = 4, .hash = "hash-s"});
  const int64_t trashed = add_item({.name = "t.jpg", .file_type = 1, .hash = "hash-t"});
  // Trashed directly in the table, which leaves the item's other columns as they were added.
  exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = " + std::to_string(trashed));
  (void)photo;
  // The status counts rows and does not read the vectors, so a single byte is enough here.
  exec("INSERT INTO content_embeddings (model, hash, vector, created_at_ms) VALUES ('" + std::string(kModelKey) +
       "', 'hash-a', X'00', 1), ('" + std::string(kModelKey) + "', 'hash-b', NULL, 1), ('old-model', 'hash-c', X'00', 1)");
  // Gives c.mp4 a frame vector under the current model. The status below still counts it as
  // missing, so frame rows do not make a content indexed; the row also gives the removal something
  // to delete in this table.
  exec("INSERT INTO content_frame_embeddings (model, hash, frame_index, vector, created_at_ms) VALUES ('" +
       std::string(kModelKey) + "', 'hash-c', 0, X'00', 1)");

  // Two of three files: not complete, no wake-up.
  Answer partial = call("ai_semantic_import", {{"paths", Json::array({pick("tokenizer.json", tokenizer_).string(),
                                                                        pick("unknown.bin", "xyz").string()})}});
  ASSERT_TRUE(partial.ok) << partial.json;
  // A file that matches no unit is listed as unrecognized and is not a failure: the command
  // succeeds and the tokenizer beside it is installed.
  EXPECT_EQ(partial.json, (Json{{"installed", {"tokenizer.json"}}, {"unrecognized", {"unknown.bin"}},
                                {"failed", Json::array()}, {"complete", false}}));
  EXPECT_EQ(search_->wake_count(), 0u);
  Json status = call("ai_semantic_status").json;
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["total"], 0);  // the database is not asked without the model

  // Passes the tokenizer again although it is in place already. It is still reported as installed,
  // which makes three, and the completed pack raises a single wake-up.
  Answer all = call("ai_semantic_import", {{"paths", Json::array({pick("text_model_int8.onnx", text_).string(),
                                                                    pick("vision_model.onnx", vision_).string(),
                                                                    (dir_ / "picked" / "tokenizer.json").string()})}});
  ASSERT_TRUE(all.ok) << all.json;
  EXPECT_EQ(all.json["complete"], true);
  EXPECT_EQ(all.json["installed"].size(), 3u);
  EXPECT_EQ(search_->wake_count(), 1u);
  status = call("ai_semantic_status").json;
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["total"], 3);    // a.jpg, b.png, c.mp4
  EXPECT_EQ(status["indexed"], 2);  // a vector for a, a NULL-vector row for b; c has only another model's row
  EXPECT_EQ(status["downloaded"], tokenizer_.size() + text_.size() + vision_.size());

  Answer removed = call("ai_semantic_remove");
  ASSERT_TRUE(removed.ok) << removed.json;
  EXPECT_TRUE(removed.json.is_null());
  // Counts without a model filter, so the row of `old-model` has to be gone as well.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_embeddings"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_frame_embeddings"), 0);
  status = call("ai_semantic_status").json;
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["downloaded"], 0);
  EXPECT_EQ(status["indexed"], 0);
  EXPECT_EQ(status["total"], 0);
  // The unit's folder itself remains: is_empty would throw if the path did not exist.
  EXPECT_TRUE(fs::is_empty(models_ / "siglip2-b16-text"));
  EXPECT_TRUE(call("ai_semantic_remove").ok);  // removing twice succeeds
}

TEST(SemanticCatalog, PackTableFromTheBuildConfiguration) {
  // Sets a digest for the tokenizer only, so that the validation below sees both a valid unit and
  // one without a digest.
  const app::ModelsBlock config{.hub_host = "hub.example", .mirror_host = "mirror.example",
                                .semantic_repository = "org/repo", .semantic_tokenizer_sha256 = std::string(64, 'a')};
  auto specs = semantic_specs(config);
  ASSERT_EQ(specs.size(), 3u);
  // The address is made of host, repository, full revision and path in the repository. The unit's
  // version, checked below, is the first seven digits of that revision.
  EXPECT_EQ(specs[0].url, "https://hub.example/org/repo/resolve/ba1f3b0843f24bc5417d38e19c37b287d719b2f4/tokenizer.json");
  EXPECT_EQ(specs[1].url,
            "https://hub.example/org/repo/resolve/ba1f3b0843f24bc5417d38e19c37b287d719b2f4/onnx/text_model_int8.onnx");
  EXPECT_EQ(specs[2].name, "vision_model.onnx");
  const uint64_t sizes[] = {34'363'039, 283'438'275, 371'807'752};
  const char* ids[] = {"siglip2-b16-tokenizer", "siglip2-b16-text", "siglip2-b16-vision"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(specs[i].size, sizes[i]);
    // These files are used as downloaded, so both sizes agree and there is nothing listed as
    // unpacked.
    EXPECT_EQ(specs[i].unpacked_size, sizes[i]);
    EXPECT_EQ(specs[i].id, ids[i]);
    EXPECT_EQ(specs[i].version, "ba1f3b0");
    EXPECT_TRUE(specs[i].required_files.empty() && specs[i].unpacked.empty());
  }
  EXPECT_EQ(ms::validate_spec(specs[0]), std::nullopt);
  // Without a verified digest a unit is invalid and never downloaded.
  EXPECT_EQ(ms::validate_spec(specs[1]), "sha256 `` is not 64 lowercase hex digits");
  // Only the host changes for the mirror; repository, revision and path stay the same.
  EXPECT_EQ(ms::mirror_url(specs[2].url, model_hosts(config)),
            "https://mirror.example/org/repo/resolve/ba1f3b0843f24bc5417d38e19c37b287d719b2f4/onnx/vision_model.onnx");
  auto pack = new_semantic_pack("/tmp/models", config);
  EXPECT_EQ(pack->task_name(), "semantic-model-install");
  // Parsed into an ordered type, so that dump() gives back the payload's own key order and the
  // text comparison covers it. The two empty optionals must appear as null, not be left out.
  nlohmann::ordered_json event_payload = nlohmann::ordered_json::parse(app_support::webview_event_payload(
      pack->progress_event(ms::InstallProgress{ms::InstallPhase::Verifying, 1, 2, std::nullopt, std::nullopt})));
  EXPECT_EQ(event_payload.dump(), R"({"phase":"verifying","done":1,"total":2,"error":null,"spaceNeeded":null})");
  EXPECT_EQ(app_support::webview_event_channel(pack->progress_event({})), "ai:semantic-model-progress");
}

// The executable answers the status headless on a fresh home folder.
TEST(SemanticExecutable, StatusOnAFreshHome) {
  kz::testing::TempDir home;
  const fs::path out = home / "out.json";
  // Unsets the XDG folders so that HOME alone decides where data goes, and keeps the caller's
  // session bus and database key out of the run. Standard error is dropped so that the output file
  // holds nothing but the JSON.
  const std::string command = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS -u "
                              "KELMO_ZIB_DATABASE_KEY XDG_RUNTIME_DIR='" + home.path().string() + "' HOME='" +
                              home.path().string() + "' '" KZ_KELMOZIB_EXE "' invoke ai_semantic_status '{}' >'" +
                              out.string() + "' 2>/dev/null";
  // std::system returns a wait status, not the exit code, so it has to be taken apart with the
  // macros.
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  ASSERT_EQ(WEXITSTATUS(raw), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  Json status = Json::parse(text.str());
  EXPECT_EQ(status["runtimeMissing"], false);
  EXPECT_EQ(status["installed"], false);
  // The full sizes of the built-in pack, 689,609,066 bytes together, in contrast to the small
  // units of the fixture.
  EXPECT_EQ(status["downloadSize"], 34'363'039ull + 283'438'275ull + 371'807'752ull);
  EXPECT_EQ(status["downloaded"], 0);
  EXPECT_TRUE(status["installing"].is_null());
  EXPECT_EQ(status["files"].size(), 3u);
  // With XDG_CACHE_HOME unset the models folder falls under .cache in the home folder.
  EXPECT_EQ(status["modelsDir"], (home / ".cache" / "com.quorvan.kelmozib" / "models").string());
}

TEST(SemanticExecutable, FrameCommandsAnswerOnAFreshHome) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  // Each command gets valid arguments that match nothing in an empty library, and must answer with
  // an empty list or zero and not with an error.
  const std::vector<Case> cases = {
      {"ai_semantic_frame_hits", R"({"query":"a dog","ids":[1,2]})", "[]"},
      {"prepare_video_previews", R"({"ids":null})", "0"},
      {"cancel_video_previews", "{}", "0"},
      {"video_frame_strip", R"({"id":7})", "[]"},
  };
  // Shared by all the runs: the first starts on an empty folder, the later ones on what the
  // earlier ones left there.
  kz::testing::TempDir home;
  for (const auto& c : cases) {
    const fs::path out = home / "out.json";
    const std::string command = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS -u "
                                "KELMO_ZIB_DATABASE_KEY XDG_RUNTIME_DIR='" + home.path().string() + "' HOME='" +
                                home.path().string() + "' '" KZ_KELMOZIB_EXE "' invoke " + c.command + " '" + c.args +
                                "' >'" + out.string() + "' 2>/dev/null";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << c.command;
    // Does not end the test, so the remaining commands are still tried after a wrong exit code.
    EXPECT_EQ(WEXITSTATUS(raw), 0) << c.command;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // Both sides are parsed, so spacing and the final newline do not matter.
    EXPECT_EQ(Json::parse(text.str()), Json::parse(c.answer)) << c.command << ": " << text.str();
  }
}

}  // namespace
}  // namespace kz::ai
