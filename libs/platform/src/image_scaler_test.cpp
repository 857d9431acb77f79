/*
 * Runs scale_image_to_jpeg on real image files and checks the JPEG it writes. The fixture
 * generates sources with ffmpeg in a temporary folder and reads results back with ffprobe, so the
 * checks rest on codec and dimensions, not on pixels. The cases cover the size limit, the
 * orientation tag, and refused input that must leave an earlier output in place.
 */
#include "platform/image_scaler.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"

namespace kz::platform {
namespace {

using kz::fs_support::testing::command_output;
using kz::fs_support::testing::have_tool;
using kz::fs_support::testing::shell_quote;

namespace fs = std::filesystem;


class ImageScalerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so make and probe can rely on both
    // tools.
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  fs::path make(const std::string& name, const std::string& args) {
    const fs::path p = dir_ / name;
    EXPECT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y " + args + " " + shell_quote(p)).c_str()), 0) << name;
    return p;
  }
  // "WxH|codec" of a file as ffprobe reads it.
  std::string probe(const fs::path& p) {
    // ffprobe prints the codec before the dimensions, with x as the separator, so a 1024x512 JPEG
    // reads as mjpegx1024x512.
    return command_output("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,codec_name -of "
                   "csv=p=0:s=x " + shell_quote(p));
  }
  ::kz::testing::TempDir dir_;
};

TEST_F(ImageScalerTest, ShrinksToTheLongestSideAndNeverEnlarges) {
  struct Case {
    const char* name;
    const char* size;
    int max;
    const char* expected;  // codec x width x height
  };
  // The shorter side is rounded: 600x1500 limited to 1024 gives 600 * 1024 / 1500 = 409.6, hence
  // 410. The 300x200 source already fits and keeps its size.
  const Case cases[] = {
      {"wide.png", "2000x1000", 1024, "mjpegx1024x512"},
      {"tall.jpg", "600x1500", 1024, "mjpegx410x1024"},
      {"small.png", "300x200", 1024, "mjpegx300x200"},
      {"frame.webp", "1000x1000", 448, "mjpegx448x448"},
  };
  for (const auto& c : cases) {
    const fs::path src = make(c.name, std::string("-f lavfi -i testsrc=s=") + c.size + " -frames:v 1");
    const fs::path out = dir_ / "out" / (std::string(c.name) + ".jpg");
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(scale_image_to_jpeg(src, out, c.max)) << c.name;
    EXPECT_EQ(probe(out), c.expected) << c.name;
  }
}

TEST_F(ImageScalerTest, AppliesTheOrientationTag) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const fs::path src = make("rotated.jpg", "-f lavfi -i testsrc=s=400x200 -frames:v 1");
  // With -n the tag is given as a number; 6 calls for a quarter turn, so 400x200 must come out as
  // 200x400, which the 1024 limit leaves alone.
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -n -Orientation=6 " + shell_quote(src)).c_str()), 0);
  const fs::path out = dir_ / "rotated.out.jpg";
  ASSERT_TRUE(scale_image_to_jpeg(src, out, 1024));
  EXPECT_EQ(probe(out), "mjpegx200x400");  // turned upright
}

TEST_F(ImageScalerTest, RefusesWhatItCannotReadAndKeepsTheOldFile) {
  const fs::path good = make("good.png", "-f lavfi -i testsrc=s=64x64 -frames:v 1");
  const fs::path truncated = make("cut.jpg", "-f lavfi -i testsrc=s=640x480 -frames:v 1");
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  std::ofstream(dir_ / "garbage.png") << "not an image at all";
  // A PNG header that claims 100000 x 100000 pixels.
  const unsigned char huge[] = {0x89, 'P',  'N',  'G',  '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                0,    1,    0x86, 0xA0, 0,    1,    0x86, 0xA0, 8, 2, 0, 0, 0,   0,   0,   0, 0};
  std::ofstream(dir_ / "huge.png", std::ios::binary).write(reinterpret_cast<const char*>(huge), sizeof huge);
  fs::create_directory(dir_ / "folder.png");

  const fs::path out = dir_ / "thumb.jpg";
  ASSERT_TRUE(scale_image_to_jpeg(good, out, 32));
  const auto before = probe(out);
  for (const char* name : {"cut.jpg", "garbage.png", "huge.png", "folder.png", "missing.png"}) {
    EXPECT_FALSE(scale_image_to_jpeg(dir_ / name, out, 32)) << name;
    EXPECT_EQ(probe(out), before) << name;
  }
  // The source is readable here, so the refusal has to come from the zero limit.
  EXPECT_FALSE(scale_image_to_jpeg(good, out, 0));
  // No temporary file is left beside the destination.
  size_t entries = 0;
  // Each comparison adds 0 or 1, so a leftover whose name starts with thumb would raise the count
  // above the one for thumb.jpg.
  for (const auto& e : fs::directory_iterator(dir_.path())) entries += e.path().filename().string().starts_with("thumb");
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kz::platform
