/*
 * Exercises preview creation and cleanup against real files in a temporary folder. The fixture
 * encrypts sample data for one vault, and the tests then decrypt it with prepare_preview, usually
 * with a fixed free-space figure so that results do not depend on the machine's disk. The cases
 * cover naming and permissions, the exact free-space limit, removal of partial output, and cleanup
 * paths that try to leave the preview folder through ".." or links.
 */
#include "e2e-core/preview.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "e2e-core/encrypt.hpp"
#include "test-support/log_capture.hpp"
#include "test_support.hpp"

namespace kz::e2e_core {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::test_key;
using testing::write_bytes;

constexpr uint64_t kMiB = 1024 * 1024;

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_app_config(); }

  // Writes the plaintext and its encrypted copy side by side in dir_, outside the preview folder,
  // so previews() never counts them. The vault name and key must match those the tests pass to
  // prepare_preview.
  fs::path seal(const std::string& name, const Bytes& plain) {
    write_bytes(dir_ / name, plain);
    const fs::path out = dir_ / (name + ".kze");
    EXPECT_TRUE(encrypt_file("vault-a", key_, {"s", (dir_ / name).string(), out.string(), {}, {}}));
    return out;
  }
  // Lists everything in the folder without filtering, so a leftover ".tmp" file shows up as well.
  // A folder that was never created gives an empty list.
  std::vector<fs::path> previews() const {
    std::vector<fs::path> out;
    if (fs::exists(preview_dir_))
      for (const auto& e : fs::directory_iterator(preview_dir_)) out.push_back(e.path());
    return out;
  }
  // With UINT64_MAX the check passes for any file size, since even a saturated need is not greater
  // than it.
  static FreeSpaceProbe fixed(uint64_t bytes) {
    return [bytes](const fs::path&) -> Result<uint64_t> { return bytes; };
  }

  // Must be declared before preview_dir_, whose initialiser uses it.
  testing::TempDir dir_;
  // Neither level exists at the start, so prepare_preview has to create both and the space check
  // has to climb to an existing ancestor.
  fs::path preview_dir_ = dir_ / "cache" / "previews";
  SecretBytes key_ = test_key(0x44);
};

TEST_F(PreviewTest, DecryptsIntoANewFileEachTime) {
  const Bytes plain = pattern_bytes(300000);
  const fs::path sealed = seal("photo.jpg", plain);
  auto a = prepare_preview(preview_dir_, "vault-a", key_, {"s", sealed.string()}, fixed(UINT64_MAX));
  auto b = prepare_preview(preview_dir_, "vault-a", key_, {"s", sealed.string()}, fixed(UINT64_MAX));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b);
  EXPECT_NE(a->temp_path, b->temp_path);
  EXPECT_EQ(fs::path(a->temp_path).parent_path(), preview_dir_);
  const std::string name = fs::path(a->temp_path).filename().string();
  EXPECT_EQ(name.rfind(a->file_id + "-", 0), 0u);
  // The file id, one dash, 32 characters of fresh id and the 13 characters of ".preview.jpeg".
  EXPECT_EQ(name.size(), a->file_id.size() + 1 + 32 + std::string(".preview.jpeg").size());
  // The source was named ".jpg" and the sealed file ends in ".kze", yet the preview gets "jpeg".
  EXPECT_TRUE(name.ends_with(".preview.jpeg"));
  EXPECT_EQ(read_bytes(a->temp_path), plain);
  // Compares the whole permission set, so any group or other access fails the test as well.
  EXPECT_EQ(fs::status(a->temp_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(a->plaintext_size, plain.size());

  // No format code and no extension: the name ends in ".preview".
  write_bytes(dir_ / "blob", pattern_bytes(10));
  ASSERT_TRUE(encrypt_file("vault-a", key_, {"s", (dir_ / "blob").string(), (dir_ / "blob.sealed").string(), {}, {}}));
  auto c = prepare_preview(preview_dir_, "vault-a", key_, {"s", (dir_ / "blob.sealed").string()}, fixed(UINT64_MAX));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->temp_path.ends_with(".preview"));
}

TEST_F(PreviewTest, RefusesWhenTheVolumeLacksRoom) {
  // Plain bytes rather than an encrypted file: the space check looks only at the size, so it must
  // refuse before the content matters.
  write_bytes(dir_ / "one-mib.kze", Bytes(kMiB, 7));
  const PreparePreviewRequest req{"s", (dir_ / "one-mib.kze").string()};
  // A 1 MiB input plus the margin needs 513 MiB, and this is one byte short. In the message the
  // file size is rounded up to 1 MB, while the free space is rounded down from just under 513 to
  // 512.
  auto r = prepare_preview(preview_dir_, "vault-a", key_, req, fixed(512 * kMiB + kMiB - 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not enough free disk space to decrypt this file: it needs 1 MB, 512 MB is free");
  EXPECT_TRUE(previews().empty());
  // One more byte: the check passes (and this file then fails as not encrypted).
  r = prepare_preview(preview_dir_, "vault-a", key_, req, fixed(512 * kMiB + kMiB));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid file magic");
}

TEST_F(PreviewTest, UnknownFreeSpaceStillDecrypts) {
  const fs::path sealed = seal("a.png", pattern_bytes(100));
  // Capture has to start before the call that is expected to log the warning.
  kz::testing::LogCapture logs;
  auto r = prepare_preview(preview_dir_, "vault-a", key_, {"s", sealed.string()},
                           [](const fs::path&) -> Result<uint64_t> { return fail("statvfs failed"); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(logs.count("[plaintext-temp] free space unknown, decrypting anyway: statvfs failed"), 1u);
  // The real probe on this machine.
  EXPECT_TRUE(prepare_preview(preview_dir_, "vault-a", key_, {"s", sealed.string()}));
}

TEST_F(PreviewTest, FailuresLeaveNoFiles) {
  // Zero free space would refuse any existing file, so the open error shows that an input that
  // cannot be examined skips the space check.
  auto missing = prepare_preview(preview_dir_, "vault-a", key_, {"s", (dir_ / "gone.kze").string()}, fixed(0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("failed to open encrypted file: ", 0), 0u);
  // The input "x" does not exist either; the session error shows that the request fields are
  // checked before the file is opened.
  EXPECT_EQ(prepare_preview(preview_dir_, "vault-a", key_, {" ", "x"}, fixed(UINT64_MAX)).error(), "session_id is required");

  // A chunk that does not authenticate: the temporary file is removed again.
  const fs::path sealed = seal("v.mov", pattern_bytes(600000));
  Bytes file = read_bytes(sealed);
  // Flips one bit near the end of the file and leaves the header intact, so opening succeeds and
  // the failure comes during decryption, when the temporary file already exists.
  file[file.size() - 20] ^= 1;
  write_bytes(sealed, file);
  auto r = prepare_preview(preview_dir_, "vault-a", key_, {"s", sealed.string()}, fixed(UINT64_MAX));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to write preview file: decryption failed");
  EXPECT_TRUE(previews().empty());
}

TEST_F(PreviewTest, CleanupStaysInsideThePreviewFolder) {
  const fs::path sealed = seal("c.gif", pattern_bytes(100));
  auto made = prepare_preview(preview_dir_, "vault-a", key_, {"s", sealed.string()}, fixed(UINT64_MAX));
  ASSERT_TRUE(made);

  write_bytes(dir_ / "cache" / "keep.txt", Bytes{1});
  // In order: a file beside the cache, one and two levels climbed with "..", the preview folder
  // itself, and a relative path that does not start with the folder's components.
  const std::string outside[] = {
      (dir_ / "c.gif").string(),
      (preview_dir_ / ".." / "keep.txt").string(),
      (preview_dir_ / "." / ".." / ".." / "c.gif").string(),
      preview_dir_.string(),
      "relative/file",
  };
  for (const std::string& p : outside) {
    auto r = cleanup_preview(preview_dir_, {p});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "temp preview path is outside the managed preview cache");
  }
  EXPECT_TRUE(fs::exists(dir_ / "c.gif"));
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "keep.txt"));

  // Inside, even when spelled with "." and "..": removed; a second removal is fine too.
  const fs::path spelled = preview_dir_ / "." / "sub" / ".." / fs::path(made->temp_path).filename();
  ASSERT_TRUE(cleanup_preview(preview_dir_, {spelled.string()}));
  EXPECT_FALSE(fs::exists(made->temp_path));
  // The folder still exists and only the file is gone, so this goes through the remove-if-exists
  // step.
  EXPECT_TRUE(cleanup_preview(preview_dir_, {made->temp_path}));
  EXPECT_EQ(cleanup_preview(preview_dir_, {"  "}).error(), "temp_path is required");
}

// Links inside the preview folder: a folder link leads elsewhere and is refused; a file link is
// removed itself, never what it points to.
TEST_F(PreviewTest, CleanupResolvesLinksInsideThePreviewFolder) {
  // The folder must exist before links can be placed in it, as no preview is made in this test.
  ASSERT_TRUE(ensure_preview_dir(preview_dir_));
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  write_bytes(elsewhere / "victim.txt", Bytes{1, 2, 3});
  fs::create_directory_symlink(elsewhere, preview_dir_ / "linked");
  fs::create_symlink(elsewhere / "victim.txt", preview_dir_ / "file-link.preview");

  // Both spellings pass the textual check, so the refusal comes from resolving the holding folder,
  // which turns out to be "elsewhere".
  for (const fs::path& p : {preview_dir_ / "linked" / "victim.txt", preview_dir_ / "linked" / "." / "victim.txt"}) {
    auto r = cleanup_preview(preview_dir_, {p.string()});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "temp preview path is outside the managed preview cache");
  }
  EXPECT_TRUE(fs::exists(elsewhere / "victim.txt"));

  ASSERT_TRUE(cleanup_preview(preview_dir_, {(preview_dir_ / "file-link.preview").string()}));
  // symlink_status looks at the link itself; plain exists would follow it to the target and say
  // nothing about whether the link was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(preview_dir_ / "file-link.preview")));
  EXPECT_EQ(read_bytes(elsewhere / "victim.txt"), (Bytes{1, 2, 3}));

  // A preview folder reached through a link of its own still works.
  fs::create_directory_symlink(preview_dir_, dir_ / "cache-link");
  write_bytes(preview_dir_ / "x.preview", Bytes{9});
  // Folder and file are both spelled through the link, so the textual check matches, and then both
  // resolve to the same real folder.
  ASSERT_TRUE(cleanup_preview(dir_ / "cache-link", {(dir_ / "cache-link" / "x.preview").string()}));
  EXPECT_FALSE(fs::exists(preview_dir_ / "x.preview"));
}

}  // namespace
}  // namespace kz::e2e_core
