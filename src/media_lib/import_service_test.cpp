#include "media_lib/import_service.hpp"

#include "media_lib/content/endpoint_resolver.hpp"

#include <atomic>
#include <thread>

#include "app-file/db_key.hpp"
#include "app-support/event_bus.hpp"
#include "media_lib/folder/folder_path_index.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "test-support/log_capture.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using app_support::CancellationToken;
using Clock = std::chrono::steady_clock;

// A clock that moves only when asked (or by `step` on every reading), and can run a hook at a
// given reading.
class TestClock final : public ImportClock {
 public:
  explicit TestClock(std::chrono::milliseconds step = {}) : step_(step) {}
  Clock::time_point now() const override {
    const uint64_t n = ++readings_;
    if (hook_ && n == hook_at_) hook_();
    return Clock::time_point{} + std::chrono::hours(1) + step_ * static_cast<int64_t>(n);
  }
  void at_reading(uint64_t n, std::function<void()> hook) {
    hook_at_ = n;
    hook_ = std::move(hook);
  }

 private:
  std::chrono::milliseconds step_;
  mutable std::atomic<uint64_t> readings_{0};
  uint64_t hook_at_ = 0;
  std::function<void()> hook_;
};

class ImportServiceTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    bus_ = std::make_shared<app_support::BusState>();
  }

  ImportServices services() {
    ImportServices sv;
    sv.db = db_;
    sv.runtime = &runtime_;
    sv.bus = bus_;
    sv.clock = &progress_clock_;
    sv.batch_clock = &batch_clock_;
    return sv;
  }

  // Scans the tree as add_folder_v2 does and registers its task.
  FolderImportInput plan_for(const fs::path& root, ImportStorage storage = {}) {
    auto known = load_known_media_paths(*db_, "default");
    EXPECT_TRUE(known);
    std::set<std::string> folder_paths;
    auto folders = db_->with_connection([](sqlite::Connection& c) { return list_folder_paths(c); });
    EXPECT_TRUE(folders);
    for (const auto& [path, id] : *folders) folder_paths.insert(path);
    FolderImportInput in;
    in.scan_generation = folder_generation().load();
    auto scan = scan_folder_for_import(root, {}, folder_paths, *known, {1, 2, 4});
    const uint64_t requested = scan.new_files() + scan.existing_files;
    in.task_id = util::new_uuid();
    in.root = root;
    in.plan = std::move(scan.plan);
    in.known_media_paths = std::move(*known);
    in.library_id = "default";
    in.storage = std::move(storage);
    register_import_task(in.task_id, in.stop, requested);
    add_import_task_counts(in.task_id, 0, scan.existing_files, 0);
    return in;
  }

  // The worker of an import the person asked for: the import command records its folder as
  // chosen on this computer first.
  ImportProgress run(FolderImportInput in) {
    const std::string id = in.task_id;
    if (!in.storage.managed) {
      auto chosen = db_->with_connection([&](sqlite::Connection& c) { return choose_folder_here(c, in.root.native()); });
      EXPECT_TRUE(chosen) << chosen.error().message;
    }
    run_folder_import_worker(services(), std::move(in), CancellationToken());
    auto p = import_task_status(id);
    EXPECT_TRUE(p);
    return p ? *p : ImportProgress{};
  }

  int64_t items() { return scalar("SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL"); }

  // The sums the listing tables keep and the resources without a copy, as one text.
  std::string listing_sums() {
    return text("SELECT group_concat(g, ';') FROM (SELECT g FROM (SELECT 'h' || library_id || hex(scope_tag) || "
                "visibility || dated || ':' || hour || '=' || n AS g FROM listing_item_hours WHERE n > 0 UNION ALL "
                "SELECT 'f' || library_id || folder_id || hex(scope_tag) || visibility || '=' || n FROM "
                "listing_library_folders WHERE n > 0 UNION ALL SELECT 'w' || resource_id FROM "
                "listing_resources_without_copy) ORDER BY g)");
  }
  // The listing tables as they are, and as a build of them from the catalogue finds them.
  std::pair<std::string, std::string> listing_kept_and_rebuilt() {
    const std::string kept = listing_sums();
    auto rebuilt = db_->with_connection([](sqlite::Connection& c) -> sqlite::Result<void> {
      if (auto d = drop_listing_tables(c); !d) return d;
      return ensure_listing_tables(c);
    });
    EXPECT_TRUE(rebuilt) << rebuilt.error().message;
    return {kept, listing_sums()};
  }

  fs::path tree() const { return dir_ / "tree"; }

  std::shared_ptr<app_support::BusState> bus_;
  TestClock progress_clock_;
  TestClock batch_clock_;
};

TEST_F(ImportServiceTest, FoldersAreCreatedBeforeTheFilesInThem) {
  write_jpeg(tree() / "a/x.jpg");
  auto in = plan_for(tree());
  // Listed file first: the worker sorts by depth.
  std::reverse(in.plan.begin(), in.plan.end());
  const auto p = run(std::move(in));
  EXPECT_TRUE(p.done);
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.imported_count, 1u);
  EXPECT_EQ(p.stage, "complete");
  EXPECT_EQ(text("SELECT f.name || '|' || l.file_name || '|' || l.storage_kind FROM locations l JOIN folders f ON "
                 "f.id = l.folder_id WHERE l.file_name = 'x.jpg'"),
            "a|x.jpg|reference");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE name = 'a' AND parent_id = (SELECT id FROM folders WHERE "
                   "name = 'tree')"),
            1);
  // The catalogue now knows the tree: a second scan finds nothing to import.
  const auto again = plan_for(tree());
  EXPECT_TRUE(again.plan.empty());
}

TEST_F(ImportServiceTest, TwelveHundredFilesAreWrittenInBatchesOfFiveHundred) {
  fs::create_directories(tree());
  // The directories already have folders: the plan holds files only.
  for (int i = 0; i < 1200; ++i) write_jpeg(tree() / ("f" + std::to_string(i) + ".jpg"));
  ASSERT_TRUE(db_->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
    FolderPathIndex index;
    auto id = ensure_folder(c, index, tree().native(), "tree", std::nullopt, std::string("default"));
    if (!id) return std::unexpected(*id.error().database);
    return {};
  }));
  auto in = plan_for(tree());
  ASSERT_EQ(in.plan.size(), 1200u);
  const std::string id = in.task_id;
  // A record after every entry; the batch deadline never passes.
  TestClock every_entry(std::chrono::milliseconds(300));
  std::set<uint64_t> imported_seen;
  auto receiver = app_support::subscribe(*bus_);
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    while (!finished) {
      auto got = receiver.recv(CancellationToken());
      if (!got.value) continue;
      const auto& p = std::get<app_support::WebviewEvent::FolderProgress>(got.value->value).payload;
      if (p.task_id == id) imported_seen.insert(p.imported_count);
      if (p.task_id == id && p.done) finished = true;
    }
  });
  auto sv = services();
  sv.clock = &every_entry;
  run_folder_import_worker(sv, std::move(in), CancellationToken());
  reader.join();
  EXPECT_EQ(imported_seen, (std::set<uint64_t>{0, 500, 1000, 1200}));
  EXPECT_EQ(items(), 1200);
}

TEST_F(ImportServiceTest, TwoImportsOfOneTreeImportEachFileOnce) {
  for (int i = 0; i < 40; ++i) write_jpeg(tree() / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".jpg"));
  auto first = plan_for(tree());
  auto second = plan_for(tree());
  ASSERT_EQ(first.plan.size(), second.plan.size());
  const std::string a = first.task_id, b = second.task_id;
  std::thread t1([&] { run_folder_import_worker(services(), std::move(first), CancellationToken()); });
  std::thread t2([&] { run_folder_import_worker(services(), std::move(second), CancellationToken()); });
  t1.join();
  t2.join();
  const auto pa = *import_task_status(a), pb = *import_task_status(b);
  EXPECT_EQ(pa.imported_count + pb.imported_count, 40u);
  EXPECT_EQ(pa.skipped_count + pb.skipped_count, 40u);
  EXPECT_EQ(pa.failed_count + pb.failed_count, 0u);
  EXPECT_EQ(items(), 40);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE name = 'd0' AND deleted_hlc IS NULL"), 1);
}

TEST_F(ImportServiceTest, AStopMidLoopKeepsWhatWasHandled) {
  for (int i = 0; i < 30; ++i) write_jpeg(tree() / ("f" + std::to_string(i) + ".jpg"));
  auto in = plan_for(tree());
  const std::string id = in.task_id;
  // The throttle reads its clock once per entry: stop at the tenth entry.
  progress_clock_.at_reading(11, [id] { stop_import_task(id); });
  kz::testing::LogCapture logs;
  const auto p = run(std::move(in));
  EXPECT_TRUE(p.done);
  EXPECT_TRUE(p.cancelled);
  EXPECT_FALSE(p.stopping);
  const auto warnings = logs.find(obs::Level::Warn, "[import] phase2 cancelled by shutdown; committed ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[import] phase2 cancelled by shutdown; committed 10 of 31");
  // Entry 1 is the root folder: nine files were handled and stay.
  EXPECT_EQ(items(), 9);
  EXPECT_EQ(p.imported_count, 9u);
  EXPECT_EQ(p.unprocessed_count, 21u);
}

TEST_F(ImportServiceTest, AFailedPreparationCountsOnceAndLeavesNoItem) {
  write_jpeg(tree() / "keep.jpg");
  write_jpeg(tree() / "gone.jpg");
  auto in = plan_for(tree());
  fs::remove(tree() / "gone.jpg");  // vanished between the scan and the worker
  kz::testing::LogCapture logs;
  const auto p = run(std::move(in));
  EXPECT_EQ(p.imported_count, 1u);
  EXPECT_EQ(p.failed_count, 1u);
  EXPECT_EQ(items(), 1);
  EXPECT_EQ(logs.find(obs::Level::Warn, "[import] entry skipped: ").size(), 1u);
}

TEST_F(ImportServiceTest, AFolderFailureInTheThirdBatchKeepsTheFirstTwo) {
  for (int i = 0; i < 1000; ++i) write_jpeg(tree() / ("f" + std::to_string(i) + ".jpg"));
  write_jpeg(tree() / "a/b/deep.jpg");
  exec("CREATE TRIGGER inject_folder_failure BEFORE INSERT ON folders WHEN NEW.name = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'injected folder failure'); END");
  auto in = plan_for(tree());
  // tree (0), a (1), 1000 files (1), b (2), deep.jpg (3): b is written in the third batch.
  const auto p = run(std::move(in));
  EXPECT_TRUE(p.done);
  ASSERT_TRUE(p.error);
  EXPECT_NE(p.error->find("injected folder failure"), std::string::npos);
  EXPECT_EQ(p.processed, 0u);
  EXPECT_EQ(p.total, 1004u);
  EXPECT_EQ(p.stage, "import");
  EXPECT_EQ(p.imported_count, 998u);
  EXPECT_EQ(items(), 998);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE name = 'b'"), 0);
}

TEST_F(ImportServiceTest, ASaveFailingHalfWayLeavesNoPartialRows) {
  write_jpeg(tree() / "good1.jpg");
  write_jpeg(tree() / "bad.jpg");
  write_jpeg(tree() / "good2.jpg");
  // The item and its resource are written before the copy fails.
  exec("CREATE TRIGGER inject_copy_failure BEFORE INSERT ON locations WHEN NEW.file_name = 'bad.jpg' "
       "BEGIN SELECT RAISE(ABORT, 'injected copy failure'); END");
  const int64_t before = scalar("SELECT COUNT(*) FROM asset_resources");
  kz::testing::LogCapture logs;
  const auto p = run(plan_for(tree()));
  EXPECT_EQ(p.imported_count, 2u);
  EXPECT_EQ(p.failed_count, 1u);
  EXPECT_EQ(items(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_resources") - before, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets a WHERE NOT EXISTS (SELECT 1 FROM locations l JOIN asset_resources r "
                   "ON r.id = l.resource_id WHERE r.asset_id = a.id)"),
            0);
  EXPECT_EQ(logs.find(obs::Level::Warn, "[import] entry save failed: ").size(), 1u);
}

// A file failing in a batch that also makes folders: the batch is written again file by file,
// so the folders exist once, the other files land in them, and the failure is counted and
// logged once.
TEST_F(ImportServiceTest, AFileFailingInABatchThatMakesFoldersKeepsTheRest) {
  write_jpeg(tree() / "a/x.jpg");
  write_jpeg(tree() / "a/bad.jpg");
  write_jpeg(tree() / "b/c/y.jpg");
  exec("CREATE TRIGGER inject_copy_failure BEFORE INSERT ON locations WHEN NEW.file_name = 'bad.jpg' "
       "BEGIN SELECT RAISE(ABORT, 'injected copy failure'); END");
  kz::testing::LogCapture logs;
  const auto p = run(plan_for(tree()));
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.imported_count, 2u);
  EXPECT_EQ(p.failed_count, 1u);
  EXPECT_EQ(items(), 2);
  for (const char* name : {"tree", "a", "b", "c"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM folders WHERE deleted_hlc IS NULL AND name = '") + name + "'"), 1)
        << name;
  }
  EXPECT_EQ(text("SELECT group_concat(p, ',') FROM (SELECT f.name || '/' || l.file_name AS p FROM locations l JOIN "
                 "folders f ON f.id = l.folder_id ORDER BY p)"),
            "a/x.jpg,c/y.jpg");
  EXPECT_EQ(logs.find(obs::Level::Warn, "[import] entry save failed: ").size(), 1u);
  // A second run finds the folders and imports nothing twice.
  const int64_t folders = scalar("SELECT COUNT(*) FROM folders WHERE deleted_hlc IS NULL");
  exec("DROP TRIGGER inject_copy_failure");
  const auto again = run(plan_for(tree()));
  EXPECT_EQ(again.imported_count, 1u);
  EXPECT_EQ(items(), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE deleted_hlc IS NULL"), folders);
}

// Each imported item is logged for sync after its resource and before its copy (a peer meets a
// master before the item naming it), and the sums the listing tables keep are those a fresh
// build of the tables finds.
TEST_F(ImportServiceTest, ImportedRowsAreLoggedInOrderAndTheListingSumsMatchARebuild) {
  for (int i = 0; i < 12; ++i) write_jpeg(tree() / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".jpg"));
  const auto p = run(plan_for(tree()));
  ASSERT_EQ(p.imported_count, 12u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id "
                   "= a.id JOIN locations l ON l.resource_id = r.id JOIN change_log ca ON ca.tbl = 'assets' AND "
                   "ca.row_key = a.uuid JOIN change_log cr ON cr.tbl = 'asset_resources' AND cr.row_key = r.uuid JOIN "
                   "change_log cl ON cl.tbl = 'locations' AND cl.row_key = l.uuid WHERE cr.seq < ca.seq AND ca.seq < "
                   "cl.seq"),
            12);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM change_log WHERE tbl IN ('assets', 'asset_resources', 'locations')"), 36);
  const auto [kept, rebuilt] = listing_kept_and_rebuilt();
  EXPECT_NE(kept.find("f"), std::string::npos);
  EXPECT_EQ(rebuilt, kept);
}

// A file whose rows break a constraint of the catalogue (a unique index the test adds, which
// the stored rows already fill) fails the batch written straight in its transaction: the batch
// is written again file by file, the other files land, the failing one is counted and logged
// once, and nothing of it is left half-written.
struct ConstraintCase {
  const char* name;
  const char* table;  // where the file's row breaks the index
};

class ImportConstraintTest : public ImportServiceTest, public ::testing::WithParamInterface<ConstraintCase> {};

TEST_P(ImportConstraintTest, AFileBreakingAConstraintLeavesTheRestOfItsBatch) {
  write_jpeg(dir_ / "earlier" / "bad.jpg");
  ASSERT_EQ(run(plan_for(dir_ / "earlier")).imported_count, 1u);
  exec(std::string("CREATE UNIQUE INDEX inject_one_bad ON ") + GetParam().table +
       " (file_name) WHERE file_name = 'bad.jpg'");
  for (int i = 0; i < 6; ++i) write_jpeg(tree() / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i) + ".jpg"));
  write_jpeg(tree() / "d1" / "bad.jpg");
  kz::testing::LogCapture logs;
  const auto p = run(plan_for(tree()));
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.imported_count, 6u);
  EXPECT_EQ(p.failed_count, 1u);
  EXPECT_EQ(items(), 7);
  const auto failures = logs.find(obs::Level::Warn, "[import] entry save failed: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("UNIQUE constraint failed"), std::string::npos) << failures[0];
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_resources WHERE file_name = 'bad.jpg'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM locations WHERE file_name = 'bad.jpg'"), 1);
  // Every item has its resource and copy, every row its change-log entry.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND "
                   "r.asset_id = a.id JOIN locations l ON l.resource_id = r.id"),
            7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_resources"), 7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM locations"), 7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM change_log WHERE tbl IN ('assets', 'asset_resources', 'locations')"), 21);
  // The name index finds exactly the resources written.
  EXPECT_EQ(text("SELECT group_concat(rowid, ',') FROM (SELECT rowid FROM listing_name_trigrams WHERE "
                 "listing_name_trigrams MATCH '\"jpg\"' ORDER BY rowid)"),
            text("SELECT group_concat(id, ',') FROM (SELECT id FROM asset_resources ORDER BY id)"));
  const auto [kept, rebuilt] = listing_kept_and_rebuilt();
  EXPECT_EQ(rebuilt, kept);
}

INSTANTIATE_TEST_SUITE_P(Tables, ImportConstraintTest,
                         ::testing::Values(ConstraintCase{"Resource", "asset_resources"},
                                           ConstraintCase{"Copy", "locations"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Identical files of one batch of a managed library are one blob: the first makes the item,
// the others are answered that item and tag it with their folders, as one by one.
TEST_F(ImportServiceTest, IdenticalFilesOfOneManagedBatchShareOneItem) {
  const std::string same = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(200, 's');
  for (const char* path : {"a/x.jpg", "b/y.jpg", "b/c/z.jpg"}) write_bytes(tree() / path, same);
  write_jpeg(tree() / "a/other.jpg");
  const auto p = run(plan_for(tree(), ImportStorage{true, dir_ / "store"}));
  EXPECT_EQ(p.imported_count, 2u);
  EXPECT_EQ(p.skipped_count, 2u);
  EXPECT_EQ(items(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM locations WHERE storage_kind = 'managed'"), 2);
  // One link per folder name: the item's own and those of the files answered it (whichever
  // of them the scan met first made the item).
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT n.name FROM asset_tags at JOIN tag_names n ON n.tag_id = "
                 "at.tag_id AND n.deleted_hlc IS NULL JOIN asset_resources r ON r.asset_id = at.asset_id WHERE "
                 "r.file_name <> 'other.jpg' AND at.deleted_hlc IS NULL ORDER BY n.name)"),
            "a,b,c,tree");
}

// A keyed connection of its own on the fixture's database file (or a copy of it).
sqlite::Connection own_connection(const fs::path& file) {
  sqlite::OpenOptions options;
  options.create = false;
  auto keyed = app_file::with_sqlcipher_key(std::move(options), kFixtureDatabaseKey);
  EXPECT_TRUE(keyed);
  auto conn = sqlite::Connection::open(file, *keyed);
  EXPECT_TRUE(conn) << conn.error().message;
  return conn ? std::move(*conn) : sqlite::Connection();
}

int64_t live_items_in(sqlite::Connection& conn) {
  auto n = conn.query_int(
      "SELECT COUNT(*) FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id JOIN locations l ON "
      "l.resource_id = r.id WHERE a.deleted_hlc IS NULL");
  EXPECT_TRUE(n) << n.error().message;
  return n && *n ? **n : -1;
}

// The import's writer copies nothing of the log back itself: another connection does, soon
// after the import answered, and then the database file alone holds every item (a copy of the
// file without its log has them). The connection it wrote on goes back to the pool with the
// settings it had.
TEST_F(ImportServiceTest, TheDatabaseFileHoldsTheImportSoonAfterItEnds) {
  for (int i = 0; i < 30; ++i) write_jpeg(tree() / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".jpg"));
  const int64_t threshold = scalar("PRAGMA wal_autocheckpoint");
  const int64_t cache = scalar("PRAGMA cache_size");
  ASSERT_GT(threshold, 0);
  const auto p = run(plan_for(tree()));
  ASSERT_EQ(p.imported_count, 30u);
  EXPECT_EQ(scalar("PRAGMA wal_autocheckpoint"), threshold);
  EXPECT_EQ(scalar("PRAGMA cache_size"), cache);

  const auto copied = db_->wait_log_copied(Clock::now() + std::chrono::minutes(2));
  ASSERT_TRUE(copied);
  ASSERT_TRUE(copied->done);
  EXPECT_EQ(copied->copied_frames, copied->log_frames);
  EXPECT_GE(db_->log_copy_totals().copies, 1u);

  const fs::path copy = dir_ / "file-alone.db";
  fs::copy_file(dir_ / "data.db", copy);
  auto conn = own_connection(copy);
  ASSERT_TRUE(conn.is_open());
  EXPECT_EQ(live_items_in(conn), 30);
  EXPECT_EQ(items(), 30);
}

// An import of many batches keeps its log within about the bound it is given (the log starts
// again from its beginning while batches follow each other), and everything it wrote reads back
// from the file the moment it answers, on a connection of its own.
TEST_F(ImportServiceTest, ALongImportKeepsItsLogBounded) {
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    write_jpeg(tree() / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(i) + ".jpg"));
  }
  // Every reading of the batch clock passes the batch deadline: one file per batch.
  TestClock every_file(kImportBatchInterval);
  auto sv = services();
  sv.batch_clock = &every_file;
  sv.log_limits = ImportLogLimits{20, 100};
  auto in = plan_for(tree());
  const std::string id = in.task_id;
  run_folder_import_worker(sv, std::move(in), CancellationToken());
  const auto p = import_task_status(id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->imported_count, static_cast<uint64_t>(kFiles));
  {
    auto conn = own_connection(dir_ / "data.db");
    ASSERT_TRUE(conn.is_open());
    EXPECT_EQ(live_items_in(conn), kFiles);
  }

  // The log's file keeps the size it reached. A batch of one file adds about forty frames (the
  // first one, with the folders, a few hundred); written without a bound, the log would hold
  // some sixteen thousand.
  const int64_t frame = scalar("PRAGMA page_size") + 24;
  const auto log_frames = static_cast<int64_t>((fs::file_size(dir_ / "data.db-wal") - 32) / frame);
  EXPECT_LE(log_frames, 600);
  const auto copied = db_->wait_log_copied(Clock::now() + std::chrono::minutes(2));
  ASSERT_TRUE(copied);
  EXPECT_GE(db_->log_copy_totals().copies, 4u);
  EXPECT_LE(db_->log_copy_totals().peak_log_frames, 600);
}

TEST_F(ImportServiceTest, AManagedLibraryTagsItemsWithTheirFolders) {
  write_jpeg(tree() / "a/x.jpg");
  ImportStorage managed{true, dir_ / "store"};
  const auto first = run(plan_for(tree(), managed));
  EXPECT_EQ(first.imported_count, 1u);
  const auto tag_names = [&] {
    return text("SELECT group_concat(n.name, ',') FROM (SELECT n.name FROM asset_tags at JOIN tag_names n ON "
                "n.tag_id = at.tag_id AND n.deleted_hlc IS NULL WHERE at.deleted_hlc IS NULL ORDER BY n.name) n");
  };
  EXPECT_EQ(tag_names(), "a,tree");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM locations WHERE storage_kind = 'managed'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE name = 'a'"), 0);
  // Importing the same tree again records nothing twice and adds no duplicate links.
  const auto second = run(plan_for(tree(), managed));
  EXPECT_EQ(second.skipped_count, 1u);
  EXPECT_EQ(items(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_tags WHERE deleted_hlc IS NULL"), 2);
}

TEST_F(ImportServiceTest, FileImportsAnswerOneResultPerPath) {
  write_jpeg(tree() / "one.jpg");
  write_jpeg(tree() / "two.jpg");
  write_jpeg(tree() / "three.jpg");
  write_jpeg(tree() / "known.jpg");
  fs::create_directories(tree() / "dir");
  const auto p = [&](const char* name) { return (tree() / name).string(); };
  // "known.jpg" is in the library before the cases run.
  {
    FileImportInput in{std::nullopt, CancellationToken(), {p("known.jpg")}, "default", {}};
    auto out = run_import_files(services(), in, CancellationToken());
    ASSERT_TRUE(out && out->import);
    ASSERT_TRUE(out->import->results[0].success);
  }
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    bool with_task;
    std::optional<size_t> stop_after;
    std::vector<std::string> outcome;  // per result: "ok", "dup" or the error text
  };
  const std::string missing = p("missing.jpg");
  const Case cases[] = {
      {"repeated path", {p("one.jpg"), p("one.jpg")}, true, {}, {"ok"}},
      {"known path", {p("known.jpg")}, true, {}, {"dup"}},
      {"directory", {p("dir")}, true, {}, {"File not found"}},
      {"five paths, two failing", {p("two.jpg"), missing, p("three.jpg"), p("dir"), p("known.jpg")}, true, {},
       {"ok", "File not found", "ok", "File not found", "dup"}},
      {"no task id", {p("one.jpg")}, false, {}, {"dup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileImportInput in;
    if (c.with_task) {
      in.task_id = util::new_uuid();
      register_import_task(*in.task_id, in.stop, c.paths.size());
    }
    in.paths = c.paths;
    in.library_id = "default";
    auto out = run_import_files(services(), in, CancellationToken());
    ASSERT_TRUE(out && out->import);
    std::vector<std::string> got;
    uint64_t imported = 0, skipped = 0, failed = 0;
    for (const auto& r : out->import->results) {
      got.push_back(r.success ? "ok" : r.reason ? "dup" : r.error.value_or("?"));
      (r.success ? imported : r.reason ? skipped : failed) += 1;
    }
    EXPECT_EQ(got, c.outcome);
    if (c.with_task) {
      const auto status = *import_task_status(*in.task_id);
      EXPECT_EQ(status.imported_count, imported);
      EXPECT_EQ(status.skipped_count, skipped);
      EXPECT_EQ(status.failed_count, failed);
      EXPECT_TRUE(status.done);
      EXPECT_EQ(status.stage, "complete");
      EXPECT_EQ(status.total, imported);  // the follow-up's items: the new ones only
    }
  }
}

TEST_F(ImportServiceTest, AFileImportStoppedAfterTheSecondPathReportsTwo) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    write_jpeg(tree() / ("s" + std::to_string(i) + ".jpg"));
    paths.push_back((tree() / ("s" + std::to_string(i) + ".jpg")).string());
  }
  FileImportInput in;
  in.task_id = util::new_uuid();
  in.paths = paths;
  in.library_id = "default";
  register_import_task(*in.task_id, in.stop, paths.size());
  auto sv = services();
  const std::string id = *in.task_id;
  sv.after_path = [id](size_t handled) {
    if (handled == 2) stop_import_task(id);
  };
  auto out = run_import_files(sv, in, CancellationToken());
  ASSERT_TRUE(out && out->import);
  EXPECT_EQ(out->import->results.size(), 2u);
  EXPECT_TRUE(out->followup.cancelled);
  EXPECT_EQ(items(), 2);
  const auto status = *import_task_status(id);
  EXPECT_TRUE(status.cancelled);
  EXPECT_EQ(status.imported_count, 2u);
  EXPECT_EQ(status.unprocessed_count, 3u);
}

TEST_F(ImportServiceTest, AShutdownWhileWaitingForTheLockLeavesTheGuardToFinish) {
  write_jpeg(tree() / "x.jpg");
  auto in = plan_for(tree());
  const std::string id = in.task_id;
  auto held = import_lock().acquire(CancellationToken());
  ASSERT_TRUE(held);
  CancellationToken shutdown;
  std::thread worker([&] { run_folder_import_worker(services(), std::move(in), shutdown); });
  while (import_lock().waiting() == 0) std::this_thread::yield();
  shutdown.cancel();
  worker.join();
  held->release();
  const auto p = *import_task_status(id);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.error, std::optional<std::string>(std::string(kImportWorkerAbandonedText)));
  EXPECT_EQ(items(), 0);
}

}  // namespace
}  // namespace kz::media_lib::test
