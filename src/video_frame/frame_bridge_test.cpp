/*
 * Checks the bridges against small media files made on the spot, and the cover file rules against
 * a temporary cache and a library database. The bridge tests share a fixture that skips them where
 * ffmpeg is absent; the millisecond and path tests touch no files. Several cases also look at what
 * is left on disk, because cleaning up after a failure and sparing shared files are part of the
 * behaviour under test.
 */
#include "video_frame/frame_bridge.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "video_frame/cover_files.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::video_frame::test {
namespace {

namespace fs = std::filesystem;

class FrameBridgeTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is not run, so thumbs_ is set whenever a body
  // uses it. The folder is not created here; the bridges have to make it.
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    thumbs_ = dir_ / "video_thumbs";
  }
  ::kz::testing::TempDir dir_;
  fs::path thumbs_;
};

// A relative path lies two shard folders deep and names its file after the folders.
void expect_shard_path(const std::string& rel, std::string_view ext) {
  const fs::path p(rel);
  // Two folders and the file make three components: an id that begins with 3f9a must lie under
  // 3f/9a with the whole id as its file name.
  ASSERT_EQ(std::distance(p.begin(), p.end()), 3) << rel;
  const std::string id = p.stem().string();
  EXPECT_EQ(id.size(), 32u) << rel;
  EXPECT_EQ(p.extension().string(), "." + std::string(ext));
  EXPECT_EQ(p.parent_path().parent_path().string(), id.substr(0, 2));
  EXPECT_EQ(p.parent_path().filename().string(), id.substr(2, 2));
}

TEST_F(FrameBridgeTest, CoversAndArtworkGetFreshShardPaths) {
  const fs::path video = dir_ / "v.mp4";
  const fs::path art = dir_ / "art.png";
  const fs::path song = dir_ / "song.mp3";
  const fs::path bare = dir_ / "bare.mp3";
  make_video(video, "320x240");
  make_image(art, "120x90");
  make_audio_with_art(song, art);
  make_audio(bare);

  auto cover = capture_video_thumbnail(thumbs_, video);
  ASSERT_TRUE(cover && *cover) << (cover ? "" : cover.error());
  expect_shard_path(**cover, "cover");
  EXPECT_EQ(dims(thumbs_ / **cover), "320x240");

  auto artwork = extract_audio_thumbnail(thumbs_, song);
  ASSERT_TRUE(artwork && *artwork);
  expect_shard_path(**artwork, "jpg");
  EXPECT_EQ(dims(thumbs_ / **artwork), "120x90");

  // No artwork is no error, and leaves no file behind.
  auto none = extract_audio_thumbnail(thumbs_, bare);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(thumbs_)) files += e.is_regular_file();
  // Only the cover and the artwork may remain; a third file would be one left at the place drawn
  // for bare.mp3.
  EXPECT_EQ(files, 2u);

  // A file without frames fails with the fixed text.
  auto failed = capture_video_thumbnail(thumbs_, bare);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kCaptureFailed);
  auto exact = render_video_frame(video, dir_ / "exact.jpg", -5.0);  // raised to 0
  EXPECT_TRUE(exact);
  EXPECT_EQ(dims(dir_ / "exact.jpg"), "320x240");

  // A thumbnail folder that cannot be made answers the write gate's error.
  std::ofstream(dir_ / "blocker") << "a file where the cache should be";
  auto blocked = capture_video_thumbnail(dir_ / "blocker", video);
  ASSERT_FALSE(blocked);
  // The exact message is left open; it only has to differ from the fixed capture text.
  EXPECT_NE(blocked.error(), kCaptureFailed);
}

TEST_F(FrameBridgeTest, StripStagesSixteenFramesOrCleansUp) {
  const fs::path video = dir_ / "ten.mp4";
  make_video(video, "640x360", 10);
  const fs::path staging = dir_ / "stage" / "one";
  auto strip = render_frame_strip(staging, video);
  ASSERT_TRUE(strip) << strip.error();
  EXPECT_EQ(strip->first, staging);
  for (size_t i = 0; i < kStripFrames; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(strip->second[i].has_value());
    // Frames are expected near the middle of sixteen equal slices of 625 ms: 312.5 ms for the
    // first, 9687.5 ms for the last. The 2000 ms leeway allows for frames that lie away from the
    // asked time.
    const double asked_ms = 10'000.0 * (i + 0.5) / 16.0;
    EXPECT_LE(std::abs(static_cast<double>(*strip->second[i]) - asked_ms), 2000.0);
    // 640x360 fitted into a box of 320 keeps its shape and is halved.
    EXPECT_EQ(dims(staging / (std::to_string(i) + ".jpg")), "320x180");
  }

  const fs::path song = dir_ / "song.mp3";
  make_audio(song);
  const fs::path failed_stage = dir_ / "stage" / "two";
  auto failed = render_frame_strip(failed_stage, song);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kStripOpenFailed);
  // The folder is made before the generator is asked, so its absence shows that the failure path
  // removed it.
  EXPECT_FALSE(fs::exists(failed_stage));
}

TEST(FrameBridgeMs, SecondsBecomeMilliseconds) {
  // 312.5 ms loses its half; the other rows cover the values clamped to 0 and the saturated end.
  EXPECT_EQ(seconds_to_ms(0.3125), 312u);
  EXPECT_EQ(seconds_to_ms(-1), 0u);
  EXPECT_EQ(seconds_to_ms(std::nan("")), 0u);
  EXPECT_EQ(seconds_to_ms(1e300), std::numeric_limits<uint64_t>::max());
}

TEST(CoverFiles, ResolveRefusesEscapes) {
  const fs::path base = "/cache/video_thumbs";
  struct Case {
    const char* rel;
    const char* error;  // empty: resolves under base
  };
  // Beside the empty path, the refused rows climb out at once, climb out after going down, are
  // absolute, or lead back to the cache folder itself. Joining an absolute path with operator/
  // would drop the base.
  const Case cases[] = {
      {"ab/cd/abcd.cover", ""},
      {"sealed/ab/cd/x.jpg", ""},
      {"", "thumbnail path is empty"},
      {"../x.jpg", "thumbnail path escapes the cache directory"},
      {"ab/../../x.jpg", "thumbnail path escapes the cache directory"},
      {"/etc/passwd", "thumbnail path escapes the cache directory"},
      {"ab/..", "thumbnail path escapes the cache directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = resolve_thumbnail_path(base, c.rel);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, base / c.rel);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

class CoverFilesTest : public media_lib::test::MediaLibraryFixture {};

TEST_F(CoverFilesTest, SharedCoversStayAndEscapesTouchNothing) {
  const fs::path thumbs = dir_ / "video_thumbs";
  const int64_t a = add_item({.name = "a.jpg", .file_type = 1});
  const int64_t b = add_item({.name = "b.jpg", .file_type = 1});
  auto write = [&](const std::string& rel) {
    fs::create_directories((thumbs / rel).parent_path());
    std::ofstream(thumbs / rel) << "jpeg";
  };
  write("aa/bb/shared.jpg");
  write("aa/bb/shared.jpg.jpg");  // its poster
  write("cc/dd/own.jpg");
  write("cc/dd/own.jpg.jpg");
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, a, "aa/bb/shared.jpg"));
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, b, "aa/bb/shared.jpg"));

  cover_file_shared(*db_, thumbs, a, "aa/bb/shared.jpg");  // b still shows it
  EXPECT_TRUE(fs::exists(thumbs / "aa/bb/shared.jpg"));
  cover_file_shared(*db_, thumbs, a, "cc/dd/own.jpg");     // nobody else does
  EXPECT_FALSE(fs::exists(thumbs / "cc/dd/own.jpg"));
  EXPECT_FALSE(fs::exists(thumbs / "cc/dd/own.jpg.jpg"));

  // A stored path that climbs out of the cache removes nothing there.
  std::ofstream(dir_ / "precious.jpg") << "not a cover";
  // Seen from the cache folder this path leads to the file just written, so a plain join would
  // delete it. Both functions that take a stored path are tried.
  remove_cover_files(thumbs, "../precious.jpg");
  cover_file_shared(*db_, thumbs, a, "../precious.jpg");
  EXPECT_TRUE(fs::exists(dir_ / "precious.jpg"));
  remove_cover_files(thumbs, "");
  // The poster of the cover still in use has outlived the calls above.
  EXPECT_TRUE(fs::exists(thumbs / "aa/bb/shared.jpg.jpg"));
}

}  // namespace
}  // namespace kz::video_frame::test
