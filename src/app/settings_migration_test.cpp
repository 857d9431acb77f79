/*
 * Runs the migration on real files in a temporary data folder and checks the settings text, the
 * files left behind, the returned counts and the log. Each test writes its own starting files
 * through the fixture, calls the migration and reads the folder back. The cases cover no legacy
 * files, keys already present, unreadable legacy files, corrupt settings and a write that fails.
 */
#include "app/settings_migration.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettingsMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests write "settings.json" by name in the data folder and read it back through
    // paths.settings_file, so both must lead to the same file.
    paths = AppPaths::build(dir.path() / "data", dir.path() / "cache");
    fs::create_directories(paths.data_dir);
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(paths.data_dir / name, std::ios::binary) << text;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool has(const std::string& name) { return fs::exists(paths.data_dir / name); }
  bool logged(std::string_view fragment) {
    for (const auto& record : logs.records()) {
      // The level name is put in front so that a fragment can check it too, as in "WARN
      // [settings-migration]".
      const std::string line = std::string(obs::level_name(record.level)) + " " + record.message;
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  kz::testing::TempDir dir;
  AppPaths paths;
  kz::testing::LogCapture logs;
};

TEST_F(SettingsMigrationTest, NothingToMigrateLeavesSettingsUntouched) {
  write("settings.json", R"({"app.x": 1})");
  struct stat before{};
  ASSERT_EQ(::stat(paths.settings_file.c_str(), &before), 0);
  auto result = migrate_legacy_settings(paths);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files_absorbed, 0u);
  struct stat after{};
  ASSERT_EQ(::stat(paths.settings_file.c_str(), &after), 0);
  // Equal text alone would not show this: a replacement file with the same content would normally
  // have another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_EQ(read(paths.settings_file), R"({"app.x": 1})");
  // The summary line is logged only after a merge, so a run with nothing to absorb stays silent.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SettingsMigrationTest, ExistingKeysWinAndAbsorbedFilesAreRemoved) {
  write("settings.json", R"({"app.importThumbnails": true, "zeta": 0})");
  write("preferences.json", R"({"importThumbnails": false})");
  write("library-settings.json", R"({"sort": {"by": "name", "dir": [1, 2]}, "a": null})");
  auto result = migrate_legacy_settings(paths);
  ASSERT_TRUE(result) << result.error();
  // Three legacy members are read, but "app.importThumbnails" is already set, which leaves
  // "library.sort" and "library.a". The null value counts as a key like any other.
  EXPECT_EQ(result->keys_added, 2u);
  EXPECT_EQ(result->files_absorbed, 2u);
  EXPECT_FALSE(has("preferences.json"));
  EXPECT_FALSE(has("library-settings.json"));
  const std::string text = read(paths.settings_file);
  const json expected = {{"app.importThumbnails", true},
                         {"library.a", nullptr},
                         {"library.sort", {{"by", "name"}, {"dir", {1, 2}}}},
                         {"zeta", 0}};
  // Compares the text and not the parsed value, so a change in indentation or key order fails
  // here.
  EXPECT_EQ(text, expected.dump(2));  // two-space indentation, keys ascending, objects kept whole
  EXPECT_TRUE(logged("[settings-migration] legacy preference files merged into settings.json keys_added=2 "
                     "files_absorbed=2"));

  // A second run finds nothing left.
  auto again = migrate_legacy_settings(paths);
  // The legacy files are gone, so this run returns before the write and leaves the text as it was.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files_absorbed, 0u);
  EXPECT_EQ(read(paths.settings_file), text);
}

TEST_F(SettingsMigrationTest, UnreadableLegacyFilesStayInPlace) {
  write("preferences.json", R"({"theme": "dark"})");
  // Valid JSON of the wrong type here, and cut-off JSON on the next line: both are refused by the
  // same reader and must be kept, while the good file beside them is still absorbed.
  write("library-settings.json", R"([1, 2])");
  write("e2e-settings.json", R"({"broken": )");
  auto result = migrate_legacy_settings(paths);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files_absorbed, 1u);
  EXPECT_FALSE(has("preferences.json"));
  EXPECT_TRUE(has("library-settings.json"));
  EXPECT_TRUE(has("e2e-settings.json"));
  EXPECT_EQ(json::parse(read(paths.settings_file)), (json{{"app.theme", "dark"}}));  // created when missing
  EXPECT_TRUE(logged("WARN [settings-migration] legacy file unreadable, leaving it in place path=" +
                     (paths.data_dir / "e2e-settings.json").string()));
  EXPECT_TRUE(logged("WARN [settings-migration] legacy file unreadable, leaving it in place path=" +
                     (paths.data_dir / "library-settings.json").string()));
}

TEST_F(SettingsMigrationTest, CorruptSettingsAreSetAsideBeforeBeingReplaced) {
  write("settings.json", "{not json");
  // A legacy file is needed to get as far as the quarantine; without one the migration returns
  // early and the corrupt settings stay in place.
  write("e2e-settings.json", R"({"encryptedFileNameConfig": {"prefix": "p"}})");
  auto result = migrate_legacy_settings(paths);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(json::parse(read(paths.settings_file)), (json{{"e2e.encryptedFileNameConfig", {{"prefix", "p"}}}}));
  int aside = 0;
  // The name of the file set aside is known only by its beginning, so the folder is searched for
  // it. Its content must be the corrupt text, byte for byte.
  for (const auto& entry : fs::directory_iterator(paths.data_dir)) {
    if (entry.path().filename().string().starts_with("settings.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(read(entry.path()), "{not json");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(SettingsMigrationTest, AFailedWriteLeavesTheLegacyFilesForTheNextRun) {
  write("preferences.json", R"({"theme": "dark"})");
  write("blocker", "a file where a folder should be");
  // The parent of the settings path is now a regular file, so nothing can be created there. The
  // path also counts as not existing, so no quarantine is tried and the error comes from the
  // write.
  paths.settings_file = paths.data_dir / "blocker" / "settings.json";
  auto result = migrate_legacy_settings(paths);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to write " + paths.settings_file.string() + ": ")) << result.error();
  // Removal comes after the write, so the failure must leave this file for another attempt.
  EXPECT_TRUE(has("preferences.json"));
}

}  // namespace
}  // namespace kz::app
