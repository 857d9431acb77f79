/*
 * Exercises the vault settings and the identity strategy against real files in a temporary folder.
 * Most tests write a file, load it and compare both the result and what is on disk afterwards,
 * because some loads write a replacement and others must leave the file alone. Write failures are
 * provoked by putting a plain file where a folder is needed, and log capture shows which failures
 * are reported.
 */
#include "app_state/vault_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_state/identity_config.hpp"
#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return fs_support::testing::read_file(p); }
void write_text(const fs::path& p, std::string_view text) {
  // Makes the folder first, so a test can place a settings file before anything has been saved
  // there.
  fs::create_directories(p.parent_path());
  fs_support::testing::write_plain_file(p, text);
}

TEST(FileNameConfigTest, ValidationTrimsAndRefusesPaths) {
  struct Case {
    FileNameConfig in;
    std::string expected;  // "prefix|suffix" or the error
  };
  // Covers trimming, path refusals and reserved endings. The last two rows are near misses that
  // must pass: "partials" and "partial.kze" contain the reserved word but do not end in
  // ".partial".
  const std::vector<Case> cases = {
      {{"", "kze"}, "|kze"},
      {{"  clip ", "..kze"}, "clip|kze"},
      {{"   ", "..."}, "|"},
      {{"a/b", "kze"}, "prefix must not contain path separators"},
      {{"..", "kze"}, "prefix must be a filename segment"},
      {{"", "x\\y"}, "extension must not contain path separators"},
      {{"", ".partial"}, "extension must not end in \".partial\": the app names its own unfinished files that way"},
      {{"", "Kze.PARTIAL.."}, "extension must not end in \".partial\": the app names its own unfinished files that way"},
      {{"", "partial.checkpoint.json"},
       "extension must not end in \".partial.checkpoint.json\": the app names its own unfinished files that way"},
      {{"", "tmp.0123456789abcdef"},
       "extension must not end in \".tmp.\" and 16 hexadecimal digits: the app names its own unfinished files that way"},
      {{"partial", "partials"}, "partial|partials"},
      {{"", "partial.kze"}, "|partial.kze"},
  };
  for (const auto& c : cases) {
    auto v = validate_file_name_config(c.in);
    // Both outcomes are compared as one text: a valid pattern is joined with a bar, so {"  clip ",
    // "..kze"} shows as "clip|kze", and a refusal shows its error message.
    EXPECT_EQ(v ? v->prefix + "|" + v->suffix : v.error(), c.expected) << c.in.prefix << " / " << c.in.suffix;
  }
}

class StartupLoadTest : public ::testing::Test {
 protected:
  // Must stay declared before paths_, whose initialiser uses it. GoogleTest builds a new fixture
  // for each test, so files do not carry over between tests.
  testing::TempDir dir_;
  AppPaths paths_ = AppPaths::build(dir_ / "data", dir_ / "cache");
};

TEST_F(StartupLoadTest, FileNamePatternComesFromTheFileTheLegacyKeyOrTheDefault) {
  // Fresh: the default is written with "incomplete" false.
  EXPECT_EQ(load_file_name_config(paths_), (FileNameConfigState{{"", "kze"}, false}));
  // Compares the exact text, which fixes the key order, the indent of two blanks and the absence
  // of a final newline.
  EXPECT_EQ(slurp(paths_.file_name_config_file), "{\n  \"prefix\": \"\",\n  \"suffix\": \"kze\",\n  \"incomplete\": false\n}");

  // A corrupt file next to a valid legacy key: the key replaces the file; a missing suffix is empty.
  write_text(paths_.file_name_config_file, "{broken");
  // The nested "e2e" object sits beside the flat dotted key to show that only the flat one is
  // read.
  write_text(paths_.settings_file, R"({"e2e.encryptedFileNameConfig": {"prefix": "clip"}, "e2e": {"x": 1}})");
  EXPECT_EQ(load_file_name_config(paths_), (FileNameConfigState{{"clip", ""}, false}));
  // The broken text has been replaced on disk, so the next load would take "clip" from the file
  // itself.
  EXPECT_NE(slurp(paths_.file_name_config_file).find("\"clip\""), std::string::npos);

  // Once the file exists the key is not read again; the incomplete flag comes from the file.
  write_text(paths_.file_name_config_file, R"({"prefix": "p", "suffix": "s", "incomplete": true, "other": 1})");
  // The legacy key still says "clip" at this point, so getting "p" proves that the file wins. The
  // unknown member "other" is ignored.
  EXPECT_EQ(load_file_name_config(paths_), (FileNameConfigState{{"p", "s"}, true}));

  // A stored pattern that fails validation: the default in memory, the file untouched.
  const std::string bad = R"({"prefix": "..", "suffix": "kze"})";
  write_text(paths_.file_name_config_file, bad);
  EXPECT_EQ(load_file_name_config(paths_), (FileNameConfigState{{"", "kze"}, false}));
  // The refused pattern stays on disk exactly as it was; only the value in memory falls back.
  EXPECT_EQ(slurp(paths_.file_name_config_file), bad);
}

TEST_F(StartupLoadTest, PatternThatCannotBePersistedIsKeptInMemoryWithAWarning) {
  // The pattern file belongs inside this "e2e" folder, so a plain file of that name makes the
  // write fail.
  write_text(paths_.data_dir / "e2e", "a file where the folder should be");
  testing::LogCapture logs;
  EXPECT_EQ(load_file_name_config(paths_), (FileNameConfigState{{"", "kze"}, false}));
  EXPECT_EQ(logs.find(obs::Level::Warn, "[e2e] could not persist the encrypted file name pattern: ").size(), 1u);
}

TEST_F(StartupLoadTest, PersistSetsTheFlagOnlyAfterTheWrite) {
  FileNameConfigStore store({{"p", "s"}, false});
  ASSERT_TRUE(persist_file_name_config(store, paths_.file_name_config_file, true));
  EXPECT_TRUE(store.get().incomplete);
  // A path below a plain file cannot be created, so the second persist fails. It asked for false,
  // and the flag staying true shows that the store was not touched.
  write_text(dir_ / "blocker", "x");
  EXPECT_FALSE(persist_file_name_config(store, dir_ / "blocker" / "file-name.json", false));
  EXPECT_TRUE(store.get().incomplete);
}

TEST_F(StartupLoadTest, AutoLockSettingsDefaultWhereTheFileFailsAndNothingIsWritten) {
  struct Case {
    // No value means that the case runs without a file.
    std::optional<std::string> text;
    AutoLockConfig expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"{}", {}},
      {"not json", {}},
      {R"({"onSleepOrScreenLock": false, "idleMinutes": 5, "panicShortcut": "Ctrl+Alt+L", "x": 1})",
       {false, 5u, "Ctrl+Alt+L"}},
      {R"({"idleMinutes": null, "panicShortcut": null})", {}},
      {R"({"idleMinutes": -1})", {}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes what the previous case wrote, so the existence check below speaks for this case
    // alone.
    fs::remove(paths_.auto_lock_file, ec);
    if (c.text) write_text(paths_.auto_lock_file, *c.text);
    EXPECT_EQ(load_auto_lock_config(paths_.auto_lock_file), c.expected) << (c.text ? *c.text : "<none>");
    // The file exists only if the case wrote it: unlike the pattern loader, this one does not
    // create a file with the defaults.
    EXPECT_EQ(fs::exists(paths_.auto_lock_file), c.text.has_value());
  }
  AutoLockStore store;
  // Checks both ends of a save: the file reads back with the same values, and the store holds them
  // too.
  ASSERT_TRUE(save_auto_lock_config(store, paths_.auto_lock_file, {true, 3u, std::nullopt}));
  EXPECT_EQ(load_auto_lock_config(paths_.auto_lock_file), (AutoLockConfig{true, 3u, std::nullopt}));
  EXPECT_EQ(store.get().idle_minutes, 3u);
}

// Every form a stored setting may take is read back at start as written: an object with any
// subset of the keys, or the three values as an array. Anything else gives the defaults.
TEST_F(StartupLoadTest, AutoLockSettingsLoadEveryAcceptedForm) {
  struct Case {
    std::string text;
    AutoLockConfig expected;
  };
  // The rows include the edges of the range: 4294967295 is accepted, 4294967296 is not. In the
  // refused rows the valid parts are lost as well: "[false,7]" leaves the sleep lock on and the
  // idle time unset.
  const std::vector<Case> cases = {
      {"[false,7,null]", {false, 7u, std::nullopt}},
      {R"([true, null, "Ctrl+Alt+L"])", {true, std::nullopt, "Ctrl+Alt+L"}},
      {R"([false, 4294967295, "Super+L"])", {false, 4294967295u, "Super+L"}},
      {"[true,null,null]", {}},
      {R"({"idleMinutes": 5})", {true, 5u, std::nullopt}},
      {R"({"onSleepOrScreenLock": false})", {false, std::nullopt, std::nullopt}},
      {R"({"panicShortcut": "Ctrl+Shift+K", "unknown": [1, 2]})", {true, std::nullopt, "Ctrl+Shift+K"}},
      // Not a setting: the defaults.
      {"[false,7]", {}},
      {"[false,7,null,1]", {}},
      {R"(["no",7,null])", {}},
      {"[false,-7,null]", {}},
      {"[false,4294967296,null]", {}},
      {"[false,7.5,null]", {}},
      {"[false,7,5]", {}},
      {"[]", {}},
      {"7", {}},
      {R"("idle")", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    write_text(paths_.auto_lock_file, c.text);
    EXPECT_EQ(load_auto_lock_config(paths_.auto_lock_file), c.expected) << c.text;
    EXPECT_EQ(slurp(paths_.auto_lock_file), c.text) << "the load writes nothing";
  }
  // The store bootstrap makes from the array keeps the idle lock on.
  write_text(paths_.auto_lock_file, "[false,7,null]");
  AutoLockStore store(load_auto_lock_config(paths_.auto_lock_file));
  EXPECT_EQ(store.get().idle_minutes, 7u);
  EXPECT_FALSE(store.get().on_sleep_or_screen_lock);
}

TEST_F(StartupLoadTest, IdentityStrategyDefaultsToPathOnly) {
  // Created before the first load, so the check for no records covers the missing file and the
  // unknown strategy as well as the valid one.
  testing::LogCapture logs;
  EXPECT_EQ(load_identity_strategy(paths_.identity_config_file), IdentityStrategy::PathOnly);
  write_text(paths_.identity_config_file, R"({"strategy": "path_plus_inode"})");
  EXPECT_EQ(load_identity_strategy(paths_.identity_config_file), IdentityStrategy::PathPlusInode);
  write_text(paths_.identity_config_file, R"({"strategy": "inode"})");
  // "inode" is not an accepted name, so the default applies without a message.
  EXPECT_EQ(load_identity_strategy(paths_.identity_config_file), IdentityStrategy::PathOnly);
  EXPECT_TRUE(logs.records().empty());
  fs::remove(paths_.identity_config_file);
  // A folder at the file's path exists but cannot be read as text. This sets a read failure, which
  // is logged, apart from a missing file, which is not.
  fs::create_directories(paths_.identity_config_file);  // unreadable as a file
  EXPECT_EQ(load_identity_strategy(paths_.identity_config_file), IdentityStrategy::PathOnly);
  EXPECT_TRUE(logs.contains("failed to read identity config, using default strategy"));
}

}  // namespace
}  // namespace kz::app
