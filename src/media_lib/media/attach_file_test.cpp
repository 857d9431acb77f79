/*
 * Checks attaching one disk file to a catalogued item at two levels. The AttachTest cases call
 * attach_file_to_item or import_generated_file and read most results back with plain SQL, so a
 * change of column or stored text shows up here. The AttachServiceTest cases go through the
 * services that take an AttachEnv and look at the item, its thumbnail and the content store. A
 * test seeds its items, records counts where a refusal must change nothing, attaches, and then
 * compares.
 */
#include "media_lib/media/attach_file.hpp"

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "app-support/cancellation.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/attach_resources.hpp"
#include "media_lib/media/media_mutation_service.hpp"
#include "media_lib/media/resource_test_support.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

// Polls the condition until it holds or a generous deadline passes.
template <class Pred>
bool eventually(Pred pred) {
  // The condition is tried before the clock is compared, so one that already holds returns without
  // sleeping. The steady clock keeps a change of the system time from stretching or cutting the
  // minute allowed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Shared calls and row queries. Helpers that return a value report trouble with EXPECT and a
// fallback, since ASSERT returns void and would not compile in them.
class AttachTest : public ResourceFixture {
 protected:
  // Leaves endpoint_id empty and storage at its default; a test that wants a managed copy sets
  // storage on the returned request.
  AttachRequest request(int64_t item, const fs::path& path, ResourceRole role = ResourceRole::alternate()) {
    AttachRequest r;
    r.item_id = item;
    r.path = path;
    r.role = role;
    return r;
  }
  SvcResult<AttachOutcome> attach(int64_t item, const fs::path& path, ResourceRole role = ResourceRole::alternate()) {
    return attach_file_to_item(*db_, runtime_, request(item, path, role));
  }
  // Rows an attachment writes: a failed one must leave all of them as they were.
  std::string row_counts() {
    // Five counts joined by slashes: all resources, locations, contents, folders, then live
    // resources. With 5/5/4/2/5 before, a soft-deleted resource would give 5/5/4/2/4, which the
    // first count alone would hide. An update that changes a row in place is not seen.
    return text(
        "SELECT (SELECT COUNT(*) FROM asset_resources) || '/' || (SELECT COUNT(*) FROM locations) || '/' || "
        "(SELECT COUNT(*) FROM contents) || '/' || (SELECT COUNT(*) FROM folders) || '/' || "
        "(SELECT COUNT(*) FROM asset_resources WHERE deleted_hlc IS NULL)");
  }
  int64_t live_resources(int64_t item) {
    return scalar(fmt::format("SELECT COUNT(*) FROM asset_resources WHERE asset_id = {} AND deleted_hlc IS NULL", item));
  }
  int64_t manual_item(const std::string& title) {
    // A manual item starts without a file, though its primary resource row exists. On failure 0
    // comes back in place of an id.
    auto made = create_manual_media(*db_, "default", title, 1, std::nullopt);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? made->id : 0;
  }
  std::string path_of_primary(int64_t item) {
    auto got = get_media_item(*db_, item);
    EXPECT_TRUE(got);
    return got ? got->path : std::string();
  }
};

TEST_F(AttachTest, RefusalsLeaveEveryRowAsItWas) {
  const int64_t clip = add_item({.name = "clip.mp4"});
  const int64_t other = add_item({.name = "other.mp4"});
  const int64_t trashed = add_item({.name = "old.jpg", .file_type = 1});
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 5 WHERE id = {}", trashed));
  const int64_t sidecar_host = add_item({.name = "host.mp4"});
  add_format(sidecar_host, {.name = "host.srt", .role = ResourceRole::kSidecar});
  const int64_t manual = manual_item("Notes");

  struct Case {
    const char* what;
    int64_t item;
    fs::path path;
    ResourceRole role;
    std::string_view refusal;
  };
  // The item's own primary is refused under each of the three roles tried. Another item's primary
  // is refused as an alternate, though the next test shows such a file accepted as a sidecar. The
  // manual item covers the path where an alternate would fill an empty primary, which must still
  // reject a catalogued file.
  const Case cases[] = {
      {"own primary as alternate", clip, path_of_primary(clip), ResourceRole::alternate(), kAttachAlreadyAttachedText},
      {"own primary as sidecar", clip, path_of_primary(clip), ResourceRole::sidecar(), kAttachAlreadyAttachedText},
      {"own primary as poster", clip, path_of_primary(clip), ResourceRole::poster(), kAttachAlreadyAttachedText},
      {"another item's primary as alternate", clip, path_of_primary(other), ResourceRole::alternate(),
       kAttachAlreadyInLibraryText},
      {"a catalogued sidecar as a manual item's first alternate", manual, folder_path("A") / "host.srt",
       ResourceRole::alternate(), kAttachAlreadyInLibraryText},
      // The trashed item is refused before the (absent) file is looked at.
      {"trashed item", trashed, dir_ / "nowhere/never.jpg", ResourceRole::poster(), kAttachTrashedItemText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so a case that did write something does not upset the ones after
    // it.
    const std::string before = row_counts();
    auto r = attach(c.item, c.path, c.role);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, app_file::FileUtilError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message, c.refusal);
    EXPECT_EQ(app_file::service_error_to_api(r.error()).code, app_file::ErrorCode::InvalidParam);
    EXPECT_EQ(row_counts(), before);
  }
  EXPECT_EQ(kAttachAlreadyInLibraryText, "that file is already in the library \xE2\x80\x94 add it from the library instead");
}

// A sidecar may be a file that another item already holds: both items then have a resource of
// their own over one path, and the new one takes its content link and facts from the existing
// resource.
TEST_F(AttachTest, SidecarOfAnotherItemsPrimaryFileIsShared) {
  const int64_t clip = add_item({.name = "clip.mp4", .data_json = R"({"width":640})"});
  const int64_t other = add_item({.name = "other.mp4"});
  const std::string file = path_of_primary(clip);

  auto r = attach(other, file, ResourceRole::sidecar());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->item_encrypted);
  EXPECT_EQ(live_resources(other), 2);
  auto files = list_item_files(*db_, other);
  ASSERT_TRUE(files);
  // Without this flag the checks in the loop would pass silently if no row carried the new id.
  bool found = false;
  for (const auto& f : *files) {
    if (f.resource_id != r->resource_id) continue;
    found = true;
    EXPECT_EQ(f.path, file);
    EXPECT_EQ(f.holders, 2);
    EXPECT_EQ(f.role, ResourceRole::sidecar());
  }
  EXPECT_TRUE(found);
  // Same scope: the content link and the resource's own facts are kept.
  EXPECT_EQ(scalar(fmt::format("SELECT content_id FROM asset_resources WHERE id = {}", r->resource_id)),
            scalar(fmt::format("SELECT content_id FROM asset_resources WHERE id = {}", primary_of(clip))));
  // The width was set on clip, which lent the file, and not on other, so this JSON has come across
  // with the share.
  EXPECT_EQ(text(fmt::format("SELECT data FROM asset_resources WHERE id = {}", r->resource_id)), R"({"width":640})");
  // Both items list the file.
  auto first = list_item_files(*db_, clip);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front().holders, 2);
}

// Sharing across the vault boundary: the sidecar lands on a public item, so it must not point at a
// content row, yet the facts on the vault item's resource still come over.
TEST_F(AttachTest, FileOfAVaultItemSharedIntoAPublicItemCopiesFactsWithoutTheContentLink) {
  const int64_t secret = add_item({.name = "vault.mov", .captured_at = 1234, .vault = true});
  const int64_t open = add_item({.name = "open.mov"});
  auto r = attach(open, path_of_primary(secret), ResourceRole::sidecar());
  ASSERT_TRUE(r) << r.error().message;
  const std::string row = fmt::format("FROM asset_resources WHERE id = {}", r->resource_id);
  EXPECT_EQ(text("SELECT COALESCE(CAST(content_id AS TEXT), 'none') " + row), "none");
  EXPECT_EQ(scalar("SELECT file_type " + row), 2);
  EXPECT_EQ(scalar("SELECT captured_at_ms " + row), 1234);
  EXPECT_EQ(text("SELECT hex(scope_tag) " + row), std::string(32, '0'));
}

// A manual item already has a primary resource with no file behind it. The first alternate fills
// that row, so the returned id is the primary's and the live count stays at 1.
TEST_F(AttachTest, FirstAlternateOfAManualItemFillsItsPrimaryResource) {
  const int64_t manual = manual_item("Scan");
  const int64_t primary = primary_of(manual);
  const fs::path file = folder_path("B") / "scan.jpg";
  write_jpeg(file);

  auto r = attach(manual, file);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->resource_id, primary);
  EXPECT_EQ(live_resources(manual), 1);
  auto item = get_media_item(*db_, manual);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->has_file);
  EXPECT_EQ(item->path, file.string());
  EXPECT_EQ(text(fmt::format("SELECT file_name FROM asset_resources WHERE id = {}", primary)), "scan.jpg");
  // A public file: its content row, linked; the copy filed under its folder and observed here.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM asset_resources r JOIN contents c ON c.id = r.content_id "
                               "WHERE r.id = {}",
                               primary)),
            1);
  EXPECT_EQ(scalar(fmt::format("SELECT folder_id FROM locations WHERE resource_id = {}", primary)), folder_id("B"));
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM location_observations o JOIN locations l ON l.id = o.location_id "
                               "WHERE l.resource_id = {} AND o.availability = 'online'",
                               primary)),
            1);
}

TEST_F(AttachTest, NewFilesInAFolderAndAsManagedCopies) {
  const int64_t clip = add_item({.name = "clip.mp4"});
  // A new folder below a catalogued one gets its folder row.
  const fs::path subtitle = folder_path("A") / "subs" / "clip.en.srt";
  write_bytes(subtitle, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
  auto sub = attach(clip, subtitle, ResourceRole::sidecar());
  ASSERT_TRUE(sub) << sub.error().message;
  // The item already has a file, so the attachment must add a resource and leave the primary
  // alone.
  EXPECT_NE(sub->resource_id, primary_of(clip));
  EXPECT_EQ(scalar(fmt::format("SELECT role FROM asset_resources WHERE id = {}", sub->resource_id)),
            ResourceRole::kSidecar);
  EXPECT_EQ(text(fmt::format("SELECT storage_kind FROM locations WHERE resource_id = {}", sub->resource_id)),
            "reference");
  EXPECT_EQ(text(fmt::format("SELECT f.name FROM locations l JOIN folders f ON f.id = l.folder_id WHERE l.resource_id "
                             "= {}",
                             sub->resource_id)),
            "subs");

  // A managed copy: adopted into the content store, the row names the blob.
  const fs::path store = dir_ / "store";
  const fs::path cover = dir_ / "work" / "clip cover.jpg";
  write_jpeg(cover, "cover");
  AttachRequest managed = request(clip, cover, ResourceRole::poster());
  managed.storage = ImportStorage{true, store};
  auto poster = attach_file_to_item(*db_, runtime_, managed);
  ASSERT_TRUE(poster) << poster.error().message;
  auto files = list_item_files(*db_, clip);
  ASSERT_TRUE(files);
  std::optional<AssetFileRow> row;
  for (const auto& f : *files) {
    if (f.resource_id == poster->resource_id) row = f;
  }
  ASSERT_TRUE(row);
  EXPECT_EQ(row->storage_kind, "managed");
  EXPECT_EQ(row->role, ResourceRole::poster());
  // The added slash keeps a sibling such as store2 from passing as a path inside store.
  EXPECT_TRUE(row->path.starts_with(store.string() + "/")) << row->path;
  EXPECT_TRUE(fs::exists(row->path));
  EXPECT_EQ(row->folder_id, std::nullopt);
}

// For an encrypted item the outcome must say so, the new resource must carry the vault's scope
// tag, and nothing may be added to contents.
TEST_F(AttachTest, AnEncryptedItemsNewFileWritesNoPublicContentRow) {
  const int64_t secret = add_item({.name = "vault.mov", .vault = true});
  exec(fmt::format("UPDATE locations SET crypto_scheme = 'kz1' WHERE resource_id = {}", primary_of(secret)));
  const int64_t contents_before = scalar("SELECT COUNT(*) FROM contents");
  const fs::path cover = folder_path("A") / "secret cover.jpg";
  write_jpeg(cover);
  auto r = attach(secret, cover, ResourceRole::poster());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->item_encrypted);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents"), contents_before);
  const std::string row = fmt::format("FROM asset_resources WHERE id = {}", r->resource_id);
  EXPECT_EQ(text("SELECT COALESCE(CAST(content_id AS TEXT), 'none') " + row), "none");
  EXPECT_EQ(scalar("SELECT file_type " + row), 1);  // the facts stay on the resource
  std::string vault_hex;
  for (int i = 0; i < 16; ++i) vault_hex += "5A";  // the fixture vault's scope tag
  EXPECT_EQ(text("SELECT hex(scope_tag) " + row), vault_hex);
}

// The main thread plays the running import by holding the lock itself. The test also pins that
// folder_generation goes up once per call, refused or not.
TEST_F(AttachTest, GeneratedFilesWaitForARunningImport) {
  const int64_t clip = add_item({.name = "clip.mp4"});
  const fs::path cover = folder_path("A") / "frame.jpg";
  write_jpeg(cover);
  const uint64_t generation = folder_generation().load();
  const app_support::CancellationToken never;
  auto held = import_lock().acquire(never);
  ASSERT_TRUE(held);

  std::optional<SvcResult<AttachOutcome>> outcome;
  std::thread attacher([&] { outcome = import_generated_file(*db_, runtime_, request(clip, cover, ResourceRole::poster())); });
  // Waits until the thread is queued on the lock. Without this the next check could pass merely
  // because the thread had not started yet.
  ASSERT_TRUE(eventually([] { return import_lock().waiting() == 1; }));
  EXPECT_EQ(live_resources(clip), 1);  // nothing written while the import holds the lock
  // The lock has to go before the join, or the thread would wait for the lock and this one for the
  // thread.
  held.reset();
  attacher.join();
  // Read only after the join, which makes the thread's write to outcome visible here.
  ASSERT_TRUE(outcome && *outcome) << (outcome && !*outcome ? (*outcome).error().message : "");
  EXPECT_EQ(live_resources(clip), 2);
  // One run, hence one step: from 7 the counter reads 8 here and 9 after the refused call below.
  EXPECT_EQ(folder_generation().load(), generation + 1);

  // A refusal counts as a run too.
  auto again = import_generated_file(*db_, runtime_, request(clip, cover, ResourceRole::poster()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kAttachAlreadyAttachedText);
  EXPECT_EQ(folder_generation().load(), generation + 2);
}

// ---- The command's services over public items -------------------------------------------------

class AttachServiceTest : public AttachTest {
 protected:
  // Paths are built from dir_, so separate calls agree on them, while the session and cleanup
  // stores are fresh each time. The vault is left unset, so this env serves public items only.
  AttachEnv env() {
    AttachEnv e;
    e.paths = app::AppPaths::build(dir_ / "appdata", dir_ / "cache");
    e.db = db_;
    // The aliasing constructor with an empty owner gives a pointer that deletes nothing, so
    // runtime_ stays the fixture's and has to outlive the env.
    e.runtime = std::shared_ptr<app_support::Runtime>(std::shared_ptr<void>(), &runtime_);
    e.sessions = std::make_shared<e2e_core::SessionStore>();
    e.cleanup = std::make_shared<e2e_core::CleanupStore>();
    return e;
  }
};

TEST_F(AttachServiceTest, BlankAndMissingPathsAreRefusedBeforeAnyRow) {
  const int64_t clip = add_item({.name = "clip.mp4"});
  struct Case {
    std::string path;
    std::string_view refusal;
  };
  // The first two are empty once trimmed; the last two name one absent file, with and without
  // blanks around it.
  const Case cases[] = {{"", kPathEmptyText},
                        {" \t\n ", kPathEmptyText},
                        {(dir_ / "gone.mp4").string(), kFileGoneText},
                        {"  " + (dir_ / "gone.mp4").string() + " ", kFileGoneText}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = row_counts();
    auto r = attach_media_resource(env(), clip, c.path, ResourceRole::alternate(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, app_file::ErrorCode::InvalidParam);
    EXPECT_EQ(r.error().message, c.refusal);
    EXPECT_EQ(row_counts(), before);
  }
  // Surrounding blanks are trimmed from a path that exists.
  const fs::path alt = folder_path("A") / "clip.mov";
  write_bytes(alt, "another format");
  auto ok = attach_media_resource(env(), clip, "  " + alt.string() + "\n", ResourceRole::alternate(), std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->resource_count, 2);
}

// The poster must reach the item's thumbs as well as its resources. That value is a path relative
// to the thumbnails folder, and the file has to exist there.
TEST_F(AttachServiceTest, APublicPosterBecomesTheItemsCover) {
  const int64_t photo = add_item({.name = "photo.jpg", .file_type = 1});
  const fs::path poster = folder_path("A") / "poster.jpg";
  video_frame::test::make_image(poster, "64x48");
  auto r = attach_file_to_media(env(), photo, poster, ResourceRole::poster(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->thumbs);
  EXPECT_TRUE(fs::exists(env().paths.thumbnails_dir / *r->thumbs));
  EXPECT_EQ(live_posters(photo), 1);
}

// Either the generated file ends as a managed copy or the item is left without it; whether the
// content store's folder can be made decides which.
TEST_F(AttachServiceTest, GeneratedFilesLandInTheContentStoreOrAreWithdrawn) {
  const int64_t clip = add_item({.name = "clip.mp4"});
  const fs::path frame = dir_ / "work" / "clip cover.jpg";
  write_jpeg(frame, "frame");
  auto stored = store_generated_resource(env(), clip, frame, ResourceRole::poster(), std::nullopt);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->thumb_rel, std::nullopt);
  EXPECT_EQ(text(fmt::format("SELECT storage_kind FROM locations WHERE resource_id = {}", stored->resource_id)),
            "managed");

  // The content store cannot be made (a file stands where its folder would be): the adoption
  // falls back to the file where it lies, which is not stored, and the resource leaves again.
  AttachEnv broken = env();
  // A folder cannot be created below a regular file, so making the store fails without any change
  // of permissions.
  write_bytes(dir_ / "blocked", "a file");
  broken.paths.content_store_dir = dir_ / "blocked" / "contents.noindex";
  const fs::path second = dir_ / "work" / "second cover.jpg";
  write_jpeg(second, "second");
  // Live resources are compared and not row_counts, because the withdrawal tombstones the added
  // resource and does not take its row back out.
  const int64_t live_before = live_resources(clip);
  auto failed = store_generated_resource(broken, clip, second, ResourceRole::poster(), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kGeneratedNotStoredText);
  EXPECT_EQ(live_resources(clip), live_before);
  EXPECT_TRUE(fs::exists(second));  // the generated file itself is not touched
}

}  // namespace
}  // namespace kz::media_lib::test
