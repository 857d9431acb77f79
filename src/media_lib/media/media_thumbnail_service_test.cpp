/*
 * Tests thumbnail rendering with real images: ffmpeg draws a pattern into folder A, poster_item
 * turns the file into an item with a poster, and ffprobe measures the JPEG that comes out.
 * poster_item also leaves the image's content hash in hash_, from which the tests work out the
 * cached path, so a second call changes the path that hash_ leads to.
 */
#include "media_lib/media/media_thumbnail_service.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app_state/app_paths.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support/file_info.hpp"
#include "media_lib/content/file_mapping.hpp"
#include "media_lib/media/media_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

using kz::fs_support::testing::command_output;
using kz::fs_support::testing::have_tool;
using kz::fs_support::testing::shell_quote;

namespace fs = std::filesystem;


class ThumbnailTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    // Must come first, as it opens the database and creates the folders that the tests write to.
    MediaLibraryFixture::SetUp();
    e2e_core::testing::install_app_config();  // the probe reads headers; the application installs it at start-up
    // Skipping in SetUp keeps the test body from running, so a machine without these tools reports
    // a skip, not a failure.
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    paths_ = app::AppPaths::build(dir_ / "data", dir_ / "cache");
  }
  // An item whose only resource is the image `name` in folder A, made its poster.
  MediaItem poster_item(const std::string& name, const std::string& size) {
    const fs::path p = folder_path("A") / name;
    // `size` is width by height, such as "2000x1500", and a single frame of the pattern becomes
    // the image.
    EXPECT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=" + size + " -frames:v 1 " +
                           shell_quote(p)).c_str()),
              0);
    auto m = probe_new_file(p);
    EXPECT_TRUE(m);
    m->folder_id = folder_id("A");
    auto saved = db_->transaction([&](sqlite::Connection& c) { return save_file_mapping(c, *m, "default"); });
    EXPECT_TRUE(saved);
    // The role is set directly in the table; without it thumbnail_source would find no poster. The
    // item is read afterwards so that it reflects the change.
    exec("UPDATE asset_resources SET role = 4 WHERE asset_id = " + std::to_string(saved->item_id));
    hash_ = *m->content_hash;
    auto item = get_media_item(*db_, saved->item_id);
    EXPECT_TRUE(item);
    return *item;
  }
  // The csv options drop the section name and put "x" between the values, giving text such as
  // "1024x768".
  std::string dims(const fs::path& p) {
    return command_output("ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x " + shell_quote(p));
  }
  MediaItem refresh(const MediaItem& item, ResourceRole role) {
    return refresh_media_thumbnail(paths_, *db_, runtime_, item, role);
  }
  app::AppPaths paths_;
  std::string hash_;
};

TEST_F(ThumbnailTest, PosterIsRenderedUnderItsHashAndRecorded) {
  struct Case {
    const char* name;
    const char* size;
    const char* expected;
  };
  // The longer side is limited to 1024: 2000x1500 is scaled by 0.512 to 1024x768. The 320x240
  // image is already within the limit and must not be enlarged.
  const Case cases[] = {{"big.png", "2000x1500", "1024x768"}, {"small.jpg", "320x240", "320x240"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaItem item = poster_item(c.name, c.size);
    const MediaItem after = refresh(item, ResourceRole::poster());
    // A hash that begins with "abcd" is stored under "ab/cd/", with the full hash as the file
    // name.
    const std::string rel = hash_.substr(0, 2) + "/" + hash_.substr(2, 2) + "/" + hash_ + ".jpg";
    EXPECT_EQ(after.thumbs, rel);
    EXPECT_EQ(dims(paths_.thumbnails_dir / rel), c.expected);
  }
}

TEST_F(ThumbnailTest, OtherRolesEncryptedAndUnreadablePostersChangeNothing) {
  const MediaItem item = poster_item("p.png", "200x100");
  // Worked out now because the second poster_item call below replaces hash_.
  const fs::path cached = paths_.thumbnails_dir / (hash_.substr(0, 2) + "/" + hash_.substr(2, 2) + "/" + hash_ + ".jpg");
  for (auto role : {ResourceRole::sidecar(), ResourceRole::alternate()}) {
    EXPECT_EQ(refresh(item, role).thumbs, item.thumbs);
    EXPECT_FALSE(fs::exists(cached));
  }

  // A rendered thumbnail stays when the poster file can no longer be read.
  const MediaItem rendered = refresh(item, ResourceRole::poster());
  // Fatal, because the comparison below would prove nothing if both thumbnails were empty.
  ASSERT_TRUE(rendered.thumbs);
  const auto before = dims(cached);
  // The hash in the database stays the same, so the next refresh aims at the same cached file. The
  // test thus also shows that a failed rendering leaves the existing JPEG intact.
  std::ofstream(folder_path("A") / "p.png", std::ios::trunc) << "no longer an image";
  const MediaItem unchanged = refresh(rendered, ResourceRole::poster());
  EXPECT_EQ(unchanged.thumbs, rendered.thumbs);
  EXPECT_EQ(dims(cached), before);

  // An encrypted poster copy never gets a plain thumbnail here.
  const MediaItem sealed = poster_item("s.png", "300x100");
  // Only the row is marked; the file is still a readable image. A thumbnail would appear if the
  // encrypted flag were ignored.
  exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id IN (SELECT id FROM asset_resources WHERE "
       "asset_id = " + std::to_string(sealed.id) + ")");
  EXPECT_EQ(refresh(sealed, ResourceRole::poster()).thumbs, sealed.thumbs);
  EXPECT_FALSE(fs::exists(paths_.thumbnails_dir / hash_.substr(0, 2) / hash_.substr(2, 2) / (hash_ + ".jpg")));
}

TEST_F(ThumbnailTest, ConvertCreatesFoldersAndRefusesNonImages) {
  const fs::path src = folder_path("A") / "c.png";
  // A tall image checks that the limit applies to the height too: 3000 becomes 1024 and 1500
  // becomes 512.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=1500x3000 -frames:v 1 " + shell_quote(src)).c_str()), 0);
  const fs::path dest = dir_ / "deep" / "er" / "t.jpg";
  ASSERT_TRUE(convert_to_jpeg_thumbnail(src, dest));
  EXPECT_EQ(dims(dest), "512x1024");
  // With a file in the folder's place, creating the folder fails before scaling. The missing
  // source after it fails in the scaler instead, since its target folder exists.
  std::ofstream(dir_ / "blocker") << "a file where a folder should be";
  EXPECT_FALSE(convert_to_jpeg_thumbnail(src, dir_ / "blocker" / "t.jpg"));
  EXPECT_FALSE(convert_to_jpeg_thumbnail(dir_ / "missing.png", dir_ / "m.jpg"));
}

}  // namespace
}  // namespace kz::media_lib::test
