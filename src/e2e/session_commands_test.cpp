// The session, file, audit-log and cleanup commands through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "e2e-core/encrypt.hpp"
#include "e2e-core-testing/damage.hpp"
#include "e2e/journal_capture.hpp"
#include "e2e/sessions_test_support.hpp"
#include "monitoring/audit_log.hpp"
#include "monitoring/journal.hpp"
#include "test-support/log_capture.hpp"

namespace kz::e2e {
namespace {

using Json = nlohmann::ordered_json;

// Journal events of this process, kept for the tests: the one collecting sink every vault
// test of this binary shares (the sinks are installed once per process).
struct JournalRecorder {
  // The sink outlives each test, so events left by one test are still there for the next unless
  // someone drains them with `take()`.
  static test::CollectingSink& instance() { return test::journal(); }
};

std::string read_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they lie on disk. A file that can't be opened reads as an empty
  // string, so compare the result with non-empty text.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `ordered_json` keeps the members in the order they were parsed, so comparing this list checks
// the field order of an answer as well as the names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The base fixture hands the same shared stores to the state registry, so a test can set up or
// inspect `sessions_`, `active_` and `cleanup_` directly and the commands see the same objects.
class SessionCommands : public test::VaultStateFixture {
 protected:
  void SetUp() override {
    VaultStateFixture::SetUp();
    // Drops events recorded by earlier tests in this process; the cleanup test counts its events
    // exactly and would fail on leftovers.
    JournalRecorder::instance().take();
  }
  // An open session of a vault, made the active one.
  std::string open_vault(const std::string& vault_id = "vault-1", uint64_t ttl = 1800) {
    // Goes to the store directly, without an unlock command or a keyring. `ttl` is in seconds. The
    // key filled with 0x11 matters: a test that seals a file outside the dispatcher must use the
    // same one for this session to read it.
    auto session = sessions_->open_session(vault_id, 1, ttl, test::key_of(0x11));
    EXPECT_TRUE(session);
    // Replaces whatever session was active before; the earlier session stays open in the store.
    active_->set(session->id);
    return session->id;
  }
  // Writes an input file under `in`, making the folder on first use. The stream is a temporary
  // that closes at the end of its statement, so the text is on disk before the path is returned.
  std::filesystem::path plain_file(const std::string& name, const std::string& text) {
    const auto path = dir_ / "in" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(SessionCommands, CapabilitiesDescribeTheOneProtocolInOrder) {
  const Json caps = ok("e2e_get_capabilities", Json::object());
  EXPECT_EQ(keys_of(caps), (std::vector<std::string>{"native_core_enabled", "default_protocol_version",
                                                      "supports_recovery_package", "supports_device_slots",
                                                      "supports_streaming_file_crypto", "protocols"}));
  // The key check above covers the top level only. The compact dump also fixes the values, the
  // nested protocol entry and its key order, so any added or moved field fails here.
  EXPECT_EQ(caps.dump(),
            R"({"native_core_enabled":true,"default_protocol_version":1,"supports_recovery_package":true,)"
            R"("supports_device_slots":false,"supports_streaming_file_crypto":true,"protocols":[{"version":1,)"
            R"("name":"kelmo-e2e-v1","kdf":"PBKDF2-SHA256","cipher":"AES-256-GCM","file_header_version":2,)"
            R"("keyring_version":1}]})");
}

TEST_F(SessionCommands, StatusAndActiveSessionAnswerOnlyLiveSessions) {
  EXPECT_EQ(ok("e2e_active_session", Json::object()), nullptr);  // no vault open
  // The status command takes `sessionId` at the top level of its arguments, while the close, file
  // and preview commands take `session_id` inside a `request` object.
  EXPECT_EQ(error("e2e_session_status", {{"sessionId", "nope"}}), "session not found");

  const std::string id = open_vault();
  const Json status = ok("e2e_session_status", {{"sessionId", id}});
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"session_id", "vault_id", "protocol_version", "created_at_ms",
                                                       "expires_at_ms", "is_unlocked"}));
  EXPECT_EQ(status["vault_id"], "vault-1");
  EXPECT_EQ(status["is_unlocked"], true);
  // The default ttl of 1800 seconds shows up as 1800 * 1000 = 1'800'000 milliseconds between the
  // two times.
  EXPECT_EQ(status["expires_at_ms"].get<uint64_t>() - status["created_at_ms"].get<uint64_t>(), 1'800'000u);
  EXPECT_EQ(ok("e2e_active_session", Json::object()), status);

  // An expired active session: null, and the slot still names it.
  const std::string expired = open_vault("vault-2", 0);
  // A ttl of 0 is over at once. The vault-1 session is still live, yet the answer is null: the
  // command looks only at the session the slot names and doesn't fall back to another.
  EXPECT_EQ(ok("e2e_active_session", Json::object()), nullptr);
  EXPECT_EQ(active_->active_session_id(), expired);
  EXPECT_EQ(error("e2e_session_status", {{"sessionId", expired}}), "session not found");
}

TEST_F(SessionCommands, CloseSessionTrimsForTheCheckAndSweepsOnlyWhenASessionEnded) {
  EXPECT_EQ(error("e2e_close_session", request({{"session_id", "   "}})), "session_id is required");
  const std::string id = open_vault();
  // Opened through the store and not `open_vault`, so the vault-1 session stays the active one.
  const std::string other = sessions_->open_session("vault-2", 1, 1800, test::key_of(0x22))->id;
  std::filesystem::create_directories(paths_.player_temp_dir);
  std::ofstream(paths_.player_temp_dir / "x.bin") << "plain";

  // An unknown id is a successful answer of false, not an error, and the player's temporary file
  // must survive it.
  EXPECT_EQ(ok("e2e_close_session", request({{"session_id", "unknown"}})), false);
  EXPECT_TRUE(std::filesystem::exists(paths_.player_temp_dir / "x.bin"));

  EXPECT_EQ(ok("e2e_close_session", request({{"session_id", other}})), true);  // not the active one
  EXPECT_EQ(active_->active_session_id(), id);
  // Ending a session clears the whole player folder, even when the session closed was not the
  // active one.
  EXPECT_FALSE(std::filesystem::exists(paths_.player_temp_dir));

  EXPECT_EQ(ok("e2e_close_session", request({{"session_id", id}})), true);
  EXPECT_FALSE(active_->active_session_id());
}

TEST_F(SessionCommands, FilesRoundTripUnderTheStoredNamePattern) {
  // The stored pattern has to win over the `ui-` and `ui` values sent with the request below,
  // which is why the two sets differ.
  states_->get<app::FileNameConfigStore>()->set({{"kz-", "vault"}, false});
  const std::string id = open_vault();
  const auto input = plain_file("holiday.jpg", "not really a picture");

  // The input file exists, so the missing session is the only reason for this error.
  EXPECT_EQ(error("e2e_encrypt_file", request({{"session_id", "gone"}, {"input_path", input.string()}})),
            "session not found");
  const Json encrypted = ok("e2e_encrypt_file", request({{"session_id", id},
                                                         {"input_path", input.string()},
                                                         {"output_filename_prefix", "ui-"},
                                                         {"output_filename_suffix", "ui"}}));
  EXPECT_EQ(keys_of(encrypted),
            (std::vector<std::string>{"output_path", "vault_id", "file_id", "plaintext_size", "encrypted_size"}));
  const std::filesystem::path output = encrypted["output_path"].get<std::string>();
  const std::string name = output.filename().string();
  EXPECT_EQ(name.rfind("kz-", 0), 0u) << name;
  EXPECT_EQ(output.extension(), ".vault");
  // The text "not really a picture" is 20 bytes long; the size reported is that of the plaintext,
  // not of the sealed file.
  EXPECT_EQ(encrypted["plaintext_size"], 20);

  const auto back = dir_ / "out" / "back.jpg";
  std::filesystem::create_directories(back.parent_path());
  const Json decrypted = ok("e2e_decrypt_file", request({{"session_id", id},
                                                         {"input_path", output.string()},
                                                         {"output_path", back.string()}}));
  EXPECT_EQ(decrypted["file_id"], encrypted["file_id"]);
  EXPECT_EQ(read_text(back), "not really a picture");

  // A preview lands in the managed cache and goes again; nothing outside the cache is removed.
  const Json preview = ok("e2e_prepare_preview", request({{"session_id", id}, {"input_path", output.string()}}));
  const std::filesystem::path temp = preview["temp_path"].get<std::string>();
  EXPECT_EQ(temp.parent_path(), paths_.preview_temp_dir);
  EXPECT_EQ(read_text(temp), "not really a picture");
  // `back` is an existing file, so the refusal comes from where it lies and not from its absence.
  EXPECT_EQ(error("e2e_cleanup_preview", request({{"temp_path", back.string()}})),
            "temp preview path is outside the managed preview cache");
  // This path begins with the cache folder as text but leaves it through `..`, so a bare prefix
  // comparison would let it pass.
  EXPECT_EQ(error("e2e_cleanup_preview",
                  request({{"temp_path", (paths_.preview_temp_dir / ".." / "out" / "back.jpg").string()}})),
            "temp preview path is outside the managed preview cache");
  EXPECT_TRUE(std::filesystem::exists(back));
  EXPECT_EQ(ok("e2e_cleanup_preview", request({{"temp_path", temp.string()}})), true);
  EXPECT_FALSE(std::filesystem::exists(temp));
  // Removing the same preview twice is no error: the second call answers false because the file is
  // already gone.
  EXPECT_EQ(ok("e2e_cleanup_preview", request({{"temp_path", temp.string()}})), false);
  EXPECT_EQ(error("e2e_cleanup_preview", request({{"temp_path", "  "}})), "temp_path is required");
}

// A damaged vault file is not decrypted, and the answer is the sentence every road that reads one
// says (as the player's), never the reader's own text.
TEST_F(SessionCommands, DamagedFilesAreSaidInTheReadersSentences) {
  const std::string id = open_vault();
  const auto input = plain_file("long.mov", e2e_core::testing::several_chunks_of_plaintext());
  int n = 0;
  for (const auto& c : e2e_core::testing::kDamageCases) {
    SCOPED_TRACE(c.name);
    // Each case seals its own copy under a new name (`damaged1`, `damaged2` and so on), so one
    // kind of damage never adds to another.
    const std::string stem = "damaged" + std::to_string(++n);
    const Json encrypted = ok("e2e_encrypt_file", request({{"session_id", id},
                                                           {"input_path", input.string()},
                                                           {"output_path", (dir_ / "sealed" / (stem + ".kze")).string()}}));
    const std::filesystem::path sealed = encrypted["output_path"].get<std::string>();
    e2e_core::testing::damage_sealed_file(sealed, c.damage);
    const auto back = dir_ / "out" / (stem + ".mov");
    // The target folder is made beforehand, so a missing folder can't be the cause of the failure
    // expected below.
    std::filesystem::create_directories(back.parent_path());
    EXPECT_EQ(error("e2e_decrypt_file",
                    request({{"session_id", id}, {"input_path", sealed.string()}, {"output_path", back.string()}})),
              e2e_core::sealed_file_sentence(c.fault, "decrypted"));
    // A failed decryption must leave nothing at the target path, not even the chunks read before
    // the damage.
    EXPECT_FALSE(std::filesystem::exists(back));
  }
}

TEST_F(SessionCommands, AuditLogReadsNewestFirstWithinItsLimitsAndPassesOverDamagedLines) {
  EXPECT_EQ(ok("e2e_get_audit_log", request(Json::object())).dump(), R"({"events":[],"pending_cleanup_count":0})");

  std::filesystem::create_directories(paths_.audit_log_file.parent_path());
  {
    std::ofstream log(paths_.audit_log_file);
    for (int i = 1; i <= 120; ++i) {
      // The bad line sits between events 109 and 110, inside the newest 20 (101 to 120). The
      // default limit must still yield 20 events, so a skipped line may not use up a place.
      if (i == 110) log << "{\"timestamp_ms\": oops\n";  // a damaged line among the newest
      log << monitoring::audit_event_json({static_cast<uint64_t>(i), "media_cleanup_completed", "success",
                                           "vault-1", i, std::nullopt, std::nullopt, "m"})
          << "\n";
    }
    // The torn line carries timestamp 121, higher than any whole event; the newest event answered
    // must nevertheless be 120.
    log << "\n   \n{\"timestamp_ms\":121,\"event_ty";  // blank lines and a line torn by a crash
  }
  e2e_core::CleanupStore& store = *cleanup_;
  // One queued task gives the pending count something to report; it is 1 whatever limit is asked
  // for.
  store.update([](auto& tasks) { tasks.push_back(e2e_core::CleanupTask{"t1", 1, "vault-1", "/a", "/b", 1, "r"}); });

  struct Case {
    Json limit;  // null: absent
    std::size_t count;
  };
  // An absent limit means 20, 0 is raised to 1 and 500 is cut to 100. The log holds 120 whole
  // events, so the limit and not the log's length decides each count.
  for (const auto& c : std::vector<Case>{{nullptr, 20}, {0, 1}, {1, 1}, {100, 100}, {500, 100}}) {
    Json body = Json::object();
    if (!c.limit.is_null()) body["limit"] = c.limit;
    const Json answer = ok("e2e_get_audit_log", request(body));
    ASSERT_EQ(answer["events"].size(), c.count) << c.limit;
    EXPECT_EQ(answer["events"][0]["timestamp_ms"], 120);
    EXPECT_EQ(answer["pending_cleanup_count"], 1);
  }
  const Json one = ok("e2e_get_audit_log", request({{"limit", 1}}))["events"][0];
  EXPECT_EQ(keys_of(one), (std::vector<std::string>{"timestamp_ms", "event_type", "status", "vault_id", "media_id",
                                                    "source_path", "target_path", "message"}));
  // An event without a path still has the key, with null as its value.
  EXPECT_EQ(one["source_path"], nullptr);
  EXPECT_EQ(one["media_id"], 120);
  // A negative limit is refused, unlike 0, which is raised to 1.
  EXPECT_NE(error("e2e_get_audit_log", request({{"limit", -1}})).find("limit"), std::string::npos);
}

TEST_F(SessionCommands, CleanupRunDefersLockedVaultsAndDeletesVerifiedSourcesOfOpenOnes) {
  // A plaintext source and its encrypted replacement of vault-1.
  const auto source = plain_file("movie.mov", "plain bytes");
  e2e_core::EncryptFileRequest encrypt{"test", source.string(), (dir_ / "in" / "movie.kze").string(), {}, {}};
  // The key equals the one `open_vault` gives its session; with another, the session opened later
  // could not read this replacement. The temporary key lives until the call returns, so its span
  // stays valid throughout.
  auto replacement = e2e_core::encrypt_file("vault-1", test::key_of(0x11).span(), encrypt);
  ASSERT_TRUE(replacement) << replacement.error();
  ASSERT_TRUE(e2e_core::enqueue_cleanup_task(*cleanup_, paths_.e2e_dir,
                                             {"task-1", 42, "vault-1", source.string(), replacement->output_path, 1,
                                              "encrypted"}));

  // No session of vault-1 is open yet, so the task is deferred: the source stays and the task
  // remains queued for the next run.
  EXPECT_EQ(ok("e2e_run_cleanup_now", Json::object()).dump(),
            R"({"cleanedCount":0,"retainedCount":0,"deferredLockedVaults":1})");
  EXPECT_TRUE(std::filesystem::exists(source));
  // Taking the events empties the sink, so the second `take()` below sees those of the second run
  // alone.
  auto events = JournalRecorder::instance().take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "media_cleanup_manual_run");
  EXPECT_EQ(events[0].message, "Manual cleanup run finished: cleaned=0, retained=0, deferred=1");

  open_vault("vault-1");
  EXPECT_EQ(ok("e2e_run_cleanup_now", Json::object()).dump(),
            R"({"cleanedCount":1,"retainedCount":0,"deferredLockedVaults":0})");
  EXPECT_FALSE(std::filesystem::exists(source));
  events = JournalRecorder::instance().take();
  // The removal of the file is reported first, then the summary of the run; the deferred run had
  // only the summary.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "media_cleanup_completed");
  EXPECT_EQ(events[0].status, monitoring::JournalStatus::success());
  EXPECT_EQ(events[0].media_id, 42);
  EXPECT_EQ(events[0].vault_id, "vault-1");
  EXPECT_EQ(events[0].source_path, source.string());
  EXPECT_EQ(events[0].target_path, replacement->output_path);
  EXPECT_EQ(events[0].message, "Manual cleanup removed stale source file");
  EXPECT_EQ(events[0].trace_id.size(), 32u);
  EXPECT_EQ(events[1].message, "Manual cleanup run finished: cleaned=1, retained=0, deferred=0");
  EXPECT_EQ(ok("e2e_get_audit_log", request(Json::object()))["pending_cleanup_count"], 0);
}

// Whole-file bodies answer from another thread: the dispatch thread is free meanwhile.
TEST_F(SessionCommands, WholeFileWorkDoesNotHoldTheDispatchThread) {
  std::promise<void> release;
  // A shared future can be copied into the runner and into each thread's closure; a plain future
  // is move-only and would not fit in a `std::function`.
  auto gate = release.get_future().share();
  std::atomic<bool> ran{false};
  // A second dispatcher over the same state, whose last argument runs the whole-file bodies. This
  // runner holds each body on its own thread until the gate opens.
  commands::Dispatcher dispatcher(states_, commands::thread_spawner(), [gate, &ran](std::function<void()> task) {
    std::thread([gate, task = std::move(task), &ran] {
      gate.wait();
      ran = true;
      task();
    }).detach();
  });
  register_vault_session_commands(dispatcher);
  std::promise<commands::Answer> encrypted;
  // The session doesn't exist, so the body ends with an error answer once released and `/x` need
  // not be a real file.
  dispatcher.dispatch({"e2e_encrypt_file", request({{"session_id", "none"}, {"input_path", "/x"}}),
                       commands::Resolver([&](commands::Answer a) { encrypted.set_value(std::move(a)); })});
  // The dispatch returned while the body waits; another call is answered meanwhile.
  std::optional<commands::Answer> caps;
  dispatcher.dispatch({"e2e_get_capabilities", Json::object(), commands::Resolver([&](commands::Answer a) { caps = a; })});
  // Checked right after `dispatch` with no waiting: this command has to answer on the calling
  // thread before `dispatch` returns.
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->ok);
  EXPECT_FALSE(ran);
  // Must come before the wait below, since the encrypt body can't answer while the gate is closed.
  release.set_value();
  auto future = encrypted.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // This is the raw JSON of the answer, so the quotes belong to the text; the fixture's `error()`
  // would have removed them.
  EXPECT_EQ(future.get().json, "\"session not found\"");
}

}  // namespace
}  // namespace kz::e2e
