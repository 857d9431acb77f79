// Awkward picture sizes through every road that makes a cover: the automatic video cover, a
// frame at a time, the preview strip, the artwork of an audio file and the image thumbnail.
// Each case is a real file made by ffmpeg; the cover must come out whole, upright and with the
// shape the picture is shown in, and the catalogue must list the clip at that same size.
//
// The frame scaler writes with FFmpeg's hand-written vector code, which AddressSanitizer does
// not see. So outside a sanitized build large blocks are taken from the top of glibc's heap
// instead of separate mappings: a write past the end of such a block breaks the heap's own
// check on the next large allocation, and the test process aborts there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "platform/frame_generator.hpp"
#include "platform/image_scaler.hpp"
#include "media_module_abi.hpp"
#include "platform/media_module.hpp"
#include "platform/media_probe.hpp"
#include "test-support/env.hpp"
#include "test-support/shell.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KZ_COVER_SIZES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_COVER_SIZES_ASAN 1
#endif
#endif

namespace kz::platform {
namespace {

namespace fs = std::filesystem;

std::string cover_sizes_run(const std::string& cmd) { return kz::test_support::shell_output(cmd); }

std::string cover_sizes_quote(const fs::path& p) { return kz::test_support::shell_quote(p); }

// "WxHxA:B" of a picture as ffprobe reads it: its stored size and its pixel aspect.
std::string picture_size(const fs::path& p) {
  return cover_sizes_run(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height,sample_aspect_ratio -of csv=p=0:s=x " +
      cover_sizes_quote(p));
}

// The pixel aspect in ffprobe's answer above ("4:3"); a turned clip's display matrix follows it.
std::string aspect_of(const std::string& size) {
  const size_t first = size.find('x');
  const size_t start = first == std::string::npos ? first : size.find('x', first + 1);
  if (start == std::string::npos) return "";
  const std::string rest = size.substr(start + 1);
  return rest.substr(0, rest.find('x'));
}

// "WxH" of a JPEG file from its frame header (the covers are many; no tool is started for each).
std::string jpeg_size(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), {});
  auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  if (b.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return "not a JPEG";
  for (size_t i = 2; i + 9 < b.size();) {
    if (byte(i) != 0xFF) return "damaged JPEG";
    const unsigned marker = byte(i + 1);
    const size_t len = (byte(i + 2) << 8) | byte(i + 3);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      const unsigned h = (byte(i + 5) << 8) | byte(i + 6);
      const unsigned w = (byte(i + 7) << 8) | byte(i + 8);
      return std::to_string(w) + "x" + std::to_string(h);
    }
    i += 2 + len;
  }
  return "no frame header";
}

struct Size {
  int w = 0;
  int h = 0;
};

Size parse_size(const std::string& text) {
  Size s;
  if (std::sscanf(text.c_str(), "%dx%d", &s.w, &s.h) != 2) return {};
  return s;
}

// The picture inside a square box of `box` (never enlarged), as the strip sizes its frames.
Size fitted(Size shown, int box) {
  const int longest = std::max(shown.w, shown.h);
  if (longest <= box) return shown;
  const double scale = static_cast<double>(box) / longest;
  return {std::max(1, static_cast<int>(std::lround(shown.w * scale))),
          std::max(1, static_cast<int>(std::lround(shown.h * scale)))};
}

struct VideoCase {
  const char* name;
  const char* file;
  std::string make;              // ffmpeg arguments before the output file
  Size shown;                    // the size the picture is shown at
  int turn = 0;                  // degrees of the display matrix
  Size stored{};                 // of pixels that are not square: the size stored in the file
  const char* aspect = nullptr;  // and their aspect, as ffprobe reads it
};

const std::string kX264 = " -c:v libx264 -preset ultrafast ";
const std::string kFfv1 = " -c:v ffv1 -pix_fmt yuv420p ";

// H.264 needs even sizes in 4:2:0; the lossless FFV1 codec takes any size, odd 4:2:0 included.
const std::vector<VideoCase>& video_cases() {
  static const std::vector<VideoCase> cases = [] {
    std::vector<VideoCase> c;
    auto add = [&](const char* name, const char* file, std::string make, Size shown, int turn = 0) {
      c.push_back({name, file, std::move(make), shown, turn});
    };
    // Pixels of another shape than square: shown widened (or narrowed) by their aspect.
    auto add_shaped = [&](const char* name, const char* file, std::string make, Size stored, const char* aspect,
                          Size shown, int turn = 0) {
      c.push_back({name, file, std::move(make), shown, turn, stored, aspect});
    };
    add("landscape 640x360", "landscape.mp4",
        "-f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine -t 1 -pix_fmt yuv420p -c:a aac -shortest" + kX264,
        {640, 360});
    add("portrait 360x640 (9:16)", "portrait.mp4",
        "-f lavfi -i testsrc2=size=360x640:rate=30 -f lavfi -i sine -t 1 -pix_fmt yuv420p -c:a aac -shortest" + kX264,
        {360, 640});
    add("portrait 270x480", "portrait270.mp4", "-f lavfi -i testsrc2=size=270x480:rate=30 -t 1 -pix_fmt yuv420p" + kX264,
        {270, 480});
    add("small 160x120", "small.mp4",
        "-f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i sine -t 1 -pix_fmt yuv420p -c:a aac -shortest" + kX264,
        {160, 120});
    add("odd 4:2:0 161x121", "odd.mkv", "-f lavfi -i testsrc=size=320x240:rate=10 -t 1 -vf scale=161:121,setsar=1" + kFfv1,
        {161, 121});
    add("odd portrait 4:2:0 271x481", "odd_portrait.mkv",
        "-f lavfi -i testsrc=size=320x480:rate=10 -t 1 -vf scale=271:481,setsar=1" + kFfv1, {271, 481});
    add("odd 4:4:4 75x75", "odd444.mp4", "-f lavfi -i testsrc=size=75x75:rate=10 -t 1 -pix_fmt yuv444p" + kX264,
        {75, 75});
    add("odd JPEG-range 4:2:0 97x55", "oddj.mkv",
        "-f lavfi -i testsrc=size=200x100:rate=10 -t 1 -vf scale=97:55,setsar=1 -c:v mjpeg -pix_fmt yuvj420p", {97, 55});
    add("one pixel wide 1x64", "one_wide.mkv", "-f lavfi -i color=c=orange:size=2x64:rate=10 -t 1 -vf scale=1:64,setsar=1" + kFfv1,
        {1, 64});
    add("one pixel high 64x1", "one_high.mkv", "-f lavfi -i color=c=orange:size=64x2:rate=10 -t 1 -vf scale=64:1,setsar=1" + kFfv1,
        {64, 1});
    add("10-bit 320x240", "ten_bit.mp4", "-f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -pix_fmt yuv420p10le" + kX264,
        {320, 240});
    add("10-bit odd 4:4:4 99x51", "ten_bit_odd.mp4",
        "-f lavfi -i testsrc=size=99x51:rate=10 -t 1 -pix_fmt yuv444p10le" + kX264, {99, 51});
    add("very wide 3840x64", "wide.mp4", "-f lavfi -i testsrc2=size=3840x64:rate=30 -t 1 -pix_fmt yuv420p" + kX264,
        {3840, 64});
    add("very wide odd 4001x9", "wide_odd.mkv", "-f lavfi -i testsrc=size=4000x16:rate=10 -t 1 -vf scale=4001:9,setsar=1" + kFfv1,
        {4001, 9});
    add("very tall 64x2160", "tall.mp4", "-f lavfi -i testsrc2=size=64x2160:rate=30 -t 1 -pix_fmt yuv420p" + kX264,
        {64, 2160});
    // Turned by a display matrix: shown with width and height swapped.
    add("landscape 640x360 turned 90", "turned.mp4", "-i {landscape.mp4} -map 0:v -c copy -metadata:s:v:0 rotate=90",
        {360, 640}, 90);
    add("portrait 270x480 turned 270", "turned270.mp4",
        "-i {portrait270.mp4} -c copy -metadata:s:v:0 rotate=270", {480, 270}, 270);
    add("odd 4:4:4 99x51 turned 90", "turned_odd.mp4", "-i {ten_bit_odd.mp4} -c copy -metadata:s:v:0 rotate=90",
        {51, 99}, 90);
    add("odd 4:4:4 99x51 turned 180", "turned_odd180.mp4", "-i {ten_bit_odd.mp4} -c copy -metadata:s:v:0 rotate=180",
        {99, 51}, 180);
    add_shaped("640x360 of 1:1 pixels", "square_pixels.mp4",
               "-f lavfi -i testsrc2=size=640x360:rate=10 -t 1 -vf setsar=1/1 -pix_fmt yuv420p" + kX264, {640, 360}, "1:1",
               {640, 360});
    add_shaped("1440x1080 of 4:3 pixels", "hdv.mp4",
               "-f lavfi -i testsrc2=size=1440x1080:rate=10 -t 1 -vf setsar=4/3 -pix_fmt yuv420p" + kX264, {1440, 1080},
               "4:3", {1920, 1080});
    add_shaped("720x576 of 64:45 pixels", "pal_wide.mp4",
               "-f lavfi -i testsrc2=size=720x576:rate=10 -t 1 -vf setsar=64/45 -pix_fmt yuv420p" + kX264, {720, 576},
               "64:45", {1024, 576});
    add_shaped("720x576 of 64:45 pixels in Matroska", "pal_wide.mkv",
               "-f lavfi -i testsrc2=size=720x576:rate=10 -t 1 -vf setsar=64/45 -pix_fmt yuv420p" + kX264, {720, 576},
               "64:45", {1024, 576});
    add_shaped("720x480 of 8:9 pixels", "ntsc.mp4",
               "-f lavfi -i testsrc2=size=720x480:rate=10 -t 1 -vf setsar=8/9 -pix_fmt yuv420p" + kX264, {720, 480}, "8:9",
               {640, 480});
    add_shaped("one pixel wide 1x64 of 64:1 pixels", "one_wide_shaped.mkv",
               "-f lavfi -i color=c=orange:size=2x64:rate=10 -t 1 -vf scale=1:64,setsar=64/1" + kFfv1, {1, 64}, "64:1",
               {64, 64});
    add_shaped("720x576 of 64:45 pixels turned 90", "pal_wide_turned.mp4",
               "-i {pal_wide.mp4} -c copy -metadata:s:v:0 rotate=90", {720, 576}, "64:45", {576, 1024}, 90);
    return c;
  }();
  return cases;
}

struct PictureCase {
  const char* name;
  const char* file;
  Size size;
};

// Pictures for the artwork and image roads.
const std::vector<PictureCase>& picture_cases() {
  static const std::vector<PictureCase> cases = {
      {"1x1", "p1x1.png", {1, 1}},         {"1x500", "p1x500.png", {1, 500}},     {"500x1", "p500x1.png", {500, 1}},
      {"161x121", "p161x121.png", {161, 121}}, {"270x480", "p270x480.jpg", {270, 480}}, {"4001x3", "p4001x3.png", {4001, 3}},
      {"33x2049", "p33x2049.jpg", {33, 2049}},
  };
  return cases;
}

class CoverSizesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(__GLIBC__) && !defined(KZ_COVER_SIZES_ASAN)
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
#endif
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0) return;
    have_tools_ = true;
    // Every case runs in a process of its own and reads the same clips: the first process of a
    // build makes them, in a folder of the build named after the table (a changed table gets a
    // folder of its own); the others wait on the lock until it is there, then read it.
    std::string table;
    for (const auto& c : video_cases()) table += std::string(c.file) + "\t" + c.make + "\n";
    const fs::path root = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "test-fixtures";
    fs::create_directories(root);
    const fs::path made = root / ("cover-sizes-" + std::to_string(std::hash<std::string>{}(table)));
    const int lock = ::open((root / "cover-sizes.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    if (!fs::exists(made)) make_clips(made);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    if (fs::exists(made)) dir_ = new fs::path(made);
  }
  // Makes the table's clips in a folder beside `made`, renamed to it once all are there.
  static void make_clips(const fs::path& made) {
    const fs::path part = made.string() + ".part";
    fs::remove_all(part);
    fs::create_directories(part);
    for (const auto& c : video_cases()) {
      std::string args = c.make;
      // "{name}" is a clip made earlier in the table.
      for (size_t open; (open = args.find('{')) != std::string::npos;) {
        const size_t close = args.find('}', open);
        args.replace(open, close - open + 1, cover_sizes_quote(part / args.substr(open + 1, close - open - 1)));
      }
      const int rc = std::system(("ffmpeg -hide_banner -loglevel error -y " + args + " " +
                                  cover_sizes_quote(part / c.file)).c_str());
      ASSERT_EQ(rc, 0) << c.name;
    }
    fs::rename(part, made);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The pictures and the songs that carry them as artwork, in `dir`: made only by the case that
  // uses them.
  static void make_pictures(const fs::path& dir) {
    for (const auto& c : picture_cases()) {
      const std::string size = std::to_string(c.size.w) + "x" + std::to_string(c.size.h);
      const int rc = std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" +
                                  std::to_string(std::max(c.size.w, 2)) + "x" + std::to_string(std::max(c.size.h, 2)) +
                                  " -frames:v 1 -vf scale=" + std::to_string(c.size.w) + ":" + std::to_string(c.size.h) + ",setsar=1" +
                                  " -pix_fmt " + (fs::path(c.file).extension() == ".jpg" ? "yuvj420p" : "rgb24") + " " +
                                  cover_sizes_quote(dir / c.file)).c_str());
      ASSERT_EQ(rc, 0) << c.name << " " << size;
      const std::string song = std::string(c.file) + ".mp3";
      const int art = std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=d=1 -i " +
                                   cover_sizes_quote(dir / c.file) +
                                   " -map 0 -map 1 -c:a libmp3lame -c:v copy -id3v2_version 3 -disposition:v attached_pic " +
                                   cover_sizes_quote(dir / song)).c_str());
      ASSERT_EQ(art, 0) << c.name;
    }
  }
  void SetUp() override {
    if (!have_tools_) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(dir_) << "the clips of the table could not be made";
    out_ = std::make_unique<::kz::testing::TempDir>();
  }
  static fs::path clip(const char* name) { return *dir_ / name; }
  fs::path out(const std::string& name) const { return *out_ / name; }

  static bool have_tools_;
  static fs::path* dir_;
  std::unique_ptr<::kz::testing::TempDir> out_;
};
bool CoverSizesTest::have_tools_ = false;
fs::path* CoverSizesTest::dir_ = nullptr;

TEST_F(CoverSizesTest, TheStoredSizesAreTheOnesTheTableSays) {
  // Guards the table itself: a clip ffmpeg made at another size or pixel shape would test nothing.
  for (const auto& c : video_cases()) {
    const std::string probed = picture_size(clip(c.file));
    const Size stored = parse_size(probed);
    if (c.aspect) {
      EXPECT_EQ(stored.w, c.stored.w) << c.name;
      EXPECT_EQ(stored.h, c.stored.h) << c.name;
      EXPECT_EQ(aspect_of(probed), c.aspect) << c.name;
      continue;
    }
    const bool quarter = c.turn % 180 != 0;
    EXPECT_EQ(quarter ? stored.h : stored.w, c.shown.w) << c.name;
    EXPECT_EQ(quarter ? stored.w : stored.h, c.shown.h) << c.name;
  }
}

// The catalogue lists a clip at the size it is shown at: the shape of its cover, whatever the
// shape of its pixels and the turn of its display matrix.
TEST_F(CoverSizesTest, TheListedSizeIsTheCoversShape) {
  for (const auto& c : video_cases()) {
    SCOPED_TRACE(c.name);
    auto facts = probe_media_facts(clip(c.file));
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->width, c.shown.w);
    EXPECT_EQ(facts->height, c.shown.h);
    const fs::path cover = out(std::string(c.file) + ".listed.jpg");
    auto made = generate_video_frame(clip(c.file), -1, cover);
    ASSERT_TRUE(made) << made.error();
    const Size got = parse_size(jpeg_size(cover));
    EXPECT_EQ(facts->width, got.w);
    EXPECT_EQ(facts->height, got.h);
  }
}

// A still picture's thumbnail is scaled from its stored pixels, whatever pixel density its
// header states; it is listed at that size by both readers of its size (the header read, and
// the container probe a picture the header read does not know goes through).
TEST_F(CoverSizesTest, PicturesOfOtherPixelShapesAreListedAsTheirThumbnailIsShaped) {
  for (const char* file : {"density.jpg", "density.tif"}) {
    SCOPED_TRACE(file);
    const fs::path p = out(file);
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48 -frames:v 1"
                           " -vf setsar=2/1 " + cover_sizes_quote(p)).c_str()),
              0);
    ASSERT_EQ(aspect_of(picture_size(p)), "2:1");
    const fs::path thumb = out(std::string(file) + ".thumb.jpg");
    ASSERT_TRUE(scale_image_to_jpeg(p, thumb, 480));
    const Size shaped = parse_size(jpeg_size(thumb));
    EXPECT_EQ(shaped.w, 64);
    EXPECT_EQ(shaped.h, 48);
    auto facts = probe_media_facts(p);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->width, shaped.w);
    EXPECT_EQ(facts->height, shaped.h);
    ASSERT_TRUE(load_media_module());
    auto module = media_module::api();
    ASSERT_TRUE(module);
    auto container = (*module)->probe_container(p, MediaProbeLimits{});
    ASSERT_TRUE(container) << container.error();
    EXPECT_EQ(container->width, shaped.w);
    EXPECT_EQ(container->height, shaped.h);
  }
}

TEST_F(CoverSizesTest, TheAutomaticCoverHasTheShownSize) {
  for (const auto& c : video_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path cover = out(std::string(c.file) + ".cover");
    auto made = generate_video_frame(clip(c.file), -1, cover);
    ASSERT_TRUE(made) << made.error();
    const Size got = parse_size(jpeg_size(cover));
    EXPECT_EQ(got.w, c.shown.w);
    EXPECT_EQ(got.h, c.shown.h);
  }
  // The portrait clip of a phone: its cover is 9:16.
  const fs::path portrait = out("portrait.jpg");
  ASSERT_TRUE(generate_video_frame(clip("portrait.mp4"), -1, portrait));
  const Size p = parse_size(jpeg_size(portrait));
  EXPECT_EQ(p.w * 16, p.h * 9) << p.w << "x" << p.h;
}

TEST_F(CoverSizesTest, AFrameAtATimeHasTheShownSize) {
  for (const auto& c : video_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path frame = out(std::string(c.file) + ".at.jpg");
    auto made = generate_video_frame(clip(c.file), 0.5, frame);
    ASSERT_TRUE(made) << made.error();
    const Size got = parse_size(jpeg_size(frame));
    EXPECT_EQ(got.w, c.shown.w);
    EXPECT_EQ(got.h, c.shown.h);
  }
}

TEST_F(CoverSizesTest, StripFramesFitTheirBoxInTheShownShape) {
  for (const int box : {320, 7}) {
    for (const auto& c : video_cases()) {
      SCOPED_TRACE(std::string(c.name) + " in a box of " + std::to_string(box));
      std::vector<fs::path> paths;
      for (int i = 0; i < (box > 100 ? 2 : 1); ++i) paths.push_back(out(std::string(c.file) + "." + std::to_string(box) + "." + std::to_string(i) + ".jpg"));
      auto strip = generate_video_strip(clip(c.file), box, paths);
      ASSERT_TRUE(strip) << strip.error();
      const Size want = fitted(c.shown, box);
      for (size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE((*strip)[i]) << "frame " << i;
        const Size got = parse_size(jpeg_size(paths[i]));
        EXPECT_EQ(got.w, want.w) << "frame " << i;
        EXPECT_EQ(got.h, want.h) << "frame " << i;
      }
    }
  }
}

TEST_F(CoverSizesTest, ArtworkAndImageThumbnailsKeepTheirShape) {
  ASSERT_NO_FATAL_FAILURE(make_pictures(out_->path()));
  for (const auto& c : picture_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path art = out(std::string(c.file) + ".art.jpg");
    auto extracted = extract_audio_artwork(out(std::string(c.file) + ".mp3"), art);
    ASSERT_TRUE(extracted) << extracted.error();
    ASSERT_TRUE(*extracted);
    const Size got = parse_size(jpeg_size(art));
    EXPECT_EQ(got.w, c.size.w);
    EXPECT_EQ(got.h, c.size.h);

    for (const int box : {480, 1}) {
      const fs::path thumb = out(std::string(c.file) + "." + std::to_string(box) + ".thumb.jpg");
      ASSERT_TRUE(scale_image_to_jpeg(out(c.file), thumb, box)) << "box " << box;
      const Size t = parse_size(jpeg_size(thumb));
      EXPECT_LE(std::max(t.w, t.h), box) << "box " << box;
      EXPECT_GE(std::min(t.w, t.h), 1) << "box " << box;
      if (std::max(c.size.w, c.size.h) <= box) {
        EXPECT_EQ(t.w, c.size.w);
        EXPECT_EQ(t.h, c.size.h);
      } else {
        // The longer side fills the box; the shorter keeps the proportion (to a pixel).
        const bool wide = c.size.w >= c.size.h;
        EXPECT_EQ(wide ? t.w : t.h, box) << "box " << box;
        const double expect_short = static_cast<double>(std::min(c.size.w, c.size.h)) * box / std::max(c.size.w, c.size.h);
        EXPECT_NEAR(wide ? t.h : t.w, std::max(1.0, expect_short), 1.0) << "box " << box;
      }
    }
  }
}

}  // namespace
}  // namespace kz::platform
