/*
 * Checks sealed covers from their names to their bytes. The first tests run on plain tables:
 * sealed path, renaming under a new pattern, image type by first bytes. The others share a fixture
 * with one open vault session and a temporary cache; they make covers from plain or encrypted
 * media, read them back through the same session, and look through the folders for plaintext left
 * behind. Two tests drive the decrypting byte source directly, and one feeds in files whose header
 * claims a false size. Tests that render media are skipped without ffmpeg.
 */
#include "e2e/sealed_covers.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <random>

#include "e2e-core/encrypt.hpp"
#include "e2e/e2e_test_support.hpp"
#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;
using video_frame::test::have_ffmpeg;

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The pattern touches the file name alone and the folders stay as they are: "ab/cd/abcd0123.gif"
// with prefix "v" and extension "bin" gives "sealed/ab/cd/v_abcd0123.gif.bin". The plain extension
// stays inside the sealed name, and with an empty pattern only the folder is added.
TEST(SealedNamesTest, SealedPathFollowsThePattern) {
  struct Case {
    std::string plain;
    app::FileNameConfig names;
    std::string sealed;
  };
  const Case cases[] = {
      {"ab/cd/abcd0123.jpg", {"", "kze"}, "sealed/ab/cd/abcd0123.jpg.kze"},
      {"ab/cd/abcd0123.cover", {"clip", "kze"}, "sealed/ab/cd/clip_abcd0123.cover.kze"},
      {"ab/cd/abcd0123.jpg", {"", ""}, "sealed/ab/cd/abcd0123.jpg"},
      {"ab/cd/abcd0123.gif", {"v", "bin"}, "sealed/ab/cd/v_abcd0123.gif.bin"},
      {"lone.jpg", {"", "kze"}, "sealed/lone.jpg.kze"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sealed_thumb_rel(c.plain, c.names), c.sealed) << c.plain;
    EXPECT_TRUE(is_sealed_thumb_rel(c.sealed));
  }
  // The folder has to match as a whole path part: "sealedx/ab.jpg" shares the letters but not the
  // folder, and a bare "sealed" names the folder itself, not a cover in it.
  EXPECT_FALSE(is_sealed_thumb_rel("ab/cd/abcd0123.jpg"));
  EXPECT_FALSE(is_sealed_thumb_rel("sealedx/ab.jpg"));
  EXPECT_FALSE(is_sealed_thumb_rel("sealed"));
}

// A cover's own name has to begin with the names of its last two folders, which is how an old
// prefix is told from the name without knowing the old pattern: in "ab/cd/old_abcd0123.cover.kze"
// the name starts at "abcd". In the last case the first "abcd" is followed by "zz_" and does not
// fit, so the second one, "abcd99", is taken.
TEST(SealedNamesTest, NameChangesUnderANewPattern) {
  const app::FileNameConfig next{"p", "enc"};
  struct Case {
    std::string rel;
    std::optional<std::string> renamed;
  };
  const Case cases[] = {
      {"sealed/ab/cd/abcd0123.jpg.kze", "sealed/ab/cd/p_abcd0123.jpg.enc"},
      {"sealed/ab/cd/old_abcd0123.cover.kze", "sealed/ab/cd/p_abcd0123.cover.enc"},
      {"sealed/ab/cd/abcd0123.webp", "sealed/ab/cd/p_abcd0123.webp.enc"},
      {"sealed/ab/cd/p_abcd0123.jpg.enc", std::nullopt},  // already follows it
      {"sealed/ab/cd/abcd0123.txt.kze", std::nullopt},    // not a cover's extension
      {"sealed/ab/cd/zzzz0123.jpg.kze", std::nullopt},    // the name does not start with its folders
      {"sealed/ab/abcd0123.jpg.kze", std::nullopt},       // one folder only
      {"sealed/abcd0123.jpg.kze", std::nullopt},
      {"ab/cd/abcd0123.jpg", std::nullopt},               // a plain cover
      {"sealed/ab/cd/", std::nullopt},
      {"sealed/x/ab/cd/abcdzz_abcd99.png.kze", "sealed/x/ab/cd/p_abcd99.png.enc"},  // first fitting occurrence
  };
  for (const auto& c : cases) {
    const std::vector<std::string> one{c.rel};
    const auto changes = sealed_cover_name_changes(one, next);
    // No value in the table means the path must be passed over, so the list has to come back empty
    // rather than hold a pair of equal names.
    if (!c.renamed) {
      EXPECT_TRUE(changes.empty()) << c.rel << " -> " << (changes.empty() ? "" : changes[0].second);
      continue;
    }
    ASSERT_EQ(changes.size(), 1u) << c.rel;
    EXPECT_EQ(changes[0].first, c.rel);
    EXPECT_EQ(changes[0].second, *c.renamed);
  }
}

TEST(SealedNamesTest, ImageTypeByMagicBytes) {
  // Four size bytes stand between "RIFF" and "WEBP", 12 bytes in all. They are added as a counted
  // string because a string made from a literal would end at the first zero byte.
  std::string webp12 = std::string("RIFF") + std::string(4, '\0') + "WEBP";
  // One byte short of the WebP mark, so the answer has to fall back to JPEG without reading past
  // the end.
  std::string webp11 = webp12.substr(0, 11);
  struct Case {
    std::string bytes;
    std::string_view mime;
    std::string_view extension;
  };
  const Case cases[] = {
      {"GIF89a...", "image/gif", "gif"},
      {"GIF8", "image/gif", "gif"},
      {"\x89PNG\r\n\x1a\n", "image/png", "png"},
      {webp12, "image/webp", "webp"},
      {webp12 + "VP8 ", "image/webp", "webp"},
      {webp11, "image/jpeg", "jpg"},
      {"BM\x10\x00", "image/bmp", "bmp"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg", "jpg"},
      {"", "image/jpeg", "jpg"},
      {"GIF", "image/jpeg", "jpg"},
  };
  for (const auto& c : cases) {
    const auto b = bytes_of(c.bytes);
    EXPECT_EQ(sniff_image_mime(b), c.mime) << c.bytes.size() << " bytes";
    EXPECT_EQ(cover_extension_for(b), c.extension);
  }
}

// Members are built in the order they are declared, and each leans on those above it: the places
// need the temporary folder, and the note needs the places. The session is opened later, in SetUp,
// from the store declared before it.
class SealedCoverTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = test::open_test_session(store_); }

  // A file encrypted for the test vault beside the plain one.
  fs::path encrypt(const fs::path& plain) {
    // The output path is spelled out here and again in the return value, so the two have to stay
    // the same. The plain file is left in place; a test that wants it gone removes it itself.
    e2e_core::EncryptFileRequest request{session_.id, plain.string(), plain.string() + ".kze", {}, {}};
    auto done = e2e_core::encrypt_file(session_.vault_id, session_.vault_key.span(), request);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return plain.string() + ".kze";
  }

  // The sealed cover's plaintext; fails the test when it cannot be read.
  std::vector<uint8_t> open_cover(const std::string& rel) {
    // A failed read is recorded without ending the test, and an empty vector goes back, so callers
    // can go on to their own checks without unwrapping a missing value.
    auto bytes = read_sealed_thumbnail(session_, places_.thumbnails_dir, rel);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
    return bytes ? *bytes : std::vector<uint8_t>{};
  }

  // Only sealed files in the cache; no plain render in the work folders.
  void expect_only_sealed_files() {
    // Name and content are both checked, since a plain JPEG written under the sealed folder would
    // pass the test of its path alone.
    for (const auto& f : test::files_under(places_.thumbnails_dir)) {
      EXPECT_TRUE(is_sealed_thumb_rel(f)) << f;
      auto raw = fs_support::testing::read_file(places_.thumbnails_dir / f);
      EXPECT_FALSE(test::is_jpeg({raw.begin(), raw.end()})) << f << " is plain";
    }
    EXPECT_TRUE(test::files_under(places_.cover_capture_dir).empty());
    EXPECT_TRUE(test::files_under(places_.preview_dir).empty());
  }

  ::kz::testing::TempDir dir_;
  CoverPlaces places_ = test::places_under(dir_ / "cache");
  CoverWorkNote note_ = begin_cover_work(places_, std::nullopt);
  e2e_core::SessionStore store_;
  e2e_core::VaultSession session_;
};

TEST_F(SealedCoverTest, GeneratedCoversAreSealedAndReadBackAsJpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path image = dir_ / "in/photo.png";
  const fs::path video = dir_ / "in/clip.mp4";
  const fs::path art = dir_ / "in/art.jpg";
  const fs::path song = dir_ / "in/song.mp3";
  const fs::path bare = dir_ / "in/bare.mp3";
  video_frame::test::make_image(image, "1600x900");
  video_frame::test::make_video(video);
  video_frame::test::make_image(art, "300x300");
  video_frame::test::make_audio_with_art(song, art);
  video_frame::test::make_audio(bare);

  struct Case {
    fs::path source;
    std::optional<int64_t> type;
    std::optional<std::string> extension;  // of the plain name inside the sealed one; none: no cover
  };
  // The type code picks the way a cover is made, not the file: the same video gives a cover as a
  // video but none under code 3 or without a code. Audio without artwork is the case where the
  // type fits and there is still nothing to render.
  const Case cases[] = {
      {image, kFileTypeImage, "jpg"}, {video, kFileTypeVideo, "cover"}, {song, kFileTypeAudio, "jpg"},
      {bare, kFileTypeAudio, std::nullopt}, {video, 3, std::nullopt},   {video, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " type " + (c.type ? std::to_string(*c.type) : "none"));
    auto made = generate_sealed_thumbnail(places_, session_, c.type, c.source, note_);
    // Having no cover is a success with an empty optional, so the result must hold a value even in
    // the cases that expect none; only after that is the optional looked at.
    ASSERT_TRUE(made) << made.error();
    if (!c.extension) {
      EXPECT_FALSE(made->has_value());
      continue;
    }
    ASSERT_TRUE(made->has_value());
    const std::string& rel = **made;
    EXPECT_TRUE(rel.starts_with("sealed/")) << rel;
    // A video's cover carries the "cover" extension though its bytes are a JPEG like the others,
    // which is why the content is checked separately below.
    EXPECT_TRUE(rel.ends_with("." + *c.extension + ".kze")) << rel;
    const auto plain = open_cover(rel);
    EXPECT_TRUE(test::is_jpeg(plain));
    EXPECT_EQ(sniff_image_mime(plain), "image/jpeg");
  }
  expect_only_sealed_files();
  // The image was scaled to the grid size.
  EXPECT_EQ(test::files_under(places_.thumbnails_dir).size(), 3u);
}

TEST_F(SealedCoverTest, EncryptedSourcesGiveCoversWithoutPlaintextOnDisk) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path image = dir_ / "in/photo.png";
  const fs::path video = dir_ / "in/clip.mp4";
  video_frame::test::make_image(image, "800x600");
  // Longer than one chunk, so the frame generator reads across chunk boundaries.
  video_frame::test::make_video(video, "640x480", 8);
  const fs::path sealed_image = encrypt(image);
  const fs::path sealed_video = encrypt(video);
  // With the plain originals gone, the covers can only come from the encrypted files.
  fs::remove(image);
  fs::remove(video);

  for (const auto& [source, type] : {std::pair{sealed_image, kFileTypeImage}, std::pair{sealed_video, kFileTypeVideo}}) {
    auto made = decrypt_media_preview(places_, session_, type, source, true, note_);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->has_value());
    EXPECT_TRUE(test::is_jpeg(open_cover(**made)));
  }
  expect_only_sealed_files();

  // Another vault cannot open the file: the core's error comes back and nothing is written.
  e2e_core::SessionStore other_store;
  const auto other = test::open_test_session(other_store, "vault-other");
  // The result itself has to be an error here; an empty optional, meaning that there is no cover
  // to make, would not pass. The count after it stays at two, the image's cover and the video's.
  auto refused = decrypt_media_preview(places_, other, kFileTypeVideo, sealed_video, true, note_);
  EXPECT_FALSE(refused);
  EXPECT_EQ(test::files_under(places_.thumbnails_dir).size(), 2u);
}

TEST_F(SealedCoverTest, DecryptingSourceReadsThePlaintextAtAnyOffset) {
  // Three chunks and a bit of pseudo-random bytes.
  std::vector<uint8_t> plain(3 * 262144 + 1234);
  // A fixed seed gives the same bytes on each run, and bytes without a pattern make a mix-up of
  // chunks or offsets show in the comparison.
  std::mt19937 rng(7);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  const fs::path file = dir_ / "blob.bin";
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before it is encrypted.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), plain.size());
  auto reader = e2e_core::open_encrypted_media(session_, encrypt(file));
  ASSERT_TRUE(reader) << reader.error();
  // The source keeps a reference to the reader, so the reader must outlive it.
  DecryptingByteSource source(*reader);
  ASSERT_EQ(source.size(), plain.size());
  struct Read {
    uint64_t offset;
    size_t length;
    size_t expected;
  };
  // A read may give less than was asked for: from 262134 only 10 bytes are left in the first
  // chunk, and from 787432 only 234 in the file of 787666 bytes. Reading at or past the end gives
  // 0 bytes and no error, so a caller has to go by the returned count.
  const Read reads[] = {
      {0, 100, 100},
      {262144 - 10, 100, 10},  // ends at the chunk's end
      {262144, 70000, 70000},
      {3 * 262144 + 1000, 1000, 234},
      {plain.size(), 10, 0},
      {plain.size() + 50, 10, 0},
      {5, 0, 0},
  };
  for (const auto& r : reads) {
    std::vector<uint8_t> out(r.length);
    auto n = source.read_at(r.offset, out);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, r.expected) << r.offset;
    // Only the bytes reported as read are compared. The offset is held to the plaintext's size,
    // since an iterator 50 bytes past the end would be undefined even for an empty comparison.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + *n, plain.begin() + std::min<uint64_t>(r.offset, plain.size())))
        << r.offset;
  }
}

// The window a cover is rendered through holds plaintext as a range's chunk does: one window at
// a time, counted while it lives and wiped when it is replaced or the source ends.
TEST_F(SealedCoverTest, TheDecryptingSourceHoldsOneWindowAndWipesItWhenDone) {
  std::vector<uint8_t> plain(4 * 262144 + 99);
  std::mt19937 rng(11);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  const fs::path file = dir_ / "window.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), plain.size());
  auto reader = e2e_core::open_encrypted_media(session_, encrypt(file));
  ASSERT_TRUE(reader) << reader.error();
  // The counts reach beyond a single source, so nothing may be held at the start, or the exact
  // numbers below would not be this source's own.
  ASSERT_EQ(e2e_core::plaintext_chunk_counts().live, 0u);
  e2e_core::reset_plaintext_chunk_peak();
  {
    // The inner block ends the source before the last two checks while the reader lives on, so a
    // count of zero afterwards is owed to the source alone.
    DecryptingByteSource source(*reader);
    EXPECT_EQ(e2e_core::plaintext_chunk_counts().live, 0u) << "nothing held before the first read";
    // Each offset lies in another chunk than the one before it (0, 3, 0, then the tail), so each
    // read has to replace the window, and going back to chunk 0 shows that it can also move
    // backwards. The last read takes bytes 90 to 98 of the 99 in the tail, the very end of the
    // file.
    for (const uint64_t offset : {uint64_t{10}, uint64_t{3 * 262144 + 5}, uint64_t{20}, uint64_t{4 * 262144 + 90}}) {
      std::vector<uint8_t> out(9);
      auto n = source.read_at(offset, out);
      ASSERT_TRUE(n) << n.error();
      ASSERT_EQ(*n, 9u);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + static_cast<std::ptrdiff_t>(offset))) << offset;
      EXPECT_EQ(e2e_core::plaintext_chunk_counts().live, 1u) << "one window held after reading at " << offset;
    }
  }
  EXPECT_EQ(e2e_core::plaintext_chunk_counts().live, 0u) << "the window was wiped when the source ended";
  EXPECT_EQ(e2e_core::plaintext_chunk_counts().peak, 1u) << "a replaced window went before the next one came";
}

// The highest memory use of the process so far, a mark that never falls. Linux reports it in units
// of 1024 bytes, hence the factor.
uint64_t peak_rss_bytes() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// An edited or damaged vault file can claim any plaintext size in its header. Making a cover of
// it, or reading a sealed cover like it, is refused as a file cut short, before anything is sized
// by the claim, and the next cover is made as before.
TEST_F(SealedCoverTest, AFileClaimingMoreThanItHoldsGivesNoCoverAndTakesNoMemory) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path image = dir_ / "in/photo.png";
  const fs::path video = dir_ / "in/clip.mp4";
  const fs::path art = dir_ / "in/art.jpg";
  video_frame::test::make_image(image, "320x240");
  video_frame::test::make_video(video);
  video_frame::test::make_image(art, "64x48");
  const fs::path sealed_image = encrypt(image);
  const fs::path sealed_video = encrypt(video);
  const std::string cover_rel = "sealed/ab/cd/abcd0001.jpg.kze";
  // The sound cover is kept as the master for the bad copies and is read again at the end. Its
  // folder exists from here on, so a bad copy can be put beside it.
  ASSERT_TRUE(seal_file_for_session(session_, art, places_.thumbnails_dir / cover_rel));
  const std::string cut_off = "failed to read encrypted chunk: unexpected end of file";

  ASSERT_EQ(e2e_core::plaintext_chunk_counts().live, 0u);
  e2e_core::reset_plaintext_chunk_peak();
  // Taken after the media are made and encrypted, so that their memory is already in the mark. As
  // the mark only rises, the unsigned difference below cannot wrap.
  const uint64_t rss_before = peak_rss_bytes();
  for (const uint64_t claim : test::kClaimedSizes) {
    SCOPED_TRACE("claiming " + std::to_string(claim) + " bytes");
    const fs::path bad_image = dir_ / "bad/photo.kze";
    const fs::path bad_video = dir_ / "bad/clip.kze";
    const std::string bad_cover_rel = "sealed/ab/cd/abcd0002.jpg.kze";
    fs::create_directories(dir_ / "bad");
    // Each round starts again from sound copies, because the claim is written into the files
    // themselves. The names are reused, and without overwrite_existing the second round would
    // throw.
    fs::copy_file(sealed_image, bad_image, fs::copy_options::overwrite_existing);
    fs::copy_file(sealed_video, bad_video, fs::copy_options::overwrite_existing);
    fs::copy_file(places_.thumbnails_dir / cover_rel, places_.thumbnails_dir / bad_cover_rel,
                  fs::copy_options::overwrite_existing);
    for (const fs::path& p : {bad_image, bad_video, places_.thumbnails_dir / bad_cover_rel}) {
      test::claim_plaintext_size(p, claim);
    }
    for (const auto& [source, type] : {std::pair{bad_image, kFileTypeImage}, std::pair{bad_video, kFileTypeVideo}}) {
      // The image and the video take different roads, one decrypted into memory and one read
      // through the byte source, yet both must end with the same error as the sealed cover read
      // below.
      auto made = decrypt_media_preview(places_, session_, type, source, true, note_);
      ASSERT_FALSE(made) << source.filename();
      EXPECT_EQ(made.error(), cut_off) << source.filename();
    }
    auto read = read_sealed_thumbnail(session_, places_.thumbnails_dir, bad_cover_rel);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), cut_off);
  }
  EXPECT_EQ(e2e_core::plaintext_chunk_counts().peak_bytes, 0u) << "no plaintext buffer was sized by a claim";
  // The shift makes 64 MiB, the room left for ordinary work over all the claims together.
  EXPECT_LT(peak_rss_bytes() - rss_before, uint64_t{64} << 20) << "memory stayed small";

  // The files as they are still give covers.
  for (const auto& [source, type] : {std::pair{sealed_image, kFileTypeImage}, std::pair{sealed_video, kFileTypeVideo}}) {
    // The same session and the same note are used as in the refused attempts, so a refusal must
    // not leave either of them unusable.
    auto made = decrypt_media_preview(places_, session_, type, source, true, note_);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->has_value());
    EXPECT_TRUE(test::is_jpeg(open_cover(**made)));
  }
  EXPECT_TRUE(test::is_jpeg(open_cover(cover_rel)));
  EXPECT_TRUE(test::files_under(places_.preview_dir).empty());
  EXPECT_TRUE(test::files_under(places_.cover_capture_dir).empty());
}

TEST_F(SealedCoverTest, ReadingRefusesPathsOutsideTheCacheAndPlainFiles) {
  fs::create_directories(dir_ / "cache");
  std::ofstream(dir_ / "cache" / "secret.jpg") << "outside";
  struct Case {
    std::string rel;
    std::string error_start;
  };
  // "sealed/../../secret.jpg" begins in the right folder and still climbs out, so the start of a
  // path proves nothing. The absolute path matters because joining one to a folder with the
  // filesystem library drops the folder. The messages are compared whole, not just by their start.
  const Case cases[] = {
      {"", "thumbnail path is empty"},
      {"../secret.jpg", "thumbnail path escapes the cache directory"},
      {"sealed/../../secret.jpg", "thumbnail path escapes the cache directory"},
      {(dir_ / "cache" / "secret.jpg").string(), "thumbnail path escapes the cache directory"},
  };
  for (const auto& c : cases) {
    auto r = read_sealed_thumbnail(session_, places_.thumbnails_dir, c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error(), c.error_start) << c.rel;
  }
  // A plain file under the sealed folder is not a sealed cover.
  fs::create_directories(places_.thumbnails_dir / "sealed/ab/cd");
  // Folder and name both fit a sealed cover; only the content does not, so the refusal has to come
  // from opening the file.
  std::ofstream(places_.thumbnails_dir / "sealed/ab/cd/abcd.jpg.kze") << "\xFF\xD8\xFF plain";
  EXPECT_FALSE(read_sealed_thumbnail(session_, places_.thumbnails_dir, "sealed/ab/cd/abcd.jpg.kze"));
}

TEST_F(SealedCoverTest, SealingAMissingSourceFailsAndLeavesNoFile) {
  // The error has to name the missing source, and the check after it shows that not even an empty
  // destination was created.
  auto r = seal_file_for_session(session_, dir_ / "nope.jpg", places_.thumbnails_dir / "sealed/x.kze");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plaintext thumbnail missing: " + (dir_ / "nope.jpg").string());
  EXPECT_TRUE(test::files_under(places_.thumbnails_dir).empty());
}

}  // namespace
}  // namespace kz::e2e
