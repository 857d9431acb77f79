/*
 * Checks the vault commands at two levels. The decoder is called directly with one good request
 * and variations that each break a single key, comparing exact error texts. The remaining tests,
 * built only when KZ_KELMOZIB_EXE is defined, start the real executable once per command with its
 * home and data folders inside a temporary directory. State therefore passes from one call to the
 * next only through files on disk, and the order of calls within a test matters.
 */
#include "e2e/e2e_commands.hpp"

#include <gtest/gtest.h>

#include "e2e-vault-multi/recovery_bundle.hpp"

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::e2e {
namespace {

using Json = nlohmann::ordered_json;

TEST(VaultCommandsTest, ToggleRequestDecodingIsStrict) {
  // Besides the five required keys this carries "extra", which shows that unknown keys are
  // tolerated even though decoding is strict about the known ones.
  const Json good = {{"session_id", "s"}, {"media_id", 7}, {"encrypt", true}, {"location", "app_data"},
                     {"source_handling", "keep_source"}, {"extra", 1}};
  auto ok = toggle_request_from_json(good);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->session_id, "s");
  EXPECT_EQ(ok->media_id, 7);
  EXPECT_TRUE(ok->encrypt);
  EXPECT_EQ(ok->location, "app_data");
  EXPECT_EQ(ok->source_handling, "keep_source");

  // A case either drops a key or replaces its value; the unused half stays empty and is skipped in
  // the loop below.
  struct Case {
    std::string drop;  // key left out
    std::pair<std::string, Json> replace;
    std::string error;
  };
  const Case cases[] = {
      {"session_id", {}, "missing field `session_id`"},
      {"media_id", {}, "missing field `media_id`"},
      {"encrypt", {}, "missing field `encrypt`"},
      {"location", {}, "missing field `location`"},
      {"source_handling", {}, "missing field `source_handling`"},
      {"", {"location", "inplace"}, "unknown variant `inplace`, expected `in_place` or `app_data`"},
      {"", {"source_handling", "Delete_source"},
       "unknown variant `Delete_source`, expected `delete_source` or `keep_source`"},
      {"", {"media_id", "7"}, "invalid type for `media_id`, expected an integer"},
      {"", {"media_id", 1.5}, "invalid type for `media_id`, expected an integer"},
      {"", {"encrypt", 1}, "invalid type for `encrypt`, expected a boolean"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy of the good request each time, so exactly one key is wrong and the
    // error can only be about that key.
    Json j = good;
    if (!c.drop.empty()) j.erase(c.drop);
    if (!c.replace.first.empty()) j[c.replace.first] = c.replace.second;
    auto r = toggle_request_from_json(j);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

#ifdef KZ_KELMOZIB_EXE
// The answer (standard output) or, with `error`, the error (standard error) of one call.
std::string run_invoke(const std::filesystem::path& dir, const std::string& command, const std::string& args,
                       bool error = false) {
  // The macro must be a string literal, since it is joined to its neighbours at compile time. The
  // arguments sit inside single quotes for the shell, so neither they nor the path may contain
  // one. For errors the order of redirections counts: standard error is first pointed at the
  // captured pipe, and only then is standard output discarded.
  const std::string cmd = "HOME='" + dir.string() + "' XDG_DATA_HOME='" + (dir / "data").string() +
                          "' XDG_CACHE_HOME='" + (dir / "cache").string() + "' timeout 120 " KZ_KELMOZIB_EXE
                          " invoke " + command + " '" + args + "'" + (error ? " 2>&1 >/dev/null" : " 2>/dev/null");
  return video_frame::test::capture(cmd);
}

TEST(VaultCommandsEndToEnd, TheExecutableAnswersTheThreeCommands) {
  ::kz::testing::TempDir dir;
  // The folder is new, so no pattern has been saved and the current one equals the default.
  EXPECT_EQ(Json::parse(run_invoke(dir, "e2e_get_file_name_config", "{}")),
            Json::parse(R"({"current":{"prefix":"","suffix":"kze"},"default":{"prefix":"","suffix":"kze"}})"));
  // The request is well formed, so it passes decoding and fails only because no session "nobody"
  // was opened.
  const std::string refused = run_invoke(
      dir, "e2e_toggle_media_encryption",
      R"({"request":{"session_id":"nobody","media_id":1,"encrypt":true,"location":"in_place","source_handling":"keep_source"}})",
      true);
  EXPECT_NE(refused.find("session not found"), std::string::npos) << refused;
  // The two refused patterns come before the accepted one.
  const std::string bad = run_invoke(dir, "e2e_rename_encrypted_files", R"({"config":{"prefix":"a/b","suffix":"kze"}})", true);
  EXPECT_NE(bad.find("prefix must not contain path separators"), std::string::npos) << bad;
  const std::string reserved =
      run_invoke(dir, "e2e_rename_encrypted_files", R"({"config":{"prefix":"","suffix":"partial"}})", true);
  // The raw string keeps its backslashes, so the match expects the quotes to be escaped in the
  // printed error.
  EXPECT_NE(reserved.find(R"(extension must not end in \".partial\": the app names its own unfinished files that way)"),
            std::string::npos)
      << reserved;
  // The new library holds no encrypted files, so nothing is left under an old name and the answer
  // is false.
  EXPECT_EQ(Json::parse(run_invoke(dir, "e2e_rename_encrypted_files", R"({"config":{"prefix":"clip","suffix":"kze"}})")),
            Json::parse(R"({"skipped":false})"));
  // A separate process reads the pattern back, which proves that the rename saved it to disk and
  // not just in memory.
  EXPECT_EQ(Json::parse(run_invoke(dir, "e2e_get_file_name_config", "{}"))["current"],
            Json::parse(R"({"prefix":"clip","suffix":"kze"})"));
}

// Auto-lock and recovery files through the real executable: the default setting, and the summary
// of a data file written by the vault library.
TEST(VaultCommandsEndToEnd, TheExecutableAnswersAutoLockAndRecoveryFileCommands) {
  ::kz::testing::TempDir dir;
  EXPECT_EQ(Json::parse(run_invoke(dir, "e2e_get_auto_lock", "{}")),
            Json::parse(R"({"onSleepOrScreenLock":true,"idleMinutes":null,"panicShortcut":null})"));
  e2e_vault::RecoveryEntry entry;
  entry.vault_id = "v-1";
  // 43 letters and one "=" make 44 base64 characters, which decode to 33 - 1 = 32 bytes.
  entry.vault_key_base64 = std::string(43, 'A') + "=";
  entry.created_at_ms = 7;
  const auto data = dir.path() / "backup.kzrd";
  auto written = e2e_vault::write_recovery_bundle_data({entry}, 3, data);
  ASSERT_TRUE(written) << written.error();
  // The generation 3 and the single entry passed to the writer must come back as
  // recovery_generation and vault_count.
  const Json info = Json::parse(run_invoke(dir, "e2e_inspect_recovery_bundle",
                                           R"({"request":{"data_path":")" + data.string() + R"("}})"));
  EXPECT_EQ(info["version"], 1);
  EXPECT_EQ(info["key_id"], written->key_id);
  EXPECT_EQ(info["recovery_generation"], 3);
  EXPECT_EQ(info["vault_count"], 1);
  // Zero is one below the smallest accepted value, while the default above shows null for no idle
  // limit.
  const std::string refused =
      run_invoke(dir, "e2e_set_auto_lock", R"({"config":{"idleMinutes":0}})", true);
  EXPECT_NE(refused.find("idle minutes must be at least 1"), std::string::npos) << refused;
}
#endif

}  // namespace
}  // namespace kz::e2e
