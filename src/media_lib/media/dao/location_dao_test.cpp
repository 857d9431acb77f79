/*
 * Exercises the location and resource data access functions, mostly through a fixture library and
 * partly as pure text checks. The two plain tests need no database, as they check path trimming,
 * storage kind parsing and the facts JSON alone. The fixture tests build a standard library first,
 * call one function through a connection, then read the raw rows back with SQL. That way they
 * check stored columns and stamps as well as the returned results.
 */
#include "media_lib/media/dao/location_dao.hpp"

#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

TEST(RelativeToMount, ComparesWholeComponents) {
  struct Case {
    std::optional<std::string_view> mount;
    std::string_view path;
    std::string_view expected;
  };
  // A trailing slash on the mount changes nothing, and the mount path itself gives an empty key.
  // An absent or empty mount leaves the whole path, less its leading slashes: "//a/b" loses both
  // and becomes "a/b".
  const Case cases[] = {
      {"/Volumes/Disk", "/Volumes/Disk/a/b.mov", "a/b.mov"},
      {"/Volumes/Disk", "/Users/me/x.mov", "Users/me/x.mov"},
      {"/Volumes/Disk", "/Volumes/Disk2/x", "Volumes/Disk2/x"},  // not under the mount
      {"/Volumes/Disk/", "/Volumes/Disk/x", "x"},
      {"/Volumes/Disk", "/Volumes/Disk", ""},
      {"/", "/a/b", "a/b"},
      {std::nullopt, "//a/b", "a/b"},
      {"", "/a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_to_mount(c.mount, c.path), c.expected) << (c.mount ? *c.mount : "<none>") << " " << c.path;
  }
}

TEST(StorageKindText, UnknownIsReference) {
  EXPECT_EQ(parse_storage_kind("vault"), StorageKind::Vault);
  EXPECT_EQ(parse_storage_kind("managed"), StorageKind::Managed);
  // The match is case-sensitive, so "Vault" falls back to a reference just as empty text does.
  EXPECT_EQ(parse_storage_kind("Vault"), StorageKind::Reference);
  EXPECT_EQ(parse_storage_kind(""), StorageKind::Reference);
  EXPECT_FALSE(probe_facts_json(std::nullopt, std::nullopt, std::nullopt));
  // The result is compared as text, so the order of the keys and the lack of spaces count too.
  EXPECT_EQ(*probe_facts_json(3, 4, 1500), R"({"width":3,"height":4,"duration_ms":1500})");
}

class LocationDaoTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the library is built on what it prepares.
    MediaLibraryFixture::SetUp();
    build_standard_library();
  }
  // Runs the callable on the fixture database's connection and hands back its result unchanged, so
  // a test can assert on success and value separately.
  template <class F>
  auto on(F&& f) {
    return db_->with_connection(std::forward<F>(f));
  }
  // Picks the lowest location id of the item's master resource, which gives a stable choice when
  // that resource has several copies.
  int64_t visible_location(const std::string& name) {
    return scalar("SELECT MIN(id) FROM locations WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = " +
                  std::to_string(ids.at(name)) + ")");
  }
};

TEST_F(LocationDaoTest, RelativeToEndpointReadsTheBinding) {
  auto rel = on([&](sqlite::Connection& c) {
    return relative_to_endpoint(c, disk_endpoint_, (dir_ / "Volumes/Disk/media/x.mov").string());
  });
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "media/x.mov");
  // "Disk2" shares the characters of the mount "Disk" but is a different component, so the whole
  // path stays and substr(1) drops only its leading slash.
  auto sibling = on([&](sqlite::Connection& c) {
    return relative_to_endpoint(c, disk_endpoint_, (dir_ / "Volumes/Disk2/x").string());
  });
  ASSERT_TRUE(sibling);
  EXPECT_EQ(*sibling, (dir_ / "Volumes/Disk2/x").string().substr(1));
  // This endpoint supplies no mount to strip, so the path is kept whole apart from its first
  // slash.
  auto unbound = on([&](sqlite::Connection& c) { return relative_to_endpoint(c, offline_endpoint_, "/a/b"); });
  ASSERT_TRUE(unbound);
  EXPECT_EQ(*unbound, "a/b");
}

TEST_F(LocationDaoTest, AvailabilityUpsertKeepsOneRow) {
  const int64_t loc = visible_location("photo.jpg");
  const std::string id = local_installation_id();
  ASSERT_TRUE(on([&](sqlite::Connection& c) { return set_location_availability(c, loc, id, false, 10); }));
  // The second write hits the same copy and installation, so it must replace the first observation
  // instead of adding a row.
  ASSERT_TRUE(on([&](sqlite::Connection& c) { return set_location_availability(c, loc, id, true, 20); }));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM location_observations WHERE location_id = " + std::to_string(loc)), 1);
  // Joins both columns into one text: "online" and 20 give "online20", so a stale state or a stale
  // time would each fail the test.
  EXPECT_EQ(text("SELECT availability || observed_at_ms FROM location_observations WHERE location_id = " +
                 std::to_string(loc)),
            "online20");
}

TEST_F(LocationDaoTest, SharedFileLocations) {
  // A second item holding the same folder file as clip 10, and one on another endpoint.
  const int64_t twin = add_item({.name = "clip 10.mp4", .imported_at = 1, .create_file = false});
  const int64_t elsewhere = add_item({.name = "clip 10.mp4", .folder = "D", .imported_at = 2, .create_file = false,
                                      .endpoint = disk_endpoint_});
  (void)elsewhere;
  const int64_t loc = visible_location("clip 10.mp4");
  auto shared = on([&](sqlite::Connection& c) { return list_shared_file_locations(c, loc); });
  ASSERT_TRUE(shared);
  // Only the twin may appear: the copy itself is left out, and the one on the disk endpoint
  // differs in endpoint and folder despite its equal file name.
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ(shared->front().resource_id,
            scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(twin)));
  // Tombstoning the twin item removes it.
  exec("UPDATE assets SET deleted_hlc = 'x' WHERE id = " + std::to_string(twin));
  // Only the twin's assets row was stamped, not its location, so an empty answer proves that the
  // query looks at the item's tombstone as well.
  shared = on([&](sqlite::Connection& c) { return list_shared_file_locations(c, loc); });
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->empty());
}

TEST_F(LocationDaoTest, ResourceChangesAndTombstones) {
  const int64_t item = ids["clip 2.mp4"];
  const int64_t res = scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(item));
  const Revision rev = next_revision();
  ASSERT_TRUE(on([&](sqlite::Connection& c) { return tombstone_resource(c, res, rev, 5); }));
  EXPECT_EQ(text("SELECT deleted_hlc FROM asset_resources WHERE id = " + std::to_string(res)), rev.hlc);
  // The resource has two copies, and both must lose their file name and carry a tombstone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM locations WHERE file_name = '' AND deleted_hlc IS NOT NULL AND resource_id = " +
                   std::to_string(res)),
            2);
  // A second tombstone keeps the first stamp.
  const Revision later = next_revision();
  // The call still succeeds on a deleted resource, but its guard on deleted_hlc matches no row, so
  // the later stamp is not written.
  ASSERT_TRUE(on([&](sqlite::Connection& c) { return tombstone_resource(c, res, later, 6); }));
  EXPECT_EQ(text("SELECT deleted_hlc FROM asset_resources WHERE id = " + std::to_string(res)), rev.hlc);
  auto host = on([&](sqlite::Connection& c) { return get_resource_host(c, res); });
  ASSERT_TRUE(host);
  EXPECT_FALSE(*host);
  // The tombstoned resource is also the excluded one, so an empty answer means the item has no
  // other resource fit to stand in.
  auto fallback = on([&](sqlite::Connection& c) { return find_fallback_presentable_resource(c, item, res); });
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(*fallback);
}

TEST_F(LocationDaoTest, ContentDetachCopiesFacts) {
  const int64_t item = ids["clip 2.mp4"];
  const int64_t res = scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(item));
  // The content gets a width and codec but no height, so a height found after the detach can only
  // come from the resource's own data.
  exec("UPDATE contents SET data = '{\"width\":1,\"codec\":\"h264\"}', captured_at_ms = 77 WHERE id = (SELECT "
       "content_id FROM asset_resources WHERE id = " +
       std::to_string(res) + ")");
  ASSERT_TRUE(on([&](sqlite::Connection& c) { return detach_content_on_encrypt(c, res, 9); }));
  // Reads as width 1, height 480, codec h264, capture time 77 and a final 1 for the cut link.
  // Width, codec and time come from the content, the height from the resource.
  EXPECT_EQ(text("SELECT json_extract(data, '$.width') || json_extract(data, '$.height') || "
                 "json_extract(data, '$.codec') || captured_at_ms || (content_id IS NULL) FROM asset_resources WHERE "
                 "id = " +
                 std::to_string(res)),
            "1480h264771");
}

}  // namespace
}  // namespace kz::media_lib::test
