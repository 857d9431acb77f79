/*
 * Checks how the detail of an item is built from database rows and turned into JSON. The tests
 * seed items, formats and copies through the resource fixture, patch rows with raw SQL where a
 * special state is wanted, then read them back through get_media_detail or list_media_resources;
 * the host parsing is tested on plain strings. JSON is compared as ordered_json, so the order of
 * keys is pinned along with their values. The detail takes a vault filter and a library id while
 * the format list takes neither, and one test runs both calls on the same ids to show the
 * difference.
 */
#include "media_lib/media/media_detail_service.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/resource_test_support.hpp"

namespace kz::media_lib::test {
namespace {

using Json = nlohmann::ordered_json;

TEST(StorageHost, FromTheNetworkSource) {
  struct Case {
    std::optional<std::string> source;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"//nas.local/media", "nas.local"},
      {"//smb://files.local/share", "files.local"},
      {"//guest@nas.local/media", "nas.local"},
      {"nas.local/media", std::nullopt},
      {std::nullopt, std::nullopt},
      {"//", std::nullopt},
  };
  // value_or keeps the failure message printable for the case whose source is absent.
  for (const auto& c : cases) EXPECT_EQ(storage_host(c.source), c.host) << c.source.value_or("<none>");
}

class DetailTest : public ResourceFixture {};

TEST_F(DetailTest, FormatsCopiesRemovalAndTechnicalFactsInTheirOrder) {
  // The width and height in data_json come back twice: as the format's own fields and inside its
  // technical object.
  const int64_t item = add_item({.name = "clip.mp4", .folder = "A", .data_json = R"({"width":640,"height":480})"});
  const int64_t side = add_format(item, {.name = "clip.srt", .role = ResourceRole::kSidecar});
  add_disk_copy(item);  // a managed backup on the online removable disk: no observation yet
  // Set on the item row and not on a format, so it must surface at the top level of the answer.
  exec(fmt::format("UPDATE assets SET captured_at_ms = 777 WHERE id = {}", item));
  const int64_t primary = primary_of(item);
  // A copy on the removable endpoint that has no binding here: offline, whatever was observed.
  exec(fmt::format("INSERT INTO locations (uuid, scope_tag, resource_id, endpoint_id, folder_id, file_name, storage_kind, "
                   "byte_size, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT 'away-copy', "
                   "scope_tag, id, {}, {}, 'clip.mp4', 'reference', 5, 'h', 'a', 1, 1 FROM asset_resources WHERE id = {}",
                   offline_endpoint_, folder_id("O"), primary));

  auto detail = get_media_detail(*db_, item, VaultFilter::public_only(), "default");
  ASSERT_TRUE(detail) << detail.error().message;
  const Json j = media_detail_to_json(*detail);
  std::vector<std::string> top;
  // ordered_json walks its keys in insertion order, so the vector comparison fails on a reordered
  // key as well as on a missing one.
  for (const auto& [k, v] : j.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"item", "resources", "capturedAtOverride"}));
  EXPECT_EQ(j["capturedAtOverride"], 777);
  ASSERT_EQ(j["resources"].size(), 2u);
  const Json& first = j["resources"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "resourceId", "locationId", "role", "isPrimary", "sharedWith", "sharedInTrash", "title", "rating",
                      "fileName", "diskName", "path", "folderRelPath", "storageKind", "isEncrypted", "cryptoScheme",
                      "byteSize", "lastModified", "endpointId", "endpointLabel", "endpointKind", "availability",
                      "mimeType", "fileType", "contentHash", "width", "height", "thumbRel", "copies", "removal",
                      "technical"}));
  EXPECT_EQ(first["resourceId"], primary);
  EXPECT_EQ(first["isPrimary"], true);
  EXPECT_EQ(first["role"], "alternate");
  EXPECT_EQ(first["path"], (folder_path("A") / "clip.mp4").string());
  // The format is online although the same copy is listed as pending below: its own availability
  // does not wait for an observation, while the copy's entry turns online once one is recorded.
  EXPECT_EQ(first["availability"], "online");
  EXPECT_EQ(first["removal"], "choose");
  EXPECT_EQ(first["width"], 640);
  EXPECT_EQ(first["title"], nullptr);
  EXPECT_EQ(first["technical"]["width"], 640);
  EXPECT_EQ(first["technical"]["cameraMake"], nullptr);
  EXPECT_EQ(j["resources"][1]["resourceId"], side);
  EXPECT_EQ(j["resources"][1]["role"], "sidecar");
  // A format without facts still has its technical object, with null members.
  EXPECT_TRUE(j["resources"][1]["technical"].is_object());
  EXPECT_EQ(j["resources"][1]["technical"]["durationMs"], nullptr);

  const Json& copies = first["copies"];
  // The primary has the copy add_item made, the backup from add_disk_copy and the inserted
  // 'away-copy'. The sidecar's copy is not among them.
  ASSERT_EQ(copies.size(), 3u);
  std::vector<std::string> availability;
  for (const auto& c : copies) availability.push_back(c["availability"]);
  // No observation anywhere yet: the local and disk copies are pending, the unbound one offline.
  EXPECT_EQ(availability, (std::vector<std::string>{"pending", "pending", "offline"}));
  EXPECT_EQ(copies[0]["endpointId"], 1);
  EXPECT_EQ(copies[0]["userVisiblePath"], (folder_path("A") / "clip.mp4").string());
  EXPECT_EQ(copies[1]["endpointId"], disk_endpoint_);
  EXPECT_EQ(copies[1]["userVisiblePath"], copies[1]["path"]);  // a removable disk is browsable
  EXPECT_EQ(copies[2]["userVisiblePath"], nullptr);            // not mounted here
  EXPECT_EQ(copies[0]["storageHost"], nullptr);
  std::vector<std::string> copy_keys;
  for (const auto& [k, v] : copies[0].items()) copy_keys.push_back(k);
  EXPECT_EQ(copy_keys, (std::vector<std::string>{"locationId", "endpointId", "endpointLabel", "endpointKind",
                                                 "storageHost", "availability", "lastCheckedAtMs", "path",
                                                 "userVisiblePath", "byteSize", "verifiedAtMs", "verifiedHashOk"}));
  // Once observed online, the local copy sorts first and says so.
  exec(fmt::format("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) "
                   "VALUES ({}, '{}', 'online', 99)",
                   first["locationId"].get<int64_t>(), local_installation_id()));
  // The detail is read afresh, since the first answer is a snapshot taken before the observation
  // existed.
  auto again = get_media_detail(*db_, item, VaultFilter::public_only(), "default");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->resources[0].copies[0].availability, "online");
  EXPECT_EQ(again->resources[0].copies[0].last_checked_at_ms, 99);
}

// A copy on an SMB share carries the share's host; one on a mounted backup disk is browsable.
TEST_F(DetailTest, NetworkCopiesNameTheirHost) {
  const int64_t item = add_item({.name = "film.mkv"});
  const int64_t primary = primary_of(item);
  int64_t nas = 0;
  // insert_storage_endpoint works on a raw connection, so it runs inside with_connection, which
  // passes the new endpoint's id back out.
  auto made = db_->with_connection([&](sqlite::Connection& c) {
    return insert_storage_endpoint(c, {"smb", "//smb://files.local/share", "network", "Share"}, next_revision(), 1);
  });
  ASSERT_TRUE(made);
  nas = *made;
  // This copy has a blob_key and no folder_id, the reverse of 'away-copy' in the test above. The
  // scope_tag is selected from the format's row so that the copy lies in the same scope as its
  // format.
  exec(fmt::format("INSERT INTO locations (uuid, scope_tag, resource_id, endpoint_id, file_name, blob_key, storage_kind, "
                   "byte_size, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT 'nas-copy', "
                   "scope_tag, id, {}, 'film.mkv', 'films/film.mkv', 'managed', 5, 'h', 'a', 1, 1 FROM "
                   "asset_resources WHERE id = {}",
                   nas, primary));
  auto detail = get_media_detail(*db_, item, VaultFilter::public_only(), "default");
  ASSERT_TRUE(detail) << detail.error().message;
  const auto& copies = detail->resources.at(0).copies;
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].endpoint_id, nas);
  EXPECT_EQ(copies[1].storage_host, "files.local");
  EXPECT_EQ(copies[1].availability, "offline");  // not mounted here
  EXPECT_EQ(copies[0].storage_host, std::nullopt);
}

TEST_F(DetailTest, ItemsOutOfReachAnswerIoErrorWhileTheFormatListNamesAnyLiveItem) {
  // Four ways to be out of reach: a vault item under a public-only filter, an item of another
  // library, a tombstoned one and an id that no item has.
  const int64_t vault = add_item({.name = "v.mp4", .vault = true});
  const int64_t other = add_item({.name = "o.mp4"});
  exec(fmt::format("UPDATE assets SET library_id = 'lib-2' WHERE id = {}", other));
  const int64_t tomb = add_item({.name = "t.mp4"});
  exec(fmt::format("UPDATE assets SET deleted_hlc = 'x' WHERE id = {}", tomb));
  for (const int64_t id : {vault, other, tomb, int64_t{987654}}) {
    auto d = get_media_detail(*db_, id, VaultFilter::public_only(), "default");
    ASSERT_FALSE(d) << id;
    // The API form does not tell the four cases apart: the same generic error comes out, without
    // the item id.
    EXPECT_EQ(app_file::file_error_to_api(d.error()), app_file::file_error(app_file::ErrorCode::IoError, "IO error"));
    // The format list consults neither the open library nor the vault: only a live item counts.
    auto list = list_media_resources(*db_, id);
    // An item that is gone gives an empty list here and not a failure: the vault and other-library
    // items have 1 format, the tombstone and the unknown id 0.
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), id == vault || id == other ? 1u : 0u) << id;
  }
  // The open vault shows its item.
  EXPECT_TRUE(get_media_detail(*db_, vault, VaultFilter::public_and_vault(vault_tag_), "default"));
  // A trashed item is found; a placeholder-only item lists no formats.
  const int64_t lone = add_item({.name = "IMG_1.HEIC", .file_type = 1});
  // Removing the sole format leaves the item without a visible copy, so its resources are empty
  // while the item itself still loads.
  ASSERT_TRUE(remove_resource_from_item(*db_, primary_of(lone)));
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 3 WHERE id = {}", lone));
  auto d = get_media_detail(*db_, lone, VaultFilter::public_only(), "default");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->resources.empty());
  EXPECT_EQ(d->item.id, lone);
}

TEST_F(DetailTest, SharedManagedAndVaultFormatsShowTheirRemoval) {
  const int64_t a = add_item({.name = "same.mp4"});
  const int64_t b = add_item({.name = "same.mp4"});  // the same file in the same folder
  auto da = get_media_detail(*db_, a, VaultFilter::public_only(), "default");
  ASSERT_TRUE(da);
  // The count leaves out the item being asked about: two items use the file, so a sees 1.
  EXPECT_EQ(da->resources[0].shared_with, 1);
  EXPECT_EQ(da->resources[0].removal, ResourceRemoval::Shared);
  const int64_t m = add_item({.name = "blob.mp4"});
  // The storage kind is the one thing changed on an otherwise ordinary item, so it alone moves the
  // removal to Library.
  exec(fmt::format("UPDATE locations SET storage_kind = 'managed' WHERE resource_id = {}", primary_of(m)));
  auto dm = get_media_detail(*db_, m, VaultFilter::public_only(), "default");
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->resources[0].removal, ResourceRemoval::Library);
  auto list = list_media_resources(*db_, b);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Comparing the dumped text pins the key order and rules out extra keys. The doubled braces in
  // the expected string are fmt's escape for a literal brace.
  EXPECT_EQ(media_resource_summary_to_json(list->front()).dump(),
            fmt::format(R"({{"resourceId":{},"fileName":"same.mp4","role":"alternate","isPrimary":true,"isEncrypted":false}})",
                        primary_of(b)));
}

}  // namespace
}  // namespace kz::media_lib::test
