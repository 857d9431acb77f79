// Batch and folder restore, permanent delete, unlink and the delete-safety audit on a real
// encrypted library with real files, the real desktop trash layer and a real audit log.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "e2e-core/file_format.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/encrypt.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/folder/folder_restore.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/delete_safety_audit.hpp"
#include "media_lib/media/permanent_delete_service.hpp"
#include "media_lib/media/resource_test_support.hpp"
#include "media_lib/media/trash_restore_service.hpp"
#include "monitoring/audit_log.hpp"
#include "media_lib/media/trash_intents.hpp"
#include "platform/system_trash.hpp"
#include "test-support/log_capture.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kWorkflowBatch = 1'718'000'000'000;
constexpr int64_t kOtherBatch = 1'718'000'500'000;

std::string read_workflow_text(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

class TrashWorkflowTest : public ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    e2e_core::testing::install_app_config();
    trash_ = dir_ / "data/.trash";
    home_trash_ = dir_ / "home/.local/share/Trash";
    desktop_ = std::make_unique<platform::FreedesktopTrash>(
        platform::TrashPlaces{home_trash_, static_cast<uint32_t>(::getuid()), [] { return fs_support::read_mount_table(); }});
  }
  MediaItem item(int64_t id) {
    auto m = get_media_item(*db_, id);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? *m : MediaItem{};
  }
  void trash(std::initializer_list<int64_t> ids, int64_t at = kWorkflowBatch) {
    std::vector<MediaItem> batch;
    for (int64_t id : ids) batch.push_back(item(id));
    auto r = trash_media(trash_, *db_, batch, at);
    ASSERT_TRUE(r) << app_file::fmt_file_error(r.error());
  }
  void trash_folder_rows(std::initializer_list<std::string> keys, int64_t at = kWorkflowBatch) {
    for (const auto& k : keys) exec(fmt::format("UPDATE folders SET trashed_at_ms = {} WHERE id = {}", at, folder_id(k)));
  }
  // A live folder row named `name` under the parent folder, at `rel` on the local root.
  int64_t add_folder_row(const std::string& name, std::optional<int64_t> parent, const fs::path& path) {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', {}, '{}', 1, "
                     "'{}', '{}', '{}', 1, 1, 'default')",
                     util::new_uuid(), parent ? std::to_string(*parent) : "NULL", name,
                     path.string().substr(1), rev.hlc, rev.actor_id));
    const int64_t id = scalar("SELECT max(id) FROM folders");
    // A top folder stands for one the person imported on this computer.
    if (!parent) choose(1, path.string().substr(1), path);
    return id;
  }
  std::optional<int64_t> trashed_at(int64_t id) {
    if (scalar(fmt::format("SELECT trashed_at_ms IS NULL FROM assets WHERE id = {}", id))) return std::nullopt;
    return scalar(fmt::format("SELECT trashed_at_ms FROM assets WHERE id = {}", id));
  }
  bool folder_trashed(int64_t id) {
    return scalar(fmt::format("SELECT trashed_at_ms IS NOT NULL FROM folders WHERE id = {}", id)) != 0;
  }
  bool tombstoned(int64_t id) {
    return scalar(fmt::format("SELECT deleted_hlc IS NOT NULL FROM assets WHERE id = {}", id)) != 0;
  }
  // Turns the item's own file into real ciphertext of a vault copy kept `where` ("in_place", "app_data").
  void make_encrypted(int64_t id, std::string_view where) {
    const fs::path file = item(id).path;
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
  std::vector<fs::path> desktop_trash_files() {
    std::vector<fs::path> out;
    if (fs::exists(home_trash_ / "files"))
      for (const auto& e : fs::directory_iterator(home_trash_ / "files")) out.push_back(e.path());
    return out;
  }

  fs::path trash_;
  fs::path home_trash_;
  std::unique_ptr<platform::SystemTrash> desktop_;
};

// ---- Batch restore ----------------------------------------------------------------------------

TEST_F(TrashWorkflowTest, AFolderComesBackWithItsSubfoldersAndTheMediaOfItsBatchOnly) {
  const int64_t c = add_folder_row("C", folder_id("A"), folder_path("A") / "C");
  folders_["C"] = c;
  fs::create_directories(folder_path("A") / "C");
  const int64_t a1 = add_item({.name = "a1.mov", .folder = "A", .imported_at = 1});
  const int64_t a2 = add_item({.name = "a2.mov", .folder = "A", .imported_at = 2});
  const int64_t b1 = add_item({.name = "b1.mov", .folder = "B", .imported_at = 3});
  const int64_t b2 = add_item({.name = "b2.mov", .folder = "B", .imported_at = 4});
  const int64_t c1 = add_item({.name = "c1.mov", .folder = "C", .imported_at = 5, .create_file = false});
  std::ofstream(folder_path("A") / "C/c1.mov") << "c1";
  const int64_t earlier = add_item({.name = "earlier.mov", .folder = "B", .imported_at = 6});
  trash({earlier}, kOtherBatch);
  trash({a1, a2, b1, b2, c1});
  trash_folder_rows({"A", "B", "C"});

  // Repeated ids count once.
  auto r = restore_trash_batch(trash_, *db_, std::vector<int64_t>{}, std::vector<int64_t>{folder_id("A"), folder_id("A")});
  ASSERT_TRUE(r) << app_file::fmt_file_error(r.error());
  for (const auto& key : {"A", "B", "C"}) EXPECT_FALSE(folder_trashed(folder_id(key))) << key;
  for (const auto& [id, path] : std::vector<std::pair<int64_t, fs::path>>{{a1, folder_path("A") / "a1.mov"},
                                                                           {a2, folder_path("A") / "a2.mov"},
                                                                           {b1, folder_path("B") / "b1.mov"},
                                                                           {b2, folder_path("B") / "b2.mov"},
                                                                           {c1, folder_path("A") / "C/c1.mov"}}) {
    EXPECT_EQ(trashed_at(id), std::nullopt) << id;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(item(id).path, path.string());
  }
  EXPECT_EQ(trashed_at(earlier), kOtherBatch);  // another batch stays in the trash
  EXPECT_FALSE(fs::exists(folder_path("B") / "earlier.mov"));
}

TEST_F(TrashWorkflowTest, ASubfolderComesBackAloneWithItsAncestorsButNotTheirMedia) {
  const int64_t a1 = add_item({.name = "a1.mov", .folder = "A", .imported_at = 1});
  const int64_t b1 = add_item({.name = "b1.mov", .folder = "B", .imported_at = 2});
  trash({a1, b1});
  trash_folder_rows({"A", "B"});
  auto r = restore_trash_batch(trash_, *db_, std::vector<int64_t>{}, std::vector<int64_t>{folder_id("B")});
  ASSERT_TRUE(r) << app_file::fmt_file_error(r.error());
  EXPECT_FALSE(folder_trashed(folder_id("B")));
  EXPECT_FALSE(folder_trashed(folder_id("A")));  // an ancestor comes back so the tree holds
  EXPECT_EQ(trashed_at(b1), std::nullopt);
  EXPECT_EQ(trashed_at(a1), kWorkflowBatch);
  // Nothing asked for: nothing happens.
  EXPECT_TRUE(restore_trash_batch(trash_, *db_, std::vector<int64_t>{}, std::vector<int64_t>{}));
}

TEST_F(TrashWorkflowTest, OneItemComesBackWithItsFolderAndAnItemNotInTheTrashIsLeftAlone) {
  const int64_t b1 = add_item({.name = "b1.mov", .folder = "B", .imported_at = 1});
  const int64_t live = add_item({.name = "live.mov", .folder = "A", .imported_at = 2});
  trash({b1});
  trash_folder_rows({"A", "B"});
  ASSERT_TRUE(restore_one_from_trash(trash_, *db_, b1));
  EXPECT_FALSE(folder_trashed(folder_id("B")));
  EXPECT_FALSE(folder_trashed(folder_id("A")));
  EXPECT_TRUE(fs::is_regular_file(folder_path("B") / "b1.mov"));
  const std::string before = item(live).path;
  ASSERT_TRUE(restore_one_from_trash(trash_, *db_, live));
  EXPECT_EQ(item(live).path, before);
  EXPECT_EQ(trashed_at(live), std::nullopt);
}

TEST_F(TrashWorkflowTest, AFormatSplitOffAHostInTheTrashIsRefusedAndNothingMoves) {
  const int64_t host = add_item({.name = "host.mov", .imported_at = 1});
  const int64_t alt = add_format(host, {.name = "host.mkv"});
  MediaAppTrash app_trash(trash_);
  auto split = trash_resource(*db_, app_trash, alt);
  ASSERT_TRUE(split) << app_file::fmt_file_error(split.error());
  const int64_t detached = split->id == host ? scalar("SELECT max(id) FROM assets") : split->id;
  ASSERT_NE(detached, host);
  trash({host});
  const std::string where = item(detached).path;
  auto r = restore_trash_batch(trash_, *db_, std::vector<int64_t>{detached}, std::vector<int64_t>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, app_file::FileUtilError::Kind::InvalidInput);
  EXPECT_NE(r.error().message.find("which is in the Trash"), std::string::npos) << r.error().message;
  EXPECT_EQ(item(detached).path, where);
  EXPECT_TRUE(fs::is_regular_file(where));
  // With its host in the same batch it goes back into the host.
  ASSERT_TRUE(restore_trash_batch(trash_, *db_, std::vector<int64_t>{host, detached}, std::vector<int64_t>{}));
  EXPECT_EQ(trashed_at(host), std::nullopt);
  EXPECT_TRUE(tombstoned(detached));
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM asset_resources WHERE asset_id = {} AND deleted_hlc IS NULL", host)), 2);
}

// An item whose file is a symbolic link: trash, restore and emptying the trash act on the link
// itself, the same way as on a file, and never on what it points at.
TEST_F(TrashWorkflowTest, ALinkItemIsTrashedRestoredAndDeletedAsTheLinkItself) {
  const fs::path target = dir_ / "elsewhere/real.mov";
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << "the linked frames";
  struct Case {
    std::string name;
    fs::path points_at;  // the link's text: a file, or nothing there
  };
  for (const Case& c : {Case{"link.mov", target}, Case{"dangling.mov", dir_ / "elsewhere/none.mov"}}) {
    SCOPED_TRACE(c.name);
    const int64_t id = add_item({.name = c.name, .imported_at = 1});
    const fs::path original = item(id).path;
    fs::remove(original);
    fs::create_symlink(c.points_at, original);

    trash({id});
    const fs::path in_trash = item(id).path;
    EXPECT_EQ(in_trash.parent_path(), trash_);
    EXPECT_TRUE(fs::is_symlink(in_trash)) << in_trash;
    EXPECT_FALSE(fs::exists(fs::symlink_status(original)));
    EXPECT_TRUE(fs::exists(trash_sidecar_path(in_trash)));

    ASSERT_TRUE(restore_one_from_trash(trash_, *db_, id));
    EXPECT_EQ(item(id).path, original.string());
    EXPECT_TRUE(fs::is_symlink(original));
    EXPECT_EQ(fs::read_symlink(original), c.points_at);
    EXPECT_FALSE(fs::exists(fs::symlink_status(in_trash)));

    trash({id});
    auto r = permanently_delete_media(trash_, *db_, item(id), false, *desktop_);
    ASSERT_TRUE(r) << app_file::fmt_file_error(r.error());
    EXPECT_EQ(r->kind, PermanentDeleteOutcome::Kind::Deleted) << r->labels_text();
    EXPECT_TRUE(tombstoned(id));
    EXPECT_FALSE(fs::exists(fs::symlink_status(original)));
  }
  // The link went to the desktop trash; what it pointed at stays where it was.
  EXPECT_EQ(read_workflow_text(target), "the linked frames");
  size_t links = 0;
  for (const fs::path& f : desktop_trash_files()) links += fs::is_symlink(f) ? 1 : 0;
  EXPECT_EQ(links, 2u);
}

// ---- Folder restore ---------------------------------------------------------------------------

TEST_F(TrashWorkflowTest, RestoredTopFoldersTakeAFreeNameWhenTheirPlaceIsTaken) {
  constexpr int64_t kNow = 1'769'850'307'000;
  const std::string suffix = "restored-" + util::format_file_timestamp(kNow, util::local_utc_offset_secs());
  const FolderRestoreClock clock = [] { return kNow; };
  // Two trashed roots named "A" at lib/A, and a live "A" that took their place meanwhile.
  trash_folder_rows({"A", "B"});
  const int64_t twin = add_folder_row("A", std::nullopt, folder_path("A"));
  exec(fmt::format("UPDATE folders SET trashed_at_ms = {} WHERE id = {}", kWorkflowBatch, twin));
  const int64_t taken = add_folder_row("A", std::nullopt, folder_path("A"));
  const int64_t gone = add_folder_row("Gone", std::nullopt, dir_ / "lib/Gone");
  exec(fmt::format("UPDATE folders SET trashed_at_ms = {}, deleted_hlc = 'x' WHERE id = {}", kWorkflowBatch, gone));

  ASSERT_TRUE(restore_trashed_folders(*db_, std::vector<int64_t>{}, clock));  // nothing to do
  const std::vector<int64_t> ids{folder_id("B"), twin, gone};
  auto r = restore_trashed_folders(*db_, ids, clock);
  ASSERT_TRUE(r) << r.error().message;
  struct Case {
    int64_t id;
    std::string name;
    std::string rel;
  };
  const std::string lib = (dir_ / "lib").string().substr(1);
  for (const Case& c : {Case{folder_id("A"), fmt::format("A ({})", suffix), fmt::format("{}/A ({})", lib, suffix)},
                        Case{folder_id("B"), "B", fmt::format("{}/A ({})/B", lib, suffix)},
                        Case{twin, fmt::format("A ({}-1)", suffix), fmt::format("{}/A ({}-1)", lib, suffix)},
                        Case{taken, "A", lib + "/A"}}) {
    EXPECT_EQ(text(fmt::format("SELECT name FROM folders WHERE id = {}", c.id)), c.name) << c.id;
    EXPECT_EQ(text(fmt::format("SELECT rel_path FROM folders WHERE id = {}", c.id)), c.rel) << c.id;
    EXPECT_FALSE(folder_trashed(c.id)) << c.id;
  }
  EXPECT_TRUE(folder_trashed(gone));  // a tombstoned folder is never brought back
}

// ---- Permanent delete -------------------------------------------------------------------------

TEST_F(TrashWorkflowTest, AStagedFileReachesTheDesktopTrashFromItsOriginalPlace) {
  const int64_t id = add_item({.name = "clip.mov", .folder = "B", .imported_at = 1});
  const fs::path original = folder_path("B") / "clip.mov";
  const std::string content = read_workflow_text(original);
  set_folder_count("B", 3);
  trash({id});
  const fs::path in_trash = item(id).path;
  ASSERT_TRUE(fs::exists(trash_sidecar_path(in_trash)));

  auto r = permanently_delete_media(trash_, *db_, item(id), false, *desktop_);
  ASSERT_TRUE(r) << app_file::fmt_file_error(r.error());
  EXPECT_EQ(r->kind, PermanentDeleteOutcome::Kind::Deleted);
  EXPECT_TRUE(tombstoned(id));
  EXPECT_EQ(folder_count("B"), 2);
  EXPECT_FALSE(fs::exists(in_trash));
  EXPECT_FALSE(fs::exists(trash_sidecar_path(in_trash)));
  EXPECT_FALSE(fs::exists(original));
  const auto files = desktop_trash_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_workflow_text(files[0]), content);
  // The desktop's record names the place the file came from, so a file manager can put it back.
  const std::string info = read_workflow_text(home_trash_ / "info" / (files[0].filename().string() + ".trashinfo"));
  EXPECT_NE(info.find("Path=" + platform::trashinfo_escape_path(original.string())), std::string::npos) << info;
}

// Emptying two items whose rows cannot be tombstoned for one of them: the other is deleted, and
// the refused one's file, already in the desktop trash, comes straight back into the app trash
// with its sidecar, the item still in the trash and no entry of it left in the desktop trash.
TEST_F(TrashWorkflowTest, AnItemWhoseRowsFailComesBackFromTheDesktopTrashIntoTheAppTrash) {
  const int64_t kept = add_item({.name = "kept.mov", .folder = "B", .imported_at = 1});
  const int64_t gone = add_item({.name = "gone.mov", .folder = "B", .imported_at = 2});
  trash({kept, gone});
  const fs::path kept_in_trash = item(kept).path;
  const std::string content = read_workflow_text(kept_in_trash);
  exec(fmt::format("CREATE TRIGGER refuse_tombstone BEFORE UPDATE OF deleted_hlc ON assets WHEN NEW.id = {} BEGIN "
                   "SELECT RAISE(ABORT, 'refused'); END",
                   kept));
  const std::vector<MediaItem> both{item(kept), item(gone)};
  const auto answers = permanently_delete_media_batch(trash_, *db_, both, false, *desktop_);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0]);
  ASSERT_TRUE(answers[1]) << app_file::fmt_file_error(answers[1].error());
  EXPECT_EQ(answers[1]->kind, PermanentDeleteOutcome::Kind::Deleted);
  EXPECT_FALSE(tombstoned(kept));
  EXPECT_TRUE(tombstoned(gone));
  EXPECT_EQ(item(kept).path, kept_in_trash.string());
  EXPECT_TRUE(item(kept).is_deleted);
  EXPECT_EQ(read_workflow_text(kept_in_trash), content);
  EXPECT_TRUE(fs::exists(trash_sidecar_path(kept_in_trash)));
  EXPECT_FALSE(fs::exists(folder_path("B") / "kept.mov"));
  const auto files = desktop_trash_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "gone.mov");
  EXPECT_FALSE(fs::exists(home_trash_ / "info/kept.mov.trashinfo"));
  EXPECT_TRUE(fs::is_empty(intent_dir_for(trash_)));
}

TEST_F(TrashWorkflowTest, WhatADeleteTouchesAndWhatItLeaves) {
  build_standard_library();
  // Not reachable: a copy on an unplugged disk and a missing file without a label.
  const int64_t unplugged = add_item({.name = "usb.mov", .folder = "D", .imported_at = 40, .endpoint = disk_endpoint_});
  fs::remove(item(unplugged).path);
  const int64_t missing = ids["missing.mp3"];
  exec("UPDATE storage_endpoints SET label = '' WHERE id = 1");
  // Shared: the file is held by a second item as well.
  const int64_t shared = add_item({.name = "shared.mov", .imported_at = 30});
  add_item({.name = "shared.mov", .imported_at = 31, .create_file = false});
  // Managed: the content store keeps the blob.
  const int64_t store = add_item({.name = "blob.mov", .imported_at = 32});
  exec(fmt::format("UPDATE locations SET storage_kind = 'managed' WHERE resource_id = (SELECT master_resource_id FROM "
                   "assets WHERE id = {})",
                   store));
  // Encrypted: real ciphertext is deleted; a "vault" row over a plain file leaves the file.
  const int64_t sealed = add_item({.name = "sealed.mov", .imported_at = 33});
  make_encrypted(sealed, "in_place");
  const int64_t fake = add_item({.name = "fake.mov", .imported_at = 34});
  exec(fmt::format("UPDATE locations SET storage_kind = 'vault' WHERE resource_id = (SELECT master_resource_id FROM "
                   "assets WHERE id = {})",
                   fake));

  struct Case {
    int64_t id;
    PermanentDeleteOutcome::Kind kind;
    std::vector<std::string> labels;
    bool file_stays;
  };
  const std::string shared_path = item(shared).path, store_path = item(store).path, sealed_path = item(sealed).path,
                    fake_path = item(fake).path;
  for (const Case& c : {Case{unplugged, PermanentDeleteOutcome::Kind::CopiesOffline, {"Disk"}, false},
                        Case{missing, PermanentDeleteOutcome::Kind::CopiesOffline, {"another device"}, false},
                        Case{shared, PermanentDeleteOutcome::Kind::Deleted, {}, true},
                        Case{store, PermanentDeleteOutcome::Kind::Deleted, {}, true},
                        Case{sealed, PermanentDeleteOutcome::Kind::Deleted, {}, false},
                        Case{fake, PermanentDeleteOutcome::Kind::Deleted, {}, true}}) {
    const std::string path = item(c.id).path;
    auto r = permanently_delete_media(trash_, *db_, item(c.id), false, *desktop_);
    ASSERT_TRUE(r) << c.id << ": " << app_file::fmt_file_error(r.error());
    EXPECT_EQ(r->kind, c.kind) << c.id;
    EXPECT_EQ(r->labels, c.labels) << c.id;
    EXPECT_EQ(tombstoned(c.id), c.kind == PermanentDeleteOutcome::Kind::Deleted) << c.id;
    if (c.kind == PermanentDeleteOutcome::Kind::Deleted) {
      EXPECT_EQ(fs::exists(path), c.file_stays) << c.id;
    }
  }
  EXPECT_TRUE(desktop_trash_files().empty());  // ciphertext never goes to the desktop trash
}

// Another installation's item that a merge brought, naming a file of the person's that the
// person's own item names too (a folder of its disk at the same place, adopted by the import of
// that folder here; the same bytes hashed alike): trashing it and deleting it for good, purged or
// not, leave the file where the person's item finds it.
TEST_F(TrashWorkflowTest, AMergedItemNamingThePersonsFileLeavesItWhenTrashedAndDeleted) {
  {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{}', 'filesystem', "
                     "'installation:other', 'local', 'Local', '{}', '{}', 1, 1)",
                     util::new_uuid(), rev.hlc, rev.actor_id));
  }
  const int64_t other_disk = scalar("SELECT max(id) FROM storage_endpoints");
  {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', 'A', {}, '{}', '{}', '{}', 1, 1, "
                     "'default')",
                     util::new_uuid(), other_disk, folder_path("A").string().substr(1), rev.hlc, rev.actor_id));
  }
  const int64_t theirs_folder = scalar("SELECT max(id) FROM folders");
  auto adopted = db_->with_connection(
      [&](sqlite::Connection& c) { return choose_folder_here(c, folder_path("A").string()); });
  ASSERT_TRUE(adopted);
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purged" : "not purged");
    const std::string name = purge ? "p2.mov" : "p1.mov";
    const int64_t own = add_item({.name = name, .imported_at = 50});
    const int64_t merged = add_item({.name = name, .imported_at = 51, .create_file = false, .endpoint = other_disk});
    exec(fmt::format("UPDATE locations SET folder_id = {} WHERE resource_id = (SELECT master_resource_id FROM assets "
                     "WHERE id = {})",
                     theirs_folder, merged));
    exec(fmt::format("UPDATE asset_resources SET content_id = (SELECT r.content_id FROM asset_resources r JOIN assets "
                     "a ON a.master_resource_id = r.id WHERE a.id = {}) WHERE id = (SELECT master_resource_id FROM "
                     "assets WHERE id = {})",
                     own, merged));
    const fs::path file = folder_path("A") / name;
    ASSERT_EQ(item(merged).path, file.string());
    const std::string bytes = [&] {
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    trash({merged});
    EXPECT_TRUE(fs::is_regular_file(file));
    auto r = permanently_delete_media(trash_, *db_, item(merged), purge, *desktop_);
    ASSERT_TRUE(r) << app_file::fmt_file_error(r.error());
    EXPECT_TRUE(tombstoned(merged));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    EXPECT_FALSE(tombstoned(own));
    EXPECT_FALSE(trashed_at(own));
  }
  EXPECT_TRUE(desktop_trash_files().empty());
}

// In a private mount namespace: the item's first file lies on the home device, its second on a
// read-only tmpfs. The desktop trash refuses the second, and the first comes back out of it.
TEST_F(TrashWorkflowTest, ARefusedFilePutsTheItemBackWhole) {
  const int64_t id = add_item({.name = "clip.mov", .folder = "A", .imported_at = 1});
  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  const int64_t ro_folder = add_folder_row("ro", std::nullopt, ro);
  folders_["RO"] = ro_folder;
  const fs::path db_file = dir_ / "data.db";
  const fs::path installation = dir_ / "installation.json";
  db_.reset();  // the child opens its own connection
  const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
    if (!fs_support::testing::mount_tmpfs("tmpfs", ro.c_str())) return 2;
    std::ofstream(ro / "clip.mkv", std::ios::binary) << "second format";
    if (!fs_support::testing::remount_read_only(ro.c_str())) return 3;
    auto db = setup_database(DatabaseSetup{db_file, installation, true, std::string(kFixtureDatabaseKey)});
    if (!db) return 4;
    db_ = *db;
    // The person imported the folder on the read-only disk.
    choose(1, ro.string().substr(1), ro);
    add_format(id, {.name = "clip.mkv", .folder = "RO", .create_file = false});
    auto r = permanently_delete_media(trash_, *db_, item(id), false, *desktop_);
    if (!r || r->kind != PermanentDeleteOutcome::Kind::TrashRefused) return 5;
    if (r->detail.find("read-only") == std::string::npos) return 6;
    if (tombstoned(id)) return 7;
    if (!fs::is_regular_file(folder_path("A") / "clip.mov") || !fs::is_regular_file(ro / "clip.mkv")) return 8;
    if (!desktop_trash_files().empty()) return 9;
    return ::testing::Test::HasFailure() ? 11 : 0;
  });
  if (code == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

// Many items emptied in one call, sent by several threads, one of them refused midway (its second
// file lies on a read-only volume): the refused item stays whole, every other one is deleted with
// its file in the desktop trash under its own name, and no record is left.
TEST_F(TrashWorkflowTest, AFileRefusedInAManyItemEmptyingLeavesItsItemWholeAndTheOthersGo) {
  std::vector<int64_t> ids;
  for (int k = 0; k < 16; ++k) ids.push_back(add_item({.name = fmt::format("clip {}.mov", k), .imported_at = 1 + k}));
  const int64_t held = add_item({.name = "held.mov", .imported_at = 100});
  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  folders_["RO"] = add_folder_row("ro", std::nullopt, ro);
  const fs::path db_file = dir_ / "data.db";
  const fs::path installation = dir_ / "installation.json";
  db_.reset();  // the child opens its own connection
  const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
    if (!fs_support::testing::mount_tmpfs("tmpfs", ro.c_str())) return 2;
    std::ofstream(ro / "held.mkv", std::ios::binary) << "second format";
    if (!fs_support::testing::remount_read_only(ro.c_str())) return 3;
    auto db = setup_database(DatabaseSetup{db_file, installation, true, std::string(kFixtureDatabaseKey)});
    if (!db) return 4;
    db_ = *db;
    // The person imported the folder on the read-only disk.
    choose(1, ro.string().substr(1), ro);
    add_format(held, {.name = "held.mkv", .folder = "RO", .create_file = false});
    std::vector<MediaItem> batch;
    for (int k = 0; k < 16; ++k) {
      if (k == 8) batch.push_back(item(held));
      batch.push_back(item(ids[k]));
    }
    const auto out = permanently_delete_media_batch(trash_, *db_, batch, false, *desktop_);
    EXPECT_EQ(out.size(), batch.size());
    for (size_t i = 0; i < out.size() && i < batch.size(); ++i) {
      SCOPED_TRACE(batch[i].path);
      EXPECT_TRUE(out[i]);
      if (!out[i]) continue;
      const bool refused = batch[i].id == held;
      EXPECT_EQ(out[i]->kind,
                refused ? PermanentDeleteOutcome::Kind::TrashRefused : PermanentDeleteOutcome::Kind::Deleted);
      EXPECT_EQ(tombstoned(batch[i].id), !refused);
    }
    EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "held.mov"));
    EXPECT_TRUE(fs::is_regular_file(ro / "held.mkv"));
    std::set<fs::path> names;
    for (const fs::path& f : desktop_trash_files()) names.insert(f.filename());
    std::set<fs::path> expected;
    for (int k = 0; k < 16; ++k) expected.insert(fmt::format("clip {}.mov", k));
    EXPECT_EQ(names, expected);
    const fs::path records = intent_dir_for(trash_);
    EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
    return ::testing::Test::HasFailure() ? 11 : 0;
  });
  if (code == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

// A many-item emptying holds its connection's copy of the log into the database file back
// until its commit is over: afterwards every connection of the pool copies its log back as it
// did before.
TEST_F(TrashWorkflowTest, AManyItemEmptyingLeavesEveryConnectionCopyingItsLogBack) {
  std::vector<int64_t> ids;
  for (int k = 0; k < 300; ++k) ids.push_back(add_item({.name = fmt::format("clip {}.mov", k), .imported_at = 1 + k}));
  std::vector<MediaItem> batch;
  for (const int64_t id : ids) batch.push_back(item(id));
  for (const auto& r : permanently_delete_media_batch(trash_, *db_, batch, false, *desktop_)) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, PermanentDeleteOutcome::Kind::Deleted);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL AND id >= " + std::to_string(ids.front())), 0);
  // Every connection at once, so the one that held its copy back is among them.
  constexpr int kConnections = 5;
  std::latch all_held(kConnections);
  std::vector<int64_t> thresholds(kConnections, -1);
  std::vector<std::thread> readers;
  for (int c = 0; c < kConnections; ++c) {
    readers.emplace_back([&, c] {
      auto r = db_->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
        all_held.arrive_and_wait();
        auto v = conn.query_int("PRAGMA wal_autocheckpoint");
        if (!v) return std::unexpected(v.error());
        return v->value_or(-1);
      });
      if (r) {
        thresholds[c] = *r;
      } else {
        all_held.count_down();  // it never held one: the others go on
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(thresholds, std::vector<int64_t>(kConnections, 1000));
}

// ---- Unlink -----------------------------------------------------------------------------------

TEST_F(TrashWorkflowTest, UnlinkLeavesUserFilesAndRemovesOnlyOurVaultCiphertext) {
  const fs::path vault_area = folder_path("A");
  const int64_t plain = add_item({.name = "plain.mov", .imported_at = 1});
  const int64_t in_place = add_item({.name = "in_place.mov", .imported_at = 2});
  make_encrypted(in_place, "in_place");
  const int64_t app_data = add_item({.name = "app_data.mov", .imported_at = 3});
  make_encrypted(app_data, "app_data");
  const int64_t outside = add_item({.name = "outside.mov", .folder = "D", .imported_at = 4, .endpoint = disk_endpoint_});
  make_encrypted(outside, "app_data");  // ciphertext, but not in the vault area
  const int64_t not_cipher = add_item({.name = "not_cipher.mov", .imported_at = 5});
  exec(fmt::format("UPDATE locations SET crypto_scheme = 'kzib-v1', storage_kind = 'vault', crypto_location = "
                   "'app_data' WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = {})",
                   not_cipher));
  const int64_t shared = add_item({.name = "shared.mov", .imported_at = 6});
  make_encrypted(shared, "app_data");
  add_item({.name = "shared.mov", .imported_at = 7, .create_file = false});

  struct Case {
    int64_t id;
    bool file_stays;
  };
  set_folder_count("A", 10);
  for (const Case& c : {Case{plain, true}, Case{in_place, true}, Case{app_data, false}, Case{outside, true},
                        Case{not_cipher, true}, Case{shared, true}}) {
    const MediaItem m = item(c.id);
    ASSERT_TRUE(unlink_media_workflow(trash_, *db_, m, vault_area)) << c.id;
    EXPECT_TRUE(tombstoned(c.id)) << c.id;
    EXPECT_EQ(fs::exists(m.path), c.file_stays) << c.id;
  }
  EXPECT_EQ(folder_count("A"), 5);  // the five items of folder A
}

// In a private mount namespace the vault area is bound read-only, so the app-data ciphertext
// cannot be removed: the item still leaves the library (its rows are the commit point), the
// file stays whole where it was, the failure is logged, and no record is left behind.
TEST_F(TrashWorkflowTest, UnlinkKeepsACiphertextItCannotRemove) {
  const fs::path vault_area = folder_path("A");
  const int64_t id = add_item({.name = "stuck.mov", .imported_at = 1});
  make_encrypted(id, "app_data");
  const MediaItem m = item(id);
  const std::string cipher = read_workflow_text(m.path);
  ASSERT_FALSE(cipher.empty());
  const fs::path db_file = dir_ / "data.db";
  const fs::path installation = dir_ / "installation.json";
  db_.reset();  // the child opens its own connection
  const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
    if (::mount(vault_area.c_str(), vault_area.c_str(), nullptr, MS_BIND, nullptr) != 0) return 2;
    if (::mount(nullptr, vault_area.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 3;
    auto db = setup_database(DatabaseSetup{db_file, installation, true, std::string(kFixtureDatabaseKey)});
    if (!db) return 4;
    db_ = *db;
    kz::testing::LogCapture logs;
    auto r = unlink_media_workflow(trash_, *db_, m, vault_area);
    if (!r) {
      std::fprintf(stderr, "%s\n", app_file::fmt_file_error(r.error()).c_str());
      return 5;
    }
    if (!tombstoned(id)) return 6;
    if (read_workflow_text(m.path) != cipher) return 7;
    if (logs.find(obs::Level::Warn, fmt::format("failed to clean up app-data ciphertext for media {}: ", id)).empty())
      return 8;
    const fs::path records = intent_dir_for(trash_);
    if (fs::exists(records) && !fs::is_empty(records)) return 9;
    return ::testing::Test::HasFailure() ? 11 : 0;
  });
  if (code == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

// ---- Audit ------------------------------------------------------------------------------------

TEST_F(TrashWorkflowTest, TheAuditCountsRowsTrashFilesAndLogLines) {
  const fs::path log = dir_ / "e2e" / monitoring::kAuditLogFileName;
  auto empty = delete_safety_audit(*db_, trash_, log, 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->trashed_rows, 0);
  EXPECT_EQ(empty->trash_files_on_disk, 0);
  EXPECT_EQ(empty->audit_event_counts.size(), 14u);
  for (const auto& [kind, n] : empty->audit_event_counts) EXPECT_EQ(n, 0) << kind;

  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  const int64_t b = add_item({.name = "b.mov", .imported_at = 2});
  trash({a, b});
  fs::remove(item(b).path);                              // a sidecar left without its file
  std::ofstream(trash_ / "by-hand.mov") << "copied in";  // a file without a sidecar
  std::ofstream(trash_ / ".DS_Store") << "hidden";
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log, std::ios::binary);
    auto line = [&](std::string_view kind) {
      monitoring::AuditEvent e;
      e.timestamp_ms = 1;
      e.event_type = std::string(kind);
      e.status = "success";
      out << monitoring::audit_event_json(e) << "\n";
    };
    line("media_trashed");
    line("media_trashed");
    out << "{not json\n";
    line("vault_unlocked");
    out << R"({"timestamp_ms":1,"event_type":"media_resto)";  // torn by a crash
  }
  auto r = delete_safety_audit(*db_, trash_, log, 3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->trashed_rows, 2);
  EXPECT_EQ(r->trash_files_on_disk, 2);  // a's file and the one copied in
  EXPECT_EQ(r->orphan_sidecars, 1);
  EXPECT_EQ(r->orphan_trash_files, 1);
  EXPECT_EQ(r->pending_cleanup_tasks, 3);
  EXPECT_EQ(r->audit_event_counts.at("media_trashed"), 2);
  EXPECT_EQ(r->audit_event_counts.at("vault_unlocked"), 1);
  EXPECT_EQ(r->audit_event_counts.at("media_restored"), 0);
  EXPECT_EQ(r->audit_event_counts.size(), 15u);
}

}  // namespace
}  // namespace kz::media_lib::test
