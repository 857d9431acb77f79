/*
 * Drives the dispatcher end to end against the command table and compares the JSON text each
 * caller would receive. The fixture joins a registry, a dispatcher with default thread spawners
 * and a recorder of answers; tests register small bodies, send calls and inspect what was
 * recorded. Asynchronous bodies answer from other threads, so the recorder is locked and tests
 * wait on it before reading. Registry contents decide which state checks pass, and most tests
 * start from an empty registry. Separate tests check type descriptions and the one-shot resolver
 * without a dispatcher.
 */
#include "ipc/invoke.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app_state/managed_state.hpp"
#include "ipc/unavailable.hpp"

namespace kz::commands {
namespace {

using namespace std::chrono_literals;

// Collects the answers of calls; every answer is recorded with the thread that gave it.
struct Answers {
  struct Entry {
    Answer answer;
    std::thread::id thread;
  };

  // The callback captures this recorder by pointer and may run on a task's thread, so the recorder
  // has to outlive every call made with it. Tests do this by waiting for the answers they expect
  // before they end.
  Resolver resolver() {
    return Resolver([this](Answer a) {
      std::lock_guard lock(mutex);
      entries.push_back({std::move(a), std::this_thread::get_id()});
      changed.notify_all();
    });
  }

  // Waits until at least `count` answers have arrived in total, not that many new ones. Returns
  // false when the limit passes first, so a lost answer fails a test instead of hanging it.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return entries.size() >= count; });
  }

  std::size_t size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }

  // Returns a copy, since a later answer may make the vector reallocate once the lock is released.
  // An index without an entry throws, which fails the test.
  Entry at(std::size_t i) {
    std::lock_guard lock(mutex);
    return entries.at(i);
  }

  // Guards `entries`; `changed` is notified under it after each new entry.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> entries;
};

// Parsing removes the JSON quoting and escapes, so tests can compare with the plain message. Text
// that is not JSON throws and fails the test.
Json rejection_text(const Answer& a) { return Json::parse(a.json); }

// The dispatcher shares `states`, so state managed during a test is seen by later calls. `states`
// has to stay declared before `dispatcher`, whose initializer reads it.
class InvokeTest : public ::testing::Test {
 protected:
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  Dispatcher dispatcher{states};
  Answers answers;

  // Calls and waits for the one answer.
  Answer call(std::string command, std::variant<Json, Bytes> payload = Json::object()) {
    // The count before the call is the index its answer will get, which holds as long as no other
    // call is still unanswered.
    const std::size_t before = answers.size();
    // dispatch is used rather than invoke_handler so that unknown names are answered too and the
    // wait below can end.
    dispatcher.dispatch({std::move(command), std::move(payload), answers.resolver()});
    EXPECT_TRUE(answers.wait_for(before + 1));
    return answers.at(before).answer;
  }
};

// Names have to match exactly: a capital letter, a trailing space, an unlisted name and an empty
// one are all unknown.
TEST_F(InvokeTest, UnknownNamesAreLeftToTheCaller) {
  for (const char* name : {"Get_app_capabilities", "get_app_capabilities ", "no_such_command", ""}) {
    bool answered = false;
    Invocation invocation{name, Json::object(), Resolver([&](Answer) { answered = true; })};
    EXPECT_FALSE(dispatcher.invoke_handler(std::move(invocation))) << name;
    // The invocation is usable after std::move because invoke_handler takes a reference and moves
    // nothing out for an unknown name.
    EXPECT_FALSE(invocation.resolver.answered());
    EXPECT_FALSE(answered);
    // Answering here shows the resolver still works in the caller's hands, and leaves its
    // destructor nothing to reject.
    invocation.resolver.resolve({false, "\"handled by the caller\""});
  }
  const Answer a = call("get_app_capabilities ");
  EXPECT_FALSE(a.ok);
  // The two spaces are intended: one belongs to the name that was sent, the other to the message.
  EXPECT_EQ(rejection_text(a), "Command get_app_capabilities  not found");
}

TEST_F(InvokeTest, ArgumentRejectionsStopTheBody) {
  // Atomic because the bodies of asynchronous commands run on other threads.
  std::atomic<int> runs = 0;
  auto body = [&](Call& c) -> Outcome {
    ++runs;
    return Json(c.command());
  };
  ASSERT_TRUE(dispatcher.register_body("import_task_status", body));      // sync, "taskId": text
  ASSERT_TRUE(dispatcher.register_body("library_inspect_snapshot", body));  // async, "path": text
  ASSERT_TRUE(dispatcher.register_body("app_startup_failure", body));     // sync, state StartupFailure
  ASSERT_TRUE(dispatcher.register_body("list_embedded_subtitles", body));  // async, state Database first

  struct Case {
    const char* command;
    std::variant<Json, Bytes> payload;
    const char* rejection;
  };
  // Rejections cover a missing key, a wrong type, a null for a required member, a byte payload and
  // missing state. Keys are case sensitive, so `Path` does not supply `path`, and a JSON array
  // counts as an object without members. An empty byte payload is still a byte payload and is
  // refused as one.
  const Case cases[] = {
      {"import_task_status", Json::object(), "command import_task_status missing required key taskId"},
      {"import_task_status", Json::array(), "command import_task_status missing required key taskId"},
      {"library_inspect_snapshot", Json{{"Path", "x"}}, "command library_inspect_snapshot missing required key path"},
      {"import_task_status", Json{{"taskId", 5}},
       "invalid args `taskId` for command `import_task_status`: invalid type: integer `5`, expected a string"},
      {"import_task_status", Json{{"taskId", nullptr}},
       "invalid args `taskId` for command `import_task_status`: invalid type: null, expected a string"},
      {"library_inspect_snapshot", Json{{"path", true}},
       "invalid args `path` for command `library_inspect_snapshot`: invalid type: boolean `true`, expected a string"},
      {"import_task_status", Bytes{1, 2, 3},
       "command import_task_status expected a value for key taskId but the IPC call used a bytes payload"},
      {"library_inspect_snapshot", Bytes{},
       "command library_inspect_snapshot expected a value for key path but the IPC call used a bytes payload"},
      {"app_startup_failure", Json::object(),
       "state not managed for field `state` on command `app_startup_failure`. You must call `.manage()` before "
       "using this command"},
      // State arguments come before data arguments: a missing state wins over a missing key.
      {"list_embedded_subtitles", Json::object(),
       "state not managed for field `pool` on command `list_embedded_subtitles`. You must call `.manage()` before "
       "using this command"},
  };
  for (const Case& c : cases) {
    const Answer a = call(c.command, c.payload);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(rejection_text(a), c.rejection);
  }
  // Each command has a body by now, so a count of zero shows that the checks stopped the calls
  // before it.
  EXPECT_EQ(runs.load(), 0);

  // The same commands run once their arguments are right.
  EXPECT_EQ(call("import_task_status", Json{{"taskId", "t1"}}).json, "\"import_task_status\"");
  // The undeclared member `extra` is ignored rather than refused.
  EXPECT_EQ(call("library_inspect_snapshot", Json{{"path", "/tmp/x"}, {"extra", 1}}).json,
            "\"library_inspect_snapshot\"");
  // The state is added after the same command was rejected for lacking it, which shows that the
  // registry is consulted on every call and not at registration.
  states->manage(app::StartupFailureState{});
  EXPECT_TRUE(call("app_startup_failure").ok);
  // One run for each of the three accepted calls and none for the rejected ones.
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(InvokeTest, OptionalMembersMayBeAbsentOrNull) {
  // The body answers "none" when opt_text is empty, so the first two calls show that a missing
  // member and a null one look alike to it.
  ASSERT_TRUE(dispatcher.register_body("ffmpeg_set_path", [](Call& c) -> Outcome {  // "path": text, optional
    auto path = c.opt_text("path");
    return path ? Json(*path) : Json("none");
  }));
  EXPECT_EQ(call("ffmpeg_set_path").json, "\"none\"");
  EXPECT_EQ(call("ffmpeg_set_path", Json{{"path", nullptr}}).json, "\"none\"");
  // The surrounding spaces come back, so the dispatcher does not trim text.
  EXPECT_EQ(call("ffmpeg_set_path", Json{{"path", " /usr/bin/ffmpeg "}}).json, "\" /usr/bin/ffmpeg \"");
  // Being optional excuses absence and null only; a value that is present must have the declared
  // type.
  EXPECT_EQ(rejection_text(call("ffmpeg_set_path", Json{{"path", 1.5}})),
            "invalid args `path` for command `ffmpeg_set_path`: invalid type: floating point `1.5`, expected a string");
}

TEST(TypeMismatch, DescribesTheMismatch) {
  // Two variants take the "`a` or `b`" wording and four take "one of", so both forms are checked
  // below.
  static constexpr std::string_view kTwo[] = {"parakeet", "fun_asr_nano"};
  static constexpr std::string_view kFour[] = {"alternate", "derived", "sidecar", "poster"};
  struct Case {
    ArgSpec spec;
    Json value;
    std::optional<std::string> problem;
  };
  // The integer rows sit on the edge of the range: 9223372036854775807 fits, and one more is an
  // invalid value rather than an invalid type. A whole float such as 5.0 is no integer, while an
  // integer is accepted where a number is declared. In lists the reported problem is that of the
  // offending item, as with the string in `[1, "2"]`. Records pass as an object or an array
  // whatever they contain.
  const Case cases[] = {
      {{"n", ArgType::Integer}, 5, std::nullopt},
      {{"n", ArgType::Integer}, -5, std::nullopt},
      {{"n", ArgType::Integer}, 9223372036854775807ULL, std::nullopt},
      {{"n", ArgType::Integer}, 9223372036854775808ULL, "invalid value: integer `9223372036854775808`, expected i64"},
      {{"n", ArgType::Integer}, 5.0, "invalid type: floating point `5.0`, expected i64"},
      {{"n", ArgType::Integer}, "5", "invalid type: string \"5\", expected i64"},
      {{"n", ArgType::Number}, 5, std::nullopt},
      {{"n", ArgType::Number}, 0.25, std::nullopt},
      {{"n", ArgType::Number}, "x", "invalid type: string \"x\", expected f64"},
      {{"b", ArgType::Boolean}, 0, "invalid type: integer `0`, expected a boolean"},
      {{"l", ArgType::IntegerList}, Json::array({1, 2}), std::nullopt},
      {{"l", ArgType::IntegerList}, Json::array({1, "2"}), "invalid type: string \"2\", expected i64"},
      {{"l", ArgType::IntegerList}, Json::object(), "invalid type: map, expected a sequence"},
      {{"l", ArgType::TextList}, Json::array({"a", 1}), "invalid type: integer `1`, expected a string"},
      {{"r", ArgType::Record, false, "ExportLogsRequest"}, Json::object(), std::nullopt},
      {{"r", ArgType::Record, false, "ExportLogsRequest"}, Json::array({true}), std::nullopt},
      {{"r", ArgType::Record, false, "ExportLogsRequest"}, "x",
       "invalid type: string \"x\", expected struct ExportLogsRequest"},
      {{"e", ArgType::Enum, false, "SpeechModel", kTwo}, "parakeet", std::nullopt},
      {{"e", ArgType::Enum, false, "SpeechModel", kTwo}, "fun_asr_nano", std::nullopt},
      {{"e", ArgType::Enum, false, "SpeechModel", kTwo}, "Parakeet",
       "unknown variant `Parakeet`, expected `parakeet` or `fun_asr_nano`"},
      {{"e", ArgType::Enum, false, "SpeechModel", kTwo}, "",
       "unknown variant ``, expected `parakeet` or `fun_asr_nano`"},
      {{"e", ArgType::Enum, false, "SpeechModel", kTwo}, 2, "invalid type: integer `2`, expected enum SpeechModel"},
      {{"e", ArgType::Enum, false, "SpeechModel", kTwo}, Json{{"parakeet", nullptr}},
       "invalid type: map, expected enum SpeechModel"},
      {{"e", ArgType::Enum, false, "ResourceRole", kFour}, "poster", std::nullopt},
      {{"e", ArgType::Enum, false, "ResourceRole", kFour}, "unknown",
       "unknown variant `unknown`, expected one of `alternate`, `derived`, `sidecar`, `poster`"},
      {{"a", ArgType::Any}, Json::array(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(type_mismatch(c.spec, c.value), c.problem) << c.value.dump();
}

TEST_F(InvokeTest, SynchronousBodiesAnswerInlineOnTheCallingThread) {
  // Needs no lock, because the body is expected to run on this very thread before invoke_handler
  // returns.
  std::thread::id body_thread;
  ASSERT_TRUE(dispatcher.register_body("list_system_fonts", [&](Call&) -> Outcome {
    body_thread = std::this_thread::get_id();
    return Json::array();
  }));
  ASSERT_TRUE(dispatcher.invoke_handler({"list_system_fonts", Json::object(), answers.resolver()}));
  // Stops the test when there is no answer yet, since reading entry 0 below would throw.
  ASSERT_EQ(answers.size(), 1u);  // answered before invoke_handler returned
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_EQ(answers.at(0).thread, std::this_thread::get_id());
  EXPECT_EQ(answers.at(0).answer.json, "[]");
}

TEST_F(InvokeTest, AsynchronousCallsAnswerOnceFromTheirTasksSeveralAtATime) {
  // Every task waits until all of them run, so they demonstrably run at the same time.
  constexpr int kCalls = 8;
  // Guards `running`, which the tasks raise and wait on together.
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  ASSERT_TRUE(dispatcher.register_body("library_snapshot_other_channel", [&](Call& c) -> Outcome {
    std::unique_lock lock(m);
    ++running;
    cv.notify_all();
    // The wait releases the lock, so the other tasks can enter and be counted. If calls ran one
    // after another, the first would wait out its 5 seconds and answer with the error "alone",
    // which the check of `ok` below catches.
    if (!cv.wait_for(lock, 5s, [&] { return running == kCalls; })) return std::unexpected(CommandError::message("alone"));
    return Json(c.text("identifier"));
  }));
  for (int i = 0; i < kCalls; ++i) {
    // Each call carries its own identifier, `0` to `7`, which its body returns as the answer.
    EXPECT_TRUE(dispatcher.invoke_handler(
        {"library_snapshot_other_channel", Json{{"identifier", std::to_string(i)}}, answers.resolver()}));
  }
  ASSERT_TRUE(answers.wait_for(kCalls));
  std::this_thread::sleep_for(20ms);  // a second answer to any call would land here
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  // Eight distinct answers show that no task was given another call's payload.
  std::set<std::string> seen;
  for (int i = 0; i < kCalls; ++i) {
    const auto e = answers.at(i);
    EXPECT_TRUE(e.answer.ok) << e.answer.json;
    // The answer has to come from a task's thread, not from the one that made the call.
    EXPECT_NE(e.thread, std::this_thread::get_id());
    seen.insert(e.answer.json);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
}

TEST_F(InvokeTest, AsynchronousCommandsUseTheGivenSpawner) {
  // The spawner only stores tasks, so the test decides when the work happens.
  std::vector<std::function<void()>> queued;
  Dispatcher deferred(states, [&](std::function<void()> task) { queued.push_back(std::move(task)); });
  ASSERT_TRUE(deferred.register_body("library_detect_other_channels", [](Call&) -> Outcome { return Json(); }));
  ASSERT_TRUE(deferred.invoke_handler({"library_detect_other_channels", Json::object(), answers.resolver()}));
  EXPECT_EQ(answers.size(), 0u);  // the handler never waits for the task
  ASSERT_EQ(queued.size(), 1u);
  // Runs the task on the test's own thread, so its answer is recorded by the time the call returns
  // and no wait is needed.
  queued.front()();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers.at(0).answer.ok);
  EXPECT_EQ(answers.at(0).answer.json, "null");  // nothing answers null, not an empty object
}

TEST_F(InvokeTest, ATaskDroppedByTheSpawnerStillRejectsItsCall) {
  // This spawner discards its task, and with it the last owner of the invocation. The resolver's
  // destructor then rejects the call.
  Dispatcher dropping(states, [](std::function<void()>) {});
  ASSERT_TRUE(dropping.invoke_handler({"library_detect_other_channels", Json::object(), answers.resolver()}));
  // No wait is needed: the invocation is destroyed on this thread before invoke_handler has
  // returned to the test.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers.at(0).answer.ok);
}

TEST_F(InvokeTest, ErrorShapes) {
  ASSERT_TRUE(dispatcher.register_body("player_engine_name", [](Call&) -> Outcome {
    // A plain message is answered as a JSON string, not as an object with a code.
    return std::unexpected(CommandError::message("no player"));
  }));
  // An exception from a body must come back as a rejection that carries the command's name and the
  // exception's text.
  ASSERT_TRUE(dispatcher.register_body("list_files_v3", [](Call&) -> Outcome { throw std::runtime_error("boom"); }));
  const Answer message = call("player_engine_name");
  EXPECT_FALSE(message.ok);
  EXPECT_EQ(message.json, "\"no player\"");
  const Answer thrown = call("list_files_v3", Json{{"path", "/"}});
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(rejection_text(thrown), "command list_files_v3 failed: boom");
}

TEST_F(InvokeTest, ApiErrorsKeepTheirMemberOrder) {
  // The asset id selects the error: 1 gives one without a reason, any other value one with it.
  ASSERT_TRUE(dispatcher.register_body("get_playback_position", [](Call& c) -> Outcome {  // "assetId": integer
    if (c.integer("assetId") == 1) {
      return std::unexpected(CommandError::api(app_file::file_error(app_file::ErrorCode::FileNotFound, "gone")));
    }
    return std::unexpected(CommandError::api(app_file::api_error_with_reason(
        app_file::ErrorCode::PermissionDenied, "VAULT_LOCKED", "vault must be unlocked")));
  }));
  const Answer plain = call("get_playback_position", Json{{"assetId", 1}});
  EXPECT_FALSE(plain.ok);
  // The raw text is compared, which makes the order of the members part of the check; the reason
  // comes last when there is one.
  EXPECT_EQ(plain.json, R"({"code":"FILE_NOT_FOUND","message":"gone"})");
  const Answer with_reason = call("get_playback_position", Json{{"assetId", 2}});
  EXPECT_EQ(with_reason.json,
            R"({"code":"PERMISSION_DENIED","message":"vault must be unlocked","reason":"VAULT_LOCKED"})");
}

TEST_F(InvokeTest, CommandsWithoutABodyAnswerNotAvailableInTheirShape) {
  // The same sentence arrives in two shapes depending on the command: a plain string here, and for
  // list_medias an object with a code and a message. No body is registered in this test and the
  // registry stays empty, as state is not checked for such commands.
  const Answer sync = call("e2e_get_capabilities");
  EXPECT_FALSE(sync.ok);
  EXPECT_EQ(rejection_text(sync), "command e2e_get_capabilities is not available in this build");
  const Answer async = call("list_medias", Json{{"criteria", Json::object()}});
  EXPECT_FALSE(async.ok);
  EXPECT_EQ(async.json,
            R"({"code":"INTERNAL_ERROR","message":"command list_medias is not available in this build"})");
  // The data arguments are still checked against the contract.
  EXPECT_EQ(rejection_text(call("export_media_copies", Json{{"mediaIds", Json::array()}})),
            "command export_media_copies missing required key targetDir");
  // A wrong type is reported ahead of the not-available answer, just as it would be ahead of a
  // body.
  EXPECT_EQ(rejection_text(call("import_task_status", Json{{"taskId", 5}})),
            "invalid args `taskId` for command `import_task_status`: invalid type: integer `5`, expected a string");
  // "moveTo" is optional: the call gets past the argument check.
  EXPECT_EQ(Json::parse(call("libraries_delete", Json{{"id", "lib-1"}}).json).at("message"),
            "command libraries_delete is not available in this build");
}

// Enumerations accept exactly their names, and the media criteria may be left out; the check
// runs before any body (here: before the not-available answer).
TEST_F(InvokeTest, EnumerationsAndOptionalCriteriaAreCheckedBeforeTheBody) {
  struct Case {
    const char* command;
    Json payload;
    const char* rejection;  // nullptr: the arguments pass
  };
  // Null stands for absence in an optional member, as with `source` and `criteria`, while a value
  // that is present must be an exact variant name: `official` is known and `Official` is not. The
  // two commands that take a role differ: update_media_resource_role accepts any text, whereas
  // attach_media_resource refuses a name outside its four. File type 9 passes because only its
  // being an integer is checked here.
  const Case cases[] = {
      {"ai_speech_install", Json{{"model", "parakeet"}}, nullptr},
      {"ai_speech_install", Json{{"model", "fun_asr_nano"}, {"source", nullptr}}, nullptr},
      {"ai_speech_install", Json{{"model", "parakeet"}, {"source", "hf_mirror"}}, nullptr},
      {"ai_speech_install", Json{{"model", "whisper"}},
       "invalid args `model` for command `ai_speech_install`: unknown variant `whisper`, expected `parakeet` or "
       "`fun_asr_nano`"},
      {"ai_speech_install", Json{{"model", "parakeet"}, {"source", "mirror"}},
       "invalid args `source` for command `ai_speech_install`: unknown variant `mirror`, expected `official` or "
       "`hf_mirror`"},
      {"ai_semantic_install", Json{{"source", "Official"}},
       "invalid args `source` for command `ai_semantic_install`: unknown variant `Official`, expected `official` or "
       "`hf_mirror`"},
      {"ai_speech_remove", Json{{"model", 1}},
       "invalid args `model` for command `ai_speech_remove`: invalid type: integer `1`, expected enum SpeechModel"},
      {"generate_subtitles",
       Json{{"mediaId", 1}, {"resourceId", 2}, {"model", "PARAKEET"}, {"replace", false}},
       "invalid args `model` for command `generate_subtitles`: unknown variant `PARAKEET`, expected `parakeet` or "
       "`fun_asr_nano`"},
      {"media_identity_set_strategy", Json{{"strategy", "path_plus_inode"}}, nullptr},
      {"media_identity_set_strategy", Json{{"strategy", "inode"}},
       "invalid args `strategy` for command `media_identity_set_strategy`: unknown variant `inode`, expected "
       "`path_only` or `path_plus_inode`"},
      {"update_media_resource_role", Json{{"resourceId", 3}, {"role", "sidecar"}}, nullptr},
      // A role the body does not know is its own refusal ("unknown role"), in any letter case.
      {"update_media_resource_role", Json{{"resourceId", 3}, {"role", "unknown"}}, nullptr},
      {"update_media_resource_role", Json{{"resourceId", 3}, {"role", "Poster"}}, nullptr},
      {"update_media_resource_role", Json{{"resourceId", 3}, {"role", 4}},
       "invalid args `role` for command `update_media_resource_role`: invalid type: integer `4`, expected a string"},
      {"attach_media_resource", Json{{"assetId", 3}, {"path", "/x"}, {"role", "cover"}},
       "invalid args `role` for command `attach_media_resource`: unknown variant `cover`, expected one of "
       "`alternate`, `derived`, `sidecar`, `poster`"},
      // The type of a manual item is a number; its range is the body's to check.
      {"create_manual_media", Json{{"title", "t"}, {"fileType", 2}}, nullptr},
      {"create_manual_media", Json{{"title", "t"}, {"fileType", 9}}, nullptr},
      {"create_manual_media", Json{{"title", "t"}, {"fileType", "video"}},
       "invalid args `fileType` for command `create_manual_media`: invalid type: string \"video\", expected i64"},
      {"list_medias", Json::object(), nullptr},
      {"list_medias", Json{{"criteria", nullptr}, {"limit", 10}}, nullptr},
      {"count_medias", Json::object(), nullptr},
      {"count_hidden_offline_media", Json{{"criteria", nullptr}}, nullptr},
      {"media_capture_histogram", Json::object(), nullptr},
      {"list_tag_facets", Json{{"criteria", nullptr}}, nullptr},
      {"list_medias", Json{{"criteria", 5}},
       "invalid args `criteria` for command `list_medias`: invalid type: integer `5`, expected struct MediaCriteria"},
  };
  for (const Case& c : cases) {
    const Answer a = call(c.command, c.payload);
    // No bodies are registered, so a call that passes its checks fails as well; the text below
    // tells the two outcomes apart.
    EXPECT_FALSE(a.ok);
    const Json answer = Json::parse(a.json);
    if (c.rejection) {
      EXPECT_EQ(answer, c.rejection) << c.command << " " << c.payload.dump();
    } else {
      const std::string expected = std::string("command ") + c.command + " is not available in this build";
      // The not-available answer is an object for some commands and a string for others, so the
      // message is taken from whichever shape arrived.
      EXPECT_EQ(answer.is_object() ? answer.at("message") : answer, expected) << c.payload.dump();
    }
  }
}

TEST_F(InvokeTest, StateRejectionsNameTheKeyOfTheCommand) {
  struct Case {
    const char* command;
    Json payload;
    const char* key;
  };
  // The key is the name under which the command declares its state, so it varies between commands:
  // `store`, `database` or `state`.
  const Case cases[] = {
      {"media_identity_get_strategy", Json::object(), "store"},
      {"list_volumes", Json::object(), "database"},
      {"e2e_recovery_gate_status", Json::object(), "database"},
      {"e2e_delete_workspace", Json{{"request", Json::object()}}, "database"},
      {"lib_server_status", Json::object(), "state"},
      {"e2e_get_file_name_config", Json::object(), "store"},
  };
  for (const Case& c : cases) {
    // A body has to be registered, because without one the state is not checked and the call would
    // be answered as not available.
    ASSERT_TRUE(dispatcher.register_body(c.command, [](Call&) -> Outcome { return Json(); }));
    const Answer a = call(c.command, c.payload);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(rejection_text(a), state_not_managed_message(c.command, c.key));
    // The line above builds its expectation with the function under test, so this one spells out
    // the field and the command separately and would catch the two being swapped.
    EXPECT_NE(a.json.find(std::string("field `") + c.key + "` on command `" + c.command + "`"), std::string::npos);
  }
}

// When the start could not open the library, a call that needs it says so in words: that the
// key did not open it, or why it was not opened. Other missing state keeps its message.
TEST_F(InvokeTest, CallsThatNeedALibraryTheStartCouldNotOpenSayWhy) {
  struct Case {
    const char* name;
    std::optional<app::StartupFailure> failure;
    std::string library;  // what list_volumes and libraries_list answer
  };
  // The last member of a failure selects the sentence: true gives the fixed text about a wrong key
  // or a damaged file, false quotes the recorded error. The third case has no failure, so the
  // generic message about missing state is expected.
  const Case cases[] = {
      {"the key opens no database", app::StartupFailure{"Failed to initialize database: file is not a database",
                                                        "/d/db-backups", true},
       "The library could not be opened: the database key is wrong or the file is damaged."},
      {"another failure", app::StartupFailure{"Failed to run migrations: disk I/O error", "/d/db-backups", false},
       "The library could not be opened: Failed to run migrations: disk I/O error"},
      {"no failure recorded", std::nullopt,
       state_not_managed_message("list_volumes", "database")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps an earlier failure from leaking into the next one. The
    // fixture's own dispatcher still holds the old registry, so the calls go through `fresh`.
    states = std::make_shared<app::StateRegistry>();
    Dispatcher fresh{states};
    for (const char* command : {"list_volumes", "libraries_list", "media_identity_get_strategy"}) {
      ASSERT_TRUE(fresh.register_body(command, [](Call&) -> Outcome { return Json(); }));
    }
    // In the third case no StartupFailureState is managed at all, so the lookup itself comes back
    // empty.
    if (c.failure) states->manage(app::StartupFailureState{c.failure});
    auto ask = [&](const char* command) {
      // Works like the fixture's call(), but on the dispatcher of this case and with a longer time
      // limit.
      const std::size_t before = answers.size();
      fresh.dispatch({command, Json::object(), answers.resolver()});
      EXPECT_TRUE(answers.wait_for(before + 1, 120s));
      return answers.at(before).answer;
    };
    const Answer volumes = ask("list_volumes");
    EXPECT_FALSE(volumes.ok);
    EXPECT_EQ(rejection_text(volumes), c.library);
    const Answer libraries = ask("libraries_list");
    EXPECT_FALSE(libraries.ok);
    // libraries_list declares its state as `pool` and list_volumes as `database`. With a recorded
    // failure both give the same sentence; without one each names its own key.
    EXPECT_EQ(rejection_text(libraries),
              c.failure ? c.library : state_not_managed_message("libraries_list", "pool"));
    // State that is not the library's is still named as missing.
    EXPECT_EQ(rejection_text(ask("media_identity_get_strategy")),
              state_not_managed_message("media_identity_get_strategy", "store"));
  }
}

TEST_F(InvokeTest, RegisteringABody) {
  EXPECT_TRUE(dispatcher.register_body("list_volumes", [](Call&) -> Outcome { return Json(); }));
  EXPECT_TRUE(dispatcher.has_body("list_volumes"));
  // A second body for the same command is refused, and so are the near-miss name and the empty
  // body that follow.
  EXPECT_FALSE(dispatcher.register_body("list_volumes", [](Call&) -> Outcome { return Json(); }));
  EXPECT_FALSE(dispatcher.register_body("list_volume", [](Call&) -> Outcome { return Json(); }));
  EXPECT_FALSE(dispatcher.register_body("rescan_volumes", Body{}));
  // The refused empty body must leave no trace, so the command still counts as having none.
  EXPECT_FALSE(dispatcher.has_body("rescan_volumes"));
}

TEST_F(InvokeTest, TextPayloads) {
  ASSERT_TRUE(dispatcher.register_body("import_task_status", [](Call& c) -> Outcome { return Json(c.text("taskId")); }));
  ASSERT_TRUE(dispatcher.register_body("get_app_capabilities", [](Call&) -> Outcome { return Json(true); }));
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string json;
  };
  // An empty text becomes an empty object and so lacks the required key, whereas the two control
  // bytes do not parse and become a byte payload. The unknown name shows that dispatch_text
  // answers such calls itself.
  const Case cases[] = {
      {"import_task_status", R"({"taskId":"t"})", true, "\"t\""},
      {"import_task_status", "", false, "\"command import_task_status missing required key taskId\""},
      {"import_task_status", "\x01\x02", false,
       "\"command import_task_status expected a value for key taskId but the IPC call used a bytes payload\""},
      {"get_app_capabilities", "not json", true, "true"},  // no data argument: the payload is ignored
      {"nope", "{}", false, "\"Command nope not found\""},
  };
  for (const Case& c : cases) {
    // A promise can be set once, so a second answer to the same call would throw. The callback
    // refers to this local, and waiting on the future below ensures the answer has come before the
    // case ends.
    std::promise<Answer> promise;
    auto future = promise.get_future();
    dispatcher.dispatch_text(c.command, c.args, [&](Answer a) { promise.set_value(std::move(a)); });
    const Answer a = future.get();
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.json, c.json);
  }
}

TEST(Resolver, AnswersOnce) {
  int count = 0;
  Answer last;
  {
    // The inner scope ends the resolver's life before the count is read, so the destructor is
    // tested along with the second resolve.
    Resolver r([&](Answer a) {
      ++count;
      last = std::move(a);
    });
    r.resolve({true, "1"});
    r.resolve({true, "2"});
    EXPECT_TRUE(r.answered());
  }
  // One call in total means that neither the second answer nor the destructor reached the
  // callback, and the value kept is the first.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(last.json, "1");
}

}  // namespace
}  // namespace kz::commands
