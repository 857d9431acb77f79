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
  EndpointPath resolve(std::string_view path) {
    auto r = on_db([&](sqlite::Connection& c) { return resolve_endpoint_for_path(c, path); });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : EndpointPath{-1, "<error>"};
  }
};

TEST_F(EndpointTest, LongestBoundMountPathHoldsThePath) {
  const int64_t card = add_endpoint("k-card", "/Volumes/Card");
  const int64_t card2 = add_endpoint("k-card2", "/Volumes/Card 2");
  const int64_t slashed = add_endpoint("k-x", "/Volumes/X/");
  const int64_t nested = add_endpoint("k-nested", "/Volumes/X/inner");
  add_endpoint("k-unbound", std::nullopt, /*bind=*/false);
  const int64_t gone = add_endpoint("k-gone", "/Volumes/Gone");
  exec("UPDATE storage_endpoints SET deleted_hlc = 'x' WHERE id = " + std::to_string(gone));
  struct Case {
    std::string path;
    EndpointPath want;
  } cases[] = {
      {"/Volumes/Card 2/a.jpg", {card2, "a.jpg"}},
      {"/Volumes/Card/a.jpg", {card, "a.jpg"}},
      {"/Volumes/Card", {card, ""}},
      {"/Volumes/Cardboard/a.jpg", {1, "Volumes/Cardboard/a.jpg"}},
      {"/Volumes/X/y", {slashed, "y"}},
      {"/Volumes/X/inner/z", {nested, "z"}},
      {"/Volumes/X//y", {slashed, "y"}},
      {"/Users/ann/x.mov", {1, "Users/ann/x.mov"}},
      {"/Volumes/Gone/a", {1, "Volumes/Gone/a"}},
      {"/", {1, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.path), c.want) << c.path;
}

TEST_F(EndpointTest, ListingCountsLiveCopiesPerLiveEndpoint) {
  build_standard_library();
  const int64_t foreign = add_endpoint("k-foreign", std::nullopt, /*bind=*/false, "removable", "Foreign");
  exec("INSERT INTO installations (id, created_at_ms, updated_at_ms) SELECT '11111111-2222-3333-4444-555555555555', 1, 1 WHERE NOT "
       "EXISTS (SELECT 1 FROM installations WHERE id = '11111111-2222-3333-4444-555555555555')");
  exec("INSERT INTO endpoint_bindings (endpoint_id, installation_id, mount_path, availability, last_checked_at_ms) "
       "VALUES (" + std::to_string(foreign) + ", '11111111-2222-3333-4444-555555555555', '/elsewhere', 'online', 5)");
  const int64_t gone = add_endpoint("k-gone", "/Volumes/Gone");
  exec("UPDATE storage_endpoints SET deleted_hlc = 'x' WHERE id = " + std::to_string(gone));

  const int64_t root_copies = scalar("SELECT COUNT(*) FROM locations WHERE endpoint_id = 1 AND deleted_hlc IS NULL");
  const int64_t disk_copies =
      scalar("SELECT COUNT(*) FROM locations WHERE endpoint_id = " + std::to_string(disk_endpoint_));
  ASSERT_GT(root_copies, 1);
  ASSERT_GT(disk_copies, 0);
  // A tombstoned copy is not counted; a copy of a trashed item is.
  exec("UPDATE locations SET deleted_hlc = 'x' WHERE id = (SELECT MIN(id) FROM locations WHERE endpoint_id = 1)");
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = (SELECT MAX(id) FROM assets)");

  auto rows = on_db([](sqlite::Connection& c) { return list_endpoints_with_copy_counts(c); });
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_GE(rows->size(), 4u);
  EXPECT_EQ(rows->front().id, 1);
  EXPECT_TRUE(rows->front().is_library_root);
  EXPECT_EQ(rows->front().mount_path, "/");
  EXPECT_EQ(rows->front().copy_count, root_copies - 1);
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
  states->manage(db_);
  commands::Json payload = commands::Json::object();
  commands::Call call(commands::command_table()[*commands::match_command("list_storage_endpoints")], states, payload);
  auto out = list_storage_endpoints_body(call);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), rows->size());
  EXPECT_EQ((*out)[0].dump(), R"({"id":1,"label":")" + rows->front().label +
                                  R"(","kind":"local","provider":"filesystem","mountPath":"/","availability":"online",)"
                                  R"("copyCount":)" + std::to_string(root_copies - 1) + R"(,"isLibraryRoot":true})");
}

}  // namespace
}  // namespace kz::media_lib::test
