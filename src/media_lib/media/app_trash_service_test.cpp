// The app trash on a real encrypted library with real files: what moves and what stays, the
// trash names and sidecars, one batch time, the way back, and the undo of a failing call.
#include "media_lib/media/app_trash_service.hpp"

#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/core.h>

#include "fs-support-testing/mount_namespace.hpp"
#include "media_lib/media/resource_test_support.hpp"
#include "media_lib/media/trash_intents.hpp"
#include "monitoring/journal.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

// Every journal event of the process (the sink list can be installed once).
class RecordingSink final : public monitoring::JournalSink {
 public:
  // Takes each event unfiltered, so an empty answer from of() shows that the event was not
  // recorded and not that the sink refused it.
  bool accepts(const monitoring::JournalEvent&) const override { return true; }
  void record(const monitoring::JournalEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // The matches are copied out under the lock, so a caller can hold the result while later calls
  // record more events.
  std::vector<monitoring::JournalEvent> of(std::string_view kind, int64_t media_id) {
    std::lock_guard lock(mu_);
    std::vector<monitoring::JournalEvent> out;
    for (const auto& e : events_)
      if (e.kind == kind && e.media_id == media_id) out.push_back(e);
    return out;
  }

 private:
  // Guards events_ in record, clear and of; no reference to the list itself leaves the class.
  std::mutex mu_;
  std::vector<monitoring::JournalEvent> events_;
};

// The sink is installed when this first runs, which SetUp brings about before a fixture test can
// trash anything. The static shared pointer keeps the sink alive, so the reference stays good from
// test to test.
RecordingSink& journal() {
  static auto sink = [] {
    auto s = std::make_shared<RecordingSink>();
    monitoring::install_journal_sinks({s});
    return s;
  }();
  return *sink;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about presence check that separately.
std::string read_text(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// The batch time and the clock differ by 123 ms on purpose: the first must end up in
// trashed_at_ms, the second only in the stamped trash names, and a mix-up of the two fails a
// comparison.
constexpr int64_t kBatch = 1'718'000'000'000;
constexpr int64_t kClock = 1'718'000'000'123;

class AppTrashTest : public ResourceFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since trash_ is derived from its dir_. The trash folder
    // is not created here, so a test can begin without one.
    ResourceFixture::SetUp();
    journal().clear();  // item ids repeat from test to test
    trash_ = dir_ / "data/.trash";
  }
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A failed read is
  // reported and the test goes on with a default item.
  MediaItem item(int64_t id) {
    auto m = get_media_item(*db_, id);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? *m : MediaItem{};
  }
  std::vector<MediaItem> items(std::initializer_list<int64_t> ids) {
    std::vector<MediaItem> out;
    for (int64_t id : ids) out.push_back(item(id));
    return out;
  }
  // Reads the items again at each call, so trash_media gets their current path and trashed state.
  // The vector is a local because the call takes only a span over it.
  SvcResult<std::vector<DeletedMediaResult>> trash(std::initializer_list<int64_t> ids) {
    const auto batch = items(ids);
    return trash_media(trash_, *db_, batch, kBatch, [] { return kClock; });
  }
  // Builds the requests from freshly read items: after a trash call they carry the path inside the
  // trash and the trashed time, which items read earlier do not.
  SvcResult<std::vector<DeletedMediaResult>> restore(std::initializer_list<int64_t> ids) {
    std::vector<RestoreRequest> reqs;
    for (int64_t id : ids) reqs.push_back(RestoreRequest::from_item(item(id)));
    return restore_media(trash_, *db_, reqs);
  }
  // Asks about NULL in a query of its own, so that an item outside the trash gives none and cannot
  // be confused with one trashed at some number.
  std::optional<int64_t> trashed_at(int64_t id) {
    if (scalar(fmt::format("SELECT trashed_at_ms IS NULL FROM assets WHERE id = {}", id))) return std::nullopt;
    return scalar(fmt::format("SELECT trashed_at_ms FROM assets WHERE id = {}", id));
  }
  std::string sidecar_of(const fs::path& p) { return read_text(trash_sidecar_path(p)); }
  // Written out by hand instead of through serialize_trash_sidecar, so the expected text does not
  // depend on the code under test. Nothing is escaped here, so it only suits paths without quotes
  // or backslashes.
  static std::string sidecar_text(const fs::path& original) {
    return fmt::format(R"({{"original_path":"{}","file_name":"{}"}})", original.string(), original.filename().string());
  }
  // Counts the direct entries, so a moved file counts as two: itself and its sidecar. A trash
  // folder that was never created counts as empty.
  size_t trash_entries() {
    if (!fs::exists(trash_)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(trash_), fs::directory_iterator()));
  }

  fs::path trash_;
};

TEST(TrashSidecar, IsOneCompactLineAndReadsBack) {
  const auto meta = new_trash_sidecar_metadata("/Volumes/Disk/a.mov");
  EXPECT_EQ(serialize_trash_sidecar(meta), R"({"original_path":"/Volumes/Disk/a.mov","file_name":"a.mov"})");
  // "/" has no last component, and the name is then written as null, not as an empty string.
  EXPECT_EQ(serialize_trash_sidecar(new_trash_sidecar_metadata("/")), R"({"original_path":"/","file_name":null})");
  EXPECT_EQ(serialize_trash_sidecar(new_trash_sidecar_metadata("/x/say \"hi\".mov")),
            R"({"original_path":"/x/say \"hi\".mov","file_name":"say \"hi\".mov"})");
  // The ending is added after the extension, so two trash files that differ only in extension
  // still have different sidecars.
  EXPECT_EQ(trash_sidecar_path("/t/42__a.mov"), fs::path("/t/42__a.mov.original-path"));
}

TEST_F(AppTrashTest, OwnFilesMoveWithSidecarsUnderOneBatchAndComeBack) {
  const int64_t a = add_item({.name = "clip.mov", .imported_at = 10});
  const int64_t a_alt = add_format(a, {.name = "clip.mov", .folder = "B"});  // same name, another folder
  const int64_t b = add_item({.name = "other.mov", .folder = "B", .imported_at = 20});
  (void)a_alt;
  // Not a's: an unrelated file already holding the stamped name of a's second file.
  fs::create_directories(trash_);
  std::ofstream(trash_ / fmt::format("{}_{}__clip.mov", a, kClock)) << "someone else's";
  const fs::path a_primary = folder_path("A") / "clip.mov";
  const fs::path a_second = folder_path("B") / "clip.mov";
  const fs::path b_file = folder_path("B") / "other.mov";

  auto r = trash({a, b});
  ASSERT_TRUE(r) << app_file::fmt_file_error(r.error());
  // Three forms of trash name appear here: the id alone for the first file, the id and clock for
  // the next file of the same name, and a counter starting at 2 once that stamped name is
  // occupied. The file of the second item has a name of its own and needs only the id.
  const fs::path a1 = trash_ / fmt::format("{}__clip.mov", a);
  const fs::path a2 = trash_ / fmt::format("{}_{}_2__clip.mov", a, kClock);  // stamped name taken: a counter
  const fs::path b1 = trash_ / fmt::format("{}__other.mov", b);
  // One answer per item in the order of the request, with the path of the primary file; the second
  // file of the first item does not appear.
  EXPECT_EQ(*r, (std::vector<DeletedMediaResult>{{a, a1.string()}, {b, b1.string()}}));
  // Each sidecar has to name its own file's origin. The two files called clip.mov come from
  // different folders, and only that text tells them apart on the way back.
  for (const auto& [from, to] : {std::pair{a_primary, a1}, {a_second, a2}, {b_file, b1}}) {
    EXPECT_FALSE(fs::exists(from)) << from;
    EXPECT_TRUE(fs::is_regular_file(to)) << to;
    EXPECT_EQ(sidecar_of(to), sidecar_text(from));
  }
  EXPECT_EQ(trashed_at(a), kBatch);
  EXPECT_EQ(trashed_at(b), kBatch);
  EXPECT_EQ(item(a).path, a1.string());
  const auto event = journal().of("media_trashed", a);
  // ASSERT, because the lines below index the first event and would read past an empty list.
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0].trace_id.size(), 32u);
  EXPECT_EQ(event[0].source_path, a_primary.string());
  EXPECT_EQ(event[0].target_path, a1.string());
  ASSERT_EQ(journal().of("media_trashed", b).size(), 1u);
  EXPECT_EQ(journal().of("media_trashed", b)[0].trace_id, event[0].trace_id);  // one operation id per call

  // Trashing again moves nothing and answers where the item is.
  auto again = trash({a});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<DeletedMediaResult>{{a, a1.string()}}));
  // Still the single event of the first call: an item that was already trashed must not be
  // journaled again.
  EXPECT_EQ(journal().of("media_trashed", a).size(), 1u);

  // A name taken in the folder meanwhile: the primary comes back beside it.
  std::ofstream(a_primary) << "a newcomer";
  auto back = restore({a, b});
  ASSERT_TRUE(back) << app_file::fmt_file_error(back.error());
  const fs::path a_back = folder_path("A") / "clip (1).mov";
  EXPECT_EQ(*back, (std::vector<DeletedMediaResult>{{a, a_back.string()}, {b, b_file.string()}}));
  // Checks the bytes and not only the presence of the newcomer, since a move that replaced its
  // target would leave a file of that name too.
  EXPECT_EQ(read_text(a_primary), "a newcomer");
  for (const fs::path& p : {a_back, a_second, b_file}) EXPECT_TRUE(fs::is_regular_file(p)) << p;
  for (const fs::path& p : {a1, a2, b1}) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(trash_sidecar_path(p))) << p;
  }
  EXPECT_EQ(trashed_at(a), std::nullopt);
  EXPECT_EQ(item(a).path, a_back.string());
  EXPECT_EQ(item(b).path, b_file.string());
  // The row of the copy must take the new name along with the file; with the old name it would
  // point at the newcomer.
  EXPECT_EQ(text(fmt::format("SELECT file_name FROM locations WHERE resource_id = (SELECT master_resource_id FROM "
                             "assets WHERE id = {})",
                             a)),
            "clip (1).mov");
  ASSERT_EQ(journal().of("media_restored", a).size(), 1u);
  EXPECT_EQ(journal().of("media_restored", a)[0].target_path, a_back.string());
  EXPECT_EQ(trash_entries(), 1u);  // only the unrelated file
}

TEST_F(AppTrashTest, WhatIsNotTheItemsOwnReachableFileStays) {
  build_standard_library();
  const int64_t away = ids["away.mkv"];
  add_disk_copy(away);  // a backup copy shown while the own copy is offline
  const int64_t shared = add_item({.name = "shared.mov", .imported_at = 30});
  // Both items name the same path, so the twin is added without creating a file. That makes the
  // file shared, and trashing one holder must not take it from the other.
  const int64_t twin = add_item({.name = "shared.mov", .imported_at = 31, .create_file = false});
  const int64_t store = add_item({.name = "blob.mov", .imported_at = 32});
  // Turns the copy into a content-store blob by its row alone; the file on disk stays as it was
  // created, and the call has to leave it there.
  exec(fmt::format("UPDATE locations SET storage_kind = 'managed' WHERE resource_id = (SELECT master_resource_id FROM "
                   "assets WHERE id = {})",
                   store));
  const int64_t sealed = ids["sealed.mp4"];
  const int64_t missing = ids["missing.mp3"];
  // These paths are read before the call, because the answer for an item whose file stays must be
  // the path it had.
  const std::string shared_before = item(shared).path;
  const std::string store_before = item(store).path;
  const std::string away_before = item(away).path;
  auto disk_files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "Volumes/Disk"))
      if (e.is_regular_file()) out.push_back(e.path());
    // Directory iteration has no promised order, so both listings are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto disk_before = disk_files();
  // Two empty listings would compare equal and prove nothing about the backup copies.
  ASSERT_FALSE(disk_before.empty());

  auto r = trash({away, shared, store, sealed, missing});
  ASSERT_TRUE(r) << app_file::fmt_file_error(r.error());
  const fs::path sealed_in_trash = trash_ / fmt::format("{}__sealed.mp4", sealed);
  // Only the sealed item gets a new path. The path of the missing one is compared with its row as
  // read after the call, so the answer and the database have to agree.
  EXPECT_EQ(*r, (std::vector<DeletedMediaResult>{{away, away_before},
                                                 {shared, shared_before},
                                                 {store, store_before},
                                                 {sealed, sealed_in_trash.string()},
                                                 {missing, item(missing).path}}));
  EXPECT_TRUE(fs::is_regular_file(shared_before));
  EXPECT_TRUE(fs::is_regular_file(store_before));
  EXPECT_EQ(disk_files(), disk_before);  // the backup copies on the disk stay
  EXPECT_TRUE(fs::is_regular_file(sealed_in_trash));  // vault ciphertext moves like any file
  EXPECT_EQ(trash_entries(), 2u);                 // the vault file and its sidecar
  // The mark belongs to the item, not to its file: all five are trashed although a single file
  // moved.
  for (int64_t id : {away, shared, store, sealed, missing}) EXPECT_EQ(trashed_at(id), kBatch) << id;
  EXPECT_EQ(trashed_at(twin), std::nullopt);

  // Nothing was moved for the others; they come back all the same.
  auto back = restore({away, shared, store, sealed, missing});
  ASSERT_TRUE(back) << app_file::fmt_file_error(back.error());
  for (int64_t id : {away, shared, store, sealed, missing}) EXPECT_EQ(trashed_at(id), std::nullopt) << id;
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "sealed.mp4"));
  // The event follows the item's state as well: a request that was in the trash is journaled even
  // though no file was moved for it.
  EXPECT_EQ(journal().of("media_restored", missing).size(), 1u);
  EXPECT_EQ(trash_entries(), 0u);
}

TEST_F(AppTrashTest, AFailingRowUpdateOfTheThirdItemUndoesTheWholeCall) {
  const int64_t one = add_item({.name = "one.mov", .imported_at = 1});
  const int64_t two = add_item({.name = "two.mov", .folder = "B", .imported_at = 2});
  const int64_t three = add_item({.name = "three.mov", .imported_at = 3});
  // RAISE(ABORT) undoes only the failing statement and leaves an open transaction open, so the
  // rows already written for the first two items have to be put back by the call itself. Failing
  // at the last item gives it the most to undo.
  exec(fmt::format("CREATE TRIGGER fail_three BEFORE UPDATE OF trashed_at_ms ON assets WHEN NEW.id = {} BEGIN SELECT "
                   "RAISE(ABORT, 'injected failure'); END",
                   three));
  const auto before = items({one, two, three});

  auto r = trash({one, two, three});
  ASSERT_FALSE(r);
  // The answer carries the database failure that stopped the call, not some outcome of the undo.
  EXPECT_EQ(r.error().kind, app_file::FileUtilError::Kind::Db);
  for (const auto& m : before) {
    const MediaItem now = item(m.id);
    EXPECT_EQ(now.path, m.path);
    EXPECT_FALSE(now.is_deleted);
    EXPECT_EQ(trashed_at(m.id), std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(m.path)) << m.path;
    // No event even for the items whose own update had gone through, which means events may be
    // written only when the whole call has succeeded.
    EXPECT_TRUE(journal().of("media_trashed", m.id).empty());
  }
  EXPECT_EQ(trash_entries(), 0u);  // files and sidecars gone from the trash
}

TEST_F(AppTrashTest, AFailingSecondRestorePutsTheFirstBackIntoTheTrash) {
  const int64_t one = add_item({.name = "one.mov", .imported_at = 1});
  const int64_t two = add_item({.name = "two.mov", .imported_at = 2});
  ASSERT_TRUE(trash({one, two}));
  const std::string one_in_trash = item(one).path;
  // Fires only when the time is set to NULL, which is what a restore does. Writing the batch time
  // back during the undo does not set it off.
  exec(fmt::format("CREATE TRIGGER fail_two BEFORE UPDATE OF trashed_at_ms ON assets WHEN NEW.id = {} AND "
                   "NEW.trashed_at_ms IS NULL BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                   two));

  auto r = restore({one, two});
  ASSERT_FALSE(r);
  for (int64_t id : {one, two}) {
    EXPECT_EQ(trashed_at(id), kBatch) << id;
    EXPECT_TRUE(journal().of("media_restored", id).empty());
  }
  EXPECT_EQ(item(one).path, one_in_trash);
  EXPECT_TRUE(fs::is_regular_file(one_in_trash));
  // The sidecar must have survived the failed call with its text unchanged, or a later restore
  // would not know where the file came from.
  EXPECT_EQ(sidecar_of(one_in_trash), sidecar_text(folder_path("A") / "one.mov"));
  EXPECT_FALSE(fs::exists(folder_path("A") / "one.mov"));
  // Two files and two sidecars.
  EXPECT_EQ(trash_entries(), 4u);
}

// In a private mount namespace: the app trash is a tmpfs of its own (another volume, so files
// reach it by verified copies), or the second item's folder is bound read-only. A trash call
// of three items across volumes goes and comes back whole; a failure at the second item's
// sidecar or move (a trash with no inode left for it, a source that cannot be moved) puts
// the first item back and leaves nothing behind.
TEST_F(AppTrashTest, AcrossVolumesACallIsWholeAndAFailureAtASidecarOrAMoveUndoesIt) {
  struct Case {
    const char* name;
    int trash_inodes;  // -1: no tmpfs; 0: no limit; else root + two per whole item before the failure
    bool second_read_only;
    bool succeeds;
    const char* failure;  // part of the failure's text
  };
  // The inode numbers place the failure exactly. Three are the root, the first item's sidecar and
  // its file, so the second sidecar finds none left. With four that sidecar fits and the copy of
  // the second file fails, which also shows that a sidecar is written before its file.
  const Case cases[] = {
      {"across volumes", 0, false, true, ""},
      {"no inode for the second sidecar", 3, false, false, ".original-path: No space left on device"},
      {"no inode for the second file's copy", 4, false, false, "copy to another volume failed (No space left"},
      {"the second file's folder is read-only", -1, true, false, "is on a read-only volume"},
  };
  // Both paths are kept because the database is closed and opened again twice per case, once in
  // the child and once after it.
  const fs::path db_file = dir_ / "data.db";
  const fs::path installation = dir_ / "installation.json";
  // The library and its folders live on through all cases, so each case puts its number into the
  // file names to keep them apart.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const int64_t one = add_item({.name = fmt::format("one{}.mov", n), .imported_at = 1});
    const int64_t two = add_item({.name = fmt::format("two{}.mov", n), .folder = "B", .imported_at = 2});
    const int64_t three = add_item({.name = fmt::format("three{}.mov", n), .imported_at = 3});
    const auto before = items({one, two, three});
    // The contents are read up front: across volumes a move is a copy, and the bytes must be
    // compared at both ends.
    std::vector<std::string> bytes;
    for (const MediaItem& m : before) bytes.push_back(read_text(m.path));
    const fs::path b = folder_path("B");
    db_.reset();  // the child opens its own connection
    // The child reports through its return value: 2 for a mount that failed, 3 for a database that
    // did not open, 10 for a failed check in an undone call, 11 for one in a whole call, and 0
    // when the checks held. The lambda returns int, so the checks inside it are EXPECTs.
    const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
      if (c.trash_inodes >= 0) {
        // A mount needs an existing folder to sit on.
        fs::create_directories(trash_);
        const std::string options = c.trash_inodes ? fmt::format("nr_inodes={}", c.trash_inodes) : std::string();
        if (::mount("kz-trash", trash_.c_str(), "tmpfs", 0, options.c_str()) != 0) return 2;
      }
      if (c.second_read_only) {
        // Two steps, because Linux ignores the read-only flag on the call that creates a bind
        // mount; only the remount applies it.
        if (::mount(b.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0) return 2;
        if (::mount(nullptr, b.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
      }
      auto db = setup_database(DatabaseSetup{db_file, installation, true, std::string(kFixtureDatabaseKey)});
      if (!db) return 3;
      db_ = *db;
      // Nothing stray anywhere the call wrote: no temporary sibling, no record.
      auto leftovers = [&] {
        for (const fs::path& d : {trash_, folder_path("A"), b}) {
          // Iterating over a missing folder would throw, and the trash may not exist in the case
          // without a tmpfs.
          if (!fs::exists(d)) continue;
          for (const auto& e : fs::directory_iterator(d)) {
            EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
          }
        }
        const fs::path records = intent_dir_for(trash_);
        EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
      };
      auto r = trash_media(trash_, *db_, before, kBatch);
      EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : app_file::fmt_file_error(r.error()));
      leftovers();
      if (!c.succeeds) {
        // The text is checked as well, so a case cannot pass because the call failed at some other
        // place than the one it sets up.
        EXPECT_TRUE(!r && r.error().message.find(c.failure) != std::string::npos)
            << (r ? std::string("it succeeded") : r.error().message);
        for (size_t i = 0; i < before.size(); ++i) {
          const MediaItem now = item(before[i].id);
          EXPECT_EQ(now.path, before[i].path);
          EXPECT_FALSE(now.is_deleted);
          EXPECT_EQ(read_text(before[i].path), bytes[i]);
          EXPECT_TRUE(journal().of("media_trashed", before[i].id).empty());
        }
        EXPECT_EQ(trash_entries(), 0u);
        return ::testing::Test::HasFailure() ? 10 : 0;
      }
      for (size_t i = 0; i < before.size(); ++i) {
        const MediaItem now = item(before[i].id);
        EXPECT_EQ(fs::path(now.path).parent_path(), trash_);
        EXPECT_EQ(read_text(now.path), bytes[i]);
        EXPECT_EQ(sidecar_of(now.path), sidecar_text(before[i].path));
        EXPECT_FALSE(fs::exists(before[i].path));  // the copy's source goes once the item committed
      }
      // The requests come from items read again, since those in `before` still hold the old paths
      // and no trashed time.
      std::vector<RestoreRequest> reqs;
      for (const MediaItem& m : before) reqs.push_back(RestoreRequest::from_item(item(m.id)));
      auto back = restore_media(trash_, *db_, reqs);
      EXPECT_TRUE(back) << (back ? "" : app_file::fmt_file_error(back.error()));
      leftovers();
      for (size_t i = 0; i < before.size(); ++i) {
        // The original names are free again, so each file returns to its exact path without a
        // number added.
        EXPECT_EQ(item(before[i].id).path, before[i].path);
        EXPECT_EQ(read_text(before[i].path), bytes[i]);
      }
      EXPECT_EQ(trash_entries(), 0u);
      return ::testing::Test::HasFailure() ? 11 : 0;
    });
    if (code == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(code, 0);
    // The parent needs a connection again before the next case adds its items.
    auto db = setup_database(DatabaseSetup{db_file, installation, true, std::string(kFixtureDatabaseKey)});
    ASSERT_TRUE(db);
    db_ = *db;
  }
}

TEST_F(AppTrashTest, ALongNameLeavesRoomForItsSidecarAndComesBackWhole) {
  // 245 bytes of name: with the id in front its sidecar's name would pass the 255-byte limit.
  std::string name;
  while (name.size() < 236) name += "\xC3\xA9";  // "é", two bytes
  // 118 two-byte characters make 236 bytes and this ending adds 9, which gives 245. A one-digit id
  // with its two underscores adds 3 and ".original-path" 14, for 262 bytes in all.
  name += "-long.mov";
  const int64_t a = add_item({.name = name, .imported_at = 1});
  auto r = trash({a});
  ASSERT_TRUE(r) << app_file::fmt_file_error(r.error());
  const fs::path in_trash = (*r)[0].local_path;
  const std::string trash_name = in_trash.filename().string();
  // The bound is 223 bytes, 32 below the limit for a name. With 14 of them taken by the sidecar's
  // ending, at most 209 are left for the trash file's own name.
  EXPECT_LE(trash_sidecar_path(in_trash).filename().string().size(), 255u - 32u);
  // What is cut comes from the middle: the id in front and the extension at the end both stay.
  EXPECT_TRUE(trash_name.starts_with(fmt::format("{}__", a)));
  EXPECT_TRUE(trash_name.ends_with(".mov"));
  EXPECT_TRUE(fs::is_regular_file(in_trash));
  // The sidecar holds the full name, so the restore does not depend on the shortened one.
  EXPECT_EQ(sidecar_of(in_trash), sidecar_text(folder_path("A") / name));
  auto back = restore({a});
  ASSERT_TRUE(back) << app_file::fmt_file_error(back.error());
  EXPECT_EQ((*back)[0].local_path, (folder_path("A") / name).string());
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / name));
}

TEST_F(AppTrashTest, RestoreTargets) {
  const int64_t parked = add_item({.name = "x.mov", .imported_at = 1});
  (void)parked;
  const int64_t trashed_folder = folder_id("B");
  // Any time but NULL marks the folder as trashed; the number itself does not matter.
  exec(fmt::format("UPDATE folders SET trashed_at_ms = 5 WHERE id = {}", trashed_folder));
  // Only a file on disk, with no row in the library, so the "(1)" expected below shows that a name
  // is found taken by looking at the disk.
  std::ofstream(folder_path("A") / "taken.mov") << "x";
  struct Case {
    std::string label;
    std::optional<int64_t> folder;
    TrashSidecarMetadata meta;
    std::string trash_name;
    fs::path expected;
  };
  const std::string orig = (dir_ / "elsewhere/clip.mov").string();
  // The name is taken from the sidecar first. If that has none or an empty one, it is what follows
  // the first "__" of the trash name, so "42_17__two__parts.mov" gives "two__parts.mov". Without a
  // separator, or with nothing after it, the whole trash name is used. The last three cases have
  // no usable folder and fall back to the original path.
  const std::vector<Case> cases = {
      {"folder and name", folder_id("A"), {orig, "clip.mov"}, "42__clip.mov", folder_path("A") / "clip.mov"},
      {"no name: from the trash name", folder_id("A"), {orig, std::nullopt}, "42__clip.mov", folder_path("A") / "clip.mov"},
      {"empty name", folder_id("A"), {orig, ""}, "42_17__two__parts.mov", folder_path("A") / "two__parts.mov"},
      {"no separator", folder_id("A"), {orig, std::nullopt}, "plain.mov", folder_path("A") / "plain.mov"},
      {"nothing after the separator", folder_id("A"), {orig, std::nullopt}, "42__", folder_path("A") / "42__"},
      {"taken name", folder_id("A"), {orig, "taken.mov"}, "42__taken.mov", folder_path("A") / "taken (1).mov"},
      {"no folder", std::nullopt, {orig, "clip.mov"}, "42__clip.mov", fs::path(orig)},
      {"trashed folder", trashed_folder, {orig, "clip.mov"}, "42__clip.mov", fs::path(orig)},
      {"unknown folder", 999'999, {orig, "clip.mov"}, "42__clip.mov", fs::path(orig)},
  };
  for (const Case& c : cases) {
    // Neither reserved paths nor a folder cache are passed, so no case can influence the next.
    auto got = db_->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<fs::path> {
      return restore_target_path(conn, c.folder, c.meta, trash_ / c.trash_name);
    });
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(*got, c.expected) << c.label;
  }
}

TEST_F(AppTrashTest, AFolderRenamedWhileTrashedReceivesItsFile) {
  const int64_t a = add_item({.name = "clip.mov", .folder = "B", .imported_at = 1});
  ASSERT_TRUE(trash({a}));
  const fs::path renamed = folder_path("A") / "B2";
  fs::rename(folder_path("B"), renamed);
  // The row is changed along with the disk. Adding "2" to the old relative path works because the
  // new name is the old one with "2" behind it and the parent stays the same.
  exec(fmt::format("UPDATE folders SET name = 'B2', rel_path = '{}' WHERE id = {}",
                   text(fmt::format("SELECT rel_path FROM folders WHERE id = {}", folder_id("B"))) + "2", folder_id("B")));
  auto back = restore({a});
  ASSERT_TRUE(back) << app_file::fmt_file_error(back.error());
  // The sidecar still holds the path under the old folder name; the folder's current path has to
  // win over it.
  EXPECT_EQ((*back)[0].local_path, (renamed / "clip.mov").string());
  EXPECT_TRUE(fs::is_regular_file(renamed / "clip.mov"));
  EXPECT_EQ(item(a).path, (renamed / "clip.mov").string());
}

TEST_F(AppTrashTest, TrashingAFormatUsesTheAppTrash) {
  const int64_t host = add_item({.name = "clip.mp4", .imported_at = 1});
  const int64_t alt = add_format(host, {.name = "clip.mov"});
  MediaAppTrash app_trash(trash_, [] { return kClock; });
  auto split = trash_resource(*db_, app_trash, alt);
  ASSERT_TRUE(split) << app_file::fmt_file_error(split.error());
  // The format is split off into an item of its own, and the trash name carries that new id, not
  // the id of the host.
  const fs::path in_trash = trash_ / fmt::format("{}__clip.mov", split->id);
  EXPECT_TRUE(split->is_deleted);
  EXPECT_EQ(split->path, in_trash.string());
  EXPECT_TRUE(fs::is_regular_file(in_trash));
  EXPECT_EQ(sidecar_of(in_trash), sidecar_text(folder_path("A") / "clip.mov"));
  // The host keeps its remaining file and stays out of the trash.
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "clip.mp4"));
  EXPECT_FALSE(item(host).is_deleted);
}

}  // namespace
}  // namespace kz::media_lib::test
