/*
 * Runs relocate_storage_endpoint on real folders: the fixture's disk tree is copied to a second
 * place and the endpoint is pointed there. The outcome of a call is folded into one string where
 * only acceptance or a refusal text matters, while the stored binding is read straight from the
 * database to show whether anything was written. The service compares actual files, so a test that
 * damages the copied tree needs a fresh copy before the next check.
 */
#include "media_lib/media/endpoint_locate_service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "fs-support-testing/files.hpp"
#include "media_lib/media/backup_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

class EndpointLocateTest : public BackupFixture {
 protected:
  // The order matters: the base sets up the database and the folders, both items must be on the
  // fixture's disk before it is copied, and a_ is added first so that it comes first in the
  // sample.
  void SetUp() override {
    BackupFixture::SetUp();
    a_ = add_file_item("a.mp4", "first file on the disk", {.folder = "D", .endpoint = disk_endpoint_});
    b_ = add_file_item("b.mp4", "second", {.folder = "D", .endpoint = disk_endpoint_});
    moved_ = dir_ / "Moved/Disk";
    // fs::copy creates the target folder itself but not its parents.
    fs::create_directories(moved_.parent_path());
    fs::copy(dir_ / "Volumes/Disk", moved_, fs::copy_options::recursive);
  }

  std::string mount() {
    return text("SELECT mount_path FROM endpoint_bindings WHERE endpoint_id = " + std::to_string(disk_endpoint_));
  }
  // The bracketed markers cannot be mistaken for a refusal sentence, so a wrong outcome shows its
  // kind in the failed comparison.
  std::string refusal(int64_t endpoint, const fs::path& dir) {
    auto r = relocate_storage_endpoint(*db_, endpoint, dir.string());
    if (r) return "<accepted>";
    if (!r.error().is_refusal()) return "<db> " + std::get<sqlite::Error>(r.error().value).message;
    return r.error().refusal();
  }

  int64_t a_ = 0;
  int64_t b_ = 0;
  fs::path moved_;
};

TEST_F(EndpointLocateTest, TheMovedDiskIsAcceptedAndBoundHere) {
  auto r = relocate_storage_endpoint(*db_, disk_endpoint_, moved_.string());
  ASSERT_TRUE(r) << (r.error().is_refusal() ? r.error().refusal() : "db");
  EXPECT_EQ(r->id, disk_endpoint_);
  // The service records the canonical path, so this equality holds only while the test folder is
  // itself reached without links.
  EXPECT_EQ(r->mount_path, moved_.string());
  EXPECT_EQ(r->availability, "online");
  // The two copies are a_ and b_, both added on this endpoint.
  EXPECT_EQ(r->copy_count, 2);
  EXPECT_EQ(mount(), moved_.string());

  // The same folder again: the check time moves on, the answer is the same.
  exec("UPDATE endpoint_bindings SET last_checked_at_ms = 1 WHERE endpoint_id = " + std::to_string(disk_endpoint_));
  auto again = relocate_storage_endpoint(*db_, disk_endpoint_, moved_.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(storage_endpoint_view_json(*again), storage_endpoint_view_json(*r));
  // The time was set back to 1, so any current clock value is greater and the test need not wait
  // between the two calls.
  EXPECT_GT(scalar("SELECT last_checked_at_ms FROM endpoint_bindings WHERE endpoint_id = " +
                   std::to_string(disk_endpoint_)),
            1);
}

// Each case spoils one thing and expects the refusal of exactly that check, with the old binding
// untouched.
TEST_F(EndpointLocateTest, RefusalsLeaveTheBindingAlone) {
  const std::string before = mount();
  const fs::path a = moved_ / "media/a.mp4";
  const std::string not_like = "This does not look like that device — ";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int64_t endpoint;
    fs::path dir;
    std::string want;
  };
  const int64_t disk = disk_endpoint_;
  // The cases follow the order of the checks. "FIRST FILE ON THE DISK" has the same 22 characters
  // as the original text, so it passes the size check and fails only on the hash, while "short"
  // with 5 already fails on size.
  std::vector<Case> cases = {
      {"local root", [] {}, 1, moved_, "This library's own storage cannot be relocated here."},
      {"missing folder", [] {}, disk, dir_ / "nowhere", "That is not a folder."},
      {"a file", [] {}, disk, a, "That is not a folder."},
      {"unknown endpoint", [] {}, 9999, moved_, "That device is no longer in the library."},
      {"copy missing", [&] { fs::remove(a); }, disk, moved_, not_like + a.string() + " is not there."},
      {"copy is a folder", [&] { fs::remove(a); fs::create_directory(a); }, disk, moved_, a.string() + " is not a file."},
      {"other size", [&] { fs_support::testing::write_plain_file(a, "short"); }, disk, moved_,
       not_like + a.string() + " is a different size."},
      {"other content", [&] { fs_support::testing::write_plain_file(a, "FIRST FILE ON THE DISK"); }, disk, moved_,
       not_like + a.string() + " holds different content."},
  };
  for (auto& c : cases) {
    // The tree is rebuilt for every case because the earlier ones delete or overwrite a.mp4. It is
    // removed first, since fs::copy without an overwrite option fails on files that exist.
    fs::remove_all(moved_);
    fs::copy(dir_ / "Volumes/Disk", moved_, fs::copy_options::recursive);
    c.arrange();
    EXPECT_EQ(refusal(c.endpoint, c.dir), c.want) << c.name;
    EXPECT_EQ(mount(), before) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM endpoint_bindings WHERE endpoint_id = 9999"), 0) << c.name;
  }
}

// The folder exists and this endpoint holds no copies, so the tombstone alone can cause the
// refusal.
TEST_F(EndpointLocateTest, ATombstonedEndpointGetsNoBinding) {
  exec("UPDATE storage_endpoints SET deleted_hlc = 'z' WHERE id = " + std::to_string(offline_endpoint_));
  EXPECT_EQ(refusal(offline_endpoint_, moved_), "That device is no longer in the library.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM endpoint_bindings WHERE endpoint_id = " + std::to_string(offline_endpoint_)),
            0);
}

TEST_F(EndpointLocateTest, AnEndpointWithoutCopiesTakesAnyFolderAndSizeZeroIsNotCompared) {
  // The offline endpoint holds no copy: any folder will do.
  EXPECT_EQ(refusal(offline_endpoint_, dir_ / "lib"), "<accepted>");

  // A copy recorded with size 0 and no hash is only looked for.
  exec("UPDATE locations SET byte_size = 0, crypto_scheme = 'kzib-v1', ciphertext_hash = NULL WHERE resource_id IN (" +
       master_of(a_) + ", " + master_of(b_) + ")");
  // With a crypto scheme set, the sample takes the ciphertext hash, which is NULL here, and size 0
  // switches off the size comparison. Different bytes of a different length are therefore
  // accepted.
  fs_support::testing::write_plain_file(moved_ / "media/a.mp4", "any length at all");
  EXPECT_EQ(refusal(disk_endpoint_, moved_), "<accepted>");
}

TEST_F(EndpointLocateTest, TheRealPathOfALinkIsRecorded) {
  fs::create_directory_symlink(moved_, dir_ / "link");
  auto r = relocate_storage_endpoint(*db_, disk_endpoint_, (dir_ / "link").string());
  ASSERT_TRUE(r);
  // Canonical on the expected side too, so the test also holds when the temporary folder lies
  // behind a link.
  EXPECT_EQ(mount(), fs::canonical(moved_).string());
}

}  // namespace
}  // namespace kz::media_lib::test
