// Folder delete, its plan and preview, removal from the library, and the start-up rollback of
// an interrupted delete, on a real encrypted library with real files and a real app trash.
#include <fstream>

#include <fmt/core.h>

#include "app-support/event_bus.hpp"
#include "app-support/long_task.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/encrypt.hpp"
#include "media_lib/folder/folder_action_test_support.hpp"
#include "media_lib/folder/folder_actions.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/trash_restore_service.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A test usually goes from plan() through task_of() to run_folder_delete() with an env(), then
// looks at rows, files, the journal and the events that drain() collects.
class FolderDeleteTest : public FolderActionFixture {
 protected:
  // The base set-up goes first because the two paths below are built from its dir_.
  void SetUp() override {
    FolderActionFixture::SetUp();
    e2e_core::testing::install_app_config();
    trash_ = dir_ / "data/.trash";
    maintenance_ = dir_ / "data/maintenance";
  }
  // The planner answers in two layers: an outer error, and an inner empty optional when the folder
  // has no plan. Either one fails the test here without stopping it, and an empty plan is returned
  // so that the caller can go on.
  FolderDeletePlan plan(const std::string& key, bool removal = false) {
    auto p = plan_folder_delete(*db_, folder_id(key), "default", removal);
    EXPECT_TRUE(p && *p) << (p ? "no plan" : p.error().message);
    return p && *p ? **p : FolderDeletePlan{};
  }
  // Two clocks are at work. The steady one is read by the progress throttle and stands still
  // unless a test replaces it. The batch clock gives one fixed time in milliseconds, which becomes
  // trashed_at_ms of the rows in the batch, so tests can compare it exactly. The clock refers to
  // this fixture, so the result must not outlive it.
  FolderDeleteEnv env(std::shared_ptr<app_support::BusState> bus = nullptr) {
    FolderDeleteEnv e;
    e.db = db_;
    e.trash_dir = trash_;
    e.maintenance_dir = maintenance_;
    e.bus = std::move(bus);
    e.clock = [this] { return now_; };
    e.batch_clock = [] { return int64_t{1'718'000'000'000}; };
    return e;
  }
  // The fixed id "task-1" is what the journal entries are later matched against.
  FolderDeleteTask task_of(const FolderDeletePlan& p) {
    return FolderDeleteTask{"task-1", "default", p.folder_ids, p.kept_folder_ids, p.media};
  }
  // Takes what is already queued and does not wait, so it belongs after the run has returned.
  // Events of other types are skipped, and the first receive that yields no value ends the loop.
  std::vector<app_support::DeleteProgress> drain(app_support::BroadcastReceiver<app_support::WebviewEvent>& rx) {
    std::vector<app_support::DeleteProgress> out;
    for (;;) {
      auto r = rx.try_recv();
      if (r.kind != decltype(r)::Kind::Value) return out;
      if (auto* p = std::get_if<app_support::WebviewEvent::FolderDeleteProgress>(&r.value->value)) out.push_back(p->payload);
    }
  }
  // Puts ciphertext in place of the item's file, under the same path, and marks its location as
  // encrypted. The text in where goes to crypto_location; with "app_data" a removal deletes the
  // ciphertext, with "in_place" it leaves it. A failed assertion here leaves this helper, not the
  // calling test.
  void make_encrypted(int64_t id, std::string_view where) {
    const fs::path file = item_path(id);
    const fs::path plain = dir_ / "plain.bin";
    std::ofstream(plain, std::ios::binary) << "secret frames";
    fs::remove(file);
    std::array<uint8_t, 32> key{};
    key.fill(9);
    auto enc = e2e_core::encrypt_file("vault-a", key, {"s", plain.string(), file.string(), {}, {}});
    ASSERT_TRUE(enc) << (enc ? "" : enc.error());
    exec(fmt::format("UPDATE locations SET crypto_scheme = 'kzib-v1', storage_kind = 'vault', crypto_location = '{}' "
                     "WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = {})",
                     where, id));
  }
  // The text helper shows an SQL NULL as "<null>", which is turned back into an empty optional: no
  // library has claimed the folder.
  std::optional<std::string> claim_of(int64_t folder) {
    const std::string v = text(fmt::format("SELECT import_library_id FROM folders WHERE id = {}", folder));
    return v == "<null>" ? std::nullopt : std::optional<std::string>(v);
  }

  fs::path trash_;
  fs::path maintenance_;
  // Read through env(), so a test that advances it also moves the throttle's time.
  Clock::time_point now_ = Clock::now();
};

// A folder is kept when another library has a live item in it, and so are the folders above it.
// Here that keeps B and, through B, A; C has no such item and may go.
TEST_F(FolderDeleteTest, ThePlanKeepsWhatOtherLibrariesUseAndLeavesTrashedSubfoldersOut) {
  // A ─┬─ B (another library's live item)      A ── C ── D (trashed) ── E
  //    └─ C
  add_folder_row("C", folder_id("A"), folder_path("A") / "C");
  // The plan stops at the trashed D. E carries no trash mark itself but is reachable through D
  // alone, so neither it nor its item is planned.
  add_folder_row("D", folder_id("C"), folder_path("A") / "C/D");
  add_folder_row("E", folder_id("D"), folder_path("A") / "C/D/E");
  exec(fmt::format("UPDATE folders SET trashed_at_ms = 3 WHERE id = {}", folder_id("D")));
  const int64_t mine_a = add_item({.name = "a.mov", .imported_at = 1});
  const int64_t mine_b = add_item({.name = "b.mov", .folder = "B", .imported_at = 2});
  const int64_t mine_c = add_item_in("C", "c.mov");
  // An item that is already trashed but lies in a live folder still belongs to the plan, which is
  // why four ids are expected and not three.
  const int64_t trashed_mine = add_item_in("C", "t.mov");
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 2 WHERE id = {}", trashed_mine));
  add_item_in("E", "e.mov");  // below the trashed folder: not part of the plan
  const int64_t theirs = add_item_in("B", "theirs.mov", "other");

  const FolderDeletePlan p = plan("A");
  EXPECT_EQ(p.folder_name, "A");
  EXPECT_EQ(p.folder_ids, std::vector<int64_t>{folder_id("C")});
  EXPECT_EQ(p.kept_folder_ids, (std::vector<int64_t>{folder_id("B"), folder_id("A")}));  // deepest first
  // Compared as a set, so the order of the media is left open, unlike that of the kept folders.
  std::set<int64_t> media(p.media_ids.begin(), p.media_ids.end());
  EXPECT_EQ(media, (std::set<int64_t>{mine_a, mine_b, mine_c, trashed_mine}));

  // Only trashed items of the other library: a delete trashes B, a removal keeps it.
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 2 WHERE id = {}", theirs));
  // With the other library's item trashed, a plain delete no longer keeps B, nor A above it. A
  // removal counts trashed items as use and keeps both.
  EXPECT_EQ(plan("A").kept_folder_ids, std::vector<int64_t>{});
  EXPECT_EQ(plan("A", true).kept_folder_ids, (std::vector<int64_t>{folder_id("B"), folder_id("A")}));

  // A trashed or unknown folder has no plan.
  EXPECT_FALSE(*plan_folder_delete(*db_, folder_id("D"), "default", false));
  EXPECT_FALSE(*plan_folder_delete(*db_, 987654, "default", false));

  // This uses the first plan, so folder_count is 1: C alone, without the kept B and A. The four
  // media include the trashed one.
  const FolderActionPreview preview = preview_folder_plan(p);
  EXPECT_EQ(preview.folder_count, 1);
  EXPECT_EQ(preview.media_count, 4);
  EXPECT_EQ(preview.encrypted_media_count, 0);
  int64_t bytes = 0;
  for (const auto& m : p.media) bytes += m.size;
  EXPECT_EQ(preview.total_bytes, bytes);
  // Without this check, sizes that were all zero would satisfy the comparison above.
  EXPECT_GT(bytes, 0);
}

// Kept folders lose the items of this library and its claim on them but stay live themselves; here
// that is A and B, while C is trashed.
TEST_F(FolderDeleteTest, ADeleteTrashesOneBatchReportsProgressAndReleasesClaims) {
  add_folder_row("C", folder_id("A"), folder_path("A") / "C");
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  const int64_t b = add_item({.name = "b.mov", .folder = "B", .imported_at = 2});
  const int64_t c = add_item_in("C", "c.mov");
  add_item_in("B", "theirs.mov", "other");  // keeps B and A
  const FolderDeletePlan p = plan("A");
  auto bus = app_support::make_bus_state();
  auto rx = app_support::subscribe(*bus);
  auto e = env(bus);
  // The clock moves 400 ms whenever the throttle looks at it: every chunk may post.
  e.clock = [this] { return now_ += std::chrono::milliseconds(400); };
  ASSERT_TRUE(run_folder_delete(e, task_of(p)));

  // Media and folder carry the same time from the batch clock. That shared value marks them as one
  // batch.
  for (const int64_t id : {a, b, c}) EXPECT_EQ(item_trashed_at(id), 1'718'000'000'000) << id;
  EXPECT_TRUE(folder_trashed(folder_id("C")));
  EXPECT_EQ(scalar(fmt::format("SELECT trashed_at_ms FROM folders WHERE id = {}", folder_id("C"))), 1'718'000'000'000);
  EXPECT_FALSE(folder_trashed(folder_id("A")));
  EXPECT_FALSE(folder_trashed(folder_id("B")));
  EXPECT_EQ(claim_of(folder_id("A")), std::nullopt);
  EXPECT_EQ(claim_of(folder_id("B")), std::nullopt);
  EXPECT_FALSE(fs::exists(folder_path("A") / "a.mov"));
  const auto events = drain(rx);
  // The count runs over media and folders together: 3 after the items, 3 + 1 = 4 after folder C,
  // and 4 of 4 in the closing event. Kept folders are not counted.
  ASSERT_EQ(events.size(), 3u);  // the media chunk, the folder chunk, done
  EXPECT_EQ(events[0].processed, 3u);
  EXPECT_FALSE(events[0].done);
  EXPECT_EQ(events[1].processed, 4u);
  EXPECT_TRUE(events[2].done);
  EXPECT_EQ(events[2].processed, 4u);
  EXPECT_EQ(events[2].total, 4u);
  const auto started = journal().of("folder_delete_started");
  const auto finished = journal().of("folder_delete_finished");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(started[0].trace_id, "task-1");
  EXPECT_EQ(started[0].message, "task_id=task-1 folders=1 media=3");
  // Holds whether the maintenance directory is absent or empty: a finished delete must leave no
  // record behind, or the next start-up would find one.
  EXPECT_FALSE(fs::exists(maintenance_) && !fs::is_empty(maintenance_));

  // The whole batch comes back as one.
  ASSERT_TRUE(restore_trash_batch(trash_, *db_, std::vector<int64_t>{a, b, c}, std::vector<int64_t>{folder_id("C")}));
  for (const int64_t id : {a, b, c}) EXPECT_EQ(item_trashed_at(id), std::nullopt);
}

// With a clock that stands still the throttle lets no chunk event through, but the closing event
// is posted regardless and carries the full count.
TEST_F(FolderDeleteTest, AQuickDeletePostsOnlyTheDoneEvent) {
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  auto bus = app_support::make_bus_state();
  auto rx = app_support::subscribe(*bus);
  ASSERT_TRUE(run_folder_delete(env(bus), task_of(plan("A"))));  // the clock never moves
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].done);
  EXPECT_EQ(events[0].processed, 3u);  // one item, folders A and B
  EXPECT_TRUE(item_trashed_at(a));
}

TEST_F(FolderDeleteTest, AFailingSecondFolderChunkPutsEverythingBack) {
  // 600 sub-folders: the folder chunks are 500 and 101 (with A itself).
  std::string sql = "INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                    "created_at_ms, updated_at_ms, import_library_id) VALUES ";
  // All rows go into one INSERT, with a comma before each but the first. rel_path is relative to
  // the endpoint's mount, so substr(1) drops the leading slash of A's path.
  for (int i = 0; i < 600; ++i) {
    sql += fmt::format("{}('{}', {}, 's{}', 1, '{}/s{}', 'h', 'a', 1, 1, 'default')", i ? ", " : "", util::new_uuid(),
                       folder_id("A"), i, (folder_path("A")).string().substr(1), i);
  }
  exec(sql);
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  const int64_t b = add_item({.name = "b.mov", .folder = "B", .imported_at = 2});
  const FolderDeletePlan p = plan("A");
  // The 600 new folders plus B and A.
  ASSERT_EQ(p.folder_ids.size(), 602u);
  // The trigger hits the last planned folder, so the media and the first folder chunk are already
  // trashed when it fires. It lets updates that set trashed_at_ms to NULL pass, because otherwise
  // it would block the rollback as well.
  exec(fmt::format("CREATE TRIGGER fail_second_chunk BEFORE UPDATE OF trashed_at_ms ON folders WHEN NEW.id = {} AND "
                   "NEW.trashed_at_ms IS NOT NULL BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                   p.folder_ids.back()));
  auto bus = app_support::make_bus_state();
  auto rx = app_support::subscribe(*bus);
  auto r = run_folder_delete(env(bus), task_of(p));
  ASSERT_FALSE(r);
  // Counts over the whole table, so a folder left over from the first chunk would show up here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE trashed_at_ms IS NOT NULL"), 0);
  for (const int64_t id : {a, b}) EXPECT_EQ(item_trashed_at(id), std::nullopt) << id;
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "a.mov"));
  EXPECT_TRUE(fs::is_regular_file(folder_path("B") / "b.mov"));
  // Progress events may have been posted before the failure, but none may claim that the delete
  // was done.
  for (const auto& ev : drain(rx)) EXPECT_FALSE(ev.done);
  const auto failed = journal().of("folder_delete_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, monitoring::JournalStatus::failure());
  // The journal message has to carry the database's own error text, not just the fact of the
  // failure.
  EXPECT_NE(failed[0].message->find("error="), std::string::npos);
  EXPECT_NE(failed[0].message->find("disk says no"), std::string::npos);
  EXPECT_TRUE(journal().of("folder_delete_finished").empty());
}

TEST_F(FolderDeleteTest, AnInterruptedDeleteIsRolledBackAtStartUp) {
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  const int64_t earlier = add_item({.name = "earlier.mov", .imported_at = 2});
  // The value by which the rollback tells this delete's rows from those trashed at another time.
  const int64_t batch = 1'718'000'000'000;
  // Trashed by the user before: stays in the trash.
  ASSERT_TRUE(trash_media(trash_, *db_, std::vector<MediaItem>{*get_media_item(*db_, earlier)}, batch - 5));
  // What the delete had done when the process ended: its media and one of its folders trashed.
  ASSERT_TRUE(trash_media(trash_, *db_, std::vector<MediaItem>{*get_media_item(*db_, a)}, batch));
  // B is marked and A is not, as if the process had ended between the two folders.
  exec(fmt::format("UPDATE folders SET trashed_at_ms = {} WHERE id = {}", batch, folder_id("B")));
  // The record names both items and both folders, with the batch time. Being listed is not enough
  // to be restored: a was trashed at batch and comes back, while earlier was trashed at batch - 5
  // and stays.
  app_support::LongTaskPlan record{"folder-delete-t9", nlohmann::ordered_json::array()};
  record.steps.push_back({{"task_id", "t9"},
                          {"batch_ms", batch},
                          {"folder_ids", {folder_id("B"), folder_id("A")}},
                          {"media_ids", {a, earlier}}});
  // The directory name and the plan name are the same text, "folder-delete-t9".
  ASSERT_TRUE(app_support::start_long_task(app_support::long_task_folder(maintenance_, "folder-delete-t9"), record));

  // The return value is the number of deletes rolled back.
  EXPECT_EQ(recover_folder_deletes(*db_, trash_, maintenance_), 1u);
  EXPECT_EQ(item_trashed_at(a), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "a.mov"));
  EXPECT_EQ(item_trashed_at(earlier), batch - 5);
  EXPECT_FALSE(folder_trashed(folder_id("B")));
  const auto failed = journal().of("folder_delete_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].trace_id, "t9");
  EXPECT_TRUE(failed[0].message->ends_with("error=interrupted"));
  // The record goes once the rollback is done. That makes recovery repeatable: the second call
  // finds nothing and returns 0.
  EXPECT_TRUE(fs::is_empty(maintenance_));
  EXPECT_EQ(recover_folder_deletes(*db_, trash_, maintenance_), 0u);
}

// ---- Removal from the library ----------------------------------------------------------------

TEST_F(FolderDeleteTest, RemovalRefusesEncryptedMediaUntilConfirmedThenForgetsTheSubtree) {
  // Serves as the last argument of the removal below. B's file lies under this directory too and
  // still survives, so the path alone does not decide which ciphertext is deleted.
  const fs::path vault_area = folder_path("A");
  const int64_t plain = add_item({.name = "plain.mov", .imported_at = 1});
  const int64_t app_data = add_item({.name = "app_data.mov", .imported_at = 2});
  make_encrypted(app_data, "app_data");
  const int64_t in_place = add_item({.name = "in_place.mov", .folder = "B", .imported_at = 3});
  make_encrypted(in_place, "in_place");
  // C: trashed, used only by a trashed item of another library: it stays live, released, and so
  // does its parent A. D: trashed, nobody else's: tombstoned with the subtree.
  add_folder_row("C", folder_id("A"), folder_path("A") / "C");
  add_folder_row("D", folder_id("A"), folder_path("A") / "D");
  exec(fmt::format("UPDATE folders SET trashed_at_ms = 3 WHERE id IN ({}, {})", folder_id("C"), folder_id("D")));
  const int64_t theirs = add_item_in("C", "theirs.mov", "other");
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 3 WHERE id = {}", theirs));

  // Without the confirmation the call stops before it writes anything, as the check on plain
  // shows. The count of 2 covers both kinds of encrypted location.
  auto refused = remove_folder_from_library(*db_, folder_id("A"), "default", false, vault_area);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, app_file::ErrorCode::InvalidParam);
  EXPECT_EQ(refused.error().reason, "REQUIRES_ENCRYPTED_CONFIRM");
  EXPECT_EQ(refused.error().message,
            "folder \"A\" contains 2 encrypted media; removing from library abandons their only ciphertext copy. "
            "Resubmit with confirmEncrypted=true.");
  EXPECT_FALSE(item_tombstoned(plain));

  auto removed = remove_folder_from_library(*db_, folder_id("A"), "default", true, vault_area);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->folder_name, "A");
  // D gets a tombstone too but is not reported, because it was already in the trash; the list
  // names B, which was live until now.
  EXPECT_EQ(removed->removed_folder_ids, std::vector<int64_t>{folder_id("B")});
  for (const int64_t id : {plain, app_data, in_place}) EXPECT_TRUE(item_tombstoned(id)) << id;
  EXPECT_FALSE(item_tombstoned(theirs));
  EXPECT_TRUE(folder_tombstoned(folder_id("B")));
  EXPECT_TRUE(folder_tombstoned(folder_id("D")));
  EXPECT_FALSE(folder_tombstoned(folder_id("C")));
  EXPECT_FALSE(folder_tombstoned(folder_id("A")));
  // A and C outlive the removal because of the other library's item, yet this library's claim on
  // them is given up.
  EXPECT_EQ(claim_of(folder_id("A")), std::nullopt);
  EXPECT_EQ(claim_of(folder_id("C")), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "plain.mov"));      // the user's file stays
  EXPECT_FALSE(fs::exists(folder_path("A") / "app_data.mov"));           // our only-copy ciphertext goes
  EXPECT_TRUE(fs::is_regular_file(folder_path("B") / "in_place.mov"));   // ciphertext elsewhere stays
  const auto events = journal().of("folder_removed_from_library");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].trace_id, std::to_string(folder_id("A")));
  // The journal counts follow the reported lists: one folder, B, and three items, two of them
  // encrypted.
  EXPECT_EQ(events[0].message, "Removed folder \"A\" from library: 1 folder(s), 3 media (encrypted=2)");
}

// Being claimed is not enough. B holds nothing of this library, so the call succeeds with empty
// lists, keeps the claim and adds no journal entry, unlike the kept folders of the test above,
// which were released.
TEST_F(FolderDeleteTest, RemovingAFolderOnlyAnotherLibraryUsesWritesNothing) {
  add_item_in("B", "theirs.mov", "other");
  exec(fmt::format("UPDATE folders SET import_library_id = 'default' WHERE id = {}", folder_id("B")));
  auto removed = remove_folder_from_library(*db_, folder_id("B"), "default", false, {});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->removed_folder_ids.empty());
  EXPECT_TRUE(removed->removed_media_ids.empty());
  EXPECT_EQ(claim_of(folder_id("B")), "default");
  EXPECT_TRUE(journal().of("folder_removed_from_library").empty());
  // An unknown id is an error, whereas a folder with nothing to remove is a success.
  auto unknown = remove_folder_from_library(*db_, 987654, "default", false, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "folder_not_found_error");
}

}  // namespace
}  // namespace kz::media_lib::test
