#include "media_lib/volume/volume_registry.hpp"

#include <gtest/gtest.h>

#include "ipc/command_table.hpp"
#include "media_lib/folder/folder_test_fixture.hpp"
#include "media_lib/volume/volume_commands.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib::test {
namespace {

using fs_support::VolumeProbe;

class VolumeRegistryTest : public FolderFixture {
 protected:
  Volume upsert(const VolumeProbe& probe) {
    auto v = upsert_storage_endpoint(*db_, probe);
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : Volume{};
  }
  std::string row_of(int64_t id) {
    return text("SELECT uuid || '|' || provider || '|' || kind || '|' || label || '|' || revision_hlc || '|' || "
                "created_at_ms FROM storage_endpoints WHERE id = " + std::to_string(id));
  }
  std::vector<std::string> listed() {
    auto all = list_all(*db_);
    EXPECT_TRUE(all);
    std::vector<std::string> out;
    for (const auto& v : *all) out.push_back(v.label + (v.is_online ? "+" : "-") + (v.is_read_only ? "ro" : ""));
    return out;
  }
};

TEST_F(VolumeRegistryTest, UpsertRegistersBindsAndRefreshes) {
  testing::LogCapture logs;
  const Volume usb = upsert({"1b2c3d4e-0000-4000-8000-00000000000a", "Stick", "/media/ann/Stick", false});
  EXPECT_EQ(usb.kind, "usb");
  EXPECT_EQ(usb.stable_key, "1b2c3d4e-0000-4000-8000-00000000000a");
  EXPECT_EQ(usb.last_mount_path, "/media/ann/Stick");
  EXPECT_TRUE(usb.is_online);
  EXPECT_FALSE(usb.is_read_only);
  EXPECT_GT(usb.first_seen_at, 1000);
  const std::string stored = row_of(usb.id);
  EXPECT_NE(stored.find("|filesystem|removable|Stick|"), std::string::npos) << stored;

  const Volume share = upsert({"//nas.local/Media", "Media", "/run/user/1000/gvfs/smb-share:server=nas.local,share=media", true});
  EXPECT_EQ(share.kind, "smb");
  EXPECT_NE(row_of(share.id).find("|smb|network|Media|"), std::string::npos);

  // Mounted again with the same label: the endpoint row keeps its revision; the binding follows.
  exec("UPDATE endpoint_bindings SET availability = 'offline' WHERE endpoint_id = " + std::to_string(usb.id));
  const Volume again = upsert({usb.stable_key, "Stick", "/media/ann/Stick", false});
  EXPECT_EQ(again.id, usb.id);
  EXPECT_TRUE(again.is_online);
  EXPECT_EQ(row_of(usb.id), stored);
  EXPECT_TRUE(logs.find(obs::Level::Info, "came back at a new mount point").empty());

  // Back at another mount point: one info line with both paths.
  const Volume moved = upsert({usb.stable_key, "Stick", "/media/ann/Stick1", false});
  EXPECT_EQ(moved.last_mount_path, "/media/ann/Stick1");
  EXPECT_EQ(logs.find(obs::Level::Info, "came back at a new mount point"),
            (std::vector<std::string>{"[volume] 'Stick' came back at a new mount point (/media/ann/Stick -> "
                                      "/media/ann/Stick1); paths follow the binding"}));

  // Renamed by the user: a new revision and label; uuid and first-seen time stay.
  const Volume renamed = upsert({usb.stable_key, "Holiday", "/media/ann/Holiday", false});
  EXPECT_EQ(renamed.id, usb.id);
  EXPECT_EQ(renamed.label, "Holiday");
  EXPECT_EQ(renamed.first_seen_at, usb.first_seen_at);
  const std::string after = row_of(usb.id);
  EXPECT_EQ(after.substr(0, 36), stored.substr(0, 36));
  EXPECT_NE(after, stored);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_endpoints WHERE stable_key = '" + usb.stable_key + "'"), 1);
}

TEST_F(VolumeRegistryTest, TombstonedEndpointIsRevived) {
  const Volume first = upsert({"dev:kz-src", "Old", "/media/ann/Old", false});
  exec("UPDATE storage_endpoints SET deleted_hlc = '0000000000001-00000-x' WHERE id = " + std::to_string(first.id));
  auto none = find_volume_by_stable_key(*db_, "dev:kz-src");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Same label: the prior lookup misses the tombstoned row, so the write revives it.
  const Volume back = upsert({"dev:kz-src", "Old", "/media/ann/Old", false});
  EXPECT_EQ(back.id, first.id);
  EXPECT_TRUE(back.is_online);
  EXPECT_EQ(text("SELECT COALESCE(deleted_hlc, 'live') FROM storage_endpoints WHERE id = " + std::to_string(first.id)),
            "live");
}

TEST_F(VolumeRegistryTest, ListOrderBindingsAndReadOnlyFlags) {
  // The fixture registered "Disk" (online here) and "Away" (never bound here).
  const Volume b = upsert({"k-b", "beta", "/media/ann/beta", false});
  const Volume a = upsert({"k-a", "Alpha", "/media/ann/Alpha", false});
  const Volume a2 = upsert({"k-a2", "alpha", "/media/ann/alpha", false});
  exec("UPDATE endpoint_bindings SET availability = 'offline' WHERE endpoint_id = " + std::to_string(a2.id));
  replace_volume_read_only_ids({a.id, a2.id});
  EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha+ro", "alpha-", "Away-", "beta+", "Disk+"}));
  EXPECT_FALSE(replace_volume_read_only_ids({a.id, a2.id}));  // unchanged
  EXPECT_TRUE(replace_volume_read_only_ids({}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha+", "alpha-", "Away-", "beta+", "Disk+"}));

  auto away = find_volume_by_stable_key(*db_, "away-uuid");
  ASSERT_TRUE(away && *away);
  EXPECT_EQ((*away)->last_mount_path, std::nullopt);
  EXPECT_FALSE((*away)->is_online);
  EXPECT_EQ((*away)->last_seen_at, scalar("SELECT updated_at_ms FROM storage_endpoints WHERE stable_key = 'away-uuid'"));
  (void)b;

  // The command answers the same list.
  auto states = std::make_shared<app::StateRegistry>();
  states->manage(db_);
  commands::Json payload = commands::Json::object();
  commands::Call call(commands::command_table()[*commands::match_command("list_volumes")], states, payload);
  auto out = list_volumes_body(call);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ((*out)[0]["label"], "Alpha");
  EXPECT_EQ((*out)[0]["isOnline"], true);
  EXPECT_EQ((*out)[0]["lastMountPath"], "/media/ann/Alpha");
  EXPECT_EQ((*out)[2]["lastMountPath"], nullptr);
}

TEST_F(VolumeRegistryTest, PathsOnTheSystemVolumeAreNotRegistered) {
  const int64_t before = scalar("SELECT COUNT(*) FROM storage_endpoints");
  for (const std::string& path : {dir_.path().string(), std::string("/usr/bin"), std::string("/"),
                                 (dir_ / "absent/x").string()}) {
    auto id = ensure_endpoint_for_path(*db_, path);
    ASSERT_TRUE(id) << path;
    EXPECT_EQ(*id, std::nullopt) << path;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_endpoints"), before);
}

}  // namespace
}  // namespace kz::media_lib::test
