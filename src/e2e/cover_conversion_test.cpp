/*
 * Tests cover conversion, plain rendering and the backfill with pictures and clips that ffmpeg
 * makes. The fixture adds media and toggles them into or out of a vault; the tests then read the
 * cover name from the database and check the files in the thumbnail folder, opening sealed ones
 * with the session. For the backfill, the covers of encrypted media are cleared first, which turns
 * them into candidates for a pass or for the worker running in a thread of its own.
 */
#include "e2e/cover_conversion.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app-support/event_bus.hpp"
#include "app_state/active_session.hpp"
#include "e2e/cover_backfill.hpp"
#include "e2e/e2e_test_support.hpp"
#include "e2e/toggle_fixture.hpp"
#include "fs-support-testing/files.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "test-support/log_capture.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;
using video_frame::test::have_ffmpeg;

class CoverConversionTest : public test::ToggleFixture {
 protected:
  void SetUp() override {
    ToggleFixture::SetUp();
    // A skip in SetUp keeps the test body from running, so without ffmpeg these tests are reported
    // as skipped, not failed.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // A medium whose file is a real picture or clip made by ffmpeg.
  int64_t real_item(const std::string& name, int64_t type) {
    // The medium is added first because its id is what gives the path; the real picture or clip is
    // then written there. For other types nothing more is written.
    const int64_t id = add_item({.name = name, .file_type = type});
    const fs::path file = item_path(id);
    if (type == kFileTypeImage) video_frame::test::make_image(file, "320x240");
    if (type == kFileTypeVideo) video_frame::test::make_video(file);
    return id;
  }
  // A plain cover file in the thumbnail folder, recorded on the medium.
  std::string give_cover(int64_t id, const std::string& rel, const std::string& ffmpeg_args) {
    video_frame::test::make_media(paths_.thumbnails_dir / rel, ffmpeg_args);
    EXPECT_TRUE(media_lib::set_media_thumbnail(*db_, id, rel));
    return rel;
  }
  CoverPlaces places() {
    return CoverPlaces{paths_.thumbnails_dir, paths_.cover_capture_dir, paths_.preview_temp_dir, names_,
                       paths_.e2e_dir};
  }
  // Asks the database at each call, so it shows what was recorded and not what a function
  // answered. The medium has to exist, as the result is used unchecked.
  std::optional<std::string> cover_of(int64_t id) { return media_lib::get_media_item(*db_, id)->thumbs; }
  std::vector<uint8_t> sealed_bytes(const std::string& rel) {
    auto b = read_sealed_thumbnail(session_, paths_.thumbnails_dir, rel);
    // EXPECT, because a fatal ASSERT returns without a value and does not compile in a function
    // that returns one. On failure the test goes on with no bytes.
    EXPECT_TRUE(b) << (b ? "" : b.error());
    return b ? *b : std::vector<uint8_t>{};
  }
  // Plain files in the thumbnail folder (anything outside "sealed/").
  std::vector<std::string> plain_covers() {
    auto all = test::files_under(paths_.thumbnails_dir);
    // The listed names are relative to the folder, so `ab/cd/x.jpg` is kept as plain and
    // `sealed/ab/x.jpg.kze` is dropped.
    std::erase_if(all, [](const std::string& f) { return f.starts_with("sealed/"); });
    return all;
  }
};

TEST_F(CoverConversionTest, EncryptingSealsTheCoverAndLeavesNoPlainOne) {
  const int64_t id = real_item("pic.png", kFileTypeImage);
  // The cover is 64x48 while the medium's picture is 320x240, so a cover made afresh from the file
  // could not match these bytes. Equality further down therefore proves that the old cover was
  // carried over.
  const std::string old_rel = give_cover(id, "ab/cd/abcd0001.jpg", "-f lavfi -i testsrc=s=64x48 -frames:v 1");
  const std::string plain = fs_support::testing::read_file(paths_.thumbnails_dir / old_rel);
  ASSERT_TRUE(toggle(id, true));
  const auto rel = cover_of(id);
  ASSERT_TRUE(rel);
  EXPECT_TRUE(is_sealed_thumb_rel(*rel)) << *rel;
  EXPECT_TRUE(rel->ends_with(".jpg.kze")) << *rel;
  const auto bytes = sealed_bytes(*rel);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), plain) << "the same picture, sealed";
  EXPECT_TRUE(plain_covers().empty());
  // The plain copy passes through this folder while being sealed; an empty folder shows that it
  // was removed.
  EXPECT_TRUE(test::files_under(paths_.cover_capture_dir).empty());

  // Out of the vault: a plain cover again, and no sealed one left.
  ASSERT_TRUE(toggle(id, false));
  const auto back = cover_of(id);
  ASSERT_TRUE(back);
  EXPECT_FALSE(is_sealed_thumb_rel(*back));
  EXPECT_EQ(fs_support::testing::read_file(paths_.thumbnails_dir / *back), plain);
  // Comparing the whole listing rules out both a sealed file left over and a second plain one.
  EXPECT_EQ(test::files_under(paths_.thumbnails_dir), std::vector<std::string>{*back});
}

TEST_F(CoverConversionTest, AGifCoverTakesItsPosterAlongAndASharedCoverStays) {
  const int64_t id = real_item("anim.png", kFileTypeImage);
  const int64_t neighbour = real_item("neighbour.png", kFileTypeImage);
  const std::string old_rel = give_cover(id, "ef/01/ef01aaaa.gif", "-f lavfi -i testsrc=s=32x24:d=0.3:r=10");
  video_frame::test::make_media(paths_.thumbnails_dir / (old_rel + ".jpg"), "-f lavfi -i testsrc=s=32x24 -frames:v 1");
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, neighbour, old_rel));  // another medium shows it too
  ASSERT_TRUE(toggle(id, true));
  const auto rel = cover_of(id);
  ASSERT_TRUE(rel && is_sealed_thumb_rel(*rel));
  EXPECT_TRUE(rel->ends_with(".gif.kze")) << *rel;
  EXPECT_EQ(sniff_image_mime(sealed_bytes(*rel)), "image/gif");
  // The still's name is the whole sealed cover name plus `.jpg`, ending in `.gif.kze.jpg`, and its
  // content is sealed as well.
  EXPECT_EQ(sniff_image_mime(sealed_bytes(*rel + ".jpg")), "image/jpeg");
  // The neighbour still shows the plain files.
  EXPECT_TRUE(fs::exists(paths_.thumbnails_dir / old_rel));
  EXPECT_TRUE(fs::exists(paths_.thumbnails_dir / (old_rel + ".jpg")));

  // Once nobody else uses them, the plain files go with the next conversion.
  const int64_t ids[] = {neighbour};
  // The first medium already names its sealed cover, so clearing the neighbour removes the last
  // row naming the plain files. The third medium then becomes their sole user, and its conversion
  // has to remove the GIF and the still.
  ASSERT_TRUE(media_lib::clear_master_thumbnails(*db_, ids));
  const int64_t third = real_item("third.png", kFileTypeImage);
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, third, old_rel));
  ASSERT_TRUE(toggle(third, true));
  EXPECT_FALSE(fs::exists(paths_.thumbnails_dir / old_rel));
  EXPECT_FALSE(fs::exists(paths_.thumbnails_dir / (old_rel + ".jpg")));
  EXPECT_TRUE(plain_covers().empty());
}

TEST_F(CoverConversionTest, AMediumWithoutCoverGetsASealedOneMadeFromItsFile) {
  const int64_t id = real_item("clip.mp4", kFileTypeVideo);
  // With no cover to carry over, encrypting goes straight to the fallback that makes one from the
  // medium's file.
  ASSERT_TRUE(toggle(id, true, "app_data"));
  const auto rel = cover_of(id);
  ASSERT_TRUE(rel && is_sealed_thumb_rel(*rel));
  // A video's cover has the extension `.cover` before the sealing suffix, yet its content is JPEG,
  // as the next check shows.
  EXPECT_TRUE(rel->ends_with(".cover.kze")) << *rel;
  EXPECT_TRUE(test::is_jpeg(sealed_bytes(*rel)));
  EXPECT_TRUE(plain_covers().empty());
  EXPECT_TRUE(test::files_under(paths_.preview_temp_dir).empty());
}

// A medium without a cover gets one made of the file the one road to an item's file opens: a
// picture in a subfolder, its file or its folder swapped for a link to another picture (portrait,
// where the medium's own is landscape), makes no cover of the other picture.
TEST_F(CoverConversionTest, APlainCoverIsMadeOfTheOpenedFileNeverOfWhatItsPathLeadsTo) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  video_frame::test::make_image(elsewhere / "pic.png", "240x320");
  struct Way {
    std::string name;
    std::function<void(const fs::path& file)> swap;  // nothing: the file as imported
    bool covered;
  };
  const Way ways[] = {
      {"as imported", nullptr, true},
      {"the file swapped for a link to a file outside the folder",
       [&](const fs::path& file) {
         // The suffix is added to a temporary copy of the path, so `file` itself keeps its value:
         // `pic.png` moves to `pic.png.aside`, and the link takes the name that became free.
         fs::rename(file, fs::path(file) += ".aside");
         fs::create_symlink(elsewhere / "pic.png", file);
       },
       false},
      {"the folder swapped for a link to a folder outside",
       [&](const fs::path& file) {
         const fs::path folder = file.parent_path();
         fs::rename(folder, fs::path(folder) += ".aside");
         fs::create_symlink(elsewhere, folder);
       },
       false},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path folder = folder_path("B");
    // Clears what an earlier way may have left. A link in the folder's place is removed as a link,
    // without touching what it points to, and the folder set aside goes too, so the medium is
    // added to a real folder.
    if (fs::is_symlink(folder)) fs::remove(folder);
    fs::remove_all(fs::path(folder) += ".aside");
    fs::create_directories(folder);
    // No file is created here, since the next line makes the real picture at that path.
    const int64_t id = add_item({.name = "pic.png", .file_type = kFileTypeImage, .folder = "B", .create_file = false});
    video_frame::test::make_image(folder / "pic.png", "320x240");
    // Swapped after the medium was added, so its row still names the same path while that path now
    // leads elsewhere.
    if (way.swap) way.swap(folder / "pic.png");
    const auto medium = media_lib::get_media_item(*db_, id);
    ASSERT_TRUE(medium);
    const auto after = render_plain_cover_if_missing(CoverWork{*db_, places(), nullptr}, *medium);
    const auto rel = cover_of(id);
    EXPECT_EQ(rel.has_value() && !rel->empty(), way.covered);
    if (rel && !rel->empty()) {
      // The width comes first: the medium's own picture is 320 wide, the other one 240.
      EXPECT_EQ(video_frame::test::dims(paths_.thumbnails_dir / *rel).substr(0, 3), "320");
    }
    // The medium answered has to agree with the row, whether a cover was made or not.
    EXPECT_EQ(after.thumbs, rel);
  }
}

TEST_F(CoverConversionTest, BackfillCoversVaultMediaOnceAndSkipsWhatItCannotOpen) {
  const int64_t mine = real_item("mine.mp4", kFileTypeVideo);
  const int64_t foreign = real_item("foreign.mp4", kFileTypeVideo);
  const int64_t plain = real_item("plain.mp4", kFileTypeVideo);
  ASSERT_TRUE(toggle(mine, true));
  ASSERT_TRUE(toggle(foreign, true, "in_place", "delete_source", other_.id));
  // Both lose their covers; the foreign one is made public again without being decrypted, so
  // it is a candidate that this vault cannot open.
  const int64_t both[] = {mine, foreign};
  ASSERT_TRUE(media_lib::clear_master_thumbnails(*db_, both));
  // This is the tag the candidate query accepts beside the session's own. The file stays sealed
  // for the other vault, so the medium passes the query and then fails to open.
  exec("UPDATE assets SET scope_tag = zeroblob(16) WHERE id = " + id_sql(foreign));

  std::set<int64_t> excluded;
  const auto tag = e2e_core::scope_tag_for_key(session_.vault_key.span());
  auto candidates = load_backfill_candidates(*db_, excluded, tag);
  ASSERT_TRUE(candidates) << candidates.error().message;
  std::vector<int64_t> ids;
  for (const auto& c : *candidates) ids.push_back(c.id);
  // The plain medium has no encrypted copy, so the query leaves it out.
  EXPECT_EQ(ids, (std::vector<int64_t>{mine, foreign})) << "never the plain medium " << plain;

  ::kz::testing::LogCapture log;
  auto pass = run_cover_backfill_pass(*db_, places(), session_, excluded);
  ASSERT_TRUE(pass) << pass.error();
  // A failed medium would also be reported if it had an old cover to clear. Here the covers were
  // cleared beforehand, so just the covered one is answered.
  EXPECT_EQ(*pass, std::vector<int64_t>{mine});
  EXPECT_EQ(excluded, std::set<int64_t>{foreign});
  EXPECT_EQ(log.find(obs::Level::Warn, "[e2e-thumbs] backfill failed for media " + std::to_string(foreign)).size(), 1u);
  ASSERT_TRUE(cover_of(mine));
  EXPECT_TRUE(test::is_jpeg(sealed_bytes(*cover_of(mine))));

  // The next pass has nothing left: the covered medium is no candidate, the failed one excluded.
  auto next = run_cover_backfill_pass(*db_, places(), session_, excluded);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->empty());
  EXPECT_TRUE(plain_covers().empty());
}

// Vault files whose headers claim far more plaintext than they hold (edited or damaged) get no
// cover and are passed over for good; the pass goes on to the next medium, which gets its cover,
// and no buffer is sized by a claim.
TEST_F(CoverConversionTest, BackfillPassesOverFilesClaimingMoreThanTheyHoldAndCoversTheNext) {
  std::vector<int64_t> damaged;
  for (const uint64_t claim : test::kClaimedSizes) {
    for (const int64_t type : {kFileTypeImage, kFileTypeVideo}) {
      // The count so far keeps the names distinct: `bad-0.png`, `bad-1.mp4`, `bad-2.png` and so
      // on.
      const int64_t id = real_item("bad-" + std::to_string(damaged.size()) + (type == kFileTypeImage ? ".png" : ".mp4"), type);
      ASSERT_TRUE(toggle(id, true));
      // The header is changed after the toggle, since encrypting is what produces the file that
      // carries it.
      test::claim_plaintext_size(item_path(id), claim);
      damaged.push_back(id);
    }
  }
  const int64_t good = real_item("good.png", kFileTypeImage);
  ASSERT_TRUE(toggle(good, true));
  std::vector<int64_t> all = damaged;
  all.push_back(good);
  // Encrypting gave these media sealed covers, and the query passes over a medium that has one.
  // The pass takes at most 12, so the damaged media, two per claimed size, and the good one must
  // fit: five sizes make 11, six would make 13.
  ASSERT_TRUE(media_lib::clear_master_thumbnails(*db_, all));

  ::kz::testing::LogCapture log;
  std::set<int64_t> excluded;
  // No chunk may be live when the peak is reset, so that the peak read later belongs to this pass
  // alone.
  ASSERT_EQ(e2e_core::plaintext_chunk_counts().live, 0u);
  e2e_core::reset_plaintext_chunk_peak();
  auto pass = run_cover_backfill_pass(*db_, places(), session_, excluded);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(*pass, std::vector<int64_t>{good});
  EXPECT_EQ(excluded, std::set<int64_t>(damaged.begin(), damaged.end()));
  for (const int64_t id : damaged) {
    SCOPED_TRACE("media " + std::to_string(id));
    EXPECT_FALSE(cover_of(id));
    const auto warned = log.find(obs::Level::Warn, "[e2e-thumbs] backfill failed for media " + std::to_string(id) + ": ");
    ASSERT_EQ(warned.size(), 1u);
    // The error has to come from reading past the end of the file, which shows that the claimed
    // size was followed as far as the data went.
    EXPECT_NE(warned[0].find("failed to read encrypted chunk: unexpected end of file"), std::string::npos) << warned[0];
  }
  ASSERT_TRUE(cover_of(good));
  EXPECT_TRUE(test::is_jpeg(sealed_bytes(*cover_of(good))));
  // 16 << 20 is 16,777,216 bytes, or 16 MiB, far more than a 320x240 picture needs.
  EXPECT_LT(e2e_core::plaintext_chunk_counts().peak_bytes, uint64_t{16} << 20)
      << "only the good picture's plaintext was held";
  EXPECT_TRUE(plain_covers().empty());
  EXPECT_TRUE(test::files_under(paths_.preview_temp_dir).empty());
}

TEST_F(CoverConversionTest, WorkerRunsOnlyWithAnOpenVaultAndPostsOneEventPerPass) {
  const int64_t a = real_item("w1.mp4", kFileTypeVideo);
  const int64_t b = real_item("w2.mp4", kFileTypeVideo);
  ASSERT_TRUE(toggle(a, true));
  ASSERT_TRUE(toggle(b, true));
  const int64_t ids[] = {a, b};
  ASSERT_TRUE(media_lib::clear_master_thumbnails(*db_, ids));

  // No world gate is registered, so the worker does not wait for one, and no file name store, so
  // it uses the default naming.
  app::StateRegistry states;
  auto slot = std::make_shared<app::ActiveSessionSlot>();
  auto sessions = std::make_shared<e2e_core::SessionStore>();
  auto bus = app_support::make_bus_state();
  states.manage(slot);
  states.manage(sessions);
  states.manage(db_);
  states.manage(bus);
  auto receiver = app_support::subscribe(*bus);
  const auto& v = test::keyring_vault(0);
  // The session is open in the store, but the slot does not name it yet. The rounds before
  // `slot->set` therefore find no active session and run no pass.
  auto session = sessions->open_session(v.vault_id, v.protocol, 3600, v.key);
  ASSERT_TRUE(session);

  app_support::CancellationToken token;
  std::thread worker([&] {
    // Short pauses keep the test quick: with 20 ms when idle, up to about ten rounds fit into the
    // 200 ms watched below.
    run_e2e_thumbs_worker(states, paths_, token, BackfillPauses{std::chrono::milliseconds(5), std::chrono::milliseconds(20)});
  });
  // Rounds without an open vault run no pass.
  const auto before = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(200)) {
    EXPECT_EQ(receiver.try_recv().kind, decltype(receiver.try_recv())::Kind::Empty);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(cover_of(a));
  slot->set(session->id);

  app_support::CancellationToken wait_token;
  // Bounds the wait for the event: after 300 seconds this thread cancels the token that `recv`
  // waits on. If the event comes first, cancelling the same token wakes the thread early, so the
  // join does not take the full time.
  std::thread deadline([&] { (void)wait_token.wait_for(std::chrono::seconds(300)); wait_token.cancel(); });
  auto got = receiver.recv(wait_token);
  wait_token.cancel();
  deadline.join();
  // The worker is stopped and joined before the assertions, because a failed ASSERT returns at
  // once, and destroying a thread that is still joinable terminates the program.
  token.cancel();
  worker.join();
  ASSERT_EQ(got.kind, decltype(got)::Kind::Value);
  auto* changed = std::get_if<app_support::WebviewEvent::CoversChanged>(&got.value->value);
  ASSERT_NE(changed, nullptr);
  // Both ids in the first event show that a pass posts one event for its whole batch, not one per
  // medium.
  EXPECT_EQ(changed->payload, (std::vector<int64_t>{a, b}));
  EXPECT_TRUE(cover_of(a) && is_sealed_thumb_rel(*cover_of(a)));
  EXPECT_TRUE(cover_of(b) && is_sealed_thumb_rel(*cover_of(b)));
}

}  // namespace
}  // namespace kz::e2e
