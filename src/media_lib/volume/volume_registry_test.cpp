/*
 * Drives registration with hand-made probes and mount tables, so no external disk or server is
 * needed. Results are checked both through the public lookups and by raw SQL on the endpoint rows,
 * which shows whether a row was rewritten or left alone. The last test also carries a table
 * through settling, path resolution and an item's file check, step by step on the same database.
 * The set of read-only ids belongs to the process and not to the fixture's database, so the test
 * that fills it empties it again.
 */
#include "media_lib/volume/volume_registry.hpp"

#include <gtest/gtest.h>

#include "ipc/command_table.hpp"
#include "media_lib/folder/folder_test_fixture.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/volume/volume_commands.hpp"
#include "media_lib/volume/volume_places.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib::test {
namespace {

using fs_support::VolumeProbe;

class VolumeRegistryTest : public FolderFixture {
 protected:
  // On failure this records the error and returns an empty `Volume`, so the test goes on and later
  // checks fail too. The message is evaluated only when the expectation fails, so `error()` is not
  // called on a success.
  Volume upsert(const VolumeProbe& probe) {
    auto v = upsert_storage_endpoint(*db_, probe);
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : Volume{};
  }
  // Holds the revision, so comparing two results shows whether the endpoint was rewritten. The
  // uuid comes first and fills the first 36 characters, which the rename check cuts out.
  std::string row_of(int64_t id) {
    return text("SELECT uuid || '|' || provider || '|' || kind || '|' || label || '|' || revision_hlc || '|' || "
                "created_at_ms FROM storage_endpoints WHERE id = " + std::to_string(id));
  }
  // Spells each volume as label, then "+" for online or "-" for offline, then "ro" if read-only:
  // "Alpha+ro" is online and read-only.
  std::vector<std::string> listed() {
    auto all = list_all(*db_);
    EXPECT_TRUE(all);
    std::vector<std::string> out;
    for (const auto& v : *all) out.push_back(v.label + (v.is_online ? "+" : "-") + (v.is_read_only ? "ro" : ""));
    return out;
  }
};

TEST_F(VolumeRegistryTest, UpsertRegistersBindsAndRefreshes) {
  // Has to exist before the first upsert, so that the checks for absent lines cover every call.
  testing::LogCapture logs;
  // The probe's fields in order: key, label, mount point, and whether it is a network share. The
  // last one picks both provider and kind.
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
  // The key is live and the label the same, so only the binding is written. The row text, revision
  // included, must come out identical.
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
  // The uuid must survive the rename, while the whole text differs by its label and revision.
  EXPECT_EQ(after.substr(0, 36), stored.substr(0, 36));
  EXPECT_NE(after, stored);
  // The write conflicts on provider and key and so updates the existing row; a second row would
  // mean the rename had registered a new volume.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_endpoints WHERE stable_key = '" + usb.stable_key + "'"), 1);
}

TEST_F(VolumeRegistryTest, TombstonedEndpointIsRevived) {
  const Volume first = upsert({"dev:kz-src", "Old", "/media/ann/Old", false});
  // Sets the tombstone by hand; the row itself stays, which is why the later write can meet it as
  // a conflict.
  exec("UPDATE storage_endpoints SET deleted_hlc = '0000000000001-00000-x' WHERE id = " + std::to_string(first.id));
  auto none = find_volume_by_stable_key(*db_, "dev:kz-src");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Same label: the prior lookup misses the tombstoned row, so the write revives it.
  const Volume back = upsert({"dev:kz-src", "Old", "/media/ann/Old", false});
  // The same id shows that the old row was revived and not replaced, so whatever refers to the
  // endpoint still fits.
  EXPECT_EQ(back.id, first.id);
  EXPECT_TRUE(back.is_online);
  EXPECT_EQ(text("SELECT COALESCE(deleted_hlc, 'live') FROM storage_endpoints WHERE id = " + std::to_string(first.id)),
            "live");
}

TEST_F(VolumeRegistryTest, ListOrderBindingsAndReadOnlyFlags) {
  // The fixture registered "Disk" (online here) and "Away" (never bound here).
  const Volume b = upsert({"k-b", "beta", "/media/ann/beta", false});
  // Registered before "alpha" on purpose: the two labels are equal when case is ignored, so the
  // lower id decides and "Alpha" lists first.
  const Volume a = upsert({"k-a", "Alpha", "/media/ann/Alpha", false});
  const Volume a2 = upsert({"k-a2", "alpha", "/media/ann/alpha", false});
  exec("UPDATE endpoint_bindings SET availability = 'offline' WHERE endpoint_id = " + std::to_string(a2.id));
  // Includes the offline volume, to show that its flag is held back while it is not mounted.
  replace_volume_read_only_ids({a.id, a2.id});
  // "alpha" is in the read-only set but offline, so it shows "-" without "ro". "Away" sorts
  // between "alpha" and "beta" although the fixture registered it earlier.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha+ro", "alpha-", "Away-", "beta+", "Disk+"}));
  EXPECT_FALSE(replace_volume_read_only_ids({a.id, a2.id}));  // unchanged
  // Also clears the process-wide set, so no flag is left for tests that run later in the same
  // process.
  EXPECT_TRUE(replace_volume_read_only_ids({}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha+", "alpha-", "Away-", "beta+", "Disk+"}));

  auto away = find_volume_by_stable_key(*db_, "away-uuid");
  ASSERT_TRUE(away && *away);
  EXPECT_EQ((*away)->last_mount_path, std::nullopt);
  EXPECT_FALSE((*away)->is_online);
  // Without a binding there is no check time, so last seen falls back to the endpoint's own update
  // time.
  EXPECT_EQ((*away)->last_seen_at, scalar("SELECT updated_at_ms FROM storage_endpoints WHERE stable_key = 'away-uuid'"));
  (void)b;

  // The command answers the same list.
  auto states = std::make_shared<app::StateRegistry>();
  states->manage(db_);
  commands::Json payload = commands::Json::object();
  // The result of the name lookup is dereferenced directly, so "list_volumes" has to be in the
  // command table.
  commands::Call call(commands::command_table()[*commands::match_command("list_volumes")], states, payload);
  auto out = list_volumes_body(call);
  ASSERT_TRUE(out);
  // Three volumes registered here and two from the fixture.
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ((*out)[0]["label"], "Alpha");
  EXPECT_EQ((*out)[0]["isOnline"], true);
  EXPECT_EQ((*out)[0]["lastMountPath"], "/media/ann/Alpha");
  // Index 2 is "Away", never bound here: its missing mount path reaches the caller as a JSON null.
  EXPECT_EQ((*out)[2]["lastMountPath"], nullptr);
}

TEST_F(VolumeRegistryTest, PathsOnTheSystemVolumeAreNotRegistered) {
  const int64_t before = scalar("SELECT COUNT(*) FROM storage_endpoints");
  // Expects the temporary directory to lie on a system disk. The last path does not exist, which
  // must give an empty answer and not an error.
  for (const std::string& path : {dir_.path().string(), std::string("/usr/bin"), std::string("/"),
                                 (dir_ / "absent/x").string()}) {
    auto id = ensure_endpoint_for_path(*db_, path);
    ASSERT_TRUE(id) << path;
    EXPECT_EQ(*id, std::nullopt) << path;
  }
  // An unchanged count shows that asking for such paths wrote no endpoint.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_endpoints"), before);
}

// A share's server may hold two exports that the desktop mounts at one place in turn: they are two
// volumes, each known by its source, and the place is the one mounted there now. As the mount
// table says it (no server runs here): bindings follow it, a path there resolves to the export
// mounted now (to none of them while only an unregistered one is), and an item of the other
// export reads offline.
TEST_F(VolumeRegistryTest, TwoExportsOfOneServerAtOnePlaceInTurnAreTwoVolumes) {
  const fs_support::VolumeRoots roots{{"/media/ann"}, "/run/user/1000/gvfs", "/home/ann"};
  // Builds a table with a root disk and one cifs mount at /mnt/nas; only the source of the share
  // differs between calls.
  const auto mounted = [&](const std::string& source) {
    return MountedVolumes::of(fs_support::parse_mount_table("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                            "50 1 0:60 / /mnt/nas rw - cifs " + source + " rw\n"),
                              roots);
  };
  // The user name in the first source must not become part of the key, which is expected to be
  // "//nas/A". Export C stays unregistered throughout.
  const MountedVolumes a = mounted("//guest@nas/A"), b = mounted("//nas/B"), none = mounted("//nas/C");
  // On failure it returns an endpoint id of -1, which matches no expected value below.
  auto resolve = [&](const MountedVolumes& now, const std::string& path) {
    auto r = on_db([&](sqlite::Connection& c) { return resolve_endpoint_on(c, path, now.probe(path)); });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : EndpointPath{-1, "<error>"};
  };
  auto settle = [&](const MountedVolumes& now) {
    auto n = settle_volume_bindings(*db_, now);
    EXPECT_TRUE(n) << n.error().message;
    // 99 stands for a failed call and matches none of the expected counts.
    return n.value_or(99);
  };
  auto place = [&](int64_t id, const MountedVolumes& now) {
    auto p = on_db([&](sqlite::Connection& c) { return endpoint_place_now(c, id, now); });
    EXPECT_TRUE(p) << p.error().message;
    return p.value_or(std::nullopt);
  };
  // Asserted and not just expected, because the probe is dereferenced right after it.
  ASSERT_TRUE(a.probe("/mnt/nas/x.jpg"));
  EXPECT_EQ(a.probe("/mnt/nas/x.jpg")->key, "//nas/A");

  // Export A, registered and holding an item; the fixture's disks are not in this table.
  const Volume share_a = upsert(*a.probe("/mnt/nas"));
  exec("UPDATE folders SET endpoint_id = " + std::to_string(share_a.id) + " WHERE id = " + std::to_string(folder_id("D")));
  choose(share_a.id, "media", "/mnt/nas/media");
  const int64_t item = add_item({.name = "x.jpg", .file_type = 1, .folder = "D", .endpoint = share_a.id});
  auto exists = [&] {
    auto m = get_media_item(*db_, item);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m && m->file_exists;
  };
  // The upsert has already put export A online at this place, so its binding does not differ and
  // is not counted.
  EXPECT_EQ(settle(a), 1u);  // the fixture's disk, mounted nowhere in this table, goes offline
  // The stored path is relative to the mount point: /mnt/nas/media/y.jpg becomes "media/y.jpg" on
  // the share.
  EXPECT_EQ(resolve(a, "/mnt/nas/media/y.jpg"), (EndpointPath{share_a.id, "media/y.jpg"}));
  EXPECT_TRUE(exists());
  EXPECT_EQ(place(share_a.id, a), "/mnt/nas");

  // The steps depend on their order, as each starts from the bindings the one before left behind.
  // `now` refers to the tables built above, which outlive the array.
  struct Step {
    const char* name;
    const MountedVolumes& now;
    bool register_it;
    size_t changed;          // bindings the step's settling changes
    bool a_online, b_online;
  } steps[] = {
      {"an export never registered", none, false, 1, false, false},
      {"export B, registered by an import", b, true, 0, false, true},
      {"export A back", a, false, 2, true, false},
      {"export B back", b, false, 2, false, true},
  };
  int64_t share_b = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Settling comes before any registration in the step. Export A goes offline first (1). Next, A
    // is already offline and B not yet registered (0). After that each swap turns one export on
    // and the other off (2).
    EXPECT_EQ(settle(step.now), step.changed);
    if (step.register_it) share_b = upsert(*step.now.probe("/mnt/nas")).id;
    // While no registered export is mounted, endpoint 1 holds the path, and the expected path is
    // then spelt from the root: "mnt/nas/media/y.jpg".
    const int64_t holder = step.a_online ? share_a.id : step.b_online ? share_b : 1;
    EXPECT_EQ(resolve(step.now, "/mnt/nas/media/y.jpg"),
              (EndpointPath{holder, holder == 1 ? "mnt/nas/media/y.jpg" : "media/y.jpg"}));
    // The item belongs to export A, so it must read as missing while B is mounted at the very same
    // place.
    EXPECT_EQ(exists(), step.a_online);
    EXPECT_EQ(place(share_a.id, step.now), step.a_online ? std::optional<std::string>("/mnt/nas") : std::nullopt);
    auto a_now = find_volume_by_stable_key(*db_, "//nas/A");
    ASSERT_TRUE(a_now && *a_now);
    EXPECT_EQ((*a_now)->is_online, step.a_online);
    // Going offline keeps the recorded path. It therefore says nothing about what is mounted there
    // now, and `endpoint_place_now` has to be asked instead.
    EXPECT_EQ((*a_now)->last_mount_path, "/mnt/nas");
    // Zero until the second step registers export B; before that there is no row to look up.
    if (share_b) {
      auto b_now = find_volume_by_stable_key(*db_, "//nas/B");
      ASSERT_TRUE(b_now && *b_now);
      EXPECT_EQ((*b_now)->is_online, step.b_online);
    }
  }
}

}  // namespace
}  // namespace kz::media_lib::test
