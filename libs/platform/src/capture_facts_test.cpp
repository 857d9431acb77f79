/*
 * Checks the reading of capture times and cameras, from the text parser up to whole files. The
 * parser cases need no tools; the file tests share a fixture that makes small media with ffmpeg in
 * a temporary folder, tag some of them with exiftool, and skip what an absent tool prevents. The
 * times they expect are kWhen or one second later, so a wrongly applied offset shows at once. The
 * last test puts the same files to the host and to the loaded module and compares the answers.
 */
#include "platform/capture_facts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "capture_source.hpp"
#include "fs-support-testing/files.hpp"
#include "media_module_abi.hpp"
#include "test-support/env.hpp"

namespace kz::platform {
namespace {

using kz::fs_support::testing::have_tool;
using kz::fs_support::testing::shell_quote;

namespace fs = std::filesystem;

// A command the shell cannot find counts as failed too, since its status is not 0.
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// 2024-05-01 10:20:30 UTC.
constexpr int64_t kWhen = 1'714'558'830'000;

TEST(CaptureTime, ParsesExifAndContainerForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> wall;
    std::optional<int64_t> offset;
  };
  // The wall value is the clock time as written, not yet moved by the offset: the +02:00 row keeps
  // 10:20:30 and adds only its 250 ms, with 120 minutes beside it. -0530 is -(5 * 60 + 30) = -330.
  // Z gives offset 0, which differs from no offset, and one second before 1970 gives -1000.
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
    // Ends the test on a mismatch, so after the check below both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(t.has_value(), c.wall.has_value()) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->wall_ms, *c.wall) << c.text;
    EXPECT_EQ(t->offset_minutes, c.offset) << c.text;
  }
}

class CaptureFactsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so make can count on ffmpeg.
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  fs::path make(const std::string& name, const std::string& args) {
    const fs::path p = dir_ / name;
    // EXPECT, because gtest's fatal ASSERT macros do not compile in a function that returns a
    // value. A failed ffmpeg is recorded and the path still comes back.
    EXPECT_TRUE(run("ffmpeg -hide_banner -loglevel error -y " + args + " " + shell_quote(p))) << name;
    return p;
  }
  ::kz::testing::TempDir dir_;
};

TEST_F(CaptureFactsFiles, JpegExifGivesUtcTimeOffsetAndCamera) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const fs::path with_offset = make("a.jpg", "-f lavfi -i color=red:s=32x24 -frames:v 1");
  // 12:20:30 at +02:00 is 10:20:30 UTC, so this file and the one without an offset must both give
  // kWhen.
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
  // Z is a written offset of zero, so the field must be set here, unlike for the EXIF picture that
  // names no offset.
  EXPECT_EQ(read_capture_facts(mov).offset_minutes, 0);
  EXPECT_EQ(read_capture_facts(m4a).captured_at_ms, kWhen + 1000);  // the container keeps whole seconds
  EXPECT_FALSE(read_capture_facts(plain).captured_at_ms);
}

TEST_F(CaptureFactsFiles, DamagedAndForeignFilesGiveNoFacts) {
  const fs::path jpg = make("a.jpg", "-f lavfi -i color=red:s=32x24 -frames:v 1");
  std::ofstream(dir_ / "garbage.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE1\x00\x10" << "Exif\0\0junkjunk";
  std::ofstream(dir_ / "empty.mov", std::ios::binary);
  // Five bytes hold the start marker, one segment marker and half of that segment's two-byte
  // length.
  fs::resize_file(jpg, 5);  // truncated in the first segment
  // missing.mov is never created: a path that cannot be opened must answer like a damaged file.
  for (const char* name : {"a.jpg", "garbage.jpg", "empty.mov", "missing.mov"}) {
    EXPECT_TRUE(read_capture_facts(dir_ / name).empty()) << name;
  }
  EXPECT_TRUE(read_capture_facts(dir_.path()).empty());  // a folder
}

// The host sorts out pictures without facts and reads a JPEG's EXIF block itself before it
// asks the module: for every kind of file it answers what the module's own reader answers, and
// only files whose facts need the module go to it.
TEST_F(CaptureFactsFiles, TheHostAnswersWhatTheModuleReads) {
  using Kind = detail::CaptureSource::Kind;
  auto module = media_module::api();
  // The module is dereferenced in the comparing loop, so one that does not load has to end the
  // test here.
  ASSERT_TRUE(module) << module.error();
  struct Case {
    std::string name;
    std::string ffmpeg_args;  // empty: written below
    Kind kind;
  };
  // The kind is settled before the tags are parsed: garbage.jpg counts as ExifBlock because its
  // segment begins like EXIF. What the host does not settle itself, even plain text, goes on as
  // Container. exif.jpg earns its kind only once exiftool has tagged it.
  const std::vector<Case> cases = {
      {"a.png", "-f lavfi -i color=red:s=32x24 -frames:v 1", Kind::None},
      {"a.gif", "-f lavfi -i color=red:s=32x24 -frames:v 1", Kind::None},
      {"a.bmp", "-f lavfi -i color=red:s=32x24 -frames:v 1", Kind::None},
      {"a.webp", "-f lavfi -i color=red:s=32x24 -frames:v 1", Kind::Container},
      {"bare.jpg", "-f lavfi -i color=red:s=32x24 -frames:v 1", Kind::None},
      {"exif.jpg", "-f lavfi -i color=blue:s=32x24 -frames:v 1", Kind::ExifBlock},
      {"a.mov", "-f lavfi -i color=red:s=32x24:d=0.2 -metadata creation_time=2024-05-01T10:20:30Z", Kind::Container},
      {"b.mp4", "-f lavfi -i color=red:s=32x24:d=0.2", Kind::Container},
      {"garbage.jpg", "", Kind::ExifBlock},
      {"notes.txt", "", Kind::Container},
  };
  for (const auto& c : cases) {
    if (!c.ffmpeg_args.empty()) make(c.name, c.ffmpeg_args);
  }
  const bool exif = have_tool("exiftool");
  if (exif) {
    // Tagging has to follow the loop above: ffmpeg runs with -y and would write the file anew
    // without the tags.
    ASSERT_TRUE(run("exiftool -q -overwrite_original '-DateTimeOriginal=2024:05:01 12:20:30' "
                    "'-OffsetTimeOriginal=+02:00' '-Make=Kelmo Optics' " + shell_quote(dir_ / "exif.jpg")));
  }
  // An APP1 segment of 14 bytes that starts as EXIF and holds nothing readable.
  std::ofstream(dir_ / "garbage.jpg", std::ios::binary) << std::string("\xFF\xD8\xFF\xE1\x00\x10" "Exif\0\0junkjunk", 20);
  std::ofstream(dir_ / "notes.txt") << "not a picture";
  for (const auto& c : cases) {
    const fs::path p = dir_ / c.name;
    // Left untagged, this is one more bare JPEG, so the kind in the table does not apply.
    if (c.name == "exif.jpg" && !exif) {
      EXPECT_EQ(detail::find_capture_source(p).kind, Kind::None) << c.name;
      continue;
    }
    EXPECT_EQ(detail::find_capture_source(p).kind, c.kind) << c.name;
    const CaptureFacts host = read_capture_facts(p);
    // Goes straight to the module's reader, past the host's sorting, so a file with facts that the
    // host sorts out as None shows up as a difference.
    const CaptureFacts inside = (*module)->read_capture_facts(p);
    EXPECT_EQ(host.captured_at_ms, inside.captured_at_ms) << c.name;
    EXPECT_EQ(host.offset_minutes, inside.offset_minutes) << c.name;
    EXPECT_EQ(host.camera_make, inside.camera_make) << c.name;
    EXPECT_EQ(host.camera_model, inside.camera_model) << c.name;
  }
  // Two equal answers could both be empty; these fixed values prove that facts were really read.
  if (exif) {
    const CaptureFacts f = read_capture_facts(dir_ / "exif.jpg");
    EXPECT_EQ(f.captured_at_ms, kWhen);
    EXPECT_EQ(f.camera_make, "Kelmo Optics");
  }
  EXPECT_EQ(read_capture_facts(dir_ / "a.mov").captured_at_ms, kWhen);
  EXPECT_EQ(detail::find_capture_source(dir_.path()).kind, Kind::None);  // a folder
}

}  // namespace
}  // namespace kz::platform
