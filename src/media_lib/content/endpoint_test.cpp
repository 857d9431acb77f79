/*
 * Checks how paths map to registered disks and what the endpoint listing reports. The resolver
 * test feeds hand-made probes to the resolver, so no real volume has to be mounted, and compares
 * whole results from a table of cases. The listing test builds a library, adds endpoints that must
 * be hidden or shown as offline, and then compares the rows with the figures it counted itself. It
 * ends by running the command over the same database, which ties the JSON to those rows.
 */
#include <gtest/gtest.h>

#include "ipc/command_table.hpp"
#include "media_lib/content/endpoint_listing.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/folder/folder_test_fixture.hpp"
#include "media_lib/volume/volume_commands.hpp"

namespace kz::media_lib::test {
namespace {

class EndpointTest : public FolderFixture {
 protected:
  // Runs the resolver on the fixture's database. A database error is reported here and also yields
  // endpoint -1, which equals none of the expected results, so the case fails by name too.
  EndpointPath resolve(std::string_view path, const std::optional<fs_support::VolumeProbe>& probe) {
    auto r = on_db([&](sqlite::Connection& c) { return resolve_endpoint_on(c, path, probe); });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : EndpointPath{-1, "<error>"};
  }
};

// Builds the probe a mounted disk would give. The folder is the part of the disk that is mounted,
// "/" for the whole disk; any other folder stands for a mount that exposes just that folder. The
// label is the last component of the mount, so "/Volumes/Card" gives "Card".
fs_support::VolumeProbe disk_at(std::string key, std::string mount, std::string folder = "/") {
  fs_support::VolumeProbe p;
  p.disk_key = key;
  p.folder = folder;
  p.key = fs_support::folder_volume_key(key, folder);
  p.mount_point = std::move(mount);
  p.label = p.mount_point.substr(p.mount_point.rfind('/') + 1);
  return p;
}

// A path belongs to the registration of the disk mounted at its place now, found by that disk's
// key: where each registration was last seen counts for nothing (every one below is bound at
// /Volumes/Card, the older first, as two cards of one name used in turn would be).
TEST_F(EndpointTest, ThePlaceBelongsToTheRegistrationOfTheDiskMountedThereNow) {
  const int64_t first = add_endpoint("card-1", "/Volumes/Card");
  const int64_t second = add_endpoint("card-2", "/Volumes/Card");
  // The whole disk and one of its folders are both registered, so the cases below can show that
  // the closer place wins inside the folder and the disk wins beside it.
  const int64_t whole = add_endpoint("disk-x", "/Volumes/Card");
  const int64_t inner = add_endpoint("disk-x/inner", "/Volumes/Card");
  const int64_t gone = add_endpoint("card-gone", "/Volumes/Card");
  // Any non-null deleted_hlc makes the row a tombstone, and the resolver must then treat the card
  // as not registered.
  exec("UPDATE storage_endpoints SET deleted_hlc = 'x' WHERE id = " + std::to_string(gone));
  const int64_t unbound = add_endpoint("card-unbound", std::nullopt, /*bind=*/false);
  struct Case {
    const char* name;
    std::string path;
    std::optional<fs_support::VolumeProbe> probe;
    EndpointPath want;
  } cases[] = {
      {"the first card", "/Volumes/Card/DCIM/a.jpg", disk_at("card-1", "/Volumes/Card"), {first, "DCIM/a.jpg"}},
      {"the second card at the same place", "/Volumes/Card/DCIM/a.jpg", disk_at("card-2", "/Volumes/Card"),
       {second, "DCIM/a.jpg"}},
      {"the mount point itself", "/Volumes/Card", disk_at("card-2", "/Volumes/Card"), {second, ""}},
      {"a card at another place", "/media/S1/a.jpg", disk_at("card-2", "/media/S1"), {second, "a.jpg"}},
      {"a registration never bound here", "/media/U/a.jpg", disk_at("card-unbound", "/media/U"), {unbound, "a.jpg"}},
      {"a card not registered", "/Volumes/Card/DCIM/a.jpg", disk_at("card-3", "/Volumes/Card"),
       {1, "Volumes/Card/DCIM/a.jpg"}},
      {"a removed registration", "/Volumes/Card/a.jpg", disk_at("card-gone", "/Volumes/Card"), {1, "Volumes/Card/a.jpg"}},
      {"a disk with a registered folder", "/Volumes/X/y", disk_at("disk-x", "/Volumes/X"), {whole, "y"}},
      {"inside the registered folder", "/Volumes/X/inner/z", disk_at("disk-x", "/Volumes/X"), {inner, "z"}},
      {"a name that only starts like it", "/Volumes/X/innermost/z", disk_at("disk-x", "/Volumes/X"),
       {whole, "innermost/z"}},
      {"the folder bound where its disk was", "/Volumes/Card/z", disk_at("disk-x", "/Volumes/Card", "/inner"),
       {inner, "z"}},
      {"another folder bound where its disk was", "/Volumes/Card/z", disk_at("disk-x", "/Volumes/Card", "/other"),
       {1, "Volumes/Card/z"}},
      {"a path outside the probed mount", "/Volumes/Cardboard/a.jpg", disk_at("card-1", "/Volumes/Card"),
       {1, "Volumes/Cardboard/a.jpg"}},
      {"the machine's own disk", "/Users/ann/x.mov", std::nullopt, {1, "Users/ann/x.mov"}},
      {"the root", "/", std::nullopt, {1, ""}},
  };
  // Each case prints its name on failure, and the loop goes on to the remaining cases.
  for (const auto& c : cases) EXPECT_EQ(resolve(c.path, c.probe), c.want) << c.name;
}

TEST_F(EndpointTest, ListingCountsLiveCopiesPerLiveEndpoint) {
  build_standard_library();
  // This endpoint has no binding for this installation. The rows below bind it for another
  // installation only, so its mount path and online state must not leak into the listing.
  const int64_t foreign = add_endpoint("k-foreign", std::nullopt, /*bind=*/false, "removable", "Foreign");
  exec("INSERT INTO installations (id, created_at_ms, updated_at_ms) SELECT '11111111-2222-3333-4444-555555555555', 1, 1 WHERE NOT "
       "EXISTS (SELECT 1 FROM installations WHERE id = '11111111-2222-3333-4444-555555555555')");
  exec("INSERT INTO endpoint_bindings (endpoint_id, installation_id, mount_path, availability, last_checked_at_ms) "
       "VALUES (" + std::to_string(foreign) + ", '11111111-2222-3333-4444-555555555555', '/elsewhere', 'online', 5)");
  // A tombstoned endpoint must be missing from the listing although it was bound here.
  const int64_t gone = add_endpoint("k-gone", "/Volumes/Gone");
  exec("UPDATE storage_endpoints SET deleted_hlc = 'x' WHERE id = " + std::to_string(gone));

  // Both counts are taken before the changes below, so the expected values do not come from the
  // listing itself.
  const int64_t root_copies = scalar("SELECT COUNT(*) FROM locations WHERE endpoint_id = 1 AND deleted_hlc IS NULL");
  const int64_t disk_copies =
      scalar("SELECT COUNT(*) FROM locations WHERE endpoint_id = " + std::to_string(disk_endpoint_));
  // At least two root copies are needed, so that one is still left to count after another is
  // tombstoned.
  ASSERT_GT(root_copies, 1);
  ASSERT_GT(disk_copies, 0);
  // A tombstoned copy is not counted; a copy of a trashed item is.
  exec("UPDATE locations SET deleted_hlc = 'x' WHERE id = (SELECT MIN(id) FROM locations WHERE endpoint_id = 1)");
  // Trashing sets a time on the item and leaves its location rows alone, so the counts must not
  // change.
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = (SELECT MAX(id) FROM assets)");

  auto rows = on_db([](sqlite::Connection& c) { return list_endpoints_with_copy_counts(c); });
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_GE(rows->size(), 4u);
  EXPECT_EQ(rows->front().id, 1);
  EXPECT_TRUE(rows->front().is_library_root);
  EXPECT_EQ(rows->front().mount_path, "/");
  // One less than counted at the start, for the copy tombstoned above.
  EXPECT_EQ(rows->front().copy_count, root_copies - 1);
  // Strictly rising ids prove the order and also that no endpoint is listed twice, as a join
  // matching several bindings would do.
  for (size_t i = 1; i < rows->size(); ++i) {
    EXPECT_LT((*rows)[i - 1].id, (*rows)[i].id);
    EXPECT_FALSE((*rows)[i].is_library_root);
    EXPECT_NE((*rows)[i].id, gone);
  }
  for (const auto& v : *rows) {
    if (v.id == foreign) {
      EXPECT_EQ(v.mount_path, std::nullopt);
      EXPECT_EQ(v.availability, "offline");
      EXPECT_EQ(v.label, "Foreign");
    }
    if (v.id == disk_endpoint_) {
      EXPECT_EQ(v.copy_count, disk_copies);
      EXPECT_EQ(v.availability, "online");
    }
  }

  // The command answers the same rows as StorageEndpointView records.
  auto states = std::make_shared<app::StateRegistry>();
  // The command reaches the database through the registry, so the fixture's database has to be
  // managed before the call is made.
  states->manage(db_);
  commands::Json payload = commands::Json::object();
  commands::Call call(commands::command_table()[*commands::match_command("list_storage_endpoints")], states, payload);
  auto out = list_storage_endpoints_body(call);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), rows->size());
  // The text is compared exactly, so field names, their order and the number and boolean forms are
  // all fixed by this line. The label is inserted as it is, which works for a label that JSON need
  // not escape.
  EXPECT_EQ((*out)[0].dump(), R"({"id":1,"label":")" + rows->front().label +
                                  R"(","kind":"local","provider":"filesystem","mountPath":"/","availability":"online",)"
                                  R"("copyCount":)" + std::to_string(root_copies - 1) + R"(,"isLibraryRoot":true})");
}

}  // namespace
}  // namespace kz::media_lib::test
