#include "media_lib/media/backup_claim.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app-support/event_bus.hpp"

#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_namespace.hpp"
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
            R"({"endpointLabel":"Elsewhere","claimed":0,"alreadyKnown":2,"unmatched":0,"failures":[],"ownFiles":0})");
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

// A folder that holds the library's own files: on the computer's own disk the folder becomes a
// place of its own, and its files match the items' copies on the computer's disk; none of them
// is adopted as a backup of itself. A file there that the library does not record is claimed.
TEST_F(BackupClaimTest, TheLibrarysOwnFilesAreNeverClaimedAsCopiesOfThemselves) {
  const int64_t a = add_file_item("a.jpg", "alpha");
  add_file_item("b.jpg", "beta");
  add_file_item("deep.jpg", "deep", {.folder = "B"});
  write_plain_file(folder_path("A") / "copy of a.jpg", "alpha");  // a second file, not recorded
  write_plain_file(folder_path("A") / "notes.txt", "not in the library");
  dest_ = folder_path("A");

  const auto r = claim();
  EXPECT_EQ(r.claimed, 1);
  EXPECT_EQ(r.already_known, 0);
  EXPECT_EQ(r.unmatched, 4);
  EXPECT_EQ(r.own_files, 3);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(media_claim_report_json(r).dump(),
            R"({"endpointLabel":"A","claimed":1,"alreadyKnown":0,"unmatched":4,"failures":[],"ownFiles":3})");
  EXPECT_EQ(text("SELECT group_concat(blob_key || '>' || resource_id, ',') FROM locations WHERE endpoint_id = " +
                 std::to_string(endpoint())),
            "copy of a.jpg>" + master_of(a));

  // Again: the claimed copy is known, the own files stay the library's own.
  const auto again = claim();
  EXPECT_EQ(again.claimed, 0);
  EXPECT_EQ(again.already_known, 1);
  EXPECT_EQ(again.unmatched, 4);
  EXPECT_EQ(again.own_files, 3);
}

// The same on a volume the library imported from: the folder is that volume's place, whose own
// files match no copy elsewhere. They are told apart from files the library has never seen.
TEST_F(BackupClaimTest, OwnFilesOnAnImportedVolumeAreToldApartFromStrangers) {
  in_namespace([&] {
    const fs::path disk = dir_ / "Volumes/Disk";
    ASSERT_TRUE(fs_support::testing::mount_tmpfs("kz-claim-disk", disk.c_str()));
    fs_support::set_volume_roots({{(dir_ / "Volumes").string()}, (dir_ / "gvfs").string(), (dir_ / "home").string()});
    const auto probe = fs_support::probe_volume(disk);
    ASSERT_TRUE(probe) << "the mounted disk is a volume";
    // The fixture's disk is that volume, as an import from it registers it.
    exec("UPDATE storage_endpoints SET provider = 'filesystem', stable_key = '" + probe->key +
         "' WHERE id = " + std::to_string(disk_endpoint_));
    fs::create_directories(folder_path("D"));
    add_file_item("clip.mp4", "clip bytes", {.folder = "D", .endpoint = disk_endpoint_});
    add_file_item("song.mp3", "song bytes", {.folder = "D", .endpoint = disk_endpoint_});
    write_plain_file(folder_path("D") / "readme.txt", "a stranger");
    dest_ = folder_path("D");

    const auto r = claim();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_endpoints"), 3) << "the disk's place is the imported one";
    EXPECT_EQ(r.claimed, 0);
    EXPECT_EQ(r.already_known, 0);
    EXPECT_EQ(r.unmatched, 3);
    EXPECT_EQ(r.own_files, 2);
    EXPECT_TRUE(r.failures.empty());
  });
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

// The walk never enters the kernel's virtual file systems: their "files" are no backups, and
// reading some of them blocks for ever.
TEST_F(BackupClaimTest, TheWalkNeverEntersVirtualFileSystems) {
  for (const char* root : {"/proc", "/sys", "/dev"}) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    const ClaimWalk walk = collect_claim_files(root, {});
    EXPECT_TRUE(walk.files.empty()) << root << " gave " << walk.files.size() << " files, the first "
                                    << (walk.files.empty() ? fs::path() : walk.files.front());
    EXPECT_FALSE(walk.stopped);
  }
  // A virtual file system mounted inside the folder is passed over, the folder's own files are
  // not. The mounts are made in a mount namespace of a child process of its own.
  write_plain_file(dest_ / "notes.txt", "kept");
  fs::create_directories(dest_ / "kernel" / "proc");
  fs::create_directories(dest_ / "kernel" / "sys");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(120);  // a walk that went in would not come back
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (::mount("proc", (dest_ / "kernel" / "proc").c_str(), "proc", 0, nullptr) != 0 ||
        ::mount("sysfs", (dest_ / "kernel" / "sys").c_str(), "sysfs", 0, nullptr) != 0) {
      _exit(77);
    }
    const ClaimWalk walk = collect_claim_files(dest_, {});
    _exit(walk.files.size() == 1 && walk.files[0] == dest_ / "notes.txt" ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the walk did not come back";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace could be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the walk went into the mounted virtual file systems";
}

// A claim stops with the process, and tells its progress while it walks and hashes.
TEST_F(BackupClaimTest, AClaimStopsWithTheProcessAndReportsProgress) {
  const int64_t a = add_file_item("a.jpg", "alpha");
  write_plain_file(dest_ / "a copy.jpg", "alpha");
  write_plain_file(dest_ / "b.txt", "beta");
  fs::create_directories(dest_ / "sub");
  write_plain_file(dest_ / "sub" / "c.txt", "gamma");
  (void)a;

  ClaimContext stopped;
  stopped.stop.cancel();
  auto refused = claim_backup_copies(*db_, dest_, stopped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the claim was stopped before it finished");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_endpoints e JOIN locations l ON l.endpoint_id = e.id WHERE "
                   "e.provider = 'backup'"),
            0);

  auto bus = app_support::make_bus_state();
  auto events = app_support::subscribe(*bus);
  ClaimContext context;
  context.bus = bus.get();
  auto r = claim_backup_copies(*db_, dest_, context);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->claimed, 1);
  EXPECT_EQ(r->unmatched, 2);
  std::vector<app_support::BackupProgress> seen;
  for (;;) {
    auto got = events.try_recv();
    if (got.kind != decltype(got)::Kind::Value) break;
    if (auto* p = std::get_if<app_support::WebviewEvent::BackupProgressChanged>(&got.value->value)) {
      seen.push_back(p->payload);
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().done, 3u);
  EXPECT_EQ(seen.back().total, 3u);
  // The reports say they are a claim's, and the last one how many copies it claimed.
  for (const auto& p : seen) EXPECT_EQ(p.kind, "claim");
  EXPECT_EQ(seen.back().recorded, 1u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].done, seen[i].done);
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
