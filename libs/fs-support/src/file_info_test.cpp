/*
 * Checks the file inspection helpers against outside evidence: hashes against sha256sum, device
 * and inode numbers against stat, and sniffed format codes against files that command line tools
 * write on the spot. Tests that need files make their own TempDir and fill it before asking the
 * helper. Hand-made headers then cover what real tools seldom produce, such as cut-off or unknown
 * brands, while the extension table passes names alone, with no files made for them.
 */
#include "fs-support/file_info.hpp"

#include <gtest/gtest.h>

#include <random>

#include <sys/stat.h>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"

namespace kz::fs_support {
namespace {

namespace fs = std::filesystem;

using kz::testing::TempDir;
using testing::run_command;
using testing::write_plain_file;

// Inside single quotes the shell takes blanks and characters such as $ literally; the path itself
// must hold no single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(FileInfoTest, Sha256MatchesSha256sumAndCountsProgress) {
  TempDir dir;
  const fs::path f = dir.path() / "big.bin";
  // 3145728 + 12345 = 3158073 bytes, an odd number, so a reader that works in blocks of an even
  // size ends with a partly filled one.
  std::string data(3 * 1024 * 1024 + 12345, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (auto& c : data) c = static_cast<char>(gen());
  write_plain_file(f, data);

  int status = -1;
  const std::string tool = run_command("sha256sum " + quoted(f), &status);
  ASSERT_EQ(status, 0);
  std::atomic<uint64_t> counter{100};  // a shared counter keeps what it had
  const auto digest = sha256_file_with_progress(f, counter);
  ASSERT_TRUE(digest);
  // sha256sum prints the 64 hex digits first and the file name after them.
  EXPECT_EQ(*digest, tool.substr(0, 64));
  // The hash adds to the counter instead of resetting it: 100 + 3158073 = 3158173.
  EXPECT_EQ(counter.load(), 100 + data.size());
  EXPECT_EQ(sha256_file(f), digest);

  write_plain_file(dir.path() / "empty", "");
  EXPECT_EQ(sha256_file(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir.path() / "absent"), std::nullopt);
  EXPECT_EQ(sha256_file(dir.path()), std::nullopt);  // a folder cannot be read
}

TEST(FileInfoTest, DeviceAndInode) {
  TempDir dir;
  write_plain_file(dir.path() / "f", "x");
  fs::create_symlink(dir.path() / "f", dir.path() / "link");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &st), 0);
  for (const char* name : {"f", "link"}) {  // links are followed
    const auto id = file_device_inode(dir.path() / name);
    EXPECT_EQ(id.device, static_cast<int64_t>(st.st_dev)) << name;
    EXPECT_EQ(id.inode, static_cast<int64_t>(st.st_ino)) << name;
    // The path comes back as it was asked for: for "link" it still ends in "link", although the
    // numbers are those of "f".
    EXPECT_EQ(id.path, (dir.path() / name).string());
  }
  // A file that cannot be found leaves both numbers empty but still fills in the path, where the
  // byte 0xFF, never valid in UTF-8, shows up as U+FFFD.
  const auto none = file_device_inode(dir.path() / "absent\xff");
  EXPECT_FALSE(none.device);
  EXPECT_FALSE(none.inode);
  EXPECT_EQ(none.path, (dir.path() / "absent").string() + "\uFFFD");
}

// One row of the table of real files; a row with an empty command is skipped instead of run.
struct Made {
  const char* name;
  std::string command;  // makes `name` in the current folder
  MimeCode code;
};

TEST(FileInfoTest, SniffsFilesMadeByRealTools) {
  TempDir dir;
  // HEIC support depends on how ImageMagick was built, so its format list is searched for a read
  // and write entry. The match includes the column spacing; when it is not found, the HEIC row is
  // skipped and the test does not fail.
  const bool heic = run_command("convert -list format 2>/dev/null").find("HEIC* HEIC      rw") != std::string::npos;
  // -nostdin keeps ffmpeg from reading the test's own input, and -y lets it overwrite without
  // asking.
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  // The lavfi sources generate picture and sound, so no sample files are needed; 0.1 s at 10
  // frames a second is a single frame.
  const std::string video = "-f lavfi -i testsrc=duration=0.1:size=32x32:rate=10 -pix_fmt yuv420p ";
  const std::string audio = "-f lavfi -i sine=duration=0.1 ";
  const std::vector<Made> table = {
      {"v.mp4", ff + video + "v.mp4", mime_code::kMp4Video},
      {"v.mov", ff + video + "v.mov", mime_code::kQuickTime},
      {"a.m4a", ff + audio + "-c:a aac a.m4a", mime_code::kMp4Audio},
      {"a.mp3", ff + audio + "a.mp3", mime_code::kMp3},  // starts with an ID3 tag
      {"raw.mp3", ff + audio + "-id3v2_version 0 -write_xing 0 raw.mp3", mime_code::kMp3},  // frame header
      {"a.flac", ff + audio + "a.flac", mime_code::kFlac},
      {"i.png", "convert -size 8x8 xc:red i.png", mime_code::kPng},
      {"i.jpg", "convert -size 8x8 xc:red i.jpg", mime_code::kJpeg},
      {"i.gif", "convert -size 8x8 xc:red i.gif", mime_code::kGif},
      {"i.bmp", "convert -size 8x8 xc:red i.bmp", mime_code::kBmp},
      {"i.webp", "convert -size 8x8 xc:red i.webp", mime_code::kWebp},
      {"i.heic", heic ? "convert -size 8x8 xc:red i.heic" : "", mime_code::kHeic},
      {"z.zip", "python3 -c \"import zipfile; zipfile.ZipFile('z.zip','w').writestr('a.txt','hi')\"",
       mime_code::kZip},
      {"d.pdf", "python3 -c \"open('d.pdf','wb').write(b'%PDF-1.4\\n%\\xe2\\xe3\\n1 0 obj\\n')\"", mime_code::kPdf},
      {"r.rar", "python3 -c \"open('r.rar','wb').write(b'Rar!\\x1a\\x07\\x01\\x00' + bytes(8))\"", mime_code::kRar},
      {"w.exe", "python3 -c \"open('w.exe','wb').write(b'MZ\\x90\\x00' + bytes(60))\"", mime_code::kWindowsExe},
      {"true", "cp /bin/true true", mime_code::kElf},
      {"t.txt", "python3 -c \"open('t.txt','w').write('just some text here')\"", mime_code::kUnknown},
  };
  for (const auto& m : table) {
    SCOPED_TRACE(m.name);
    if (m.command.empty()) {
      std::fprintf(stderr, "skipping %s: this ImageMagick cannot write it\n", m.name);
      continue;
    }
    int status = -1;
    // The commands name their output relative to the current folder, so the cd has to come first
    // for the file to land in the TempDir.
    run_command("cd " + quoted(dir.path()) + " && " + m.command + " 2>&1", &status);
    // Stops at the first tool that fails, because sniffing a file that was never made would only
    // hide the cause.
    ASSERT_EQ(status, 0) << m.command;
    const auto code = sniff_format_code(dir.path() / m.name);
    ASSERT_TRUE(code);
    EXPECT_EQ(static_cast<int>(*code), static_cast<int>(m.code));
  }
  // A file that cannot be opened is an error, unlike the text file above, which is read and gives
  // kUnknown.
  const auto missing = sniff_format_code(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(FileInfoTest, SniffEdgesOfLength) {
  TempDir dir;
  struct Case {
    std::string bytes;
    MimeCode code;
  };
  // The explicit lengths matter: without them a literal that starts with a zero byte would become
  // an empty string. The literals are also split after \x14, because the f of "ftyp" is a hex
  // digit and would be taken into the escape.
  const Case cases[] = {
      {"", 0},
      {"\x89PN", 0},                                   // 3 bytes: too short for anything
      {"BM" + std::string(9, 'x'), mime_code::kBmp},  // 11 bytes
      {std::string("\0\0\0\x14" "ftypqt  ", 12), mime_code::kQuickTime},
      {std::string("\0\0\0\x14" "ftypM4B ", 12), mime_code::kMp4Audio},
      {std::string("\0\0\0\x14" "ftypmif1", 12), mime_code::kHeic},
      {std::string("\0\0\0\x14" "ftypcrx ", 12), 0},  // unknown brand
      {std::string("\0\0\0\x14" "ftyp", 8), 0},       // brand cut off
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), mime_code::kWebp},
      {std::string("RIFF\x10\0\0\0WAVE", 12), 0},
      {std::string("\xFF\xFB\x90\x00", 4), mime_code::kMp3},
      {std::string("fLaC\0\0\0\x22", 8), mime_code::kFlac},
      {std::string("\xFF\xFB\x90\x00", 4) + std::string(12, 'x'), mime_code::kMp3},  // 16 bytes, no ftyp
      {"PK\x05\x06" + std::string(18, '\0'), 0},  // an empty zip's end record is not a local header
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path f = dir.path() / ("case" + std::to_string(i++));
    write_plain_file(f, c.bytes);
    const auto code = sniff_format_code(f);
    ASSERT_TRUE(code);
    // The counter has already moved on when the check runs, so i - 1 is the number in the file's
    // name.
    EXPECT_EQ(static_cast<int>(*code), static_cast<int>(c.code)) << i - 1;
  }
}

TEST(FileInfoTest, FormatCodeFromExtension) {
  // The expected codes show the rules: case does not matter, a trailing slash is ignored, a
  // ".part" ending gives way to the extension before it, and a bare ".png" counts as an extension.
  // A name that is not valid UTF-8 gives 0, even with a known ending.
  const std::pair<const char*, MimeCode> cases[] = {
      {"IMG.JPEG", mime_code::kJpeg}, {"README", 0},         {"clip.MP4.part", mime_code::kMp4Video},
      {"photo.tar.gz", 0},            {".png", mime_code::kPng}, {"/a/b/song.Mp3", mime_code::kMp3},
      {"x.heif", mime_code::kHeic},   {"x.m4a", mime_code::kMp4Audio}, {"/", 0},
      {"dir/..", 0},                  {"a.mov/", mime_code::kQuickTime}, {"bad\xff.png", 0},
      {"archive.zip.rar", mime_code::kRar}, {"x.ELF", mime_code::kElf},
  };
  for (const auto& [name, code] : cases)
    EXPECT_EQ(static_cast<int>(format_code_from_extension(name)), static_cast<int>(code)) << name;
}

}  // namespace
}  // namespace kz::fs_support
