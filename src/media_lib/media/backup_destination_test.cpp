/*
 * Checks the naming and key rules against tables, then endpoint registration and copy recording
 * against the database of the fixture. The table tests call plain functions and need no database.
 * The fixture tests create their folders, register them, and read the stored rows back with SQL,
 * joining columns with '|' so that one string comparison covers several of them. The test of a
 * removable volume mounts its own file system inside a namespace.
 */
#include "media_lib/media/backup_destination.hpp"

#include <gtest/gtest.h>

#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/media/backup_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
namespace nst = fs_support::testing;

TEST(BackupKeyPrefix, IsTheFolderBelowTheMountByWholeComponents) {
  struct Case {
    const char* path;
    const char* mount;
    const char* want;  // null: outside the mount
  };
  // The pair USB2 and USB shares its leading text but differs as a component, so it must be
  // refused. The mount "/" consumes just the root, leaving the whole path as the prefix.
  const Case cases[] = {
      {"/media/u/USB", "/media/u/USB", ""},
      {"/media/u/USB/Backups/Photos", "/media/u/USB", "Backups/Photos/"},
      {"/media/u/USB/Backups/Photos", "/media/u/USB/", "Backups/Photos/"},
      {"/media/u/USB/Backups", "/", "media/u/USB/Backups/"},
      {"/media/u/USB2/Backups", "/media/u/USB", nullptr},
      {"/srv/elsewhere", "/media/u/USB", nullptr},
  };
  for (const auto& c : cases) {
    auto p = backup_key_prefix(c.path, c.mount);
    if (c.want) {
      ASSERT_TRUE(p) << c.path;
      EXPECT_EQ(*p, c.want) << c.path;
    } else {
      ASSERT_FALSE(p) << c.path;
      EXPECT_EQ(p.error().message, kBackupOutsideMount);
      // The message is compared with the same constant the code uses, so a change of wording would
      // pass that check; the fixed length catches rewordings of another length.
      EXPECT_EQ(p.error().message.size(), 55u);
    }
  }
}

TEST(PortableFileName, FollowsTheWholeTable) {
  // 251 letters and the four bytes of ".jpg" make 255, the longest name allowed; one letter more
  // must fail.
  const std::string long255 = std::string(251, 'a') + ".jpg";
  const std::string long256 = std::string(252, 'a') + ".jpg";
  struct Case {
    std::string name;
    bool portable;
  };
  // Near misses stand beside the refused names: COM0, COM10 and CONSOLE.txt are no devices, while
  // COM1.mp4 and con are. The entry with C2 85 is valid UTF-8 for a control character, but the one
  // with FF is not UTF-8 at all.
  const Case cases[] = {
      {"IMG_0001.JPG", true},   {"CON.txt", false},      {"con", false},          {"Aux .jpg", false},
      {"COM1.mp4", false},      {"LPT³", false},         {"lpt9.doc", false},     {"a:b", false},
      {"COM0.mp4", true},       {"CONSOLE.txt", true},   {"COM10", true},         {"CONIN$", false},
      {"conout$.log", false},   {"NUL.tar.gz", false},   {"prn", false},          {long255, true},
      {long256, false},         {"name.", false},        {"name ", false},        {"", false},
      {"   ", false},           {".", false},            {"..", false},           {"a/b", false},
      {"tab\there", false},     {"c1\xC2\x85x", false},  {"del\x7F", false},      {"why?.jpg", false},
      {"a*b", false},           {"a<b", false},          {"a>b", false},          {"a|b", false},
      {"say \"hi\"", false},    {".hidden", true},       {"Ünïcödé 写真.jpg", true}, {"bad\xFF.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_portable_file_name(c.name), c.portable) << c.name;
}

TEST(BlobKeyFileName, IsTheLastComponent) {
  EXPECT_EQ(blob_key_file_name("Backups/ab/cd/x.jpg"), "x.jpg");
  EXPECT_EQ(blob_key_file_name("x.jpg"), "x.jpg");
  EXPECT_EQ(blob_key_file_name("dir/"), "");
}

using BackupDestinationTest = BackupFixture;

// Relies on the test directory lying where no volume can be probed, so label, mount and stable key
// all derive from the folder and the prefix is empty.
TEST_F(BackupDestinationTest, AFolderOnTheSystemDiskIsAnEndpointOfItsOwn) {
  const fs::path folder = dir_ / "My Backups";
  fs::create_directories(folder);
  auto e = ensure_backup_endpoint(*db_, folder);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->label, "My Backups");
  EXPECT_EQ(e->mount_path, fs::canonical(folder).string());
  EXPECT_EQ(e->key_prefix, "");
  const std::string id = std::to_string(e->endpoint_id);
  EXPECT_EQ(text("SELECT provider || '|' || kind || '|' || stable_key FROM storage_endpoints WHERE id = " + id),
            "backup|local|" + fs::canonical(folder).string());
  EXPECT_EQ(text("SELECT mount_path || '|' || availability FROM endpoint_bindings WHERE endpoint_id = " + id),
            fs::canonical(folder).string() + "|online");

  // Registering it again reuses the row.
  auto again = ensure_backup_endpoint(*db_, folder);
  // The second call meets the same provider and stable key, so the upsert returns the id already
  // stored.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->endpoint_id, e->endpoint_id);

  auto file = ensure_backup_endpoint(*db_, folder / "nothing");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "The backup destination is not a folder.");
}

TEST_F(BackupDestinationTest, FoldersOfOneVolumeShareOneEndpointAndATombstoneIsRevived) {
  // An ASSERT inside this lambda ends just the lambda, not the test function around it.
  in_namespace([&] {
    const fs::path usb = dir_ / "media/USB";
    fs::create_directories(usb);
    ASSERT_TRUE(nst::mount_tmpfs("kz-backup-usb", usb.c_str()));
    // These folders must be made after the mount, which would otherwise cover them.
    fs::create_directories(usb / "Backups/Photos");
    fs::create_directories(usb / "Other");

    auto root = ensure_backup_endpoint(*db_, usb);
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(root->key_prefix, "");
    EXPECT_EQ(root->label, "USB");
    EXPECT_EQ(root->mount_path, usb.string());
    auto photos = ensure_backup_endpoint(*db_, usb / "Backups/Photos");
    ASSERT_TRUE(photos);
    EXPECT_EQ(photos->key_prefix, "Backups/Photos/");
    EXPECT_EQ(photos->endpoint_id, root->endpoint_id);
    const std::string id = std::to_string(root->endpoint_id);
    EXPECT_EQ(text("SELECT provider || '|' || kind FROM storage_endpoints WHERE id = " + id), "filesystem|removable");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM endpoint_bindings WHERE endpoint_id = " + id), 1);

    // A tombstoned endpoint of the volume comes back live with the next registration.
    exec("UPDATE storage_endpoints SET deleted_hlc = 'gone', label = 'Old' WHERE id = " + id);
    // A different folder of the volume is enough to revive the row, and the old label is
    // overwritten too.
    auto other = ensure_backup_endpoint(*db_, usb / "Other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->endpoint_id, root->endpoint_id);
    EXPECT_EQ(text("SELECT COALESCE(deleted_hlc, 'live') || '|' || label FROM storage_endpoints WHERE id = " + id),
              "live|USB");
  });
}

TEST_F(BackupDestinationTest, AVerifiedCopyInheritsItsSourceAndCarriesTheObservation) {
  const int64_t plain = add_file_item("plain.jpg", "plain bytes");
  const int64_t sealed = add_file_item("sealed.jpg.kze", "sealed bytes", {.vault = true});
  // Turns the second source into an encrypted one by hand, so the copy has non-null crypto columns
  // to inherit.
  exec("UPDATE locations SET storage_kind = 'vault', crypto_scheme = 'kzib-v1', crypto_key_id = 'k1', "
       "crypto_key_version = 2, ciphertext_hash = 'c0ffee' WHERE id = " + std::to_string(location_of(sealed)));
  const fs::path folder = dir_ / "dest";
  fs::create_directories(folder);
  auto e = ensure_backup_endpoint(*db_, folder);
  ASSERT_TRUE(e);
  int64_t copy_plain = 0;
  int64_t copy_sealed = 0;
  ASSERT_TRUE(db_->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
    const Revision rev = next_revision();
    auto a = insert_verified_copy(c, "uuid-a", e->endpoint_id, "plain.jpg", "plain.jpg", rev, 77, location_of(plain));
    if (!a) return std::unexpected(a.error());
    copy_plain = *a;
    auto b = insert_verified_copy(c, "uuid-b", e->endpoint_id, "x.kze", "ab/cd/x.kze", rev, 77, location_of(sealed));
    if (!b) return std::unexpected(b.error());
    copy_sealed = *b;
    return {};
  }));
  const std::string p = std::to_string(copy_plain);
  const std::string s = std::to_string(copy_sealed);
  // COALESCE is needed because joining with NULL gives NULL. The 11 is the length of "plain
  // bytes", inherited from the source row.
  EXPECT_EQ(text("SELECT storage_kind || '|' || COALESCE(crypto_scheme, '-') || '|' || byte_size || '|' || "
                 "hex(scope_tag) FROM locations WHERE id = " + p),
            "managed|-|11|00000000000000000000000000000000");
  // The parentheses matter: || binds tighter than IS NULL, which would otherwise test the whole
  // joined text.
  EXPECT_EQ(text("SELECT storage_kind || '|' || crypto_scheme || '|' || crypto_key_id || '|' || crypto_key_version || "
                 "'|' || ciphertext_hash || '|' || blob_key || '|' || file_name || '|' || (folder_id IS NULL) FROM "
                 "locations WHERE id = " + s),
            "vault|kzib-v1|k1|2|c0ffee|ab/cd/x.kze|x.kze|1");
  // The row is looked up by the local installation id although it was written with the revision's
  // actor id, so this also shows that the two agree. The 77 passed as the time appears both in the
  // JSON and in the column.
  EXPECT_EQ(text("SELECT availability || '|' || data || '|' || observed_at_ms FROM location_observations WHERE "
                 "location_id = " + p + " AND installation_id = '" + local_installation_id() + "'"),
            R"(online|{"verified_at_ms":77,"verified_hash_ok":true}|77)");
}

}  // namespace
}  // namespace kz::media_lib::test
