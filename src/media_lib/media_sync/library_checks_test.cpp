// Stale thumbnails, the integrity audit, the app-trash reconcile, the content-store collection
// and the moved-file recovery on a real library with real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "app_state/identity_config.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/trash_intents.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/media_sync/media_sync_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

std::string strip_library_root(const fs::path& p) {
  std::string s = p.string();
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  return s;
}

class LibraryChecksTest : public MediaSyncFixture {
 protected:
  std::string id(int64_t v) { return std::to_string(v); }
};

// ---- Stale thumbnails and the audit ------------------------------------------------------------

TEST_F(LibraryChecksTest, StaleThumbnailReferencesAreClearedWhereTheirFileIsGone) {
  write_file(deps_.thumbnails_dir / "ok.jpg", "thumb");
  struct Case {
    std::string name;
    std::optional<std::string> own;      // the resource's thumb_rel
    std::optional<std::string> content;  // its content's thumb_rel
    bool trashed;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"own-present.mp4", "ok.jpg", "gone-c1.jpg", false, false},  // judged by its own value only
      {"own-missing.mp4", "gone-1.jpg", "ok.jpg", false, true},
      {"content-missing.mp4", std::nullopt, "gone-2.jpg", false, true},
      {"shared-a.mp4", "gone-3.jpg", std::nullopt, false, true},
      {"shared-b.mp4", "gone-3.jpg", std::nullopt, false, true},
      {"trashed.mp4", "gone-4.jpg", std::nullopt, true, false},
  };
  std::vector<int64_t> items;
  for (const auto& c : cases) {
    const int64_t item = add_item({.name = c.name});
    items.push_back(item);
    if (c.own) exec(fmt::format("UPDATE asset_resources SET thumb_rel = '{}' WHERE id = {}", *c.own, resource_of(item)));
    if (c.content) exec(fmt::format("UPDATE contents SET thumb_rel = '{}' WHERE id = {}", *c.content, content_of(item)));
    if (c.trashed) exec("UPDATE assets SET trashed_at_ms = 7 WHERE id = " + id(item));
  }
  auto ctx_ = ctx();
  auto count = clear_stale_thumbnails(ctx_);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 4);
  for (size_t i = 0; i < cases.size(); ++i) {
    const bool own_null = scalar("SELECT thumb_rel IS NULL FROM asset_resources WHERE id = " + id(resource_of(items[i])));
    EXPECT_EQ(own_null, cases[i].cleared || !cases[i].own) << cases[i].name;
  }
  // The missing values are cleared on the content rows too; present ones stay.
  EXPECT_EQ(text("SELECT COALESCE(thumb_rel, '-') FROM contents WHERE id = " + id(content_of(items[2]))), "-");
  EXPECT_EQ(text("SELECT thumb_rel FROM contents WHERE id = " + id(content_of(items[1]))), "ok.jpg");
  EXPECT_EQ(text("SELECT thumb_rel FROM contents WHERE id = " + id(content_of(items[0]))), "gone-c1.jpg");
}

TEST_F(LibraryChecksTest, ThousandsOfMissingThumbnailsAreClearedOnTheContentsInChunks) {
  constexpr int kValues = 1001;
  for (int i = 0; i < kValues; ++i) {
    const int64_t item = add_item({.name = fmt::format("t{}.mp4", i), .create_file = false});
    exec(fmt::format("UPDATE contents SET thumb_rel = 'x/{}.jpg' WHERE id = {}", i, content_of(item)));
  }
  auto ctx_ = ctx();
  auto count = clear_stale_thumbnails(ctx_);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, kValues);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents WHERE thumb_rel IS NOT NULL"), 0);
}

TEST_F(LibraryChecksTest, TheAuditNamesEverySingletonViolationInOneLine) {
  // A clean library logs nothing.
  build_standard_library();
  {
    kz::testing::LogCapture logs;
    audit_singletons(*db_);
    EXPECT_TRUE(logs.find(obs::Level::Warn, "[integrity]").empty());
  }
  // Only a tag with two canonical names: all three counts and lists are written.
  const int64_t tag = ensure_tag("Beach");
  exec(fmt::format("INSERT INTO tag_names (uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, "
                   "revision_actor_id, created_at_ms, updated_at_ms) VALUES (lower(hex(randomblob(16))), {}, 'Shore', "
                   "'shore', 1, 'h', 'a', 1, 1)",
                   tag));
  {
    kz::testing::LogCapture logs;
    audit_singletons(*db_);
    EXPECT_EQ(logs.find(obs::Level::Warn, fmt::format("[integrity] singleton constraints violated: 0 without primary "
                                                       "[], 0 with many posters [], 1 tags with many canonical names "
                                                       "[{}]",
                                                       tag))
                  .size(),
              1u);
  }
  // Items without a live primary of their own, and one with two posters.
  const int64_t tombstoned_primary = add_item({.name = "t.mp4"});
  exec("UPDATE asset_resources SET deleted_hlc = 'x' WHERE id = " + id(resource_of(tombstoned_primary)));
  const int64_t foreign_primary = add_item({.name = "f.mp4"});
  exec(fmt::format("UPDATE assets SET master_resource_id = {} WHERE id = {}", resource_of(ids["photo.jpg"]),
                   foreign_primary));
  const int64_t no_primary = add_item({.name = "n.mp4"});
  exec("UPDATE assets SET master_resource_id = NULL WHERE id = " + id(no_primary));
  const int64_t dead = add_item({.name = "d.mp4"});
  exec("UPDATE assets SET master_resource_id = NULL, deleted_hlc = 'x' WHERE id = " + id(dead));
  const int64_t posters = ids["clip 2.mp4"];
  for (int i = 0; i < 2; ++i) {
    exec(fmt::format("INSERT INTO asset_resources (uuid, scope_tag, asset_id, role, file_type, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) VALUES (lower(hex(randomblob(16))), zeroblob(16), "
                     "{}, 4, 1, 'h', 'a', 1, 1)",
                     posters));
  }
  kz::testing::LogCapture logs;
  audit_singletons(*db_);
  EXPECT_EQ(logs.find(obs::Level::Warn,
                      fmt::format("[integrity] singleton constraints violated: 3 without primary [{}, {}, {}], 1 with "
                                  "many posters [{}], 1 tags with many canonical names [{}]",
                                  tombstoned_primary, foreign_primary, no_primary, posters, tag))
                .size(),
            1u);
}

// ---- App trash ---------------------------------------------------------------------------------

TEST_F(LibraryChecksTest, SidecarsAreReadInEveryForm) {
  const fs::path file = deps_.trash_dir / "x.jpg";
  struct Case {
    std::string name;
    std::optional<std::string> sidecar;  // none: no sidecar file
    std::optional<TrashSidecarMetadata> expected;
  };
  const std::vector<Case> cases = {
      {"object", R"({"original_path":"/a/b.jpg","file_name":"b.jpg","extra":1})", TrashSidecarMetadata{"/a/b.jpg", "b.jpg"}},
      {"object without name", R"({"original_path":"/a/b.jpg"})", TrashSidecarMetadata{"/a/b.jpg", std::nullopt}},
      {"array", R"(["/a/c.jpg","c.jpg"])", TrashSidecarMetadata{"/a/c.jpg", "c.jpg"}},
      {"array of one", R"(["/a/d.jpg"])", TrashSidecarMetadata{"/a/d.jpg", std::nullopt}},
      {"bare path", "  /a/e f.jpg \n", new_trash_sidecar_metadata("/a/e f.jpg")},
      // A member given twice is no JSON form: the whole text is the path.
      {"duplicate member", R"({"original_path":"/a/1.jpg","original_path":"/a/2.jpg"})",
       new_trash_sidecar_metadata(R"({"original_path":"/a/1.jpg","original_path":"/a/2.jpg"})")},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(trash_sidecar_path(file));
    if (c.sidecar) write_file(trash_sidecar_path(file), *c.sidecar);
    auto read = media_sync::read_trash_sidecar(file);
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
  for (const auto& [name, temp] : std::vector<std::pair<std::string, bool>>{
           {"a.jpg.tmp.0f3a9c1b22d4e5f6", true}, {"a.tmp.ABCDEF", true}, {"a.tmp.", false}, {"a.tmp.xyz", false},
           {"photo.jpg", false}}) {
    EXPECT_EQ(is_move_temporary_name(name), temp) << name;
  }
}

TEST_F(LibraryChecksTest, OrphansGoBackAndStaleSidecarsGoOnTheirSecondSighting) {
  const fs::path trash = deps_.trash_dir;
  const fs::path home = folder_path("A");
  auto trash_file = [&](const std::string& name, std::optional<std::string> sidecar) {
    write_file(trash / name, "bytes of " + name);
    if (sidecar) write_file(trash_sidecar_path(trash / name), *sidecar);
  };
  // Still referenced by its trashed item: never moved.
  const int64_t held = add_item({.name = "held.jpg"});
  fs::rename(home / "held.jpg", trash / "held.jpg");
  write_file(trash_sidecar_path(trash / "held.jpg"), R"({"original_path":")" + (home / "held.jpg").string() + R"("})");
  exec(fmt::format("UPDATE locations SET blob_key = '{}', folder_id = NULL WHERE id = {}", strip_library_root(trash / "held.jpg"),
                   location_of(held)));
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + id(held));
  // Orphans of purged items.
  trash_file("free.jpg", R"({"original_path":")" + (home / "free.jpg").string() + R"("})");
  trash_file("taken.jpg", R"(["/)" + strip_library_root(home / "taken.jpg") + R"("])");
  write_file(home / "taken.jpg", "someone else");
  trash_file("bare.jpg", (home / "bare-back.jpg").string() + "\n");
  trash_file("lost.jpg", std::nullopt);
  trash_file("nowhere.jpg", R"({"original_path":")" + (dir_ / "gone-folder/x.jpg").string() + R"("})");
  trash_file(".DS_Store", std::nullopt);
  trash_file("moving.jpg.tmp.00aa11bb22cc33dd", std::nullopt);
  write_file(trash_sidecar_path(trash / "vanished.jpg"), R"({"original_path":"/x/vanished.jpg"})");

  const std::vector<std::string> before = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(trash)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }();
  auto ctx_ = ctx();
  // A start: nothing is moved or deleted in the first cycle.
  TrashReconcileCounts first = reconcile_app_trash(ctx_);
  EXPECT_EQ(first.reclaimed + first.stranded + first.dropped, 0);
  std::vector<std::string> after_first;
  for (const auto& e : fs::directory_iterator(trash)) after_first.push_back(e.path().filename());
  std::sort(after_first.begin(), after_first.end());
  EXPECT_EQ(after_first, before);

  TrashReconcileCounts second = reconcile_app_trash(ctx_);
  EXPECT_EQ(second.reclaimed, 3);
  EXPECT_EQ(second.stranded, 2);  // no sidecar; the original folder is gone
  EXPECT_EQ(second.dropped, 1);
  EXPECT_EQ(slurp(home / "free.jpg"), "bytes of free.jpg");
  EXPECT_EQ(slurp(home / "taken (1).jpg"), "bytes of taken.jpg");
  EXPECT_EQ(slurp(home / "taken.jpg"), "someone else");
  EXPECT_EQ(slurp(home / "bare-back.jpg"), "bytes of bare.jpg");
  for (const char* gone : {"free.jpg", "free.jpg.original-path", "taken.jpg.original-path", "bare.jpg",
                           "vanished.jpg.original-path"}) {
    EXPECT_FALSE(fs::exists(trash / gone)) << gone;
  }
  for (const char* kept : {"held.jpg", "held.jpg.original-path", "lost.jpg", "nowhere.jpg", ".DS_Store",
                           "moving.jpg.tmp.00aa11bb22cc33dd"}) {
    EXPECT_TRUE(fs::exists(trash / kept)) << kept;
  }
  // The stranded ones are counted again while they stay; the held file is never touched.
  TrashReconcileCounts third = reconcile_app_trash(ctx_);
  EXPECT_EQ(third.stranded, 2);
  EXPECT_EQ(third.reclaimed + third.dropped, 0);
  EXPECT_TRUE(fs::exists(trash / "held.jpg"));

  // After a restart (an empty carry-over) an orphan waits for its second sighting again.
  trash_file("later.jpg", R"({"original_path":")" + (home / "later.jpg").string() + R"("})");
  state_ = MediaSyncState{};
  EXPECT_EQ(reconcile_app_trash(ctx_).reclaimed, 0);
  EXPECT_TRUE(fs::exists(trash / "later.jpg"));
  EXPECT_EQ(reconcile_app_trash(ctx_).reclaimed, 1);
  EXPECT_TRUE(fs::exists(home / "later.jpg"));
}

// Holds the first rename into a chosen folder until released; inert otherwise. Installed once
// for the process (the write gate has one observer slot).
class HoldingObserver final : public fs_support::WriteObserver {
 public:
  void arm(fs::path folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
    held_ = false;
    released_ = false;
  }
  void observe(const fs_support::WriteEvent& event) override {
    std::unique_lock lock(mutex_);
    if (folder_.empty() || event.op != fs_support::WriteOp::Rename || !event.to ||
        event.to->parent_path() != folder_ || event.outcome != fs_support::WriteOutcome::Done) {
      return;
    }
    folder_.clear();
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  fs::path folder_;
  bool held_ = false;
  bool released_ = false;
};

HoldingObserver& holding_observer() {
  static const auto observer = [] {
    auto o = std::make_shared<HoldingObserver>();
    fs_support::install_write_observer(o);
    return o;
  }();
  return *observer;
}

TEST_F(LibraryChecksTest, ATrashCallUnderWayIsNeverDisturbed) {
  HoldingObserver& observer = holding_observer();
  if (fs_support::installed_write_observer() != &observer) GTEST_SKIP() << "another write observer is installed";
  const int64_t item = add_item({.name = "busy.jpg", .file_type = 1});
  auto media = get_media_item(*db_, item);
  ASSERT_TRUE(media) << media.error().message;
  observer.arm(deps_.trash_dir);
  const std::vector<MediaItem> batch{*media};
  auto call = std::async(std::launch::async, [&] { return trash_media(deps_.trash_dir, *db_, batch, 1000); });
  ASSERT_TRUE(observer.wait_held());
  // The file is in the trash, its row still points at the folder: two cycles leave it alone.
  auto ctx_ = ctx();
  for (int i = 0; i < 2; ++i) {
    const TrashReconcileCounts c = reconcile_app_trash(ctx_);
    EXPECT_EQ(c.reclaimed + c.stranded + c.dropped, 0);
  }
  observer.release();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto trashed = call.get();
  ASSERT_TRUE(trashed) << trashed.error().message;
  // Done: the trashed item's file is referenced, and stays through later cycles.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(reconcile_app_trash(ctx_).reclaimed, 0);
  EXPECT_EQ(scalar("SELECT trashed_at_ms FROM assets WHERE id = " + id(item)), 1000);
  EXPECT_FALSE(fs::exists(folder_path("A") / "busy.jpg"));
  EXPECT_EQ(std::distance(fs::directory_iterator(deps_.trash_dir), fs::directory_iterator{}), 2);  // file + sidecar
}

// A process died in the middle of trash calls: the records it left name files whose rows do not
// agree yet. Cycle after cycle the reconcile passes over them (and never touches the records);
// once recovery has made the items whole, a file no row points at is an orphan again.
TEST_F(LibraryChecksTest, FilesNamedByOpenIntentRecordsArePassedOver) {
  const fs::path trash = deps_.trash_dir;
  const fs::path home = folder_path("A");
  fs::create_directories(trash);
  const std::string sidecar_of_cut = serialize_trash_sidecar(new_trash_sidecar_metadata((home / "cut.jpg").string()));
  // One item's record of its own: moved in with its sidecar, its rows never changed.
  const int64_t cut = add_item({.name = "cut.jpg"});
  const fs::path cut_in = trash / fmt::format("{}__cut.jpg", cut);
  write_file(trash_sidecar_path(cut_in), sidecar_of_cut);
  fs::rename(home / "cut.jpg", cut_in);
  {
    auto r = IntentRecord::begin(intent_dir_for(trash),
                                 {"trash", cut, 1000, {{location_of(cut), (home / "cut.jpg").string(), cut_in.string()}}, {}, {}});
    ASSERT_TRUE(r);
  }  // forgotten as live, as by a process that died: the file stays
  // A call's record: the first item moved in, the second's sidecar written but its file not
  // moved yet (on its own that sidecar is stale), and a purged item's orphan beside them.
  const int64_t first = add_item({.name = "first.jpg"});
  const int64_t second = add_item({.name = "second.jpg"});
  const fs::path first_in = trash / fmt::format("{}__first.jpg", first);
  const fs::path second_in = trash / fmt::format("{}__second.jpg", second);
  write_file(trash_sidecar_path(first_in),
             serialize_trash_sidecar(new_trash_sidecar_metadata((home / "first.jpg").string())));
  fs::rename(home / "first.jpg", first_in);
  write_file(trash_sidecar_path(second_in),
             serialize_trash_sidecar(new_trash_sidecar_metadata((home / "second.jpg").string())));
  {
    auto r = CallIntentRecord::begin(
        intent_dir_for(trash),
        {{"trash", first, 1000, {{location_of(first), (home / "first.jpg").string(), first_in.string()}}, {}, {}},
         {"trash", second, 1000, {{location_of(second), (home / "second.jpg").string(), second_in.string()}}, {}, {}}});
    ASSERT_TRUE(r);
  }
  write_file(trash / "orphan.jpg", "bytes of orphan.jpg");
  write_file(trash_sidecar_path(trash / "orphan.jpg"),
             serialize_trash_sidecar(new_trash_sidecar_metadata((home / "orphan.jpg").string())));
  auto records = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(intent_dir_for(trash))) out[e.path().filename()] = slurp(e.path());
    return out;
  };
  const auto records_before = records();
  ASSERT_EQ(records_before.size(), 2u);

  auto ctx_ = ctx();
  TrashReconcileCounts total;
  for (int i = 0; i < 3; ++i) {
    const TrashReconcileCounts c = reconcile_app_trash(ctx_);
    total.reclaimed += c.reclaimed;
    total.stranded += c.stranded;
    total.dropped += c.dropped;
  }
  EXPECT_EQ(total.reclaimed, 1);  // the orphan only
  EXPECT_EQ(total.stranded + total.dropped, 0);
  EXPECT_EQ(slurp(home / "orphan.jpg"), "bytes of orphan.jpg");
  for (const fs::path& kept : {cut_in, trash_sidecar_path(cut_in), first_in, trash_sidecar_path(first_in),
                               trash_sidecar_path(second_in)}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(home / "cut.jpg"));
  EXPECT_FALSE(fs::exists(home / "first.jpg"));
  EXPECT_EQ(records(), records_before);

  // Recovery puts every item back whole (none of their transactions ran) and the records go.
  EXPECT_EQ(recover_trash_intents(*db_, trash, nullptr), 2u);
  for (const char* name : {"cut.jpg", "first.jpg", "second.jpg"}) EXPECT_TRUE(fs::is_regular_file(home / name)) << name;
  EXPECT_TRUE(fs::is_empty(intent_dir_for(trash)));
  EXPECT_TRUE(fs::is_empty(trash));
  for (int i = 0; i < 2; ++i) {
    const TrashReconcileCounts c = reconcile_app_trash(ctx_);
    EXPECT_EQ(c.reclaimed + c.stranded + c.dropped, 0);
  }
}

// ---- Content store -----------------------------------------------------------------------------

class ContentStoreTest : public LibraryChecksTest {
 protected:
  fs::path blob_path(const std::string& hash, const std::string& ext = ".jpg") {
    return deps_.content_store_dir / hash.substr(0, 2) / hash.substr(2, 2) / (hash + ext);
  }
  // A blob holding `bytes`, named by their hash (or by `name` when given).
  std::string blob(const std::string& bytes, std::optional<std::string> name = std::nullopt) {
    write_file(dir_ / "tmp-blob", bytes);
    const std::string hash = name.value_or(fs_support::sha256_file(dir_ / "tmp-blob").value_or(""));
    write_file(blob_path(hash), bytes);
    return hash;
  }
  // An item with a managed copy of the blob.
  int64_t managed_item(const std::string& hash, const std::string& name) {
    const int64_t item = add_item({.name = name, .create_file = false, .hash = hash});
    exec(fmt::format("UPDATE locations SET storage_kind = 'managed' WHERE id = {}", location_of(item)));
    return item;
  }
};

TEST_F(ContentStoreTest, UnreferencedBlobsGoOnTheirSecondSightingAndReferencedOnesAreVerifiedInTurn) {
  const std::string kept = blob("kept bytes");
  managed_item(kept, "kept.jpg");
  const std::string in_trash = blob("trashed bytes");
  exec("UPDATE assets SET trashed_at_ms = 3 WHERE id = " + id(managed_item(in_trash, "in-trash.jpg")));
  const std::string rotten = blob("rotten bytes", std::string(64, 'f'));  // bytes that do not hash to the name
  managed_item(rotten, "rotten.jpg");
  const std::string tomb_location = blob("tombstoned location");
  exec("UPDATE locations SET deleted_hlc = 'x' WHERE id = " + id(location_of(managed_item(tomb_location, "tl.jpg"))));
  const std::string tomb_item = blob("tombstoned item");
  exec("UPDATE assets SET deleted_hlc = 'x' WHERE id = " + id(managed_item(tomb_item, "ti.jpg")));
  const std::string stray = blob("nobody's");
  write_file(blob_path(stray, ".blob"), "nobody's");  // another extension, the same blob name
  // An import's temporary file beside a blob, and a sparse blob over 64 MiB.
  write_file(blob_path(kept, ".jpg.tmp.1a2b3c"), "half written");
  const std::string big(64, 'b');
  fs::create_directories(blob_path(big).parent_path());
  {
    const int fd = ::open(blob_path(big).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 65ll * 1024 * 1024), 0);
    ::close(fd);
  }
  managed_item(big, "big.mov");

  auto ctx_ = ctx();
  ContentStoreCounts first = collect_content_store(ctx_);
  EXPECT_EQ(first.scanned, 8);
  EXPECT_EQ(first.awaiting, 4);  // the two tombstoned ones and the stray's two files
  EXPECT_EQ(first.reclaimed, 0);
  ContentStoreCounts second = collect_content_store(ctx_);
  EXPECT_EQ(second.reclaimed, 4);
  EXPECT_EQ(second.awaiting, 0);
  for (const auto& gone : {blob_path(tomb_location), blob_path(tomb_item), blob_path(stray), blob_path(stray, ".blob")}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const auto& stays : {blob_path(kept), blob_path(in_trash), blob_path(rotten), blob_path(kept, ".jpg.tmp.1a2b3c")}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
  }

  // One blob per cycle, each referenced blob of at most 64 MiB in turn; the rotten one is
  // reported every time its turn comes and stays where it is.
  std::set<std::string> verified = {state_.verified_blob};
  int64_t corrupted = first.corrupted + second.corrupted;
  for (int i = 0; i < 4; ++i) {
    ContentStoreCounts c = collect_content_store(ctx_);
    verified.insert(state_.verified_blob);
    corrupted += c.corrupted;
  }
  EXPECT_EQ(verified, (std::set<std::string>{kept, in_trash, rotten}));
  EXPECT_EQ(corrupted, 2);  // six cycles over three candidates
  EXPECT_TRUE(fs::exists(blob_path(rotten)));
}

TEST_F(ContentStoreTest, FortyThousandBlobsAreMatchedInChunks) {
  constexpr int kBlobs = 40'000;
  std::vector<std::string> names;
  for (int i = 0; i < kBlobs; ++i) {
    names.push_back(fmt::format("{:064x}", i + 1));
    const fs::path p = blob_path(names.back(), ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << i;
  }
  // The last names of the walk are referenced: they sit in the last chunk of the query.
  managed_item(names.back(), "last.bin");
  managed_item(names[kBlobs / 2], "middle.bin");
  auto ctx_ = ctx();
  ContentStoreCounts first = collect_content_store(ctx_);
  EXPECT_EQ(first.scanned, kBlobs);
  EXPECT_EQ(first.awaiting, kBlobs - 2);
  ContentStoreCounts second = collect_content_store(ctx_);
  EXPECT_EQ(second.reclaimed, kBlobs - 2);
  EXPECT_TRUE(fs::exists(blob_path(names.back(), ".bin")));
  EXPECT_TRUE(fs::exists(blob_path(names[kBlobs / 2], ".bin")));
}

// ---- Moved files -------------------------------------------------------------------------------

class MovedFileTest : public LibraryChecksTest {
 protected:
  // Records the item's copy missing with the device and inode its file has now.
  void mark_missing(int64_t item, const fs::path& file) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    exec(fmt::format("INSERT INTO location_observations (location_id, installation_id, availability, device_id, inode, "
                     "observed_at_ms) VALUES ({}, '{}', 'missing', {}, {}, 1) ON CONFLICT(location_id, installation_id) "
                     "DO UPDATE SET availability = 'missing', device_id = excluded.device_id, inode = excluded.inode",
                     location_of(item), local_installation_id(), static_cast<int64_t>(st.st_dev),
                     static_cast<int64_t>(st.st_ino)));
    exec(fmt::format("UPDATE locations SET byte_size = {} WHERE id = {}", st.st_size, location_of(item)));
  }
  std::string availability(int64_t item) {
    return text(fmt::format("SELECT availability FROM location_observations WHERE location_id = {}", location_of(item)));
  }
};

TEST_F(MovedFileTest, MissingFilesAreFoundByDeviceAndInode) {
  const fs::path a = folder_path("A");
  const fs::path b = folder_path("B");
  const int64_t renamed = add_item({.name = "renamed.mp4"});
  const int64_t backup_copy = add_disk_copy(renamed);
  exec(fmt::format("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) "
                   "VALUES ({}, '{}', 'offline', 1)",
                   backup_copy, local_installation_id()));  // its disk is not plugged in
  mark_missing(renamed, a / "renamed.mp4");
  fs::rename(a / "renamed.mp4", a / "new name.mp4");

  const int64_t moved = add_item({.name = "moved.mp4"});
  mark_missing(moved, a / "moved.mp4");
  fs::rename(a / "moved.mp4", b / "moved.mp4");  // B lies inside A: found once, not twice

  const int64_t linked = add_item({.name = "linked.mp4"});
  mark_missing(linked, a / "linked.mp4");
  fs::create_hard_link(a / "linked.mp4", a / "link-1.mp4");
  fs::rename(a / "linked.mp4", a / "link-2.mp4");

  const int64_t unknown = add_item({.name = "unknown.mp4"});
  mark_missing(unknown, a / "unknown.mp4");
  fs::create_directories(a / "not-a-library-folder");
  fs::rename(a / "unknown.mp4", a / "not-a-library-folder/unknown.mp4");

  const int64_t other = add_item({.name = "other.mp4"});
  const int64_t squatter = add_item({.name = "squatter.mp4"});
  mark_missing(squatter, a / "squatter.mp4");
  fs::rename(a / "squatter.mp4", a / "other.mp4");  // onto the path of another item's copy
  (void)other;

  const int64_t back = add_item({.name = "back.mp4"});
  mark_missing(back, a / "back.mp4");

  // A namesake in another folder is another file: the move onto its name in A is no clash.
  const int64_t namesake = add_item({.name = "twin.mp4", .folder = "B"});
  const int64_t twin = add_item({.name = "mover.mp4"});
  mark_missing(twin, a / "mover.mp4");
  fs::rename(a / "mover.mp4", a / "twin.mp4");

  const int64_t stranger = add_item({.name = "stranger.mp4"});
  mark_missing(stranger, a / "stranger.mp4");
  exec(fmt::format("UPDATE locations SET byte_size = 12345 WHERE id = {}", location_of(stranger)));  // another size

  const std::string back_revision = text("SELECT revision_hlc FROM locations WHERE id = " + id(location_of(back)));
  const std::string backup_revision = text("SELECT revision_hlc FROM locations WHERE id = " + id(backup_copy));

  auto ctx_ = ctx();
  kz::testing::LogCapture logs;
  auto counts = recover_moved_files(ctx_);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->scanned, 8);
  EXPECT_EQ(counts->restored, 4);   // renamed, moved, back, twin
  EXPECT_EQ(counts->ambiguous, 2);  // hard links, another item's path
  EXPECT_EQ(counts->no_match, 2);   // unknown folder, another size
  EXPECT_EQ(logs.find(obs::Level::Info, fmt::format("[media-identity] recovered renamed file id={} dev=", renamed)).size(),
            1u);

  EXPECT_EQ(text("SELECT file_name FROM locations WHERE id = " + id(location_of(renamed))), "new name.mp4");
  EXPECT_EQ(scalar("SELECT folder_id FROM locations WHERE id = " + id(location_of(renamed))), folder_id("A"));
  EXPECT_EQ(scalar("SELECT folder_id FROM locations WHERE id = " + id(location_of(moved))), folder_id("B"));
  EXPECT_EQ(text("SELECT revision_hlc FROM locations WHERE id = " + id(location_of(back))), back_revision);
  EXPECT_EQ(text("SELECT file_name FROM locations WHERE id = " + id(location_of(twin))), "twin.mp4");
  EXPECT_EQ(scalar("SELECT folder_id FROM locations WHERE id = " + id(location_of(twin))), folder_id("A"));
  EXPECT_EQ(scalar("SELECT folder_id FROM locations WHERE id = " + id(location_of(namesake))), folder_id("B"));
  // Presence follows the relinked copy and the copies sharing its file, never the namesake.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM location_observations WHERE location_id = " + id(location_of(namesake))), 0);
  for (int64_t item : {renamed, moved, back, twin}) EXPECT_EQ(availability(item), "online") << item;
  for (int64_t item : {linked, unknown, squatter, stranger}) EXPECT_EQ(availability(item), "missing") << item;
  // The backup on the other endpoint keeps its own place.
  EXPECT_EQ(text("SELECT revision_hlc FROM locations WHERE id = " + id(backup_copy)), backup_revision);
  EXPECT_EQ(text("SELECT blob_key FROM locations WHERE id = " + id(backup_copy)), "media/renamed.mp4");
}

// A file deleted by hand stays missing for good, so every cycle looks for it again. The folders
// are walked again only when one of the directories the last walk went through changed; the
// answers are those a walk would give.
TEST_F(MovedFileTest, TheFoldersAreWalkedAgainOnlyWhenADirectoryChanged) {
  deps_.wall_clock = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };  // all settled
  const fs::path a = folder_path("A");
  const fs::path b = folder_path("B");
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(a / "deep/er");

  const int64_t gone = add_item({.name = "gone.mp4"});
  mark_missing(gone, a / "gone.mp4");
  fs::remove(a / "gone.mp4");
  const int64_t mover = add_item({.name = "mover.mp4"});
  mark_missing(mover, a / "mover.mp4");
  fs::rename(a / "mover.mp4", outside / "mover.mp4");  // out of the library for now
  const int64_t grower = add_item({.name = "grower.mp4", .folder = "B"});
  mark_missing(grower, b / "grower.mp4");
  fs::rename(b / "grower.mp4", b / "grown.mp4");
  const int64_t recorded_size = scalar("SELECT byte_size FROM locations WHERE id = " + id(location_of(grower)));
  exec(fmt::format("UPDATE locations SET byte_size = {} WHERE id = {}", recorded_size + 3, location_of(grower)));

  auto ctx_ = ctx();
  auto recover = [&] {
    auto counts = recover_moved_files(ctx_);
    EXPECT_TRUE(counts) << counts.error();
    return counts.value_or(RecoveryCounts{});
  };
  RecoveryCounts first = recover();
  EXPECT_TRUE(first.walked);
  EXPECT_EQ(first.no_match, 3);  // gone, outside, another size
  RecoveryCounts idle = recover();
  EXPECT_FALSE(idle.walked);
  EXPECT_EQ(idle.no_match, 3);

  // The found file grows to its recorded size in place (no directory changes): the reused
  // answer reads its size again, as a walk would.
  std::ofstream(b / "grown.mp4", std::ios::app) << "abc";
  RecoveryCounts grown = recover();
  EXPECT_FALSE(grown.walked);
  EXPECT_EQ(grown.restored, 1);
  EXPECT_EQ(text("SELECT file_name FROM locations WHERE id = " + id(location_of(grower))), "grown.mp4");

  // Each change below a root is seen: the next cycle walks (and finds the file moved in), the
  // one after answers from that walk again.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a file moved into a sub-folder", [&] { fs::rename(outside / "mover.mp4", b / "mover.mp4"); }},
      {"a file created deep down", [&] { write_file(a / "deep/er/new.bin", "x"); }},
      {"a file renamed in place", [&] { fs::rename(a / "deep/er/new.bin", a / "deep/er/newer.bin"); }},
      {"a folder created", [&] { fs::create_directories(a / "deep/er/sub"); }},
      {"a folder's mode changed", [&] {
         fs::permissions(a / "deep", fs::perms::others_read, fs::perm_options::remove);
       }},
      {"a folder replaced by another", [&] {
         fs::rename(a / "deep", outside / "deep");
         fs::create_directories(a / "deep/er");
       }},
  };
  for (const auto& [what, change] : changes) {
    change();
    RecoveryCounts after = recover();
    EXPECT_TRUE(after.walked) << what;
    EXPECT_FALSE(recover().walked) << what;
  }
  EXPECT_EQ(availability(mover), "online");
  EXPECT_EQ(scalar("SELECT folder_id FROM locations WHERE id = " + id(location_of(mover))), folder_id("B"));
  EXPECT_EQ(availability(gone), "missing");

  // However quiet the folders, a walk is taken again after a bounded number of answers.
  int walks = 0;
  for (uint32_t i = 0; i <= kMovedFileWalkReuseLimit; ++i) walks += recover().walked ? 1 : 0;
  EXPECT_EQ(walks, 1);
}

// A walk that saw a directory changed within the last moments is not trusted: that directory
// may change again within the same tick of its clock without its stamp moving.
TEST_F(MovedFileTest, AWalkOverAFreshlyChangedDirectoryIsNotReused) {
  const fs::path a = folder_path("A");
  const int64_t gone = add_item({.name = "gone.mp4"});
  mark_missing(gone, a / "gone.mp4");
  fs::remove(a / "gone.mp4");
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  auto now = changed + std::chrono::seconds(1);
  deps_.wall_clock = [&now] { return now; };

  auto ctx_ = ctx();
  auto walked = [&] {
    auto counts = recover_moved_files(ctx_);
    EXPECT_TRUE(counts) << counts.error();
    return counts && counts->walked;
  };
  EXPECT_TRUE(walked());
  EXPECT_TRUE(walked());  // still within the settling time of A's last change
  now = changed + kDirectoryStampSettle + std::chrono::seconds(1);
  EXPECT_TRUE(walked());   // the first walk that sees A settled
  EXPECT_FALSE(walked());  // answered from it
}

TEST_F(MovedFileTest, TheCycleRunsRecoveryOnlyUnderThePathPlusInodeIdentity) {
  const int64_t renamed = add_item({.name = "r.mp4"});
  mark_missing(renamed, folder_path("A") / "r.mp4");
  fs::rename(folder_path("A") / "r.mp4", folder_path("A") / "r2.mp4");
  auto identity = std::make_shared<app::IdentityStore>(app::IdentityStrategy::PathOnly);
  deps_.identity = identity;
  {
    kz::testing::LogCapture logs;
    cycle();
    EXPECT_TRUE(logs.find(obs::Level::Info, "[media-identity]").empty());
    EXPECT_EQ(text("SELECT file_name FROM locations WHERE id = " + id(location_of(renamed))), "r.mp4");
  }
  identity->set(app::IdentityStrategy::PathPlusInode);
  kz::testing::LogCapture logs;
  cycle();
  EXPECT_EQ(logs.find(obs::Level::Info, "[media-identity] recovery pass scanned=1 recovered=1 ambiguous=0 no_match=0")
                .size(),
            1u);
  EXPECT_EQ(text("SELECT file_name FROM locations WHERE id = " + id(location_of(renamed))), "r2.mp4");
}

}  // namespace
}  // namespace kz::media_lib::test
