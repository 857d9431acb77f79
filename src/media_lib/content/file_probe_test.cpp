/*
 * Runs the one-time probe on files built on the spot with ffmpeg, exiftool and the library's own
 * encryption, and compares its answers with those of independent tools such as ffprobe, sha256sum
 * and stat. The fixture owns a temporary folder that a test fills before it probes, and its SetUp
 * skips the test where ffmpeg or ffprobe is not installed. The cases run from plain media through
 * turned and stretched pictures to empty, broken, encrypted and non-regular files. One test stops
 * a hash under way from a second thread, and the last checks how format codes are grouped.
 */
#include "media_lib/content/file_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app-support/cancellation.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/encrypt.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support/file_info.hpp"
#include "test-support/env.hpp"

namespace kz::media_lib {
namespace {

using kz::fs_support::testing::command_output;
using kz::fs_support::testing::have_tool;
using kz::fs_support::testing::shell_quote;

namespace fs = std::filesystem;
namespace mc = fs_support::mime_code;



// The digest comes from the sha256sum tool, so the expected value does not depend on the code
// under test; cut keeps the 64 hex digits and drops the file name printed after them.
std::string sha256sum(const fs::path& p) { return command_output("sha256sum " + shell_quote(p) + " | cut -c1-64"); }

class FileProbeTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the bodies use ffmpeg and ffprobe
  // without asking again; the two tests that need exiftool look for it themselves.
  void SetUp() override {
    e2e_core::testing::install_app_config();  // the application installs it at start-up
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // Builds a file with ffmpeg, which picks the container from the extension of `name`. `args`
  // reaches the shell as it stands, so a path inside it must already be quoted, as the turned
  // clip's input is. A failed run is recorded with EXPECT because ASSERT cannot be used in a
  // function that returns a value; the path is returned even then.
  fs::path make(const std::string& name, const std::string& args) {
    const fs::path p = dir_ / name;
    EXPECT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y " + args + " " + shell_quote(p)).c_str()), 0) << name;
    return p;
  }
  // ffprobe's view of the first stream's entry (width, height) or the container's duration.
  std::string ffprobe(const fs::path& p, const std::string& entry) {
    const std::string section = entry == "duration" ? "format=duration" : "stream=" + entry;
    return command_output("ffprobe -v error -select_streams v:0 -show_entries " + section + " -of csv=p=0 " + shell_quote(p));
  }
  ::kz::testing::TempDir dir_;
};

TEST_F(FileProbeTest, MediaFilesGiveTheirFactsAndHash) {
  // `pixels` and `duration` say which facts are compared for the format: a still picture has no
  // length to check, and a sound file must come back without a width.
  struct Case {
    const char* name;
    std::string args;
    int64_t code;
    int64_t file_type;
    bool pixels;
    bool duration;
  };
  const Case cases[] = {
      {"a.png", "-f lavfi -i color=red:s=64x48 -frames:v 1", mc::kPng, 1, true, false},
      {"a.gif", "-f lavfi -i color=red:s=40x30 -frames:v 1", mc::kGif, 1, true, false},
      {"a.webp", "-f lavfi -i color=red:s=50x20 -frames:v 1", mc::kWebp, 1, true, false},
      {"a.jpg", "-f lavfi -i color=red:s=33x17 -frames:v 1", mc::kJpeg, 1, true, false},
      {"a.mp4", "-f lavfi -i color=red:s=64x48:d=1.5 -pix_fmt yuv420p", mc::kMp4Video, 2, true, true},
      {"a.mov", "-f lavfi -i color=red:s=32x32:d=1 -metadata creation_time=2024-05-01T10:20:30Z", mc::kQuickTime, 2,
       true, true},
      {"a.m4a", "-f lavfi -i sine=d=1.2 -c:a aac", mc::kMp4Audio, 4, false, true},
      {"a.flac", "-f lavfi -i sine=d=1", mc::kFlac, 4, false, true},
      {"a.mp3", "-f lavfi -i sine=d=1", mc::kMp3, 4, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = make(c.name, c.args);
    auto m = probe_new_file(p);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->path, p);
    EXPECT_EQ(m->file_name, c.name);
    EXPECT_EQ(m->storage_kind, StorageKind::Reference);
    EXPECT_FALSE(m->is_vault);
    EXPECT_EQ(m->content_hash, sha256sum(p));
    EXPECT_EQ(m->byte_size, static_cast<int64_t>(fs::file_size(p)));
    EXPECT_EQ(m->mime_code, c.code);
    EXPECT_EQ(m->file_type, c.file_type);
    const auto id = fs_support::file_device_inode(p);
    EXPECT_EQ(m->device_id, id.device);
    EXPECT_EQ(m->inode, id.inode);
    ASSERT_TRUE(m->modified_at_ms);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The time is in whole milliseconds, with the rest cut off and not rounded: 5 s and 999,999 ns
    // give 5000.
    EXPECT_EQ(*m->modified_at_ms, int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
    ASSERT_TRUE(m->media);
    if (c.pixels) {
      // An absent width becomes "-1", which matches nothing ffprobe prints for a picture, so the
      // check fails without reading an empty optional.
      EXPECT_EQ(std::to_string(m->media->width.value_or(-1)), ffprobe(p, "width"));
      EXPECT_EQ(std::to_string(m->media->height.value_or(-1)), ffprobe(p, "height"));
    } else {
      EXPECT_FALSE(m->media->width);
    }
    if (c.duration) {
      ASSERT_TRUE(m->media->duration_seconds);
      // The tool's answer arrives as decimal text, so the two lengths are compared within a
      // millisecond and not for equality.
      EXPECT_NEAR(*m->media->duration_seconds, std::stod(command_output("ffprobe -v error -show_entries format=duration -of "
                                                                 "csv=p=0 " + shell_quote(p))), 0.001);
    }
  }
  // The clip made in the loop is still in the folder. Its creation_time ends in Z, so 10:20:30 is
  // already UTC and the offset is 0 minutes.
  auto mov = probe_new_file(dir_ / "a.mov");
  ASSERT_TRUE(mov);
  EXPECT_EQ(mov->captured_at_ms, 1'714'558'830'000);
  EXPECT_EQ(mov->capture.offset_minutes, 0);
}

TEST_F(FileProbeTest, JpegCarriesItsExifCaptureFacts) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const fs::path p = make("exif.jpg", "-f lavfi -i color=red:s=32x24 -frames:v 1");
  // The tags hold a local time and its offset: 12:20:30 at +02:00 is 10:20:30 UTC, the same
  // instant as in the .mov clip of the test above, while the offset is kept apart as 2 * 60 = 120
  // minutes.
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original '-DateTimeOriginal=2024:05:01 12:20:30' "
                         "'-OffsetTimeOriginal=+02:00' '-Make=Kelmo' '-Model=KZ 1' " + shell_quote(p)).c_str()),
            0);
  auto m = probe_new_file(p);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->captured_at_ms, 1'714'558'830'000);
  EXPECT_EQ(m->capture.offset_minutes, 120);
  EXPECT_EQ(m->capture.camera_make, command_output("exiftool -s3 -Make " + shell_quote(p)));
  EXPECT_EQ(m->capture.camera_model, "KZ 1");
  EXPECT_EQ(m->content_hash, sha256sum(p));
}

// A photo is catalogued with the size it is shown at: orientations 5 to 8 turn it by a quarter
// (as a turned clip is), whether or not its EXIF block also carries capture facts.
TEST_F(FileProbeTest, PhotosAreSizedAsTheirOrientationTagShowsThem) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (const bool with_facts : {false, true}) {
      const std::string name = "o" + std::to_string(orientation) + (with_facts ? "f" : "");
      SCOPED_TRACE(name);
      // The sides differ so that a swap shows: 625x275 must come back as 275x625 from orientation
      // 5 on, whereas a square picture would pass either way.
      const fs::path p = make(name + ".jpg", "-f lavfi -i testsrc=s=625x275 -frames:v 1");
      const std::string facts = with_facts ? "'-DateTimeOriginal=2024:05:01 12:20:30' '-Make=Kelmo' " : "";
      // With -n exiftool takes the orientation as the bare number instead of its wording.
      ASSERT_EQ(std::system(("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(orientation) + " " +
                             facts + shell_quote(p)).c_str()),
                0);
      auto m = probe_new_file(p);
      ASSERT_TRUE(m) << m.error().message;
      ASSERT_TRUE(m->media);
      const bool quarter = orientation >= 5;
      EXPECT_EQ(m->media->width, quarter ? 275 : 625);
      EXPECT_EQ(m->media->height, quarter ? 625 : 275);
      EXPECT_EQ(m->capture.camera_make.has_value(), with_facts);
    }
  }
}

// A clip is catalogued with the size it is shown at, the shape of its cover: its pixels widened
// or narrowed by their aspect, then turned by its display matrix.
TEST_F(FileProbeTest, ClipsAreSizedAsTheirPixelAspectShowsThem) {
  struct Case {
    const char* name;
    std::string args;
    int64_t width;
    int64_t height;
  };
  const std::string x264 = " -pix_fmt yuv420p -c:v libx264 -preset ultrafast";
  // With a pixel aspect of 4/3, 1440 columns are shown as 1440 * 4 / 3 = 1920; with 64/45, 720
  // become 1024, and the height stays. The turned clip is copied from pal.mp4, so its row must
  // come after that one; the quarter turn makes 576x1024 of 1024x576.
  const Case cases[] = {
      {"square.mp4", "-f lavfi -i testsrc2=size=640x360:rate=10 -t 1 -vf setsar=1/1" + x264, 640, 360},
      {"hdv.mp4", "-f lavfi -i testsrc2=size=1440x1080:rate=10 -t 1 -vf setsar=4/3" + x264, 1920, 1080},
      {"pal.mp4", "-f lavfi -i testsrc2=size=720x576:rate=10 -t 1 -vf setsar=64/45" + x264, 1024, 576},
      {"pal_turned.mp4", "-i " + shell_quote(dir_ / "pal.mp4") + " -c copy -metadata:s:v:0 rotate=90", 576, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = make(c.name, c.args);
    auto m = probe_new_file(p);
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_TRUE(m->media);
    EXPECT_EQ(m->media->width, c.width);
    EXPECT_EQ(m->media->height, c.height);
  }
}

TEST_F(FileProbeTest, OddFilesAndNonFiles) {
  std::ofstream(dir_ / "empty.bin", std::ios::binary);
  // Two kinds of broken video are tried: 5000 equal letters under a video's name, and a real clip
  // cut down to its first 300 bytes.
  std::ofstream(dir_ / "garbage.mp4", std::ios::binary) << std::string(5000, 'x');
  const fs::path truncated = make("t.mp4", "-f lavfi -i color=red:s=64x48:d=1 -pix_fmt yuv420p");
  fs::resize_file(truncated, 300);

  auto empty = probe_new_file(dir_ / "empty.bin");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->byte_size, 0);
  // SHA-256 is defined for zero bytes of input too, so an empty file has a hash like any other and
  // must not come back without one.
  EXPECT_EQ(empty->content_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(empty->mime_code);
  ASSERT_TRUE(empty->media);  // probed, nothing found
  EXPECT_FALSE(empty->media->width);
  EXPECT_FALSE(empty->media->duration_seconds);

  for (const char* name : {"garbage.mp4", "t.mp4"}) {
    auto m = probe_new_file(dir_ / name);
    ASSERT_TRUE(m) << name << ": " << m.error().message;  // a file without facts is still a file
    EXPECT_EQ(m->content_hash, sha256sum(dir_ / name)) << name;
    // No media record at all passes as well as a record without a duration; what must not appear
    // is a length for a broken clip.
    EXPECT_FALSE(m->media && m->media->duration_seconds) << name;
  }

  // Nobody writes to this FIFO, so a plain open for reading would wait without end; the type has
  // to be looked at first.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  const std::pair<const char*, const char*> refused[] = {
      {"fifo", "not a regular file"}, {"folder", "not a regular file"}, {"gone.jpg", "could not read the file"}};
  for (const auto& [name, message] : refused) {
    auto m = probe_new_file(dir_ / name);  // a FIFO must not block here
    ASSERT_FALSE(m) << name;
    EXPECT_FALSE(m.error().cancelled());
    EXPECT_NE(m.error().message.find(message), std::string::npos) << name << ": " << m.error().message;
  }

  // With hashing off the size is still 5000, so it must not be taken from the count of bytes
  // hashed.
  auto unhashed = probe_new_file(dir_ / "garbage.mp4", {.hash = false});
  ASSERT_TRUE(unhashed);
  EXPECT_FALSE(unhashed->content_hash);
  EXPECT_EQ(unhashed->byte_size, 5000);
}

TEST_F(FileProbeTest, EncryptedFilesTakeTheirFormatFromTheHeaderThenTheName) {
  const fs::path jpg = make("photo.jpg", "-f lavfi -i color=red:s=32x24 -frames:v 1");
  std::ofstream(dir_ / "notes.bin", std::ios::binary) << "plain words";
  // The key goes to the encryption alone. The probe below is not given it, so what it reports must
  // be readable without decrypting.
  std::array<uint8_t, 32> key{};
  key.fill(7);
  struct Case {
    fs::path input;
    const char* output;
    int64_t code;
  };
  // The name photo.kzib says nothing of the format inside, so kJpeg has to come from the file
  // itself. The plain words of notes.bin are no video, so there kQuickTime has to come from the
  // "mov" left in the name before the last extension.
  const Case cases[] = {{jpg, "photo.kzib", mc::kJpeg}, {dir_ / "notes.bin", "clip.mov.kzib", mc::kQuickTime}};
  for (const auto& c : cases) {
    const fs::path out = dir_ / c.output;
    e2e_core::EncryptFileRequest req{"s", c.input.string(), out.string(), {}, {}};
    auto enc = e2e_core::encrypt_file("vault-a", key, req);
    ASSERT_TRUE(enc) << enc.error();
    auto m = probe_new_file(out);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_TRUE(m->is_vault) << c.output;
    EXPECT_EQ(m->original_format_code, c.code) << c.output;
    EXPECT_FALSE(m->media) << c.output;  // ciphertext is never probed for facts
    EXPECT_EQ(m->content_hash, sha256sum(out)) << c.output;
  }
}

TEST_F(FileProbeTest, CancellationStopsHashingWithinAChunk) {
  const fs::path big = dir_ / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  // At 16 GiB the hash is still running when the other thread sees the first bytes counted and
  // cancels; a small file could be finished by then.
  constexpr uint64_t kSize = 16ull << 30;  // sparse: costs no disk
  fs::resize_file(big, kSize);
  app_support::CancellationToken token;
  std::atomic<uint64_t> counter{0};
  uint64_t at_cancel = 0;
  std::thread canceller([&] {
    while (counter.load() == 0) std::this_thread::yield();  // the hashing has started
    token.cancel();
    // The counter is read after cancel() has returned, so that what is added later is the chunk in
    // flight. The variable itself is not atomic: the test reads it after join(), which orders the
    // two accesses.
    at_cancel = counter.load();
  });
  auto m = probe_new_file(big, {.hash = true, .cancel = &token, .bytes_read = &counter});
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().cancelled());
  EXPECT_EQ(m.error().message, "cancelled");
  // Once cancelled, at most the chunk then in flight is still read.
  EXPECT_LE(counter.load() - at_cancel, 256u * 1024);
  EXPECT_LT(counter.load(), kSize);
}

TEST(FileTypeOfFormat, GroupsFormats) {
  EXPECT_EQ(file_type_of_format(mc::kHeic), 1);
  EXPECT_EQ(file_type_of_format(mc::kQuickTime), 2);
  EXPECT_EQ(file_type_of_format(mc::kPdf), 3);
  EXPECT_EQ(file_type_of_format(mc::kFlac), 4);
  // A ZIP archive and the code 0 belong to none of the four groups and give an empty answer, not a
  // default group.
  EXPECT_EQ(file_type_of_format(mc::kZip), std::nullopt);
  EXPECT_EQ(file_type_of_format(0), std::nullopt);
}

}  // namespace
}  // namespace kz::media_lib
