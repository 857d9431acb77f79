#include "media_lib/chosen_places.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"
#include "test-support/env.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlacesTestKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

// A data folder with its library: data.db, installation.json and the key of the places chosen
// on this computer beside them.
class ChosenPlacesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Database> open(const fs::path& data, bool is_new) {
    fs::create_directories(data);
    test_hooks::reset_process_identity_and_clock();
    auto db = setup_database({data / "data.db", data / "installation.json", is_new, std::string(kPlacesTestKey)});
    EXPECT_TRUE(db) << (db ? "" : db.error());
    return db ? *db : nullptr;
  }
  static void exec(Database& db, const std::string& sql) {
    auto r = db.with_connection([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
  }
  static int64_t number(Database& db, const std::string& sql) {
    auto r = db.with_connection([&](sqlite::Connection& c) { return c.query_int(sql); });
    return r && *r ? **r : -1;
  }
  static std::vector<std::string> places(Database& db) {
    std::vector<std::string> out;
    (void)db.with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      auto stmt = c.prepare("SELECT endpoint_id, rel_path FROM chosen_places ORDER BY endpoint_id, rel_path");
      if (!stmt) return std::unexpected(stmt.error());
      while (auto row = stmt->step()) {
        if (!*row) break;
        out.push_back(std::to_string(stmt->column_int(0)) + ":" + stmt->column_string(1));
      }
      return {};
    });
    return out;
  }
  static void choose(Database& db, int64_t endpoint, const std::string& rel, const fs::path& path) {
    auto r = db.with_connection([&](sqlite::Connection& c) { return choose_place(c, endpoint, rel, path); });
    ASSERT_TRUE(r) << r.error().message;
  }
  // A top folder written by the installation `actor` ("self": this one).
  static void top_folder(Database& db, int64_t endpoint, const std::string& rel, const std::string& actor) {
    const Revision rev = next_revision();
    const std::string writer = actor == "self" ? rev.actor_id : actor;
    exec(db, fmt::format("INSERT OR IGNORE INTO installations (id, label, created_at_ms, updated_at_ms) VALUES ('{0}', "
                         "'', 1, 1); INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, "
                         "revision_actor_id, created_at_ms, updated_at_ms, import_library_id) VALUES ('{1}', 'f', {2}, "
                         "'{3}', '{4}', '{0}', 1, 1, 'default')",
                         writer, rel + std::to_string(endpoint), endpoint, rel, rev.hlc));
  }

  kz::testing::TempDir dir_;
};

// A record of this installation holds across opens; a row it did not seal (one written into the
// file by hand, one whose place was edited, every one of a library file another installation
// wrote) is dropped when the library opens, and the key never travels with the file.
TEST_F(ChosenPlacesTest, OnlyRowsThisInstallationSealedHoldWhenTheLibraryOpens) {
  const fs::path here = dir_ / "here";
  fs::create_directories(here / "Pictures");
  auto db = open(here, true);
  ASSERT_TRUE(db);
  choose(*db, 1, "home/ann/Pictures", here / "Pictures");
  choose(*db, 1, "home/ann/Videos", here / "Videos");  // not there now: recorded without its disk
  EXPECT_EQ(number(*db, "SELECT COUNT(*) FROM chosen_places WHERE disk <> '' AND disk_path <> ''"), 1);
  exec(*db, "INSERT INTO chosen_places (endpoint_id, rel_path, chosen_at_ms, seal) VALUES (1, 'home/ann/.ssh', 1, "
            "'00')");
  exec(*db, "UPDATE chosen_places SET rel_path = 'home/ann' WHERE rel_path = 'home/ann/Videos'");
  db.reset();
  db = open(here, false);
  ASSERT_TRUE(db);
  EXPECT_EQ(places(*db), std::vector<std::string>{"1:home/ann/Pictures"});

  // The same file opened by another installation (a replace: the file swapped in elsewhere).
  db.reset();
  const fs::path there = dir_ / "there";
  fs::create_directories(there);
  fs::copy_file(here / "data.db", there / "data.db");
  std::ofstream(there / std::string(kChosenPlacesKeyFileName)) << std::string(64, 'a');
  db = open(there, false);
  ASSERT_TRUE(db);
  EXPECT_TRUE(places(*db).empty());
  // A key file that holds no key is said in words, and the library does not open.
  db.reset();
  std::ofstream(there / std::string(kChosenPlacesKeyFileName)) << "not a key";
  test_hooks::reset_process_identity_and_clock();
  auto refused = setup_database({there / "data.db", there / "installation.json", false, std::string(kPlacesTestKey)});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("chosen-places.key: it holds no key"), std::string::npos) << refused.error();
}

// The first open of a library made before places were recorded keeps what this installation
// imported (its own top folders on the machine's disk and on volumes bound here, and its backup
// folders), once; never a folder another installation wrote, nor one on another computer's disk.
TEST_F(ChosenPlacesTest, AnEarlierLibraryKeepsOnceThePlacesItImportedHere) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  auto db = open(data, true);
  ASSERT_TRUE(db);
  const Revision rev = next_revision();
  exec(*db, fmt::format("INSERT INTO storage_endpoints (id, uuid, provider, stable_key, kind, revision_hlc, "
                        "revision_actor_id, created_at_ms, updated_at_ms) VALUES (7, 'card', 'volume', 'card-key', "
                        "'removable', '{0}', '{1}', 1, 1), (8, 'far', 'filesystem', 'installation:far', 'local', "
                        "'{0}', '{1}', 1, 1), (9, 'unbound', 'volume', 'unbound-key', 'removable', '{0}', '{1}', 1, 1), "
                        "(10, 'backup', 'backup', '/srv/backups', 'local', '{0}', '{1}', 1, 1); "
                        "INSERT INTO endpoint_bindings (endpoint_id, installation_id, mount_path, availability) VALUES "
                        "(7, '{1}', '/media/ann/CARD', 'online'), (10, '{1}', '/srv/backups', 'online')",
                        rev.hlc, rev.actor_id));
  top_folder(*db, 1, "home/ann/Pictures", "self");
  top_folder(*db, 1, "home/ann/Merged", "11111111-2222-4333-8444-555555555555");
  top_folder(*db, 7, "DCIM", "self");
  top_folder(*db, 8, "home/far/Pictures", "self");
  top_folder(*db, 9, "Clips", "self");
  db.reset();
  // As a build before the record left the library: no key, no rows.
  fs::remove(data / std::string(kChosenPlacesKeyFileName));
  db = open(data, false);
  ASSERT_TRUE(db);
  EXPECT_EQ(places(*db), (std::vector<std::string>{"1:home/ann/Pictures", "7:DCIM", "10:"}));
  // Once only: a folder written later is no place until the person chooses it.
  top_folder(*db, 1, "home/ann/Later", "self");
  db.reset();
  db = open(data, false);
  ASSERT_TRUE(db);
  EXPECT_EQ(places(*db), (std::vector<std::string>{"1:home/ann/Pictures", "7:DCIM", "10:"}));
}

// The deepest place that holds a path, by whole components.
TEST_F(ChosenPlacesTest, ThePlaceHoldingAPathIsTheDeepestByWholeComponents) {
  auto db = open(dir_ / "data", true);
  ASSERT_TRUE(db);
  choose(*db, 1, "home/ann", dir_ / "nowhere");
  choose(*db, 1, "home/ann/Pictures", dir_ / "nowhere");
  const auto holding = [&](std::string_view rel) {
    auto r = db->with_connection([&](sqlite::Connection& c) { return chosen_place_holding(c, 1, rel); });
    EXPECT_TRUE(r);
    return r && *r ? (*r)->rel_path : std::string("<none>");
  };
  struct Case {
    std::string rel;
    std::string place;
  } cases[] = {
      {"home/ann/Pictures/2024", "home/ann/Pictures"}, {"home/ann/Pictures", "home/ann/Pictures"},
      {"home/ann/Pictures2", "home/ann"},              {"home/ann", "home/ann"},
      {"home/anna/x", "<none>"},                       {"home", "<none>"},
      {"", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(holding(c.rel), c.place) << c.rel;
  auto other = db->with_connection([&](sqlite::Connection& c) { return chosen_place_holding(c, 2, "home/ann"); });
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace kz::media_lib
