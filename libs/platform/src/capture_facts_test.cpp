#include "platform/capture_facts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"

namespace kz::platform {
namespace {

using kz::fs_support::testing::have_tool;
using kz::fs_support::testing::shell_quote;

namespace fs = std::filesystem;

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// 2024-05-01 10:20:30 UTC.
constexpr int64_t kWhen = 1'714'558'830'000;

TEST(CaptureTime, ParsesExifAndContainerForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> wall;
    std::optional<int64_t> offset;
  };
  const Case cases[] = {
      {"2024:05:01 10:20:30", kWhen, std::nullopt},
      {"2024-05-01T10:20:30.000000Z", kWhen, 0},
      {"2024-05-01T10:20:30.250+02:00", kWhen + 250, 120},
      {"2024-05-01 10:20:30-0530", kWhen, -330},
      {"1969-12-31T23:59:59Z", -1000, 0},
      {"2024:13:01 10:20:30", std::nullopt, std::nullopt},   // no 13th month
      {"0000:00:00 00:00:00", std::nullopt, std::nullopt},   // cameras write this for "unset"
      {"2024:05:01", std::nullopt, std::nullopt},
      {"2024-05-01T10:20:30+2", std::nullopt, std::nullopt}, // malformed offset
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_capture_time(c.text);
    ASSERT_EQ(t.has_value(), c.wall.has_value()) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->wall_ms, *c.wall) << c.text;
    EXPECT_EQ(t->offset_minutes, c.offset) << c.text;
  }
}

class CaptureFactsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  fs::path make(const std::string& name, const std::string& args) {
    const fs::path p = dir_ / name;
    EXPECT_TRUE(run("ffmpeg -hide_banner -loglevel error -y " + args + " " + shell_quote(p))) << name;
    return p;
  }
  ::kz::testing::TempDir dir_;
};

TEST_F(CaptureFactsFiles, JpegExifGivesUtcTimeOffsetAndCamera) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const fs::path with_offset = make("a.jpg", "-f lavfi -i color=red:s=32x24 -frames:v 1");
  ASSERT_TRUE(run("exiftool -q -overwrite_original '-DateTimeOriginal=2024:05:01 12:20:30' "
                  "'-OffsetTimeOriginal=+02:00' '-Make=Kelmo Optics' '-Model=KZ-1 Mark II' " + shell_quote(with_offset)));
  const fs::path no_offset = make("b.jpg", "-f lavfi -i color=blue:s=32x24 -frames:v 1");
  ASSERT_TRUE(run("exiftool -q -overwrite_original '-DateTimeOriginal=2024:05:01 10:20:30' " + shell_quote(no_offset)));
  const fs::path bare = make("c.jpg", "-f lavfi -i color=green:s=32x24 -frames:v 1");

  auto a = read_capture_facts(with_offset);
  EXPECT_EQ(a.captured_at_ms, kWhen);
  EXPECT_EQ(a.offset_minutes, 120);
  EXPECT_EQ(a.camera_make, "Kelmo Optics");
  EXPECT_EQ(a.camera_model, "KZ-1 Mark II");

  auto b = read_capture_facts(no_offset);
  EXPECT_EQ(b.captured_at_ms, kWhen);  // a local time without offset is read as UTC
  EXPECT_FALSE(b.offset_minutes);
  EXPECT_FALSE(b.camera_make);

  EXPECT_TRUE(read_capture_facts(bare).empty());
}

TEST_F(CaptureFactsFiles, ContainersGiveCreationTime) {
  const fs::path mov = make("a.mov", "-f lavfi -i color=red:s=32x24:d=0.2 -metadata creation_time=2024-05-01T10:20:30Z");
  const fs::path m4a = make("a.m4a", "-f lavfi -i sine=d=0.2 -metadata creation_time=2024-05-01T10:20:31Z");
  const fs::path plain = make("b.mp4", "-f lavfi -i color=red:s=32x24:d=0.2");
  EXPECT_EQ(read_capture_facts(mov).captured_at_ms, kWhen);
  EXPECT_EQ(read_capture_facts(mov).offset_minutes, 0);
  EXPECT_EQ(read_capture_facts(m4a).captured_at_ms, kWhen + 1000);  // the container keeps whole seconds
  EXPECT_FALSE(read_capture_facts(plain).captured_at_ms);
}

TEST_F(CaptureFactsFiles, DamagedAndForeignFilesGiveNoFacts) {
  const fs::path jpg = make("a.jpg", "-f lavfi -i color=red:s=32x24 -frames:v 1");
  std::ofstream(dir_ / "garbage.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE1\x00\x10" << "Exif\0\0junkjunk";
  std::ofstream(dir_ / "empty.mov", std::ios::binary);
  fs::resize_file(jpg, 5);  // truncated in the first segment
  for (const char* name : {"a.jpg", "garbage.jpg", "empty.mov", "missing.mov"}) {
    EXPECT_TRUE(read_capture_facts(dir_ / name).empty()) << name;
  }
  EXPECT_TRUE(read_capture_facts(dir_.path()).empty());  // a folder
}

}  // namespace
}  // namespace kz::platform
