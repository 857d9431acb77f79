#include "platform/media_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capture_source.hpp"
#include "media_module_abi.hpp"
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

// JPEG pictures of 62x27 stored pixels with each orientation tag (none, 1 to 8, an invalid 9,
// and a little-endian block), made with exiftool; the size each is shown at.
struct OrientedCase {
  std::string name;
  std::string tag_args;  // exiftool arguments; empty: no EXIF block
  int64_t width;
  int64_t height;
};

std::vector<OrientedCase> oriented_cases() {
  std::vector<OrientedCase> cases = {{"none.jpg", "", 62, 27}};
  for (int o = 1; o <= 8; ++o) {
    const bool quarter = o >= 5;
    cases.push_back({"o" + std::to_string(o) + ".jpg", "-n -Orientation=" + std::to_string(o), quarter ? 27 : 62,
                     quarter ? 62 : 27});
  }
  cases.push_back({"o6-little.jpg", "-n -ExifByteOrder=II -Orientation=6", 27, 62});
  cases.push_back({"o9.jpg", "-n -Orientation#=9", 62, 27});  // no such orientation: as stored
  return cases;
}

bool have_exiftool() { return std::system("command -v exiftool >/dev/null 2>&1") == 0; }

void make_oriented(const fs::path& dir, const std::vector<OrientedCase>& cases) {
  const fs::path plain = dir / "plain.jpg";
  ASSERT_TRUE(make_with_ffmpeg("-f lavfi -i testsrc=s=62x27 -frames:v 1", plain));
  for (const auto& c : cases) {
    fs::copy_file(plain, dir / c.name, fs::copy_options::overwrite_existing);
    if (c.tag_args.empty()) continue;
    const std::string cmd = "exiftool -q -overwrite_original " + c.tag_args + " '" + (dir / c.name).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

// The shown size on each road a picture's size can come from: the header read of the host
// (with the media module loaded, as after a JPEG's capture facts), the module's container probe,
// and below, the header read of a process that has no media module at all.
TEST_F(MediaProbeTest, OrientationTagsGiveTheShownSizeOnEveryRoad) {
  if (!have_exiftool()) GTEST_SKIP() << "exiftool is not installed";
  const auto cases = oriented_cases();
  make_oriented(dir_.path(), cases);
  ASSERT_TRUE(load_media_module());
  auto module = media_module::api();
  ASSERT_TRUE(module);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / c.name;
    auto header = read_image_size(p);  // the stored size, whatever the tag says
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 62);
    auto host = probe_media_facts(p);
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ(host->width, c.width);
    EXPECT_EQ(host->height, c.height);
    auto container = (*module)->probe_container(p, MediaProbeLimits{});
    ASSERT_TRUE(container) << container.error();
    EXPECT_EQ(container->width, c.width);
    EXPECT_EQ(container->height, c.height);
  }
}

TEST_F(MediaProbeTest, OrientationTagsGiveTheShownSizeWithoutTheMediaModule) {
  if (!have_exiftool()) GTEST_SKIP() << "exiftool is not installed";
  const auto cases = oriented_cases();
  make_oriented(dir_.path(), cases);
  // A copy of this program in a folder with no private library folder beside it: it finds no
  // media module, so its probes take the host's road alone.
  fs::create_directories(dir_ / "alone" / "bin");
  const fs::path copy = dir_ / "alone" / "bin" / "platform_test";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  const std::string cmd = "KZ_PROBE_WITHOUT_MODULE='" + dir_.path().string() + "' '" + copy.string() +
                          "' --gtest_filter=MediaProbeWithoutModule.* >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ / "sizes.txt");
  std::string module_state;
  std::getline(in, module_state);
  EXPECT_EQ(module_state, "no module");
  for (const auto& c : cases) {
    std::string name;
    int64_t width = 0, height = 0;
    ASSERT_TRUE(in >> name >> width >> height) << c.name;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(width, c.width) << c.name;
    EXPECT_EQ(height, c.height) << c.name;
  }
}

// Run by the case above in a copy of this program without the media module.
TEST(MediaProbeWithoutModule, WritesTheShownSizes) {
  const char* dir = std::getenv("KZ_PROBE_WITHOUT_MODULE");
  if (!dir) GTEST_SKIP() << "run by OrientationTagsGiveTheShownSizeWithoutTheMediaModule";
  std::ofstream out(fs::path(dir) / "sizes.txt");
  out << (load_media_module() ? "module loaded" : "no module") << "\n";
  for (const auto& c : oriented_cases()) {
    auto facts = probe_media_facts(fs::path(dir) / c.name);
    ASSERT_TRUE(facts) << c.name << ": " << facts.error();
    out << c.name << " " << facts->width.value_or(0) << " " << facts->height.value_or(0) << "\n";
  }
}

// Damaged EXIF blocks of every length and with offsets anywhere answer no orientation and read
// nothing outside the block (run under AddressSanitizer).
TEST(ExifOrientation, DamagedBlocksAnswerNothingAndStayInside) {
  // "Exif\0\0", big-endian TIFF header, IFD at 8 with one entry: Orientation SHORT 1 = 6.
  const std::vector<uint8_t> whole = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                      0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(detail::exif_orientation(whole), 6);
  for (size_t n = 0; n < whole.size(); ++n) {
    // Exactly sized copies, so a read past the end is caught.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    // The entry ends at byte 28: any shorter block is damaged.
    EXPECT_EQ(detail::exif_orientation(cut), n < 28 ? std::nullopt : std::optional<int>(6)) << n;
  }
  for (const uint32_t ifd : {0u, 7u, 9u, 24u, 25u, 26u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    auto bad = whole;
    bad[10] = uint8_t(ifd >> 24);
    bad[11] = uint8_t(ifd >> 16);
    bad[12] = uint8_t(ifd >> 8);
    bad[13] = uint8_t(ifd);
    EXPECT_FALSE(detail::exif_orientation(bad)) << ifd;
  }
  auto many = whole;
  many[14] = 0xFF;  // 65,280+ entries in a block of 32 bytes
  many[16] = 0x00;  // and the first is not the orientation
  EXPECT_FALSE(detail::exif_orientation(many));
  auto wrong_type = whole;
  wrong_type[19] = 4;  // LONG
  EXPECT_FALSE(detail::exif_orientation(wrong_type));
  auto zero = whole;
  zero[25] = 0;
  EXPECT_FALSE(detail::exif_orientation(zero));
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

// The deadline cuts the probe: a probe whose deadline has passed is interrupted by it at its
// first check, before the container is read, and answers the interruption; the same file
// probes whole within the usual deadline. No clock is read here: whether the deadline has passed
// does not depend on how fast the machine is.
TEST_F(MediaProbeTest, DeadlineBoundsTheProbe) {
  const fs::path video = dir_ / "clip.mp4";
  ASSERT_TRUE(make_with_ffmpeg("-f lavfi -i testsrc=s=64x48:d=1:r=10 -pix_fmt yuv420p", video));
  struct Case {
    std::chrono::milliseconds deadline;
    std::optional<std::string> error;  // none: the facts are found
  };
  const Case cases[] = {
      {std::chrono::milliseconds(0), "cannot open media: Immediate exit requested"},
      {std::chrono::milliseconds(-5'000), "cannot open media: Immediate exit requested"},
      {MediaProbeLimits{}.deadline, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("deadline " + std::to_string(c.deadline.count()) + " ms");
    MediaProbeLimits limits;
    limits.deadline = c.deadline;
    auto facts = probe_media_facts(video, limits);
    if (c.error) {
      ASSERT_FALSE(facts);
      EXPECT_EQ(facts.error(), *c.error);
    } else {
      ASSERT_TRUE(facts) << facts.error();
      EXPECT_EQ(facts->width, 64);
      EXPECT_EQ(facts->height, 48);
    }
  }
}

}  // namespace
}  // namespace kz::platform
