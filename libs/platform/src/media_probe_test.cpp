#include "platform/media_probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/media_module.hpp"
#include "test-support/env.hpp"

namespace kz::platform {
namespace {

namespace fs = std::filesystem;

bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Runs ffmpeg quietly to make `out` from a lavfi source.
bool make_with_ffmpeg(const std::string& args, const fs::path& out) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + out.string() + "'";
  return std::system(cmd.c_str()) == 0 && fs::exists(out);
}

class MediaProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  ::kz::testing::TempDir dir_;
};

TEST_F(MediaProbeTest, ImageHeadersGiveTheirSize) {
  struct Case {
    const char* name;
    const char* extra;
  };
  const Case cases[] = {{"a.png", ""}, {"a.jpg", ""}, {"a.gif", ""}, {"a.bmp", ""}, {"a.webp", ""},
                        {"lossless.webp", "-lossless 1"}};
  for (const auto& c : cases) {
    const fs::path p = dir_ / c.name;
    ASSERT_TRUE(make_with_ffmpeg(std::string("-f lavfi -i color=c=red:s=38x22 -frames:v 1 ") + c.extra, p)) << c.name;
    auto size = read_image_size(p);
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(size->width, 38) << c.name;
    EXPECT_EQ(size->height, 22) << c.name;
    auto facts = probe_media_facts(p);
    ASSERT_TRUE(facts) << c.name << ": " << facts.error();
    EXPECT_EQ(facts->width, 38);
    EXPECT_FALSE(facts->duration_seconds) << c.name;
  }
}

TEST_F(MediaProbeTest, VideoAndAudioFacts) {
  const fs::path video = dir_ / "clip.mp4";
  ASSERT_TRUE(make_with_ffmpeg("-f lavfi -i testsrc=s=64x48:d=1.5:r=10 -pix_fmt yuv420p", video));
  auto v = probe_media_facts(video);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->width, 64);
  EXPECT_EQ(v->height, 48);
  ASSERT_TRUE(v->duration_seconds);
  EXPECT_NEAR(*v->duration_seconds, 1.5, 0.15);

  const fs::path audio = dir_ / "tone.wav";
  ASSERT_TRUE(make_with_ffmpeg("-f lavfi -i sine=d=2", audio));
  auto a = probe_media_facts(audio);
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->width);
  ASSERT_TRUE(a->duration_seconds);
  EXPECT_NEAR(*a->duration_seconds, 2.0, 0.05);
}

// A container that turns its picture on display (a phone held upright) lists the size the
// picture is shown at, as a picture's orientation tag does.
TEST_F(MediaProbeTest, DisplayRotationGivesTheShownSize) {
  const fs::path plain = dir_ / "plain.mov";
  ASSERT_TRUE(make_with_ffmpeg("-f lavfi -i testsrc=s=64x48:d=1:r=10 -pix_fmt yuv420p", plain));
  struct Case {
    const char* rotate;
    int64_t width;
    int64_t height;
  };
  const Case cases[] = {{"0", 64, 48}, {"90", 48, 64}, {"-90", 48, 64}, {"180", 64, 48}, {"270", 48, 64}};
  for (const auto& c : cases) {
    const fs::path rotated = dir_ / (std::string("rotated") + c.rotate + ".mov");
    ASSERT_TRUE(make_with_ffmpeg("-i '" + plain.string() + "' -c copy -metadata:s:v:0 rotate=" + c.rotate, rotated))
        << c.rotate;
    auto facts = probe_media_facts(rotated);
    ASSERT_TRUE(facts) << c.rotate << ": " << facts.error();
    EXPECT_EQ(facts->width, c.width) << c.rotate;
    EXPECT_EQ(facts->height, c.height) << c.rotate;
  }
}

TEST_F(MediaProbeTest, TruncatedAndGarbageFilesFailCleanly) {
  const fs::path video = dir_ / "clip.mp4";
  ASSERT_TRUE(make_with_ffmpeg("-f lavfi -i testsrc=s=64x48:d=1:r=10 -pix_fmt yuv420p", video));
  const fs::path cut = dir_ / "cut.mp4";
  {
    std::ifstream in(video, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  }
  (void)probe_media_facts(cut);  // may or may not find facts; it must return

  const fs::path garbage = dir_ / "noise.mov";
  {
    std::mt19937 rng(7);
    std::ofstream out(garbage, std::ios::binary);
    for (int i = 0; i < 300'000; ++i) out.put(static_cast<char>(rng() & 0xFF));
  }
  EXPECT_FALSE(probe_media_facts(garbage));

  const fs::path jpeg_head = dir_ / "head.jpg";
  std::ofstream(jpeg_head, std::ios::binary) << std::string("\xFF\xD8\xFF\xE0\x00", 5);
  EXPECT_FALSE(read_image_size(jpeg_head));
  EXPECT_FALSE(probe_media_facts(jpeg_head));

  EXPECT_FALSE(probe_media_facts(dir_ / "missing.mp4"));
  EXPECT_FALSE(probe_media_facts(dir_.path()));  // a directory
}

TEST_F(MediaProbeTest, DeadlineBoundsTheProbe) {
  const fs::path video = dir_ / "clip.mp4";
  ASSERT_TRUE(make_with_ffmpeg("-f lavfi -i testsrc=s=64x48:d=1:r=10 -pix_fmt yuv420p", video));
  MediaProbeLimits limits;
  limits.deadline = std::chrono::milliseconds(0);
  // The deadline bounds the probe, not the one-time load of the media module before it.
  ASSERT_TRUE(load_media_module());
  const auto start = std::chrono::steady_clock::now();
  auto facts = probe_media_facts(video, limits);
  EXPECT_FALSE(facts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kz::platform
