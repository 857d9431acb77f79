#include "media_lib/media/backup_claim.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fs-support-testing/files.hpp"
#include "media_lib/media/backup_destination.hpp"
#include "media_lib/media/backup_service.hpp"
#include "media_lib/media/backup_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using fs_support::testing::write_plain_file;

class BackupClaimTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    dest_ = dir_ / "Elsewhere";
    fs::create_directories(dest_);
  }
  MediaClaimReport claim() {
    auto r = claim_backup_copies(*db_, dest_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : MediaClaimReport{};
  }
  int64_t endpoint() { return scalar("SELECT id FROM storage_endpoints WHERE provider = 'backup'"); }
  fs::path dest_;
};

TEST_F(BackupClaimTest, AFolderFilledByABackupIsAllKnown) {
  const int64_t a = add_file_item("a.jpg", "alpha");
  const int64_t b = add_file_item("b.jpg", "beta");
  auto backed = backup_media_to_folder(*db_, std::vector<int64_t>{a, b}, dest_);
  ASSERT_TRUE(backed);
  ASSERT_EQ(backed->copied.size(), 2u);
  const auto r = claim();
  EXPECT_EQ(r.claimed, 0);
  EXPECT_EQ(r.already_known, 2);
  EXPECT_EQ(r.unmatched, 0);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(media_claim_report_json(r).dump(),
            R"({"endpointLabel":"Elsewhere","claimed":0,"alreadyKnown":2,"unmatched":0,"failures":[]})");
}

TEST_F(BackupClaimTest, MatchingFilesAreClaimedWhereTheyLieAndOthersAreUnmatched) {
  const int64_t photo = add_file_item("photo.jpg", "photo bytes");
  const int64_t twin1 = add_file_item("twin1.jpg", "same bytes");
  const int64_t twin2 = add_file_item("twin2.jpg", "same bytes");
  const int64_t sealed = add_file_item("movie.kze", "plain movie", {.vault = true});
  exec("UPDATE locations SET storage_kind = 'vault', crypto_scheme = 'kzib-v1', ciphertext_hash = '" +
       fs_support::sha256_file(file_of(photo)).value() + "x' WHERE id = " + std::to_string(location_of(sealed)));
  write_plain_file(dest_ / "renamed photo.jpg", "photo bytes");
  fs::create_directories(dest_ / "ab/cd");
  write_plain_file(dest_ / "ab/cd/twin.jpg", "same bytes");
  write_plain_file(dest_ / "notes.txt", "not in the library");
  write_plain_file(dest_ / ".DS_Store", "folder metadata");
  write_plain_file(dest_ / backup_temporary_name("0f0f"), "photo bytes");  // a backup in progress
  fs::create_directory_symlink(dir_ / "lib", dest_ / "link");  // never followed

  const auto r = claim();
  EXPECT_EQ(r.claimed, 2);
  EXPECT_EQ(r.already_known, 0);
  EXPECT_EQ(r.unmatched, 2);
  EXPECT_TRUE(r.failures.empty());
  const std::string ep = std::to_string(endpoint());
  EXPECT_EQ(text("SELECT blob_key || '|' || file_name || '|' || storage_kind FROM locations WHERE endpoint_id = " +
                 ep + " AND resource_id = " + master_of(photo)),
            "renamed photo.jpg|renamed photo.jpg|managed");
  // The hash matches two items: the copy of the lowest location id wins; the key is the path
  // below the mount.
  EXPECT_EQ(text("SELECT blob_key FROM locations WHERE endpoint_id = " + ep + " AND resource_id = " + master_of(twin1)),
            "ab/cd/twin.jpg");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM locations WHERE endpoint_id = " + ep + " AND resource_id = " +
                   master_of(twin2)),
            0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM location_observations o JOIN locations l ON l.id = o.location_id WHERE "
                   "l.endpoint_id = " + ep + " AND json_extract(o.data, '$.verified_hash_ok') = 1"),
            2);

  // A second claim finds both known.
  const auto again = claim();
  EXPECT_EQ(again.claimed, 0);
  EXPECT_EQ(again.already_known, 2);
}

TEST_F(BackupClaimTest, AFileMatchedThroughItsCiphertextBecomesAVaultCopy) {
  const int64_t sealed = add_file_item("movie.kze", "ciphertext bytes", {.vault = true});
  const std::string hash = fs_support::sha256_file(file_of(sealed)).value();
  exec("UPDATE locations SET storage_kind = 'vault', crypto_scheme = 'kzib-v1', ciphertext_hash = '" + hash +
       "' WHERE id = " + std::to_string(location_of(sealed)));
  exec("UPDATE contents SET hash = 'plaintext-hash' WHERE hash = '" + hash + "'");
  write_plain_file(dest_ / "x.kze", "ciphertext bytes");
  EXPECT_EQ(claim().claimed, 1);
  EXPECT_EQ(text("SELECT storage_kind || '|' || crypto_scheme || '|' || hex(scope_tag) FROM locations WHERE "
                 "endpoint_id = " + std::to_string(endpoint())),
            "vault|kzib-v1|5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A");
}

TEST_F(BackupClaimTest, ADestinationThatIsNoFolderFailsTheClaim) {
  auto r = claim_backup_copies(*db_, dest_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The backup destination is not a folder.");
}

TEST_F(BackupClaimTest, PlaintextCopiesCountUnencryptedCopiesOutsideTheItemsOwnPlaces) {
  const int64_t item = add_file_item("clip.mp4", "clip");
  auto none = plaintext_backup_copies(*db_, item);
  ASSERT_TRUE(none);
  EXPECT_EQ(plaintext_copies_json(*none).dump(), R"({"count":0,"devices":[]})");

  // An encrypted copy elsewhere does not count; two plain copies on one disk count twice, the
  // disk once.
  const int64_t enc = add_disk_copy(item);
  exec("UPDATE locations SET crypto_scheme = 'kzib-v1', storage_kind = 'vault' WHERE id = " + std::to_string(enc));
  EXPECT_EQ(plaintext_backup_copies(*db_, item)->count, 0);
  add_disk_copy(item);
  const int64_t second = add_disk_copy(item);
  exec("UPDATE locations SET blob_key = 'other/clip.mp4' WHERE id = " + std::to_string(second));
  auto two = plaintext_backup_copies(*db_, item);
  ASSERT_TRUE(two);
  EXPECT_EQ(plaintext_copies_json(*two).dump(), R"({"count":2,"devices":["Disk"]})");
}

}  // namespace
}  // namespace kz::media_lib::test
