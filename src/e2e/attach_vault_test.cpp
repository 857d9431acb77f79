// Attaching files to vault items: the new file follows the item into its vault, or leaves the
// item again; generated files leave no plaintext behind.
#include "e2e/attach_vault.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "e2e/e2e_test_support.hpp"
#include "e2e/sealed_covers.hpp"
#include "e2e/toggle_fixture.hpp"
#include "e2e/toggle_work.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "fs-support/file_info.hpp"
#include "app_state/active_session.hpp"
#include "video_frame/cover_capture.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;
using media_lib::ResourceRole;

class AttachVaultTest : public test::ToggleFixture {
 protected:
  void SetUp() override {
    ToggleFixture::SetUp();
    if (!video_frame::test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  media_lib::AttachEnv env() {
    media_lib::AttachEnv e;
    e.paths = paths_;
    e.db = db_;
    e.runtime = std::shared_ptr<app_support::Runtime>(std::shared_ptr<void>(), &runtime_);
    e.sessions = std::shared_ptr<e2e_core::SessionStore>(std::shared_ptr<void>(), &sessions_);
    e.cleanup = std::shared_ptr<e2e_core::CleanupStore>(std::shared_ptr<void>(), &cleanup_);
    e.names = names_;
    e.vault = make_attach_vault();
    return e;
  }
  // A medium moved into the first vault (its file kept in place).
  int64_t vault_item(const std::string& name) {
    const int64_t id = add_item({.name = name, .file_type = 1});
    video_frame::test::make_image(item_path(id), "160x120");
    auto moved = toggle(id, true, "in_place", "delete_source");
    EXPECT_TRUE(moved) << (moved ? "" : moved.error());
    return id;
  }
  int64_t live_resources(int64_t item) {
    return scalar(fmt::format("SELECT COUNT(*) FROM asset_resources WHERE asset_id = {} AND deleted_hlc IS NULL", item));
  }
  std::optional<media_lib::AssetFileRow> copy_of(int64_t item, int64_t resource) {
    auto files = media_lib::list_item_file_locations(*db_, item);
    EXPECT_TRUE(files);
    if (!files) return std::nullopt;
    for (const auto& f : *files) {
      if (f.resource_id == resource) return f;
    }
    return std::nullopt;
  }
};

TEST_F(AttachVaultTest, WithoutAnOpenSessionTheNewFileLeavesTheItemAgain) {
  const int64_t id = vault_item("secret.png");
  const fs::path subtitle = folder_path("A") / "secret.srt";
  fs_support::testing::write_plain_file(subtitle, "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  struct Case {
    std::optional<std::string> session;
    std::string_view text;
  };
  const Case cases[] = {{std::nullopt, media_lib::kUnlockToAddText},
                        {std::string(), media_lib::kUnlockToAddText},
                        {std::string("no-such-session"), media_lib::kSessionNotFoundText}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.value_or("<none>"));
    const int64_t before = live_resources(id);
    auto r = media_lib::attach_file_to_media(env(), id, subtitle, ResourceRole::sidecar(), c.session);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, app_file::ErrorCode::InvalidParam);
    EXPECT_EQ(r.error().message, c.text);
    // Attached, then tombstoned again: the item keeps no plain resource.
    EXPECT_EQ(live_resources(id), before);
    EXPECT_GE(scalar(fmt::format("SELECT COUNT(*) FROM asset_resources WHERE asset_id = {} AND role = {} AND "
                                 "deleted_hlc IS NOT NULL",
                                 id, ResourceRole::kSidecar)),
              1);
    EXPECT_TRUE(fs::exists(subtitle));  // the user's file is never touched
  }
}

TEST_F(AttachVaultTest, APosterIsSealedAsTheCoverAndEncryptedIntoTheVault) {
  const int64_t id = vault_item("secret.png");
  const fs::path poster = folder_path("A") / "poster.jpg";
  video_frame::test::make_image(poster, "96x64");
  const std::string plain = fs_support::testing::read_file(poster);

  auto r = media_lib::attach_file_to_media(env(), id, poster, ResourceRole::poster(), session_.id);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->thumbs);
  EXPECT_TRUE(is_sealed_thumb_rel(*r->thumbs)) << *r->thumbs;
  const auto sealed = read_sealed_thumbnail(session_, paths_.thumbnails_dir, *r->thumbs);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sniff_image_mime(*sealed), "image/jpeg");
  // The poster's copy is encrypted for the vault, with the plain file's bytes inside.
  const int64_t poster_id =
      scalar(fmt::format("SELECT id FROM asset_resources WHERE asset_id = {} AND role = 4 AND deleted_hlc IS NULL", id));
  auto copy = copy_of(id, poster_id);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->is_encrypted);
  EXPECT_EQ(plaintext_of(copy->path, session_), plain);
  EXPECT_EQ(scope_hex("asset_resources", fmt::format("id = {}", poster_id)), vault_tag_hex(session_));
  // No plain cover anywhere in the thumbnail cache or the capture folder.
  for (const auto& f : test::files_under(paths_.thumbnails_dir)) EXPECT_TRUE(f.starts_with("sealed/")) << f;
  EXPECT_TRUE(test::files_under(paths_.cover_capture_dir).empty());
}

// A new poster's sealed cover takes the place of the item's cover: attached twice, the sealed
// folder holds only the cover the item's row names, and no note of the work is left.
TEST_F(AttachVaultTest, APosterAttachedAgainLeavesOnlyTheCurrentSealedCover) {
  const int64_t id = vault_item("secret.png");
  const auto first = media_lib::get_media_item(*db_, id);
  ASSERT_TRUE(first && first->thumbs && is_sealed_thumb_rel(*first->thumbs)) << "the item came with a sealed cover";
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const fs::path poster = folder_path("A") / ("poster " + std::to_string(n) + ".jpg");
    video_frame::test::make_image(poster, n == 1 ? "96x64" : "80x60");
    auto r = media_lib::attach_file_to_media(env(), id, poster, ResourceRole::poster(), session_.id);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->thumbs);
    ASSERT_TRUE(is_sealed_thumb_rel(*r->thumbs)) << *r->thumbs;
    EXPECT_EQ(test::files_under(paths_.thumbnails_dir), std::vector<std::string>{*r->thumbs})
        << "only the cover the row names";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_resources WHERE thumb_rel = '" + *r->thumbs + "'"), 1);
    EXPECT_TRUE(test::files_under(toggle_work_dir(paths_.e2e_dir)).empty()) << "no note of the work is left";
  }
}

// Turns the plain blob of the content store into a folder once the encrypted copy is in place
// in the vault's storage, so its removal fails (the tests run as root: permissions stop nothing).
class BlockBlobRemoval : public fs_support::WriteObserver {
 public:
  BlockBlobRemoval(fs::path store, fs::path vault_media) : store_(std::move(store)), vault_media_(std::move(vault_media)) {}
  void observe(const fs_support::WriteEvent& e) override {
    if (e.op != fs_support::WriteOp::Rename || !e.to || done_) return;
    const std::string to = e.to->string();
    if (to.starts_with(store_.string() + "/") && e.to->extension() != ".kze") {
      std::lock_guard lock(mutex_);
      blob_ = *e.to;
      return;
    }
    if (!to.starts_with(vault_media_.string() + "/") || e.to->extension() != ".kze") return;
    std::lock_guard lock(mutex_);
    if (blob_.empty()) return;
    done_ = true;
    std::error_code ec;
    fs::remove(blob_, ec);
    fs::create_directories(blob_ / "in the way", ec);
  }
  fs::path blob() {
    std::lock_guard lock(mutex_);
    return blob_;
  }

 private:
  fs::path store_;
  fs::path vault_media_;
  std::mutex mutex_;
  fs::path blob_;
  std::atomic<bool> done_{false};
};

TEST_F(AttachVaultTest, AGeneratedFileOfAVaultItemLeavesNoPlaintextBehind) {
  const int64_t id = vault_item("secret.png");
  const fs::path frame = paths_.cover_capture_dir / "work" / "secret cover.jpg";
  video_frame::test::make_image(frame, "96x64");
  const auto hash = fs_support::sha256_file(frame);
  ASSERT_TRUE(hash);

  auto stored = media_lib::store_generated_resource(env(), id, frame, ResourceRole::poster(), session_.id);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_TRUE(stored->thumb_rel);
  EXPECT_TRUE(is_sealed_thumb_rel(*stored->thumb_rel));
  auto copy = copy_of(id, stored->resource_id);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->is_encrypted);
  EXPECT_EQ(copy->storage_kind, "vault");
  EXPECT_TRUE(copy->path.starts_with(paths_.vault_media_dir.string() + "/")) << copy->path;
  // Nothing plain in the content store, and no public content row of the frame.
  EXPECT_TRUE(test::files_under(paths_.content_store_dir).empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents WHERE hash = '" + *hash + "'"), 0);
  EXPECT_TRUE(e2e_core::pending_cleanup_tasks(cleanup_).empty());
}

// Storing a generated file encrypts the item's plain files the way the item is kept in its
// vault (here in place, the plaintext deleted), not in a fixed way of its own: a plain file the
// item still had is not copied into the app's folder with its plaintext kept.
TEST_F(AttachVaultTest, AGeneratedFileFollowsTheItemsWayOfBeingKept) {
  const int64_t id = vault_item("kept.png");
  const fs::path folder = fs::path(item_path(id)).parent_path();
  const fs::path extra = folder / "kept extra.png";
  video_frame::test::make_image(extra, "64x48");
  // A plain format of the item (a toggle cut short before it).
  int64_t extra_location = 0;
  ASSERT_TRUE(db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    const auto rev = media_lib::next_revision();
    auto resource = media_lib::insert_resource(conn, id, media_lib::ScopeTag{}, 1, rev, 1);
    if (!resource) return std::unexpected(resource.error());
    media_lib::NewLocation loc;
    loc.resource_id = *resource;
    loc.folder_id = folder_id("A");
    loc.file_name = extra.filename().string();
    loc.byte_size = static_cast<int64_t>(fs::file_size(extra));
    loc.probed_at_ms = 1;
    auto inserted = media_lib::insert_location(conn, loc, rev, 1);
    if (!inserted) return std::unexpected(inserted.error());
    extra_location = *inserted;
    return {};
  }));
  const fs::path frame = paths_.cover_capture_dir / "work" / "kept cover.jpg";
  video_frame::test::make_image(frame, "96x64");
  auto stored = media_lib::store_generated_resource(env(), id, frame, ResourceRole::poster(), session_.id);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(loc_column(extra_location, "crypto_scheme"), "kzib-v1");
  EXPECT_EQ(loc_column(extra_location, "crypto_location"), "in_place");
  EXPECT_EQ(loc_column(extra_location, "source_handling"), "delete_source");
  EXPECT_FALSE(fs::exists(extra)) << "the plaintext stays beside its encrypted copy";
  EXPECT_EQ(loc_column(extra_location, "blob_key"), "<null>");  // still in its folder
}

TEST_F(AttachVaultTest, APlainBlobThatCannotBeRemovedIsQueuedBehindItsEncryptedCopy) {
  const int64_t id = vault_item("secret.png");
  const fs::path frame = paths_.cover_capture_dir / "work" / "stuck cover.jpg";
  video_frame::test::make_image(frame, "96x64");
  BlockBlobRemoval blocker(paths_.content_store_dir, paths_.vault_media_dir);
  fs_support::testing::ScopedObserver scoped(blocker);

  auto stored = media_lib::store_generated_resource(env(), id, frame, ResourceRole::poster(), session_.id);
  ASSERT_TRUE(stored) << stored.error().message;
  const auto tasks = e2e_core::pending_cleanup_tasks(cleanup_);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_path, blocker.blob().string());
  EXPECT_EQ(tasks[0].replacement_path, copy_of(id, stored->resource_id)->path);
  EXPECT_EQ(tasks[0].vault_id, session_.vault_id);
  EXPECT_EQ(tasks[0].media_id, id);
}

TEST_F(AttachVaultTest, AnUnlockedVaultsVideoGetsASealedCoverWithoutPlaintextLeft) {
  const int64_t id = add_item({.name = "secret.mp4"});
  video_frame::test::make_video(item_path(id));
  ASSERT_TRUE(toggle(id, true, "in_place", "delete_source"));
  video_frame::CaptureEnv capture{env(), std::make_shared<app::ActiveSessionSlot>()};
  capture.active->set(session_.id);

  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    const auto old_thumb = media_lib::get_media_item(*db_, id)->thumbs;
    std::optional<media_lib::AssetFileRow> old_poster;
    if (replace) {
      const int64_t poster_id = scalar(
          fmt::format("SELECT id FROM asset_resources WHERE asset_id = {} AND role = 4 AND deleted_hlc IS NULL", id));
      old_poster = copy_of(id, poster_id);
      ASSERT_TRUE(old_poster);
    }
    auto r = video_frame::capture_cover(
        capture, {id, 0.5, replace ? std::optional(video_frame::ReplaceCover{false}) : std::nullopt});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->status, video_frame::CaptureCoverResponse::Status::Done);
    EXPECT_FALSE(r->old_file_kept);
    ASSERT_TRUE(r->item.thumbs);
    EXPECT_TRUE(is_sealed_thumb_rel(*r->item.thumbs)) << *r->item.thumbs;
    const auto sealed = read_sealed_thumbnail(session_, paths_.thumbnails_dir, *r->item.thumbs);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(test::is_jpeg(*sealed));
    const int64_t poster_id = scalar(
        fmt::format("SELECT id FROM asset_resources WHERE asset_id = {} AND role = 4 AND deleted_hlc IS NULL", id));
    auto copy = copy_of(id, poster_id);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->is_encrypted);
    EXPECT_TRUE(test::is_jpeg([&] {
      const std::string plain = plaintext_of(copy->path, session_);
      return std::vector<uint8_t>(plain.begin(), plain.end());
    }()));
    // No plaintext of the frame anywhere: content store, work folders, previews, plain covers.
    EXPECT_TRUE(test::files_under(paths_.content_store_dir).empty());
    EXPECT_TRUE(test::files_under(paths_.cover_capture_dir).empty());
    EXPECT_TRUE(test::files_under(paths_.preview_temp_dir).empty());
    for (const auto& f : test::files_under(paths_.thumbnails_dir)) EXPECT_TRUE(f.starts_with("sealed/")) << f;
    if (replace) {
      // The vault's own copy of the old cover (application storage) is gone; so is its cover.
      EXPECT_EQ(poster_id, old_poster->resource_id);
      EXPECT_FALSE(fs::exists(old_poster->path));
      ASSERT_TRUE(old_thumb);
      EXPECT_FALSE(fs::exists(paths_.thumbnails_dir / *old_thumb));
    }
  }
}

}  // namespace
}  // namespace kz::e2e
