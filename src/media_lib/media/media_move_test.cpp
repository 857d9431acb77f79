// Moving media into a folder on a real encrypted library with real files: order and repeats,
// name clashes, shared files, copies the application keeps, counts, the journal, failures rolled
// back within one volume and across volumes (a tmpfs in a private mount namespace).
#include <sys/mount.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/folder/folder_action_test_support.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_move_service.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// Spoils every copy once it is written and flushed, as a failing disk would.
class SpoilCopies final : public fs_support::WriteObserver {
 public:
  void observe(const fs_support::WriteEvent& event) override {
    if (event.op != fs_support::WriteOp::Copy || event.outcome != fs_support::WriteOutcome::Done || !event.to) return;
    std::fstream f(*event.to, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('#');
  }
};

class MediaMoveTest : public FolderActionFixture {
 protected:
  void SetUp() override {
    FolderActionFixture::SetUp();
    records_ = dir_ / "data/.move-records";
  }
  SvcResult<MoveMediaResult> move(std::vector<int64_t> ids, const std::string& folder) {
    return move_media(*db_, ids, folder_id(folder), MoveMediaOptions{records_});
  }
  std::string location_name(int64_t item) {
    return text(fmt::format("SELECT l.file_name FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id "
                            "WHERE a.id = {}",
                            item));
  }
  std::string resource_name(int64_t item) {
    return text(fmt::format("SELECT r.file_name FROM asset_resources r JOIN assets a ON a.master_resource_id = r.id "
                            "WHERE a.id = {}",
                            item));
  }
  bool no_records_left() { return !fs::exists(records_) || fs::is_empty(records_); }
  fs::path records_;
};

TEST_F(MediaMoveTest, NoIdsAnswerNothingWithoutLookingAtTheFolder) {
  auto r = move_media(*db_, {}, 987654, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->items.empty());
  EXPECT_TRUE(journal().of("media_moved").empty());
}

TEST_F(MediaMoveTest, RepeatedIdsAnswerEachItemOnceInRequestOrderAndItemsAlreadyThereStay) {
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  const int64_t b = add_item({.name = "b.mov", .imported_at = 2});
  const int64_t there = add_item({.name = "there.mov", .folder = "B", .imported_at = 3});
  set_folder_count("A", 2);
  set_folder_count("B", 1);
  auto r = move({b, a, b, there}, "B");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(ids_of(r->items), (std::vector<int64_t>{b, a, there}));
  EXPECT_EQ(r->items[0].path, (folder_path("B") / "b.mov").string());
  EXPECT_EQ(r->items[0].parent_id, folder_id("B"));
  EXPECT_TRUE(fs::is_regular_file(folder_path("B") / "a.mov"));
  EXPECT_FALSE(fs::exists(folder_path("A") / "a.mov"));
  EXPECT_EQ(r->items[2].path, (folder_path("B") / "there.mov").string());
  EXPECT_EQ(folder_count("A"), 0);
  EXPECT_EQ(folder_count("B"), 3);  // the item already there counts once
  const auto events = journal().of("media_moved");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].media_id, b);
  EXPECT_EQ(events[0].source_path, (folder_path("A") / "b.mov").string());
  EXPECT_EQ(events[0].target_path, (folder_path("B") / "b.mov").string());
  EXPECT_EQ(events[0].trace_id, events[1].trace_id);
  EXPECT_EQ(events[0].trace_id.size(), 32u);
  EXPECT_TRUE(no_records_left());
}

TEST_F(MediaMoveTest, ATakenNameGetsTheNextFreeNumberInFileAndRows) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"IMG_0001.JPG", {"IMG_0001.JPG"}, "IMG_0001 (1).JPG"},
      {"notes", {"notes"}, "notes (1)"},
      {"clip.mov", {"clip.mov", "clip (1).mov"}, "clip (2).mov"},
      {"fresh.mov", {}, "fresh.mov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add_item({.name = c.name, .imported_at = ++clock_});
    for (const auto& t : c.taken) std::ofstream(folder_path("B") / t) << "someone else's";
    auto r = move({id}, "B");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->items.at(0).path, (folder_path("B") / c.expected).string());
    EXPECT_EQ(location_name(id), c.expected);
    EXPECT_EQ(resource_name(id), c.expected);
    for (const auto& t : c.taken) EXPECT_EQ(read_text(folder_path("B") / t), "someone else's");
    for (const auto& t : c.taken) fs::remove(folder_path("B") / t);
  }
}

TEST_F(MediaMoveTest, SharedFilesMoveOnceAndEveryHolderFollows) {
  // Two items on one physical file: moving both moves the file once.
  const int64_t one = add_item({.name = "shared.mov", .imported_at = 1});
  const int64_t two = add_item({.name = "shared.mov", .imported_at = 2, .create_file = false});
  // An item whose primary file is shared: the file moves, the other holder is re-pointed.
  const int64_t lead = add_item({.name = "lead.mov", .imported_at = 3});
  const int64_t follower = add_item({.name = "lead.mov", .imported_at = 4, .create_file = false});
  // An extra format whose file another item holds too stays where it is.
  const int64_t owner = add_item({.name = "owner.mov", .imported_at = 5});
  add_format(owner, {.name = "common.srt"});
  const int64_t other = add_item({.name = "common.srt", .imported_at = 6, .create_file = false});
  std::ofstream(folder_path("B") / "lead.mov") << "taken";  // the moved file gets a new name

  auto r = move({one, two, lead, owner}, "B");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(item_path(one), (folder_path("B") / "shared.mov").string());
  EXPECT_EQ(item_path(two), (folder_path("B") / "shared.mov").string());
  EXPECT_TRUE(fs::is_regular_file(folder_path("B") / "shared.mov"));
  EXPECT_EQ(item_path(lead), (folder_path("B") / "lead (1).mov").string());
  EXPECT_EQ(item_path(follower), (folder_path("B") / "lead (1).mov").string());
  EXPECT_EQ(resource_name(follower), "lead (1).mov");
  EXPECT_EQ(read_text(folder_path("B") / "lead.mov"), "taken");
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "common.srt"));
  EXPECT_EQ(item_path(other), (folder_path("A") / "common.srt").string());
  EXPECT_EQ(journal().of("media_moved").size(), 3u);  // shared.mov, lead.mov, owner.mov
}

TEST_F(MediaMoveTest, CopiesTheApplicationKeepsStayWhereTheyAreAndOnlyTheirFolderChanges) {
  const int64_t managed = add_item({.name = "item.mov", .imported_at = 1});
  const int64_t store_format = add_format(managed, {.name = "blob.bin", .kind = StorageKind::Managed});
  const int64_t vault = add_item({.name = "vault.mov", .imported_at = 2});
  exec(fmt::format("UPDATE locations SET crypto_scheme = 'kzib-v1', storage_kind = 'vault', crypto_location = "
                   "'app_data' WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = {})",
                   vault));
  auto r = move({managed, vault}, "B");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::is_regular_file(folder_path("B") / "item.mov"));
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "blob.bin"));
  EXPECT_EQ(scalar(fmt::format("SELECT folder_id FROM locations WHERE resource_id = {}", store_format)), folder_id("B"));
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "vault.mov"));
  EXPECT_FALSE(fs::exists(folder_path("B") / "vault.mov"));
  EXPECT_EQ(item_parent(vault), folder_id("B"));
}

TEST_F(MediaMoveTest, RefusalsNameTheirReasonAndLeaveEverythingAsItWas) {
  const int64_t live = add_item({.name = "live.mov", .imported_at = 1});
  const int64_t trashed = add_item({.name = "gone.mov", .imported_at = 2});
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 5 WHERE id = {}", trashed));
  const int64_t missing = add_item({.name = "missing.mov", .imported_at = 3, .create_file = false});
  using K = app_file::FileUtilError::Kind;
  const std::vector<std::tuple<std::vector<int64_t>, int64_t, K, std::string>> cases = {
      {{live, 424242}, folder_id("B"), K::Io, "Some media items could not be found"},
      {{live, trashed}, folder_id("B"), K::InvalidInput, "Deleted media cannot be moved"},
      {{live, missing}, folder_id("B"), K::Io, "Source file not found: " + (folder_path("A") / "missing.mov").string()},
      {{live}, 424242, K::Db, ""},
  };
  for (const auto& [ids, folder, kind, message] : cases) {
    SCOPED_TRACE(message);
    auto r = move_media(*db_, ids, folder, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind);
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message);
    }
    EXPECT_EQ(app_file::file_error_to_api(r.error()).code,
              kind == K::Db ? app_file::ErrorCode::DatabaseError : app_file::ErrorCode::IoError);
    EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "live.mov"));
    EXPECT_EQ(item_parent(live), folder_id("A"));
  }
}

TEST_F(MediaMoveTest, AFailingRowUpdatePutsEveryMovedFileBackAndJournalsTheFailure) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add_item({.name = fmt::format("f{}.mov", i), .imported_at = ++clock_}));
  set_folder_count("A", 5);
  set_folder_count("B", 0);
  exec(fmt::format("CREATE TRIGGER fail_third BEFORE UPDATE OF folder_id ON locations WHEN NEW.resource_id = (SELECT "
                   "master_resource_id FROM assets WHERE id = {}) BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                   ids[2]));
  auto r = move(ids, "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, app_file::FileUtilError::Kind::Db);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(fs::is_regular_file(folder_path("A") / fmt::format("f{}.mov", i))) << i;
    EXPECT_FALSE(fs::exists(folder_path("B") / fmt::format("f{}.mov", i))) << i;
    EXPECT_EQ(item_parent(ids[i]), folder_id("A"));
  }
  EXPECT_EQ(folder_count("A"), 5);
  EXPECT_EQ(folder_count("B"), 0);
  const auto events = journal().of("media_moved");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.back().status, monitoring::JournalStatus::failure());
  EXPECT_TRUE(events.back().message->starts_with("batch move rolled back: ")) << *events.back().message;
  EXPECT_NE(events.back().message->find("injected failure"), std::string::npos);
  EXPECT_TRUE(no_records_left());
}

TEST_F(MediaMoveTest, ACountThatWouldGoBelowZeroStaysZero) {
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  set_folder_count("A", 0);
  ASSERT_TRUE(move({a}, "B"));
  EXPECT_EQ(folder_count("A"), 0);
  EXPECT_EQ(folder_count("B"), 1);
}

// Across volumes (the target a tmpfs in a private mount namespace): sources stay until the
// commit; the third of five files does not fit, and the two copies made go while every source
// stays untouched.
TEST_F(MediaMoveTest, AcrossVolumesSourcesStayUntilTheCommitAndAFailureRemovesOnlyTheCopies) {
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add_item({.name = fmt::format("v{}.mov", i), .imported_at = ++clock_}));
  // The third file is larger than the 16 MiB volume.
  {
    std::ofstream big(folder_path("A") / "v2.mov", std::ios::binary);
    big << std::string(17 << 20, 'b');
  }
  const int64_t small = add_item({.name = "small.mov", .imported_at = ++clock_});
  add_folder_row("X", std::nullopt, other);
  const fs::path db_file = dir_ / "data.db";
  const fs::path installation = dir_ / "installation.json";
  db_.reset();
  const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
    if (!fs_support::testing::mount_tmpfs("tmpfs", other.c_str())) return 2;
    auto db = setup_database(DatabaseSetup{db_file, installation, true, std::string(kFixtureDatabaseKey)});
    if (!db) return 3;
    db_ = *db;
    // The person imports the folder as it is now, on its own disk.
    choose(1, other.string().substr(1), other);
    journal().clear();
    auto failed = move(ids, "X");
    if (failed) return 4;
    for (int i = 0; i < 5; ++i) {
      if (!fs::is_regular_file(folder_path("A") / fmt::format("v{}.mov", i))) return 5;
      if (fs::exists(other / fmt::format("v{}.mov", i))) return 6;
    }
    if (!fs::is_empty(other)) return 7;  // no temporary left either
    const auto events = journal().of("media_moved");
    if (events.size() != 3 || events[2].status != monitoring::JournalStatus::failure()) return 8;
    // A move that fits: the copy is verified, renamed into place, and the source goes after the commit.
    const std::string bytes = read_text(folder_path("A") / "small.mov");
    auto moved = move({small}, "X");
    if (!moved) return 9;
    if (fs::exists(folder_path("A") / "small.mov")) return 10;
    if (read_text(other / "small.mov") != bytes) return 11;
    if (item_path(small) != (other / "small.mov").string()) return 12;
    if (!no_records_left()) return 13;
    // A copy that does not read back as its source refuses the move; the source stays.
    const int64_t spoiled = ids[0];
    const std::string before = read_text(folder_path("A") / "v0.mov");
    SpoilCopies spoil;
    {
      fs_support::testing::ScopedObserver scope(spoil);
      auto refused = move({spoiled}, "X");
      if (refused || refused.error().message.find("does not read back") == std::string::npos) return 15;
    }
    if (read_text(folder_path("A") / "v0.mov") != before) return 16;
    if (fs::exists(other / "v0.mov") || item_path(spoiled) != (folder_path("A") / "v0.mov").string()) return 17;
    return ::testing::Test::HasFailure() ? 14 : 0;
  });
  if (code == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

// A copy that moves into a folder of another endpoint lies on that endpoint after: the person's
// file moved into a folder of another installation's disk that an import here adopted, and an
// adopted copy moved into a folder of this computer's disk, each open where they now lie (through
// the one gate) and move on again.
TEST_F(MediaMoveTest, ACopyMovedIntoAFolderOfAnotherEndpointOpensWhereItNowLies) {
  {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{}', 'filesystem', "
                     "'installation:other', 'local', 'Local', '{}', '{}', 1, 1)",
                     util::new_uuid(), rev.hlc, rev.actor_id));
  }
  const int64_t other_disk = scalar("SELECT max(id) FROM storage_endpoints");
  const fs::path theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  std::ofstream(theirs / "t.jpg") << "THEIR COPY";
  {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', 'theirs', {}, '{}', '{}', '{}', "
                     "1, 1, 'default')",
                     util::new_uuid(), other_disk, theirs.string().substr(1), rev.hlc, rev.actor_id));
    folders_["T"] = scalar("SELECT max(id) FROM folders");
  }
  const int64_t adopted = add_item({.name = "t.jpg", .imported_at = ++clock_, .create_file = false,
                                    .endpoint = other_disk});
  exec(fmt::format("UPDATE locations SET folder_id = {} WHERE resource_id = (SELECT master_resource_id FROM assets "
                   "WHERE id = {})",
                   folder_id("T"), adopted));
  // The person imports the folder here: the other installation's copies in it are adopted.
  auto chosen = db_->with_connection(
      [&](sqlite::Connection& c) { return choose_folder_here(c, theirs.string()); });
  ASSERT_TRUE(chosen && *chosen);
  const int64_t mine = add_item({.name = "mine.jpg", .imported_at = ++clock_});
  const auto master_copy = [&](int64_t item) {
    return scalar(fmt::format("SELECT l.id FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id "
                              "WHERE a.id = {}",
                              item));
  };
  const auto reads = [&](int64_t item) -> std::string {
    auto opened = open_item_file(*db_, master_copy(item));
    if (!opened) return "refused: " + opened.error().reason;
    return read_text(opened_file_name(*opened));
  };
  ASSERT_EQ(reads(adopted), "THEIR COPY");
  const std::string mine_bytes = reads(mine);
  struct Step {
    int64_t item;
    std::string to;
    fs::path lands;
    std::string bytes;
  };
  const std::vector<Step> steps = {
      {mine, "T", theirs / "mine.jpg", mine_bytes},
      {adopted, "A", folder_path("A") / "t.jpg", "THEIR COPY"},
      {mine, "A", folder_path("A") / "mine.jpg", mine_bytes},
      {adopted, "T", theirs / "t.jpg", "THEIR COPY"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("item {} into {}", s.item, s.to));
    auto moved = move(std::vector<int64_t>{s.item}, s.to);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(read_text(s.lands), s.bytes);
    EXPECT_EQ(item_path(s.item), s.lands.string());
    EXPECT_EQ(item_parent(s.item), folder_id(s.to));
    EXPECT_EQ(reads(s.item), s.bytes);
  }
}

// The person imports the whole home after a merge brought another installation's rows naming
// files of it: a copy with a hidden name directly in the home (~/.bashrc) is read, moved and
// changed nowhere, and a merged folder among the home's hidden ones (~/.config/autostart) takes
// nothing in; an ordinary merged copy there moves.
TEST_F(MediaMoveTest, AnImportedHomeAdoptsNoneOfItsHiddenNames) {
  const fs::path home = dir_ / "home/ann";
  fs::create_directories(home / ".config/autostart");
  fs::create_directories(home / "Pictures");
  std::ofstream(home / ".bashrc") << "THE PERSON'S SHELL SETTINGS";
  std::ofstream(home / "Pictures/p.jpg") << "A PICTURE";
  struct RootsBack {
    fs_support::VolumeRoots was = fs_support::volume_roots();
    ~RootsBack() { fs_support::set_volume_roots(was); }
  } roots_back;
  fs_support::set_volume_roots({{(dir_ / "media").string()}, (dir_ / "gvfs").string(), home.string(), {}});
  {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{}', 'filesystem', "
                     "'installation:other', 'local', 'Local', '{}', '{}', 1, 1)",
                     util::new_uuid(), rev.hlc, rev.actor_id));
  }
  const int64_t other_disk = scalar("SELECT max(id) FROM storage_endpoints");
  const auto other_folder = [&](const std::string& key, const fs::path& path) {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', '{}', {}, '{}', '{}', '{}', 1, 1, "
                     "'default')",
                     util::new_uuid(), key, other_disk, path.string().substr(1), rev.hlc, rev.actor_id));
    folders_[key] = scalar("SELECT max(id) FROM folders");
  };
  other_folder("Home", home);
  other_folder("Autostart", home / ".config/autostart");
  other_folder("Pictures", home / "Pictures");
  const auto merged_item = [&](const std::string& folder, const std::string& name) {
    const int64_t id = add_item({.name = name, .imported_at = ++clock_, .create_file = false, .endpoint = other_disk});
    exec(fmt::format("UPDATE locations SET folder_id = {} WHERE resource_id = (SELECT master_resource_id FROM assets "
                     "WHERE id = {})",
                     folder_id(folder), id));
    return id;
  };
  const int64_t bashrc = merged_item("Home", ".bashrc");
  const int64_t picture = merged_item("Pictures", "p.jpg");
  auto adopted = db_->with_connection([&](sqlite::Connection& c) { return choose_folder_here(c, home.string()); });
  ASSERT_TRUE(adopted && *adopted);
  const auto copy_of = [&](int64_t item) {
    return scalar(fmt::format("SELECT l.id FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id "
                              "WHERE a.id = {}",
                              item));
  };
  EXPECT_FALSE(open_item_file(*db_, copy_of(bashrc)));
  auto refused = move({bashrc}, "A");
  EXPECT_FALSE(refused);
  EXPECT_EQ(read_text(home / ".bashrc"), "THE PERSON'S SHELL SETTINGS");
  EXPECT_FALSE(fs::exists(folder_path("A") / ".bashrc"));
  const int64_t mine = add_item({.name = "run.desktop", .imported_at = ++clock_});
  EXPECT_FALSE(move({mine}, "Autostart"));
  EXPECT_TRUE(fs::is_empty(home / ".config/autostart"));
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "run.desktop"));
  auto moved = move({picture}, "A");
  EXPECT_TRUE(moved) << (moved ? "" : moved.error().message);
  EXPECT_EQ(read_text(folder_path("A") / "p.jpg"), "A PICTURE");
}

// The person imports the folder that holds every home after a merge brought rows naming another
// user's home: the other user's file is read and moved nowhere, and nothing moves into their
// home, while a merged copy in the person's own home moves.
TEST_F(MediaMoveTest, AnImportOfTheFolderOfEveryHomeAdoptsNothingOfAnotherUsersHome) {
  const fs::path homes = dir_ / "home";
  fs::create_directories(homes / "ann/Pictures");
  fs::create_directories(homes / "bob/Pictures");
  std::ofstream(homes / "ann/Pictures/a.jpg") << "ANN'S PICTURE";
  std::ofstream(homes / "bob/Pictures/b.jpg") << "BOB'S PICTURE";
  struct RootsBack {
    fs_support::VolumeRoots was = fs_support::volume_roots();
    ~RootsBack() { fs_support::set_volume_roots(was); }
  } roots_back;
  fs_support::set_volume_roots({{(dir_ / "media").string()}, (dir_ / "gvfs").string(), (homes / "ann").string(),
                                {(homes / "bob").string()}});
  {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{}', 'filesystem', "
                     "'installation:other', 'local', 'Local', '{}', '{}', 1, 1)",
                     util::new_uuid(), rev.hlc, rev.actor_id));
  }
  const int64_t other_disk = scalar("SELECT max(id) FROM storage_endpoints");
  const auto other_folder = [&](const std::string& key, const fs::path& path) {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', '{}', {}, '{}', '{}', '{}', 1, 1, "
                     "'default')",
                     util::new_uuid(), key, other_disk, path.string().substr(1), rev.hlc, rev.actor_id));
    folders_[key] = scalar("SELECT max(id) FROM folders");
  };
  other_folder("Ann", homes / "ann/Pictures");
  other_folder("Bob", homes / "bob/Pictures");
  const auto merged_item = [&](const std::string& folder, const std::string& name) {
    const int64_t id = add_item({.name = name, .imported_at = ++clock_, .create_file = false, .endpoint = other_disk});
    exec(fmt::format("UPDATE locations SET folder_id = {} WHERE resource_id = (SELECT master_resource_id FROM assets "
                     "WHERE id = {})",
                     folder_id(folder), id));
    return id;
  };
  const int64_t bobs = merged_item("Bob", "b.jpg");
  const int64_t anns = merged_item("Ann", "a.jpg");
  auto adopted = db_->with_connection([&](sqlite::Connection& c) { return choose_folder_here(c, homes.string()); });
  ASSERT_TRUE(adopted && *adopted);
  const int64_t bob_copy = scalar(fmt::format(
      "SELECT l.id FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id WHERE a.id = {}", bobs));
  EXPECT_FALSE(open_item_file(*db_, bob_copy));
  EXPECT_FALSE(move({bobs}, "A"));
  EXPECT_EQ(read_text(homes / "bob/Pictures/b.jpg"), "BOB'S PICTURE");
  const int64_t mine = add_item({.name = "mine.jpg", .imported_at = ++clock_});
  EXPECT_FALSE(move({mine}, "Bob"));
  EXPECT_FALSE(fs::exists(homes / "bob/Pictures/mine.jpg"));
  auto moved = move({anns}, "A");
  EXPECT_TRUE(moved) << (moved ? "" : moved.error().message);
  EXPECT_EQ(read_text(folder_path("A") / "a.jpg"), "ANN'S PICTURE");
}

// What lies below a folder, recursively, as "path: bytes" lines (links as "-> target").
std::string tree_of(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out += fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out += ": " + read_text(it->path());
    out += "\n";
  }
  return out;
}

// A name the target already holds is never replaced nor written through, whatever holds it (a
// file, a link to a file outside, a dangling link, a folder): the file takes the next free
// name. Two items of one call naming the same file move it once and both follow.
TEST_F(MediaMoveTest, ATakenNameIsNeverWrittenThroughAndOneFileNamedTwiceMovesOnce) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.jpg") << "OUTSIDE";
  const fs::path to = folder_path("B");
  std::ofstream(to / "file.jpg") << "ALREADY THERE";
  fs::create_symlink(outside / "secret.jpg", to / "link.jpg");
  fs::create_symlink(outside / "gone.jpg", to / "dangling.jpg");
  fs::create_directory(to / "folder.jpg");
  const std::string before = tree_of(to) + tree_of(outside);
  for (const std::string name : {"file.jpg", "link.jpg", "dangling.jpg", "folder.jpg"}) {
    SCOPED_TRACE(name);
    const int64_t id = add_item({.name = name, .imported_at = ++clock_});
    const std::string bytes = read_text(folder_path("A") / name);
    auto moved = move({id}, "B");
    ASSERT_TRUE(moved) << moved.error().message;
    const fs::path lands = to / (fs::path(name).stem().string() + " (1).jpg");
    EXPECT_EQ(read_text(lands), bytes);
    EXPECT_EQ(item_path(id), lands.string());
    EXPECT_EQ(location_name(id), lands.filename().string());
    fs::remove(lands);
  }
  EXPECT_EQ(tree_of(to) + tree_of(outside), before);
  EXPECT_FALSE(fs::exists(outside / "gone.jpg"));

  const int64_t first = add_item({.name = "same.jpg", .imported_at = ++clock_});
  const int64_t second = add_item_in("A", "same.jpg", "default", false);
  const std::string bytes = read_text(folder_path("A") / "same.jpg");
  auto both = move({first, second}, "B");
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(both->moved.size(), 1u);
  EXPECT_FALSE(fs::exists(folder_path("A") / "same.jpg"));
  EXPECT_EQ(read_text(to / "same.jpg"), bytes);
  EXPECT_EQ(item_path(first), (to / "same.jpg").string());
  EXPECT_EQ(item_path(second), (to / "same.jpg").string());
  EXPECT_TRUE(no_records_left());
}

// A move writes only into folders beneath a place chosen on this computer: a folder row outside
// every chosen place (as a merge brings, naming /etc or another user's home), one whose path
// climbs out with "..", one replaced by a link to a folder outside, and folders of a disk that is
// not connected (none at its place, or another disk there) are refused in words, and nothing is
// made or moved there; a missing folder inside a chosen place is made, folder by folder.
TEST_F(MediaMoveTest, AMoveWritesOnlyIntoFoldersBeneathAPlaceChosenHere) {
  const fs::path outside = dir_ / "outside";  // stands for /etc or another user's home
  fs::create_directories(outside / "linked");
  add_folder_row("Merged", std::nullopt, outside / "merged", "default", false, false);
  add_folder_row("Dots", folder_id("A"), folder_path("A") / "../../outside/dots", "default", false);
  fs::create_directory_symlink(outside / "linked", folder_path("A") / "Linked");
  add_folder_row("Linked", folder_id("A"), folder_path("A") / "Linked", "default", false);
  add_folder_row("New", folder_id("A"), folder_path("A") / "New/Deeper", "default", false);
  const std::string outside_before = tree_of(outside);
  struct Case {
    std::string folder;
    std::string said;  // the refusal's words, or a part of them; "" when the move goes through
    bool exact = false;
  };
  const std::vector<Case> cases = {
      {"Merged", "Nothing can be moved into “" + (outside / "merged").string() +
                     "”: it lies in no folder chosen on this computer.", true},
      {"Dots", "not plain names"},
      {"Linked", "a link is on the way"},
      {"O", "The disk this folder is on is not connected; nothing was moved.", true},
      {"D", "The disk this folder is on is not connected; nothing was moved.", true},
      {"New", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string name = "m-" + c.folder + ".jpg";
    const int64_t id = add_item({.name = name, .imported_at = ++clock_});
    const std::string bytes = read_text(folder_path("A") / name);
    auto r = move_media(*db_, std::vector<int64_t>{id}, folder_id(c.folder), {});
    if (c.said.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_text(folder_path("A") / "New/Deeper" / name), bytes);
      EXPECT_EQ(item_path(id), (folder_path("A") / "New/Deeper" / name).string());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, app_file::FileUtilError::Kind::Other);
    if (c.exact) EXPECT_EQ(r.error().message, c.said);
    else EXPECT_NE(r.error().message.find(c.said), std::string::npos) << r.error().message;
    EXPECT_TRUE(fs::is_regular_file(folder_path("A") / name));
    EXPECT_EQ(item_parent(id), folder_id("A"));
    EXPECT_EQ(tree_of(outside), outside_before);
  }
  EXPECT_FALSE(fs::exists(outside / "merged"));
  EXPECT_FALSE(fs::exists(outside / "dots"));
}

// Other items that reach a file through a way the one gate does not take: folder X replaced by a
// link to folder Y, folder m bound over folder n (in a mount namespace of the test's own). The
// item whose row leads through the link or the mount is not moved and says why; moving the item
// whose file it really is leaves the other item where its own row says, so that it never shows
// another item's picture and its own file, once the mount goes, is still named by it.
TEST_F(MediaMoveTest, AMoveTakesOnlyTheFileTheGateOpensAndOnlyItsOwnRowsFollow) {
  struct Way {
    std::string name;
    std::string said;  // what the refused move's words hold
  };
  const std::vector<Way> ways = {{"link", "a link is on the way"}, {"bind", "another mount is on the way"}};
  const fs::path db_file = dir_ / "data.db";
  const fs::path installation = dir_ / "installation.json";
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string via = "via-" + way.name, real = "real-" + way.name, to = "to-" + way.name;
    add_folder_row(via, folder_id("A"), folder_path("A") / via);
    add_folder_row(real, folder_id("A"), folder_path("A") / real);
    add_folder_row(to, folder_id("A"), folder_path("A") / to);
    std::ofstream(folder_path("A") / via / "f.jpg") << "THE VIA FOLDER'S OWN PICTURE";
    std::ofstream(folder_path("A") / real / "f.jpg") << "THE REAL FOLDER'S PICTURE";
    const int64_t by_way = add_item_in(via, "f.jpg", "default", false);
    const int64_t own = add_item_in(real, "f.jpg", "default", false);
    const fs::path via_file = folder_path("A") / via / "f.jpg";
    const fs::path real_file = folder_path("A") / real / "f.jpg";
    const auto check = [&]() -> int {
      int failures = 0;
      const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) std::fprintf(stderr, "%s: %s\n", way.name.c_str(), what.c_str());
        failures += ok ? 0 : 1;
      };
      auto refused = move_media(*db_, std::vector<int64_t>{by_way}, folder_id(to), {});
      expect(!refused, "the item reached through the " + way.name + " was moved");
      if (!refused) return failures;
      expect(refused.error().message.find(way.said) != std::string::npos, "said: " + refused.error().message);
      expect(app_file::file_error_to_api(refused.error()).code == app_file::ErrorCode::InternalError &&
                 refused.error().kind == app_file::FileUtilError::Kind::Other,
             "not a refusal in words");
      expect(read_text(real_file) == "THE REAL FOLDER'S PICTURE", "the real file was taken");
      expect(!fs::exists(folder_path("A") / to / "f.jpg"), "something arrived in the target");
      auto moved = move_media(*db_, std::vector<int64_t>{own}, folder_id(to), {});
      expect(bool(moved), "the real item was not moved: " + (moved ? std::string() : moved.error().message));
      expect(item_path(own) == (folder_path("A") / to / "f.jpg").string(), "the real item is at " + item_path(own));
      expect(item_path(by_way) == via_file.string(), "the other item followed to " + item_path(by_way));
      return failures;
    };
    if (way.name == "link") {
      fs::remove_all(folder_path("A") / via);
      fs::create_directory_symlink(folder_path("A") / real, folder_path("A") / via);
      EXPECT_EQ(check(), 0);
      continue;
    }
    db_.reset();
    const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
      const fs::path n = folder_path("A") / via;
      if (::mount((folder_path("A") / real).c_str(), n.c_str(), nullptr, MS_BIND, nullptr) != 0) return 2;
      auto db = setup_database(DatabaseSetup{db_file, installation, true, std::string(kFixtureDatabaseKey)});
      if (!db) return 3;
      db_ = *db;
      const int failures = check();
      db_.reset();
      // Once the mount goes, the folder's own file is there, still named by its item.
      if (::umount2(n.c_str(), MNT_DETACH) != 0) return 4;
      if (read_text(via_file) != "THE VIA FOLDER'S OWN PICTURE") return 5;
      return failures == 0 ? 0 : 1;
    });
    if (code == fs_support::testing::kNoMountNamespace) {
      if (fs_support::testing::mounts_required()) ADD_FAILURE() << "needs root and a private mount namespace";
      continue;
    }
    EXPECT_EQ(code, 0);
    auto db = setup_database(DatabaseSetup{db_file, installation, true, std::string(kFixtureDatabaseKey)});
    ASSERT_TRUE(db);
    db_ = *db;
    EXPECT_EQ(item_path(by_way), via_file.string());
  }
}

}  // namespace
}  // namespace kz::media_lib::test
