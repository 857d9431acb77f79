/*
 * Exercises the saved app-version record and the database backup taken ahead of an upgrade, using
 * real files and a real encrypted database in a temporary directory. load_app_version turns the
 * version file into an AppVersionLoad. prepare_app_upgrade weighs that result against the running
 * version and the database on disk, and returns a plan that may name a backup. Other tests call
 * backup_database_before_migration directly to pin copying, pruning and permissions, or
 * record_app_version to pin how the record is written. The AppVersionTest fixture gives each of
 * its tests fresh paths and a log capture, since log text is part of what is checked.
 */
#include "app-support/app_version.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "app-file/db_key.hpp"
#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "sqlite/sqlite.hpp"
#include "test-support/log_capture.hpp"

namespace kz::app_support {
namespace {

namespace fs = std::filesystem;
using fs_support::testing::read_file;
using kz::testing::TempDir;
using fs_support::testing::write_plain_file;
using kz::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shared by the code that creates databases and the code that reopens their backups, so a copy
// counts as good when it opens with the original's key.
const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

class AppVersionTest : public ::testing::Test {
 protected:
  // Builds path values and creates nothing on disk, so each test decides which of the three exist.
  // Several tests rely on db-backups being absent until a backup is really made.
  UpgradePaths paths() const {
    return {tmp_ / "app-version.json", tmp_ / "db-backups", tmp_ / "data.db"};
  }
  // The error_code overload makes a missing folder come back as an empty list instead of an
  // exception. Names are sorted because directory order is unspecified. Folders, strays and -wal
  // companions are listed too, so comparing with an exact list also catches unexpected leftovers.
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_ / "db-backups", ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The result is dereferenced unchecked, so kKey has to remain a key that with_sqlcipher_key
  // accepts.
  static sqlite::OpenOptions keyed() { return *app_file::with_sqlcipher_key({}, kKey); }

  // A real encrypted database with `rows` rows.
  void make_database(int rows) {
    // A failed ASSERT in a helper returns from the helper and not from the calling test, which
    // would then carry on with an incomplete database. The connection closes on return.
    auto conn = sqlite::Connection::open(paths().database_file, keyed());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->exec("CREATE TABLE t(x INTEGER NOT NULL)"));
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (" + std::to_string(i) + ")"));
  }
  // Returns -1 for a failed open, a failed query or an absent value, a number no COUNT(*) can
  // give, so a failure cannot pass for an expected row count. The two dereferences unwrap the
  // query result first and then the value inside it.
  static int64_t count_rows(const fs::path& db) {
    auto conn = sqlite::Connection::open(db, keyed());
    if (!conn) return -1;
    auto n = conn->query_int("SELECT COUNT(*) FROM t");
    return n && *n ? **n : -1;
  }

  TempDir tmp_;
  LogCapture logs_;
};

TEST_F(AppVersionTest, LoadMissingLoadedAndDamaged) {
  // A missing file is the normal first-run state, so it must leave no log record at all.
  auto missing = load_app_version(paths().version_file);
  EXPECT_EQ(missing.kind, AppVersionLoad::Kind::Missing);
  EXPECT_TRUE(logs_.records().empty());

  // The unknown field "other" must not stop the file from loading.
  write_plain_file(paths().version_file, R"({"last_version":"1.2.0","last_run_at_ms":17,"other":true})");
  auto loaded = load_app_version(paths().version_file);
  ASSERT_EQ(loaded.kind, AppVersionLoad::Kind::Loaded);
  EXPECT_EQ(loaded.record, (PersistedAppVersion{"1.2.0", 17}));

  // In order: broken syntax, a version that is not a string, a missing timestamp, a negative
  // timestamp, and a repeated key. The last one parses in many JSON readers, which silently keep
  // one of the two values; here it has to be rejected.
  const char* damaged[] = {"{oops", R"({"last_version":1,"last_run_at_ms":2})", R"({"last_version":"1"})",
                           R"({"last_version":"1","last_run_at_ms":-5})",
                           R"({"last_version":"1","last_version":"2","last_run_at_ms":1})"};
  for (const char* text : damaged) {
    // A fresh directory and log capture per case keep the counts of exactly one message true for
    // that case alone.
    TempDir dir;
    const fs::path file = dir / "app-version.json";
    write_plain_file(file, text);
    LogCapture logs;
    auto r = load_app_version(file);
    EXPECT_EQ(r.kind, AppVersionLoad::Kind::Unusable) << text;
    // The damaged file is moved to a sibling with a ".corrupt-" suffix, so its content survives
    // while the original path becomes free.
    EXPECT_FALSE(fs::exists(file)) << text;
    ASSERT_EQ(logs.find(obs::Level::Warn, "failed to parse " + file.string() + ": ").size(), 1u) << text;
    auto moved = logs.find(obs::Level::Warn, "corrupt version state moved to ");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_THAT(moved[0], HasSubstr((dir / "app-version.json.corrupt-").string()));
  }
}

TEST_F(AppVersionTest, UnreadableFileIsUnusableAndKept) {
  // Reading a directory as a file fails before any parsing, which separates this path from damaged
  // content: the result is Unusable as well, but the entry stays in place instead of being moved
  // aside.
  fs::create_directory(paths().version_file);  // a folder where the file should be
  auto r = load_app_version(paths().version_file);
  EXPECT_EQ(r.kind, AppVersionLoad::Kind::Unusable);
  EXPECT_EQ(logs_.find(obs::Level::Warn, "failed to read " + paths().version_file.string() + ": ").size(), 1u);
  EXPECT_TRUE(fs::exists(paths().version_file));
}

TEST_F(AppVersionTest, RecordWritesTheExactText) {
  // Neither "nested" nor "state" exists, so recording has to create the whole parent chain.
  const fs::path file = tmp_ / "nested" / "state" / "app-version.json";
  ASSERT_TRUE(record_app_version(file, "1.3.0"));
  const std::string text = read_file(file);
  // regex_match must cover the whole text, so a trailing newline or an extra field would fail.
  // Thirteen digits fit a current Unix time in milliseconds.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"last_version\": \"1\\.3\\.0\",\n  \"last_run_at_ms\": [0-9]{13}\n\\}")))
      << text;
  auto back = load_app_version(file);
  ASSERT_EQ(back.kind, AppVersionLoad::Kind::Loaded);
  EXPECT_EQ(back.record->last_version, "1.3.0");

  // A regular file cannot serve as a parent directory, which makes directory creation fail
  // whatever the user's permissions are.
  write_plain_file(tmp_ / "plain", "x");
  auto err = record_app_version(tmp_ / "plain" / "app-version.json", "1.3.0");
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error(), StartsWith("failed to create state dir: "));
}

// Recording again, with the same version (written without flushing) or another one, gives the
// same record as a first write; a damaged file in place is replaced either way.
TEST_F(AppVersionTest, RecordAgainAsATable) {
  // The cases share one file, so each starts on top of what the previous one left. An empty
  // "before" therefore records 1.3.0 first to reach a known state.
  const fs::path file = tmp_ / "app-version.json";
  struct Case {
    const char* name;
    std::string before;  // empty: recorded with "1.3.0" first
    std::string version;
  };
  const Case cases[] = {
      {"same version", "", "1.3.0"},
      {"newer version", "", "1.4.0"},
      {"damaged file", "{oops", "1.3.0"},
      {"other fields", R"({"last_version":"1.3.0","last_run_at_ms":17,"other":true})", "1.3.0"},
  };
  for (const auto& c : cases) {
    if (c.before.empty()) {
      ASSERT_TRUE(record_app_version(file, "1.3.0")) << c.name;
    } else {
      write_plain_file(file, c.before);
    }
    ASSERT_TRUE(record_app_version(file, c.version)) << c.name;
    const std::string text = read_file(file);
    // The inner replace escapes the dots, turning 1.3.0 into 1\.3\.0, so they match literally.
    // Because the whole text must match, the "other" field of the last case has to be gone after
    // recording.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"last_version\": \"" + std::regex_replace(c.version, std::regex("\\."), "\\.") +
                                                  "\",\n  \"last_run_at_ms\": [0-9]{13}\n\\}")))
        << c.name << ": " << text;
    auto back = load_app_version(file);
    ASSERT_EQ(back.kind, AppVersionLoad::Kind::Loaded) << c.name;
    EXPECT_EQ(back.record->last_version, c.version) << c.name;
    // 17 is the timestamp planted by the last case, so this shows that recording the same version
    // still refreshes the time.
    EXPECT_GT(back.record->last_run_at_ms, 17u) << c.name;
  }
}

TEST_F(AppVersionTest, SameVersionMakesNoBackup) {
  // With a real database present, the missing backup can be put down to the equal versions and not
  // to having nothing to copy.
  make_database(3);
  AppVersionLoad loaded{AppVersionLoad::Kind::Loaded, PersistedAppVersion{"1.3.0", 1}};
  auto plan = prepare_app_upgrade(paths(), loaded, "1.3.0");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->previous, "1.3.0");
  EXPECT_FALSE(plan->backup);
  EXPECT_FALSE(fs::exists(tmp_ / "db-backups"));
  EXPECT_TRUE(logs_.find(obs::Level::Info, "[upgrade]").empty());
}

TEST_F(AppVersionTest, UpgradeBacksUpTheEncryptedDatabaseWithItsWal) {
  make_database(5);
  // A connection that stays open keeps its last writes in data.db-wal (as after a crash).
  auto open = sqlite::Connection::open(paths().database_file, keyed());
  ASSERT_TRUE(open);
  // Turning off automatic checkpoints keeps the next two inserts in the wal, so a backup of
  // data.db alone would lack them.
  ASSERT_TRUE(open->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"));
  ASSERT_TRUE(open->exec("INSERT INTO t VALUES (100); INSERT INTO t VALUES (101);"));
  ASSERT_TRUE(fs::exists(tmp_ / "data.db-wal"));

  AppVersionLoad loaded{AppVersionLoad::Kind::Loaded, PersistedAppVersion{"1.4.2", 1}};
  auto plan = prepare_app_upgrade(paths(), loaded, "1.5.0");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->backup);
  const std::string name = plan->backup->filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("data\\.1\\.4\\.2-to-1\\.5\\.0\\.[0-9]{13}\\.db"))) << name;
  // SQLite looks for a log named after the database file plus "-wal", so the companion must carry
  // the backup's full name, including its .db ending.
  EXPECT_EQ(backups(), (std::vector<std::string>{name, name + "-wal"}));
  auto lines = logs_.find(obs::Level::Info, "[upgrade] db backed up before migration (1.4.2 -> 1.5.0): ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(plan->backup->string()));

  // The copy (with its wal) is a working encrypted database holding every row.
  open = sqlite::Connection();
  TempDir restore;
  // Both files are renamed together so that SQLite pairs them again. The expected 7 rows are the 5
  // from make_database plus the 2 that were held in the wal.
  fs::copy_file(*plan->backup, restore / "data.db");
  fs::copy_file(plan->backup->string() + "-wal", restore / "data.db-wal");
  EXPECT_EQ(count_rows(restore / "data.db"), 7);
}

TEST_F(AppVersionTest, NoDatabaseNoBackup) {
  // Without a database file, no kind of load result leads to a backup. That is a success with an
  // empty backup and not an error, and the backup folder is not created either.
  for (auto loaded : {AppVersionLoad{AppVersionLoad::Kind::Missing, std::nullopt},
                      AppVersionLoad{AppVersionLoad::Kind::Unusable, std::nullopt},
                      AppVersionLoad{AppVersionLoad::Kind::Loaded, PersistedAppVersion{"1.0.0", 1}}}) {
    auto plan = prepare_app_upgrade(paths(), loaded, "1.3.0");
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->backup);
  }
  EXPECT_FALSE(fs::exists(tmp_ / "db-backups"));
}

TEST_F(AppVersionTest, UnusableVersionStateBacksUpDefensively) {
  make_database(2);
  write_plain_file(paths().version_file, "not json");
  auto loaded = load_app_version(paths().version_file);
  ASSERT_EQ(loaded.kind, AppVersionLoad::Kind::Unusable);
  auto plan = prepare_app_upgrade(paths(), loaded, "1.3.0");
  ASSERT_TRUE(plan) << plan.error();
  // With no usable record there is no previous version: the plan leaves it empty, the file name
  // says "unknown" and the log line shows "?".
  EXPECT_FALSE(plan->previous);
  ASSERT_TRUE(plan->backup);
  EXPECT_TRUE(std::regex_match(plan->backup->filename().string(), std::regex("data\\.unknown-to-1\\.3\\.0\\.[0-9]{13}\\.db")));
  EXPECT_EQ(logs_.find(obs::Level::Warn, "[upgrade] version state unusable; db backed up defensively (? -> 1.3.0): ").size(), 1u);
  EXPECT_EQ(count_rows(*plan->backup), 2);
}

TEST_F(AppVersionTest, MissingVersionFileWithADatabaseStillBacksUp) {
  make_database(4);
  // A database without a version file means an earlier run of unknown version, so it is backed up
  // like the unusable case and not taken for a first install.
  auto plan = prepare_app_upgrade(paths(), load_app_version(paths().version_file), "1.3.0");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->backup);
  EXPECT_THAT(plan->backup->filename().string(), StartsWith("data.unknown-to-1.3.0."));
  EXPECT_EQ(backups().size(), 1u);  // no -wal companion without a wal file
  EXPECT_EQ(count_rows(*plan->backup), 4);
}

TEST_F(AppVersionTest, PrunesToTheNewestFive) {
  make_database(1);
  fs::create_directories(tmp_ / "db-backups");
  const auto now = fs::file_time_type::clock::now();
  // Ages run from 100 hours for i=0 down to 94 for i=6, so a higher number is newer. The new
  // backup makes eight, and keeping five leaves it with 3 to 6, while 0, 1 and 2 go.
  for (int i = 0; i < 7; ++i) {
    const fs::path p = tmp_ / "db-backups" / ("data.0." + std::to_string(i) + "-to-1.0.100" + std::to_string(i) + ".db");
    write_plain_file(p, "old");
    fs::last_write_time(p, now - std::chrono::hours(100 - i));
    // The two oldest backups get companions with a fresh time. Those must be deleted along with
    // their databases: neither their age nor their number may influence which backups are kept.
    if (i < 2) {
      write_plain_file(p.string() + "-wal", "w");
      fs::last_write_time(p.string() + "-wal", now);  // companions never count on their own
    }
  }
  write_plain_file(tmp_ / "db-backups" / "stray-wal", "w");  // not a backup
  fs::create_directory(tmp_ / "db-backups" / "folder.db");   // not a file

  auto backup = backup_database_before_migration(paths(), "1.0", "1.1");
  ASSERT_TRUE(backup) << backup.error();
  auto names = backups();
  // stray-wal and folder.db survive because pruning touches neither a log without a backup nor a
  // directory, and they take up none of the five places.
  std::vector<std::string> expected = {"data.0.3-to-1.0.1003.db", "data.0.4-to-1.0.1004.db", "data.0.5-to-1.0.1005.db",
                                       "data.0.6-to-1.0.1006.db", backup->filename().string(), "folder.db", "stray-wal"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(AppVersionTest, BackupFailures) {
  make_database(1);
  // A file occupying the folder's name makes directory creation fail. prepare_app_upgrade must
  // pass that on as an error, because a plan without a backup would look like permission to
  // migrate.
  write_plain_file(tmp_ / "db-backups", "a file where the folder should be");
  AppVersionLoad loaded{AppVersionLoad::Kind::Loaded, PersistedAppVersion{"1.0.0", 1}};
  auto plan = prepare_app_upgrade(paths(), loaded, "1.3.0");
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error(), StartsWith("failed to create backup dir: "));

  TempDir other;
  // The database's parent folder "gone" does not exist. Called directly, the backup function
  // reports a failed copy, whereas prepare_app_upgrade treats an absent database as nothing to do.
  UpgradePaths p{other / "v.json", other / "b", other / "gone" / "data.db"};
  auto copy = backup_database_before_migration(p, "1", "2");
  ASSERT_FALSE(copy);
  EXPECT_THAT(copy.error(), StartsWith("failed to copy db for backup: "));
}

TEST_F(AppVersionTest, AnEmptyDatabaseIsNotBackedUp) {
  // Created but never written (as on a full disk): nothing to keep, so no 0-byte backup either.
  write_plain_file(paths().database_file, "");
  // A zero-length file counts as no database for each kind of load result, even the ones that
  // otherwise lead to a defensive backup.
  for (auto loaded : {AppVersionLoad{AppVersionLoad::Kind::Missing, std::nullopt},
                      AppVersionLoad{AppVersionLoad::Kind::Unusable, std::nullopt},
                      AppVersionLoad{AppVersionLoad::Kind::Loaded, PersistedAppVersion{"1.0.0", 1}}}) {
    auto plan = prepare_app_upgrade(paths(), loaded, "1.3.0");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_FALSE(plan->backup);
  }
  EXPECT_FALSE(fs::exists(tmp_ / "db-backups"));
}

TEST_F(AppVersionTest, BackupsArePrivate) {
  make_database(1);
  // An empty wal is enough to get a companion copied, which lets the test check the companion's
  // mode too.
  write_plain_file(tmp_ / "data.db-wal", "");
  // The sources and the existing folder start out readable by others, so the 0600 and 0700
  // expected below cannot come from copied modes or from a newly created folder. The backup has to
  // tighten them itself.
  fs::permissions(paths().database_file, fs::perms(0644));
  fs::permissions(tmp_ / "data.db-wal", fs::perms(0644));
  fs::create_directories(tmp_ / "db-backups");
  fs::permissions(tmp_ / "db-backups", fs::perms(0755));
  auto backup = backup_database_before_migration(paths(), "1.0", "1.1");
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(fs::status(*backup).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(backup->string() + "-wal").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(tmp_ / "db-backups").permissions(), fs::perms(0700));
  EXPECT_EQ(count_rows(*backup), 1);
}

TEST_F(AppVersionTest, FiveBackupsAreKeptInAllWhateverStepMadeThem) {
  make_database(1);
  fs::create_directories(tmp_ / "db-backups");
  const auto now = fs::file_time_type::clock::now();
  // Sets the modification time explicitly, since files written in quick succession would otherwise
  // have nearly the same age and no dependable order.
  auto plant = [&](const std::string& name, int age_hours) {
    write_plain_file(tmp_ / "db-backups" / name, "old " + name);
    fs::last_write_time(tmp_ / "db-backups" / name, now - std::chrono::hours(age_hours));
  };
  // Two pre-upgrade backups, older than six defensive ones and a library replace's backup.
  plant("data.1.1-to-1.2.100.db", 200);
  // The number in this name, 200, is higher than the 100 to 105 of the defensive backups, yet this
  // file is older by modification time and must go first. Pruning by the number in the name would
  // fail here.
  plant("data.1.2-to-1.3.200.db", 150);
  for (int i = 0; i < 6; ++i) plant("data.unknown-to-1.3.10" + std::to_string(i) + ".db", 100 - i);
  plant("data-replaced-1700000000000.db", 10);

  auto defensive = backup_database_before_migration(paths(), "unknown", "1.3.0");
  ASSERT_TRUE(defensive) << defensive.error();
  // Nine planted files plus the new one make ten. The newest five are the new copy, the replace
  // backup at 10 hours, and numbers 105, 104 and 103 at 95, 96 and 97 hours.
  std::vector<std::string> expected = {"data.unknown-to-1.3.103.db", "data.unknown-to-1.3.104.db",
                                       "data.unknown-to-1.3.105.db", "data-replaced-1700000000000.db",
                                       defensive->filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(backups(), expected);

  // An upgrade backup pushes out the oldest of the five, whichever kind it is.
  {
    auto conn = sqlite::Connection::open(paths().database_file, keyed());  // the database changes: a new copy is due
    ASSERT_TRUE(conn && conn->exec("INSERT INTO t VALUES (2)"));
  }
  // The sixth backup pushes out number 103, at 97 hours the oldest of the five kept above.
  auto upgrade = backup_database_before_migration(paths(), "1.3.0", "1.4.0");
  ASSERT_TRUE(upgrade) << upgrade.error();
  const auto names = backups();
  EXPECT_EQ(names.size(), kKeptDatabaseBackups);
  EXPECT_EQ(std::count(names.begin(), names.end(), "data.unknown-to-1.3.103.db"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), upgrade->filename().string()), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), defensive->filename().string()), 1);
}

// A start whose database does not open records no version, so the next start decides on a
// backup again: it finds the same database already copied and adds nothing, defensive or not.
TEST_F(AppVersionTest, StartsThatKeepFailingOnTheSameDatabaseAddNoCopies) {
  make_database(3);
  auto open = sqlite::Connection::open(paths().database_file, keyed());
  ASSERT_TRUE(open);
  // The connection stays open with checkpoints off, so data.db and its wal keep the same bytes
  // from round to round. A checkpoint in between would change the files and make a new copy due.
  ASSERT_TRUE(open->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (9);"));
  ASSERT_TRUE(fs::exists(tmp_ / "data.db-wal"));

  struct Case {
    std::string name;
    std::function<AppVersionLoad()> load;
  };
  // Loads are stored as functions because they must run at their turn. Loading the damaged file
  // moves it aside, which is what leaves the version path empty again when the next round begins
  // with "no version file".
  const std::vector<Case> cases = {
      {"no version file", [&] { return load_app_version(paths().version_file); }},
      {"a damaged version file",
       [&] {
         write_plain_file(paths().version_file, "{broken");
         return load_app_version(paths().version_file);
       }},
      {"an older version recorded", [] { return AppVersionLoad{AppVersionLoad::Kind::Loaded, PersistedAppVersion{"1.2.0", 1}}; }},
  };
  std::optional<fs::path> first;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      auto plan = prepare_app_upgrade(paths(), c.load(), "1.3.0");
      ASSERT_TRUE(plan) << plan.error();
      ASSERT_TRUE(plan->backup);
      if (!first) first = plan->backup;
      // An unchanged database still yields a plan with a backup, namely the path of the first one.
      // Reuse goes by content and not by name: the first copy is labelled unknown, yet it also
      // serves the case that upgrades from 1.2.0.
      EXPECT_EQ(*plan->backup, *first);
      EXPECT_EQ(backups(), (std::vector<std::string>{first->filename().string(), first->filename().string() + "-wal"}));
    }
  }
  {
    TempDir restore;  // opened elsewhere: opening folds the log into the file
    fs::copy_file(*first, restore / "data.db");
    fs::copy_file(first->string() + "-wal", restore / "data.db-wal");
    EXPECT_EQ(count_rows(restore / "data.db"), 4) << "the one copy still opens with every row";
  }
  EXPECT_FALSE(logs_.find(obs::Level::Info, "[upgrade] the db is unchanged since backup ").empty());

  // A database that changed in the meantime is copied again; a wal that changed counts too.
  ASSERT_TRUE(open->exec("INSERT INTO t VALUES (10);"));
  // The insert above went to the wal while data.db stayed as it was, so comparing the main file
  // alone would miss it. A second pair joins the first, which gives the four files expected below.
  auto plan = prepare_app_upgrade(paths(), load_app_version(paths().version_file), "1.3.0");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->backup);
  EXPECT_NE(*plan->backup, *first);
  EXPECT_EQ(backups().size(), 4u) << ::testing::PrintToString(backups());
}

TEST_F(AppVersionTest, RecordReplacesTheFileWhole) {
  ASSERT_TRUE(record_app_version(paths().version_file, "1.2.0"));
  // The inode identifies the file behind the name. While a replacement is written beside the old
  // file, both exist and cannot share a number, so equal numbers would mean the file was rewritten
  // in place.
  struct stat before {};
  ASSERT_EQ(::stat(paths().version_file.c_str(), &before), 0);
  ASSERT_TRUE(record_app_version(paths().version_file, "1.3.0"));
  struct stat after {};
  ASSERT_EQ(::stat(paths().version_file.c_str(), &after), 0);
  // A new file took the old one's place: a reader never sees it truncated or half written.
  EXPECT_NE(before.st_ino, after.st_ino);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  // Readers beside a writer always find a whole record, and nothing is left behind.
  std::atomic<bool> stop{false};
  // The writer sets stop when its 300 records are done, and that ends the polling loop below. The
  // file already exists from the calls above, so there is no moment at which Missing would be a
  // valid answer.
  std::thread writer([&] {
    for (int i = 0; i < 300 && !stop; ++i) (void)record_app_version(paths().version_file, "1.3." + std::to_string(i));
    stop = true;
  });
  int unusable = 0;
  while (!stop) {
    // Missing counts as a failure as well as Unusable, so deleting the old file before moving the
    // new one in would be caught too.
    if (load_app_version(paths().version_file).kind != AppVersionLoad::Kind::Loaded) ++unusable;
  }
  writer.join();
  EXPECT_EQ(unusable, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename().string());
  // The exact list shows that no temporary file and no ".corrupt-" file remains after the writes.
  EXPECT_EQ(names, std::vector<std::string>{"app-version.json"});
}

TEST(DatabaseBackupName, CleansVersionsAndFallsBack) {
  EXPECT_EQ(database_backup_name("/d/data.db", "1.4.2", "1.5.0", 1717171717171), "data.1.4.2-to-1.5.0.1717171717171.db");
  // Characters unfit for a file name, here "+", "/" and the space, each become an underscore,
  // while dots stay. A slash left in would turn the name into a path with a subfolder.
  EXPECT_EQ(database_backup_name("/d/data.db", "1.0+build/7", "2.0 rc", 5), "data.1.0_build_7-to-2.0_rc.5.db");
  // The two bytes form one UTF-8 character and yield a single underscore, not one per byte.
  EXPECT_EQ(database_backup_name("/d/data.db", "1.\xc3\xa9", "x", 5), "data.1._-to-x.5.db");
  // The name begins with the database's stem, and .db is added even when the source has no
  // extension.
  EXPECT_EQ(database_backup_name("/d/library", "a", "b", 5), "library.a-to-b.5.db");
  // The byte 0xff is not valid UTF-8, so this stem cannot be used and the name falls back to
  // "data".
  EXPECT_EQ(database_backup_name(fs::path("/d/\xff.db"), "a", "b", 5), "data.a-to-b.5.db");
}

}  // namespace
}  // namespace kz::app_support
