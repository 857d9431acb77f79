#include "platform/frame_generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <variant>

#include "test-support/env.hpp"
#include "test-support/shell.hpp"

namespace kz::platform {
namespace {

namespace fs = std::filesystem;

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }
std::string q(const fs::path& p) { return kz::test_support::shell_quote(p); }
std::string capture(const std::string& cmd) { return kz::test_support::shell_output(cmd); }
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// "WxH" of the first stream, as ffprobe reads it.
std::string dims(const fs::path& p) {
  return capture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x " + q(p));
}
bool is_jpeg(const fs::path& p) {
  const std::string bytes = read_all(p);
  return bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8;
}
// The mean red and blue of a crop (ffmpeg's area average down to one pixel).
std::array<int, 3> mean_rgb(const fs::path& p, const std::string& crop) {
  const std::string raw = capture("ffmpeg -hide_banner -loglevel error -i " + q(p) + " -vf crop=" + crop +
                                  ",scale=1:1:flags=area -f rawvideo -pix_fmt rgb24 - | od -An -tu1");
  std::array<int, 3> rgb{-1, -1, -1};
  std::sscanf(raw.c_str(), "%d %d %d", &rgb[0], &rgb[1], &rgb[2]);
  return rgb;
}

// The bytes of a file held in memory, read only through the byte-source interface.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  std::expected<size_t, std::string> read_at(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<size_t>(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, n);
    reads_++;
    return n;
  }
  int reads_ = 0;

 private:
  std::string bytes_;
};

// A source that claims a terabyte and answers zeros forever.
class EndlessZeros final : public ByteSource {
 public:
  uint64_t size() const override { return uint64_t{1} << 40; }
  std::expected<size_t, std::string> read_at(uint64_t, std::span<uint8_t> out) override {
    std::memset(out.data(), 0, out.size());
    return out.size();
  }
};

// A source whose every read fails.
class FailingSource final : public ByteSource {
 public:
  uint64_t size() const override { return 1 << 20; }
  std::expected<size_t, std::string> read_at(uint64_t, std::span<uint8_t>) override {
    return std::unexpected(std::string("device gone"));
  }
};

// Clips made once for the whole suite.
class FrameGeneratorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("ffmpeg") || !have("ffprobe")) return;
    dir_ = new ::kz::testing::TempDir();
    auto make = [](const std::string& name, const std::string& args) {
      const fs::path p = *dir_ / name;
      const int rc = std::system(("ffmpeg -hide_banner -loglevel error -y " + args + " " + q(p)).c_str());
      EXPECT_EQ(rc, 0) << name;
    };
    const std::string x264 = " -c:v libx264 -pix_fmt yuv420p -preset ultrafast ";
    make("plain.mp4", "-f lavfi -i testsrc=s=320x240:d=2:r=30" + x264);
    // Half a second of black, then the test picture: the automatic cover skips the black.
    make("dark_lead.mp4", "-f lavfi -i testsrc=s=640x360:d=10:r=30 -vf \"drawbox=c=black:t=fill:enable='lt(t,0.5)'\"" + x264);
    // Dark grey at first, pure black later: the second candidate is darker, frame 0 stays.
    make("darker_second.mp4",
         "-f lavfi -i color=c=0x0a0a0a:s=320x240:d=10:r=30 -vf \"drawbox=c=black:t=fill:enable='gte(t,0.5)'\"" + x264);
    // Top half red, bottom half blue, stored sideways with a display matrix of 90 degrees.
    make("upright.mp4",
         "-f lavfi -i color=c=red:s=320x180:d=1:r=30 -vf drawbox=c=blue:t=fill:y=90:h=90" + x264);
    make("rotated.mp4", "-i " + q(*dir_ / "upright.mp4") + " -c copy -metadata:s:v:0 rotate=90");
    // One frame of 1/60 s: shorter than 1/30 s.
    make("tiny.mp4", "-f lavfi -i testsrc=s=160x120:r=60 -frames:v 1" + x264);
    make("first.jpg", "-f lavfi -i testsrc=s=64x64 -frames:v 1");
    make("second.png", "-f lavfi -i testsrc=s=200x100 -frames:v 1");
    make("art2.mp3", "-f lavfi -i sine=d=1 -i " + q(*dir_ / "first.jpg") + " -i " + q(*dir_ / "second.png") +
                         " -map 0 -map 1 -map 2 -c:a libmp3lame -c:v copy -id3v2_version 3 -disposition:v attached_pic");
    // The first picture's bytes are wiped inside the tag: its frame stays, its image is gone.
    {
      std::string mp3 = read_all(*dir_ / "art2.mp3");
      const std::string jpeg = read_all(*dir_ / "first.jpg");
      const size_t at = mp3.find(jpeg);
      EXPECT_NE(at, std::string::npos);
      if (at != std::string::npos) std::fill_n(mp3.begin() + static_cast<std::ptrdiff_t>(at), jpeg.size(), '\x5a');
      std::ofstream(*dir_ / "art2.mp3", std::ios::binary | std::ios::trunc) << mp3;
    }
    make("noart.mp3", "-f lavfi -i sine=d=1 -c:a libmp3lame");
    {
      const std::string mp4 = read_all(*dir_ / "dark_lead.mp4");
      std::ofstream(*dir_ / "truncated.mp4", std::ios::binary) << mp4.substr(0, mp4.size() / 3);
      std::string garbage(64 * 1024, '\0');
      uint32_t x = 12345;
      for (auto& c : garbage) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
      std::ofstream(*dir_ / "garbage.bin", std::ios::binary) << garbage;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg is not installed";
  }
  static fs::path clip(const std::string& name) { return *dir_ / name; }
  fs::path out(const std::string& name) { return out_ / name; }

  static ::kz::testing::TempDir* dir_;
  ::kz::testing::TempDir out_;
};
::kz::testing::TempDir* FrameGeneratorTest::dir_ = nullptr;

TEST_F(FrameGeneratorTest, EntriesOverFixtures) {
  constexpr double kL10 = 10.0 - 1.0 / 30.0;  // last usable time of the 10-second clips
  struct Case {
    const char* entry;       // "frame" (automatic unless time >= 0) or "artwork"
    const char* fixture;
    double time;
    bool written;
    const char* size;        // "WxH" of the JPEG written
    double chosen;           // the candidate time written (frame entries)
    const char* error_part;  // part of the error text when nothing is written
  };
  const Case cases[] = {
      {"frame", "plain.mp4", -1, true, "320x240", 0.0, ""},
      {"frame", "dark_lead.mp4", -1, true, "640x360", std::min(0.1 * kL10, 1.0), ""},
      {"frame", "darker_second.mp4", -1, true, "320x240", 0.0, ""},
      {"frame", "rotated.mp4", -1, true, "180x320", 0.0, ""},
      {"frame", "tiny.mp4", -1, true, "160x120", 0.0, ""},
      {"frame", "tiny.mp4", 5.0, true, "160x120", 0.0, ""},      // L = 0: every time is frame 0
      {"frame", "plain.mp4", 1.0, true, "320x240", 1.0, ""},
      {"frame", "plain.mp4", 99.0, true, "320x240", 2.0 - 1.0 / 30.0, ""},  // past the end: L
      {"frame", "plain.mp4", -0.0, true, "320x240", 0.0, ""},
      {"frame", "noart.mp3", -1, false, "", 0, "no video track"},
      {"frame", "truncated.mp4", -1, false, "", 0, ""},
      {"frame", "garbage.bin", -1, false, "", 0, ""},
      {"frame", "missing.mp4", -1, false, "", 0, "cannot open media"},
      {"artwork", "art2.mp3", 0, true, "200x100", 0, ""},
      {"artwork", "noart.mp3", 0, false, "", 0, ""},
      {"artwork", "plain.mp4", 0, false, "", 0, ""},
      {"artwork", "garbage.bin", 0, false, "", 0, "cannot"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.fixture + " @" + std::to_string(c.time));
    const fs::path dest = out(std::to_string(n++) + ".jpg");
    if (std::string(c.entry) == "frame") {
      auto r = generate_video_frame(clip(c.fixture), c.time, dest);
      ASSERT_EQ(r.has_value(), c.written) << (r ? "" : r.error());
      if (r) {
        EXPECT_NEAR(*r, c.chosen, 1e-6);
      } else {
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
      }
    } else {
      auto r = extract_audio_artwork(clip(c.fixture), dest);
      if (std::string(c.error_part).empty()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.written);
      } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
      }
    }
    EXPECT_EQ(fs::exists(dest), c.written);
    if (c.written) {
      EXPECT_TRUE(is_jpeg(dest));
      EXPECT_EQ(dims(dest), c.size);
    }
  }
  // Nothing but finished files in the output folder: no temporary left behind.
  for (const auto& e : fs::directory_iterator(out_.path())) EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
}

TEST_F(FrameGeneratorTest, RotatedVideoComesOutUprightAsFfmpegShowsIt) {
  const fs::path dest = out("r.jpg");
  ASSERT_TRUE(generate_video_frame(clip("rotated.mp4"), -1, dest));
  ASSERT_EQ(dims(dest), "180x320");
  // ffmpeg's own player rotation as the reference: its first frame of the same file.
  const fs::path reference = out("reference.png");
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i " + q(clip("rotated.mp4")) + " -frames:v 1 " +
                         q(reference)).c_str()),
            0);
  ASSERT_EQ(dims(reference), "180x320");
  for (const char* half : {"iw/2:ih:0:0", "iw/2:ih:iw/2:0"}) {
    SCOPED_TRACE(half);
    const auto ours = mean_rgb(dest, half);
    const auto theirs = mean_rgb(reference, half);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(ours[c], theirs[c], 40) << c;
    EXPECT_GT(std::max(ours[0], ours[2]), 200);  // all red or all blue: the halves are not mixed
  }
}

TEST_F(FrameGeneratorTest, ByteSourceReadsTheSameVideo) {
  MemorySource source(read_all(clip("dark_lead.mp4")));
  const fs::path from_source = out("source.jpg");
  auto r = generate_video_frame(source, -1, from_source);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(source.reads_, 0);
  const fs::path from_path = out("path.jpg");
  ASSERT_TRUE(generate_video_frame(clip("dark_lead.mp4"), -1, from_path));
  EXPECT_NEAR(*r, std::min(0.1 * (10.0 - 1.0 / 30.0), 1.0), 1e-6);
  EXPECT_EQ(read_all(from_source), read_all(from_path));

  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(out("s" + std::to_string(i) + ".jpg"));
  auto strip = generate_video_strip(source, 320, paths);
  ASSERT_TRUE(strip) << strip.error();
  for (const auto& t : *strip) EXPECT_TRUE(t.has_value());

  MemorySource art(read_all(clip("art2.mp3")));
  auto artwork = extract_audio_artwork(art, out("art.jpg"));
  ASSERT_TRUE(artwork) << artwork.error();
  EXPECT_TRUE(*artwork);
}

TEST_F(FrameGeneratorTest, HostileSourcesAnswerErrorsInTime) {
  FrameLimits limits;
  limits.deadline = std::chrono::milliseconds(20'000);
  EndlessZeros zeros;
  EXPECT_FALSE(generate_video_frame(zeros, -1, out("z.jpg"), limits));
  FailingSource failing;
  auto failed = generate_video_frame(failing, -1, out("f.jpg"), limits);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("device gone"), std::string::npos) << failed.error();
  // A deadline already spent stops the work at once.
  limits.deadline = std::chrono::milliseconds(0);
  auto late = generate_video_frame(clip("plain.mp4"), -1, out("late.jpg"), limits);
  EXPECT_FALSE(late);
  // A frame above the pixel ceiling is refused.
  FrameLimits small;
  small.max_pixels = 320 * 240 - 1;
  EXPECT_FALSE(generate_video_frame(clip("plain.mp4"), -1, out("big.jpg"), small));
  for (const char* name : {"z.jpg", "f.jpg", "late.jpg", "big.jpg"}) EXPECT_FALSE(fs::exists(out(name))) << name;
}

TEST_F(FrameGeneratorTest, StripOfATenSecondClip) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 16; ++i) paths.push_back(out(std::to_string(i) + ".jpg"));
  auto strip = generate_video_strip(clip("dark_lead.mp4"), 320, paths);
  ASSERT_TRUE(strip) << strip.error();
  ASSERT_EQ(strip->size(), 16u);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const double asked = 10.0 * (i + 0.5) / 16.0;  // 0.3125, 0.9375, … 9.6875
    ASSERT_TRUE((*strip)[i].has_value());
    EXPECT_LE(std::abs(*(*strip)[i] - asked), kStripToleranceSeconds);
    EXPECT_EQ(dims(paths[i]), "320x180");
  }
  // A rotated clip fits the box upright; a box of 0 means one pixel.
  std::vector<fs::path> two{out("r0.jpg"), out("r1.jpg")};
  auto rotated = generate_video_strip(clip("rotated.mp4"), 100, two);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(dims(two[0]), "56x100");
  auto dot = generate_video_strip(clip("plain.mp4"), 0, std::span(two).first(1));
  ASSERT_TRUE(dot) << dot.error();
  EXPECT_EQ(dims(two[0]), "1x1");

  for (const char* name : {"noart.mp3", "garbage.bin", "truncated.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(generate_video_strip(clip(name), 320, paths));
  }
  EXPECT_FALSE(generate_video_strip(clip("plain.mp4"), 320, {}));
}

}  // namespace
}  // namespace kz::platform
