// The mount watcher against real mounts: tmpfs folders and loop-mounted disk images under a
// removable-media root in a temporary folder, each test in a private mount namespace of its own
// (as root; skipped otherwise).
#include "media_lib/volume/volume_watch.hpp"

#include <gtest/gtest.h>

#include "media_lib/chosen_places.hpp"

#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/mount.h>

#include "app-support/world_gate.hpp"
#include "ipc/command_table.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_layouts.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "media_lib/folder/folder_listing.hpp"
#include "media_lib/folder/folder_path_index.hpp"
#include "media_lib/import_service.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/volume/volume_commands.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
namespace nst = fs_support::testing;

constexpr std::string_view kKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

// Failures inside the forked child are reported on stderr and through its exit code.
struct Checks {
  bool ok = true;
  bool operator()(bool cond, const char* what, int line) {
    if (!cond) {
      std::fprintf(stderr, "volume_watch_test.cpp:%d: check failed: %s\n", line, what);
      ok = false;
    }
    return cond;
  }
};
#define CHECK(c, cond) c((cond), #cond, __LINE__)

struct Env {
  fs::path root;   // the test's temporary folder
  fs::path media;  // the removable-media root
  std::shared_ptr<Database> db;
  app_support::Runtime runtime;
  VolumeWatchOptions options;

  sqlite::Result<VolumeSweepOutcome> sweep() { return sweep_mounted_volumes(*db, runtime, options); }
  int64_t scalar(const std::string& sql) {
    auto v = db->with_connection([&](sqlite::Connection& c) { return c.query_int(sql); });
    return v && *v ? **v : -1;
  }
  std::string text(const std::string& sql) {
    auto v = db->with_connection([&](sqlite::Connection& c) { return c.query_text(sql); });
    return v && *v ? **v : "<null>";
  }
  std::optional<Volume> volume(const std::string& key) {
    auto all = list_all(*db);
    if (!all) return std::nullopt;
    for (auto& v : *all) {
      if (v.stable_key == key) return v;
    }
    return std::nullopt;
  }
  // The commands' state: this library and this runtime (the child's own: a runtime made before
  // the fork has no threads here).
  std::shared_ptr<app::StateRegistry> states() {
    auto registry = std::make_shared<app::StateRegistry>();
    registry->manage(db);
    registry->manage(std::shared_ptr<app_support::Runtime>(std::shared_ptr<void>(), &runtime));
    return registry;
  }
  fs::path mount_dir(const std::string& rel) {
    fs::create_directories(media / rel);
    return media / rel;
  }
  // Makes the library one from before volumes were keyed by the folder of their disk: the
  // one-time record is taken away, and the library is opened again, which makes it anew.
  bool reopen_from_before_folder_keys() {
    auto cleared = db->with_connection([](sqlite::Connection& c) {
      return c.exec("DELETE FROM install_markers WHERE key LIKE 'volume\\_%' ESCAPE '\\'");
    });
    if (!cleared) return false;
    db.reset();
    // A library that build never opened has no record of the places chosen here yet either.
    std::error_code ec;
    fs::remove(root / std::string(kChosenPlacesKeyFileName), ec);
    auto again = setup_database({root / db_name, root / "installation.json", false, std::string(kKey)});
    if (!again) return false;
    db = *again;
    return true;
  }
  // Imports one file as add_medias does; answers whether it was imported.
  bool import_file(const fs::path& path) {
    ImportServices services;
    services.db = db;
    services.runtime = &runtime;
    FileImportInput in{std::nullopt, app_support::CancellationToken(), {path.string()}, "default", {}};
    auto out = run_import_files(services, in, app_support::CancellationToken());
    return out && out->import && out->import->results.size() == 1 && out->import->results[0].success;
  }
  std::string db_name = "data.db";
};

class VolumeWatchTest : public ::testing::Test {
 protected:
  // Runs `body` in a private mount namespace with a fresh library database and the removable
  // root at <tmp>/media. Skips without root.
  void in_namespace(const std::function<void(Env&, Checks&)>& body, fs::path sysfs_root = "/sys",
                    const std::string& db_name = "data.db") {
    const int rc = nst::run_in_mount_namespace([&]() -> int {
      Env env;
      env.root = dir_.path();
      env.db_name = db_name;
      env.media = dir_ / "media";
      fs::create_directories(env.media);
      fs::create_directories(dir_ / "home");
      fs_support::set_volume_roots({{env.media.string()}, (dir_ / "gvfs").string(), (dir_ / "home").string()});
      env.options.sysfs_root = std::move(sysfs_root);
      env.options.classify_deadline = std::chrono::seconds(30);  // a loaded machine is slow, not gone
      set_volume_watch_options(env.options);
      test_hooks::reset_process_identity_and_clock();
      auto db = setup_database({dir_ / db_name, dir_ / "installation.json", true, std::string(kKey)});
      if (!db) {
        std::fprintf(stderr, "database: %s\n", db.error().c_str());
        return 3;
      }
      env.db = *db;
      Checks checks;
      body(env, checks);
      return checks.ok ? 0 : 1;
    });
    if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
    EXPECT_EQ(rc, 0);
  }

  kz::testing::TempDir dir_;
};

bool detected_is(const VolumeSweepOutcome& out, const std::vector<DetectedVolume>& want) {
  if (out.detected.size() != want.size()) {
    std::fprintf(stderr, "detected %zu volume(s), expected %zu\n", out.detected.size(), want.size());
    for (const auto& d : out.detected) std::fprintf(stderr, "  %s %s\n", d.stable_key.c_str(), d.mount_path.c_str());
    return false;
  }
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& a = out.detected[i];
    const auto& b = want[i];
    if (a.stable_key != b.stable_key || a.label != b.label || a.mount_path != b.mount_path ||
        a.is_registered != b.is_registered) {
      std::fprintf(stderr, "detected %s %s %s %d\n", a.stable_key.c_str(), a.label.c_str(), a.mount_path.c_str(),
                   a.is_registered);
      return false;
    }
  }
  return true;
}

TEST_F(VolumeWatchTest, SweepsFollowARegisteredVolume) {
  in_namespace([](Env& e, Checks& c) {
    kz::testing::LogCapture logs;
    const fs::path a = e.mount_dir("DiskA");
    CHECK(c, nst::mount_tmpfs("kz-vol-a", a.c_str()));
    const std::string key = "dev:kz-vol-a";
    const int64_t endpoints = e.scalar("SELECT COUNT(*) FROM storage_endpoints");

    // An unregistered volume on no external bus: not announced, nothing written.
    auto first = e.sweep();
    CHECK(c, first && first->detected.empty() && !first->changed);
    CHECK(c, e.scalar("SELECT COUNT(*) FROM storage_endpoints") == endpoints);

    // An import registers it; start-up sets every volume offline until a sweep finds it.
    auto id = ensure_endpoint_for_path(*e.db, a);
    CHECK(c, id && id->has_value());
    CHECK(c, reset_volume_bindings(*e.db).has_value());
    CHECK(c, e.volume(key) && !e.volume(key)->is_online);
    auto online = e.sweep();
    CHECK(c, online && online->changed && online->newly_mounted == 1 && online->online_count == 1);
    CHECK(c, online && detected_is(*online, {{key, "DiskA", a.string(), true}}));
    auto steady = e.sweep();
    CHECK(c, steady && !steady->changed && steady->newly_mounted == 0);

    // Unplugged: offline. Plugged in elsewhere: online at the new path, said once in the log.
    CHECK(c, ::umount2(a.c_str(), 0) == 0);
    auto gone = e.sweep();
    CHECK(c, gone && gone->changed && gone->online_count == 0 && gone->detected.empty());
    CHECK(c, e.volume(key) && !e.volume(key)->is_online);
    const fs::path moved = e.mount_dir("x/DiskA");
    CHECK(c, nst::mount_tmpfs("kz-vol-a", moved.c_str()));
    auto back = e.sweep();
    CHECK(c, back && back->changed && back->newly_mounted == 1);
    CHECK(c, e.volume(key) && e.volume(key)->is_online && e.volume(key)->last_mount_path == moved.string());
    CHECK(c, logs.count("[volume] 'DiskA' came back at a new mount point (" + a.string() + " -> " + moved.string() +
                        "); paths follow the binding") == 1);

    // A change of the read-only state alone is a change.
    CHECK(c, nst::remount_read_only(moved.c_str()));
    auto ro = e.sweep();
    CHECK(c, ro && ro->changed && ro->newly_mounted == 0);
    CHECK(c, e.volume(key) && e.volume(key)->is_read_only);

    // Two mount points of one volume: upserted once (the first path), listed once.
    const std::string revision = e.text("SELECT revision_hlc FROM storage_endpoints WHERE stable_key = '" + key + "'");
    const fs::path twin = e.mount_dir("y/DiskA");
    CHECK(c, ::mount(moved.c_str(), twin.c_str(), nullptr, MS_BIND, nullptr) == 0);
    auto two = e.sweep();
    CHECK(c, two && !two->changed && detected_is(*two, {{key, "DiskA", moved.string(), true}}));
    CHECK(c, e.text("SELECT revision_hlc FROM storage_endpoints WHERE stable_key = '" + key + "'") == revision);

    // Renamed (another mount folder name): a new revision with the new label.
    CHECK(c, ::umount2(twin.c_str(), 0) == 0 && ::umount2(moved.c_str(), 0) == 0);
    const fs::path renamed = e.mount_dir("Holiday");
    CHECK(c, nst::mount_tmpfs("kz-vol-a", renamed.c_str()));
    auto label = e.sweep();
    CHECK(c, label && detected_is(*label, {{key, "Holiday", renamed.string(), true}}));
    CHECK(c, e.text("SELECT label FROM storage_endpoints WHERE stable_key = '" + key + "'") == "Holiday");
    CHECK(c, e.text("SELECT revision_hlc FROM storage_endpoints WHERE stable_key = '" + key + "'") != revision);
    CHECK(c, e.volume(key) && !e.volume(key)->is_read_only);
  });
}

// Folders of one disk bound at mount points of their own are volumes of their own; one that
// loses its own mount while its disk stays mounted is reached through the disk's mount; a link
// on the disk does not stand in for the folder.
TEST_F(VolumeWatchTest, FoldersOfOneDiskAreFollowedOneByOne) {
  in_namespace([](Env& e, Checks& c) {
    kz::testing::LogCapture logs;
    const fs::path disk = e.mount_dir("Disk");
    CHECK(c, nst::mount_tmpfs("kz-vol-disk", disk.c_str()));
    fs::create_directories(disk / "Media/Clips");
    fs::create_directories(disk / "Photos");
    fs::create_directories(disk / "Elsewhere");
    const fs::path clips = e.mount_dir("Clips"), photos = e.mount_dir("Photos"), linked = e.mount_dir("Linked");
    CHECK(c, ::mount((disk / "Media/Clips").c_str(), clips.c_str(), nullptr, MS_BIND, nullptr) == 0);
    CHECK(c, ::mount((disk / "Photos").c_str(), photos.c_str(), nullptr, MS_BIND, nullptr) == 0);
    CHECK(c, ::mount((disk / "Elsewhere").c_str(), linked.c_str(), nullptr, MS_BIND, nullptr) == 0);
    for (const auto& p : {clips, photos, linked}) CHECK(c, ensure_endpoint_for_path(*e.db, p).has_value());
    const std::string clips_key = "dev:kz-vol-disk/Media/Clips", photos_key = "dev:kz-vol-disk/Photos";
    const std::string linked_key = "dev:kz-vol-disk/Elsewhere";
    CHECK(c, e.scalar("SELECT COUNT(*) FROM storage_endpoints WHERE stable_key LIKE 'dev:kz-vol-disk%'") == 3);
    CHECK(c, !e.volume("dev:kz-vol-disk"));  // the whole disk was never imported from
    auto first = e.sweep();
    CHECK(c, first && first->online_count == 3 && !first->changed);
    CHECK(c, e.volume(clips_key) && e.volume(clips_key)->last_mount_path == clips.string());
    CHECK(c, e.volume(photos_key) && e.volume(photos_key)->last_mount_path == photos.string());

    // The folder's own mount goes, its disk stays: the same folder under the disk's mount. A
    // folder that is a link on the disk now is not followed.
    CHECK(c, ::umount2(clips.c_str(), 0) == 0 && ::umount2(linked.c_str(), 0) == 0);
    fs::remove(disk / "Elsewhere");
    fs::create_directory_symlink(disk / "Photos", disk / "Elsewhere");
    auto through = e.sweep();
    CHECK(c, through && through->changed && through->online_count == 2);
    CHECK(c, e.volume(clips_key) && e.volume(clips_key)->is_online &&
                 e.volume(clips_key)->last_mount_path == (disk / "Media/Clips").string());
    CHECK(c, e.volume(photos_key) && e.volume(photos_key)->last_mount_path == photos.string());
    CHECK(c, e.volume(linked_key) && !e.volume(linked_key)->is_online);
    CHECK(c, logs.count("[volume] 'Clips' came back at a new mount point (" + clips.string() + " -> " +
                        (disk / "Media/Clips").string() + "); paths follow the binding") == 1);
    // A folder another mount covers under the disk's mount shows what that mount shows: its
    // registration is not bound there (another disk mounted over it, or another folder of it).
    fs::create_directories(disk / "Covered");
    fs::create_directories(disk / "Other");
    const fs::path covered = e.mount_dir("Covered");
    CHECK(c, ::mount((disk / "Covered").c_str(), covered.c_str(), nullptr, MS_BIND, nullptr) == 0);
    CHECK(c, ensure_endpoint_for_path(*e.db, covered).has_value());
    const std::string covered_key = "dev:kz-vol-disk/Covered";
    CHECK(c, ::umount2(covered.c_str(), 0) == 0);
    for (const bool other_disk : {true, false}) {
      CHECK(c, other_disk ? nst::mount_tmpfs("kz-vol-other", (disk / "Covered").c_str())
                          : ::mount((disk / "Other").c_str(), (disk / "Covered").c_str(), nullptr, MS_BIND, nullptr) == 0);
      auto over = e.sweep();
      CHECK(c, over && over->online_count == 2);
      if (!CHECK(c, e.volume(covered_key) && !e.volume(covered_key)->is_online))
        std::fprintf(stderr, "  %s bound at %s\n", covered_key.c_str(), e.volume(covered_key)->last_mount_path->c_str());
      CHECK(c, ::umount2((disk / "Covered").c_str(), 0) == 0);
    }
    // Uncovered, it is the disk's folder again: bound there.
    auto uncovered = e.sweep();
    CHECK(c, uncovered && uncovered->changed && uncovered->online_count == 3);
    CHECK(c, e.volume(covered_key) && e.volume(covered_key)->is_online &&
                 e.volume(covered_key)->last_mount_path == (disk / "Covered").string());
    // Its own mount back: bound there again; the disk's own key is still not registered.
    CHECK(c, ::mount((disk / "Media/Clips").c_str(), clips.c_str(), nullptr, MS_BIND, nullptr) == 0);
    auto back = e.sweep();
    CHECK(c, back && !back->changed && e.volume(clips_key)->last_mount_path == clips.string());
    CHECK(c, !e.volume("dev:kz-vol-disk"));
    // The disk gone, its folders go offline with it.
    CHECK(c, ::umount2(clips.c_str(), 0) == 0 && ::umount2(photos.c_str(), 0) == 0);
    CHECK(c, ::umount2(disk.c_str(), MNT_DETACH) == 0);
    auto gone = e.sweep();
    CHECK(c, gone && gone->changed && gone->online_count == 0);
  });
}

// A folder of a disk registered under the disk's key alone (before folders of one disk were told
// apart: a library opened first by this build) keeps its registration: seen at the mount point
// this installation last bound it to, it takes the folder's key, also when a mount of the whole
// disk comes first in the sweep.
TEST_F(VolumeWatchTest, AFolderRegisteredUnderItsDisksKeyKeepsItsRegistration) {
  in_namespace([](Env& e, Checks& c) {
    const fs::path disk = e.mount_dir("A whole disk");  // sorts before "Clips"
    CHECK(c, nst::mount_tmpfs("kz-vol-legacy", disk.c_str()));
    fs::create_directories(disk / "Clips");
    fs::create_directories(disk / "Other");
    const fs::path clips = e.mount_dir("Clips"), other = e.mount_dir("Other");
    CHECK(c, ::mount((disk / "Clips").c_str(), clips.c_str(), nullptr, MS_BIND, nullptr) == 0);
    // Registered as the disk's key alone, bound at the folder's mount point; another disk's key
    // at another place.
    auto legacy = upsert_storage_endpoint(*e.db, fs_support::VolumeProbe{"dev:kz-vol-legacy", "Clips", clips.string(), false});
    CHECK(c, legacy.has_value());
    const int64_t id = legacy ? legacy->id : -1;
    CHECK(c, e.reopen_from_before_folder_keys());
    const int64_t endpoints = e.scalar("SELECT COUNT(*) FROM storage_endpoints");
    const std::string revision = e.text("SELECT revision_hlc FROM storage_endpoints WHERE id = " + std::to_string(id));
    CHECK(c, reset_volume_bindings(*e.db).has_value());

    auto out = e.sweep();
    CHECK(c, out && out->online_count == 1 && out->newly_mounted == 1);
    CHECK(c, e.text("SELECT stable_key FROM storage_endpoints WHERE id = " + std::to_string(id)) ==
                 "dev:kz-vol-legacy/Clips");
    CHECK(c, e.text("SELECT revision_hlc FROM storage_endpoints WHERE id = " + std::to_string(id)) != revision);
    CHECK(c, e.volume("dev:kz-vol-legacy/Clips") && e.volume("dev:kz-vol-legacy/Clips")->is_online &&
                 e.volume("dev:kz-vol-legacy/Clips")->last_mount_path == clips.string());
    CHECK(c, !e.volume("dev:kz-vol-legacy"));
    CHECK(c, e.scalar("SELECT COUNT(*) FROM storage_endpoints") == endpoints);

    // An import through a folder whose own key is new, where the disk's registration was bound
    // elsewhere, registers the folder anew and leaves the disk's registration alone.
    CHECK(c, upsert_storage_endpoint(*e.db, fs_support::VolumeProbe{"dev:kz-vol-legacy", "Disk", disk.string(), false})
                 .has_value());
    CHECK(c, ::mount((disk / "Other").c_str(), other.c_str(), nullptr, MS_BIND, nullptr) == 0);
    auto other_id = ensure_endpoint_for_path(*e.db, other);
    CHECK(c, other_id && other_id->has_value());
    CHECK(c, e.volume("dev:kz-vol-legacy") && e.volume("dev:kz-vol-legacy")->last_mount_path == disk.string());
    CHECK(c, e.volume("dev:kz-vol-legacy/Other") && e.volume("dev:kz-vol-legacy/Other")->id == **other_id);
  });
}

// A registration is renamed only by the one-time upgrade, once: a disk registered whole, whose
// folder Media is later bound where the disk was, keeps its key and its files' paths, whether it
// was registered by this build or before it (its files are not where that folder's mount shows
// them); one registered before this build through that folder takes the folder's key once, and
// one seen under its own key first never. A real ext4 disk at /mnt/kd: whole, or only its folder
// Media bound there.
TEST_F(VolumeWatchTest, ARegistrationIsRenamedOnlyOnceByTheUpgrade) {
  auto disk = nst::LoopDisk::make(dir_ / "kd.img", "mkfs.ext4 -q -F");
  if (!disk) GTEST_SKIP() << "needs root and loop devices";
  const std::string u = disk->uuid();
  ASSERT_EQ(u.size(), 36u);
  enum class At { Whole, Folder };
  struct Step {
    At mounted;
    std::string key;   // the registration's key after the sweep ("U" stands for the disk's)
    std::string path;  // the item's path after it; empty while its registration is not mounted
  };
  struct Case {
    const char* name;
    At imported_through;
    bool stored_before;  // the registration comes from a library this build had not opened
    std::vector<Step> steps;
  } cases[] = {
      {"registered whole since", At::Whole, false,
       {{At::Folder, "U", ""}, {At::Whole, "U", "/mnt/kd/Media/a.jpg"}, {At::Folder, "U", ""}}},
      {"registered whole before", At::Whole, true, {{At::Folder, "U", ""}, {At::Whole, "U", "/mnt/kd/Media/a.jpg"}}},
      {"registered through the folder before", At::Folder, true,
       {{At::Folder, "U/Media", "/mnt/kd/a.jpg"},
        {At::Whole, "U/Media", "/mnt/kd/Media/a.jpg"},
        {At::Folder, "U/Media", "/mnt/kd/a.jpg"}}},
      {"registered through the folder before, seen whole first", At::Folder, true,
       {{At::Whole, "U", "/mnt/kd/a.jpg"}, {At::Folder, "U", ""}}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    in_namespace(
        [&](Env& e, Checks& c) {
          const auto key = [&](const std::string& text) { return text == "U" ? u : u + "/Media"; };
          // The disk at /mnt/kd, or only its folder Media there (the disk mounted elsewhere first,
          // then taken away).
          const auto mount_at = [&](At at) {
            ::umount2("/mnt/kd", MNT_DETACH);
            if (at == At::Whole) return ::mount(disk->device().c_str(), "/mnt/kd", "ext4", 0, nullptr) == 0;
            return ::mount(disk->device().c_str(), "/mnt/.disk", "ext4", 0, nullptr) == 0 &&
                   ::mount("/mnt/.disk/Media", "/mnt/kd", nullptr, MS_BIND, nullptr) == 0 &&
                   ::umount2("/mnt/.disk", MNT_DETACH) == 0;
          };
          CHECK(c, nst::mount_tmpfs("kz-mnt", "/mnt"));
          fs::create_directories("/mnt/kd");
          fs::create_directories("/mnt/.disk");
          CHECK(c, mount_at(At::Whole));
          fs::remove_all("/mnt/kd/Media");
          test::write_jpeg("/mnt/kd/Media/a.jpg", k.name);
          CHECK(c, mount_at(k.imported_through));
          CHECK(c, e.import_file(k.imported_through == At::Whole ? "/mnt/kd/Media/a.jpg" : "/mnt/kd/a.jpg"));
          const int64_t id = e.scalar("SELECT id FROM storage_endpoints WHERE kind = 'removable'");
          const std::string where = " WHERE id = " + std::to_string(id);
          CHECK(c, e.text("SELECT stable_key FROM storage_endpoints" + where) == key(k.imported_through == At::Whole ? "U" : "U/Media"));
          if (k.stored_before) {
            // Stored as the former build did: under the disk's key alone.
            CHECK(c, e.db->with_connection([&](sqlite::Connection& conn) {
                        return conn.exec("UPDATE storage_endpoints SET stable_key = '" + u + "'" + where);
                      }).has_value());
            CHECK(c, e.reopen_from_before_folder_keys());
          }
          for (const auto& step : k.steps) {
            CHECK(c, mount_at(step.mounted));
            CHECK(c, e.sweep().has_value());
            const std::string got = e.text("SELECT stable_key FROM storage_endpoints" + where);
            if (!CHECK(c, got == key(step.key))) std::fprintf(stderr, "  key %s\n", got.c_str());
            auto paths = list_live_file_paths(*e.db);
            if (!CHECK(c, paths && paths->size() == (step.path.empty() ? 0u : 1u) &&
                              (step.path.empty() || paths->front() == step.path)))
              std::fprintf(stderr, "  path %s\n", paths && !paths->empty() ? paths->front().c_str() : "<none>");
          }
          CHECK(c, e.scalar("SELECT COUNT(*) FROM storage_endpoints WHERE kind = 'removable'") == 1);
        },
        "/sys", "renamed-" + std::to_string(n++) + ".db");
  }
}

// One rule decides which mounts are volumes: an import registers the volume of a part of a disk
// none of the system's own mounts shows (a data disk whose one folder is bound as the home, a
// btrfs data subvolume, the top level beside the system's subvolumes), and rescan_volumes answers
// it online at its mount; a folder the system's own mounts show (a bind of "/", of /home, of a
// folder of the system's disk) registers nothing. Real mount layouts, each in a namespace.
TEST_F(VolumeWatchTest, AnImportRegistersTheVolumeOfThePersonsPartOfADisk) {
  const auto made = nst::make_layout_disks(dir_.path());
  if (!made) GTEST_SKIP() << "needs root and loop devices";
  const nst::LayoutDisks& disks = made->disks;
  const fs::path& system_folder = disks.system_disk_folder;
  using L = nst::MountLayout;
  struct Case {
    L layout;
    std::string imported;                    // the file imported
    std::optional<std::string> mount_point;  // the volume it registers; none: the local root
  } cases[] = {
      {L::WholeDisk, "/mnt/kd/Media/a.mp4", "/mnt/kd"},
      {L::TwoFolderBinds, "/mnt/media/a.mp4", "/mnt/media"},
      {L::HomeFromDataDisk, "/mnt/data/other/b.mp4", "/mnt/data"},
      {L::BtrfsTopLevel, "/mnt/btrfs/@data/a.mp4", "/mnt/btrfs"},
      {L::BtrfsDataSubvolume, "/mnt/media/a.mp4", "/mnt/media"},
      {L::RootBound, "/mnt/x" + system_folder.string() + "/kzdisk/b.mp4", std::nullopt},
      {L::HomeBoundElsewhere, "/srv/nfs4/home/ann/a.mp4", std::nullopt},
      {L::SystemDiskFolders, "/mnt/KZDisk/b.mp4", std::nullopt},
      {L::SystemDiskFolders, "/opt/videos/a.mp4", std::nullopt},
  };
  int n = 0;
  for (const auto& k : cases) {
    const std::string name(nst::mount_layout_name(k.layout));
    SCOPED_TRACE(name + ": " + k.imported);
    in_namespace(
        [&](Env& e, Checks& c) {
          auto roots = nst::build_mount_layout(k.layout, disks, dir_.path());
          if (!CHECK(c, roots.has_value())) return;
          if (k.layout == L::RootBound) {
            std::error_code ec;
            fs::create_directories(system_folder / "kzdisk", ec);
            std::ofstream(system_folder / "kzdisk/b.mp4") << "x";
          }
          fs_support::set_volume_roots(*roots);
          auto id = ensure_endpoint_for_path(*e.db, k.imported);
          CHECK(c, id.has_value());
          CHECK(c, id && id->has_value() == k.mount_point.has_value());
          auto states = e.states();
          commands::Json payload = commands::Json::object();
          commands::Call call(commands::command_table()[*commands::match_command("rescan_volumes")], states, payload);
          auto out = rescan_volumes_body(call);
          if (!CHECK(c, out.has_value())) return;
          if (!k.mount_point) {
            if (!CHECK(c, *out == commands::Json::array())) std::fprintf(stderr, "  %s\n", out->dump().c_str());
            return;
          }
          const bool listed = out->size() == 1 && (*out)[0]["isOnline"] == true &&
                              (*out)[0]["lastMountPath"] == *k.mount_point;
          if (!CHECK(c, listed)) std::fprintf(stderr, "  %s\n", out->dump().c_str());
        },
        "/sys", "layout-" + std::to_string(n++) + ".db");
  }
}

// A loop device whose sysfs path runs through a USB controller, in a small sysfs tree.
void fake_usb_sysfs(const fs::path& sys, const std::string& loop_name) {
  const fs::path device =
      sys / "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block" / loop_name;
  fs::create_directories(device);
  fs::create_directories(sys / "class/block");
  fs::create_symlink(device, sys / "class/block" / loop_name);
}

bool kernel_supports(std::string_view fs_type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with(fs_type) && (line.size() == fs_type.size() || std::isspace(static_cast<unsigned char>(
                                                                          line[line.size() - fs_type.size() - 1]))))
      return true;
  }
  return false;
}

TEST_F(VolumeWatchTest, UnregisteredUsbDisksAreAnnouncedAndNothingIsWritten) {
  // The loop devices are the machine's: made here, named in the sysfs tree, freed at the end.
  // A FAT card joins when the kernel and the tools can make one.
  const bool fat = kernel_supports("vfat") && (fs::exists("/sbin/mkfs.vfat") || fs::exists("/usr/sbin/mkfs.vfat"));
  auto ext4 = nst::LoopDisk::make(dir_ / "ext4.img", "mkfs.ext4 -q -F");
  auto vfat = fat ? nst::LoopDisk::make(dir_ / "vfat.img", "mkfs.vfat") : nullptr;
  if (!ext4 || (fat && !vfat)) GTEST_SKIP() << "needs root and loop devices";
  const fs::path sys = dir_ / "sys";
  fake_usb_sysfs(sys, fs::path(ext4->device()).filename());
  if (vfat) fake_usb_sysfs(sys, fs::path(vfat->device()).filename());
  in_namespace(
      [&](Env& e, Checks& c) {
        const fs::path x = e.mount_dir("Ext"), v = e.mount_dir("Card");
        CHECK(c, ::mount(ext4->device().c_str(), x.c_str(), "ext4", 0, nullptr) == 0);
        std::vector<DetectedVolume> want;
        if (vfat) {
          CHECK(c, ::mount(vfat->device().c_str(), v.c_str(), "vfat", 0, nullptr) == 0);
          // A FAT serial keeps its own short form, lower-cased.
          std::string serial = vfat->uuid();
          for (auto& ch : serial) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          CHECK(c, serial.size() == 9);
          want.push_back({serial, "Card", v.string(), false});
        }
        // The file system's UUID, hyphenated.
        CHECK(c, ext4->uuid().size() == 36);
        want.push_back({ext4->uuid(), "Ext", x.string(), false});
        const int64_t endpoints = e.scalar("SELECT COUNT(*) FROM storage_endpoints");
        auto out = e.sweep();
        CHECK(c, out && !out->changed && detected_is(*out, want));
        CHECK(c, e.scalar("SELECT COUNT(*) FROM storage_endpoints") == endpoints);
        CHECK(c, e.scalar("SELECT COUNT(*) FROM endpoint_bindings") == 1);
        ::umount2(x.c_str(), 0);
        if (vfat) ::umount2(v.c_str(), 0);
      },
      sys);
}

TEST_F(VolumeWatchTest, WithTheRealSysfsALoopDiskIsNotExternal) {
  auto disk = nst::LoopDisk::make(dir_ / "ext4.img", "mkfs.ext4 -q -F");
  if (!disk) GTEST_SKIP() << "needs root and loop devices";
  in_namespace([&](Env& e, Checks& c) {
    const fs::path x = e.mount_dir("Image");
    CHECK(c, ::mount(disk->device().c_str(), x.c_str(), "ext4", 0, nullptr) == 0);
    auto out = e.sweep();
    CHECK(c, out && out->detected.empty());
    // Registered by an import it is followed like any volume, whatever its bus.
    auto id = ensure_endpoint_for_path(*e.db, x);
    CHECK(c, id && id->has_value());
    auto again = e.sweep();
    CHECK(c, again && detected_is(*again, {{disk->uuid(), "Image", x.string(), true}}));
    ::umount2(x.c_str(), 0);
  });
}

TEST_F(VolumeWatchTest, TheWatcherSweepsWhenTheMountTableChanges) {
  in_namespace([](Env& e, Checks& c) {
    const fs::path a = e.mount_dir("Late");
    // Registered earlier, unplugged now.
    CHECK(c, nst::mount_tmpfs("kz-vol-late", a.c_str()));
    CHECK(c, ensure_endpoint_for_path(*e.db, a).has_value());
    CHECK(c, ::umount2(a.c_str(), 0) == 0);

    auto bus = app_support::make_bus_state();
    auto events = app_support::subscribe(*bus);
    VolumeWatchDeps deps;
    deps.database = [db = e.db] { return db; };
    deps.runtime = &e.runtime;
    deps.bus = bus;
    VolumeWatchOptions options = e.options;
    options.sweep_interval = std::chrono::hours(1);  // only a change of the mount table can wake it
    deps.options = [options] { return options; };
    app_support::CancellationToken token;
    std::thread worker([&] { run_volume_watch(deps, token); });

    // Waits for the next event of the channel, up to a generous deadline.
    const auto next = [&](std::string_view channel) -> std::optional<std::string> {
      // Cancelled by the timer after a generous deadline, or at once when the event came.
      app_support::CancellationToken stop;
      std::thread timer([stop] {
        (void)stop.wait_for(std::chrono::seconds(120));
        stop.cancel();
      });
      std::optional<std::string> found;
      for (;;) {
        auto got = events.recv(stop);
        if (got.kind == decltype(got)::Kind::Lagged) continue;
        if (got.kind != decltype(got)::Kind::Value) break;
        if (app_support::webview_event_channel(*got.value) == channel) {
          found = app_support::webview_event_payload(*got.value);
          break;
        }
      }
      stop.cancel();
      timer.join();
      return found;
    };
    auto first = next("volumes:detected");  // the first sweep: nothing mounted
    CHECK(c, first == std::optional<std::string>("[]"));
    CHECK(c, nst::mount_tmpfs("kz-vol-late", a.c_str()));
    auto changed = next("volumes:changed");
    CHECK(c, changed && changed->find("\"isOnline\":true") != std::string::npos);
    CHECK(c, e.volume("dev:kz-vol-late") && e.volume("dev:kz-vol-late")->is_online);
    token.cancel();
    worker.join();
    ::umount2(a.c_str(), 0);
  });
}

// The watcher's start brings each binding in line with the mount table before its first sweep:
// a volume that is mounted is never set offline meanwhile (an import started then would count
// its files as new), one unplugged since goes offline, one plugged in since comes online. The
// gate stays closed, so the watcher only starts and is ended.
TEST_F(VolumeWatchTest, TheWatchersStartLeavesEachBindingAsTheMountTableSays) {
  in_namespace([](Env& e, Checks& c) {
    struct Case {
      std::string key;
      bool mounted;        // at the watcher's start
      bool bound_online;   // what its binding said before
    };
    const std::vector<Case> cases{{"kz-vol-here", true, true}, {"kz-vol-gone", false, true}, {"kz-vol-back", true, false}};
    for (const auto& v : cases) {
      const fs::path at = e.mount_dir(v.key);
      CHECK(c, nst::mount_tmpfs(v.key.c_str(), at.c_str()));
      auto id = ensure_endpoint_for_path(*e.db, at);
      CHECK(c, id && id->has_value());
      if (!v.mounted) CHECK(c, ::umount2(at.c_str(), 0) == 0);
      if (!v.bound_online && id && *id) {
        CHECK(c, e.scalar("SELECT COUNT(*) FROM endpoint_bindings WHERE endpoint_id = " + std::to_string(**id)) == 1);
        auto off = e.db->with_connection([&](sqlite::Connection& conn) {
          return conn.exec("UPDATE endpoint_bindings SET availability = 'offline' WHERE endpoint_id = " +
                           std::to_string(**id));
        });
        CHECK(c, off.has_value());
      }
    }
    auto gate = std::make_shared<app_support::WorldGate>();
    auto held = gate->begin("test", 0, 1);
    VolumeWatchDeps deps;
    deps.database = [db = e.db] { return db; };
    deps.runtime = &e.runtime;
    deps.gate = gate;
    app_support::CancellationToken token;
    std::thread worker([&] { run_volume_watch(deps, token); });
    token.cancel();
    worker.join();
    for (const auto& v : cases) {
      const auto volume = e.volume("dev:" + v.key);
      if (!CHECK(c, volume.has_value())) continue;
      if (volume->is_online != v.mounted) std::fprintf(stderr, "  %s: online %d\n", v.key.c_str(), volume->is_online);
      CHECK(c, volume->is_online == v.mounted);
    }
    for (const auto& v : cases) {
      if (v.mounted) ::umount2(e.mount_dir(v.key).c_str(), 0);
    }
  });
}

TEST_F(VolumeWatchTest, FindAllMarksFoldersOfAMountedVolumeWhoseDirectoryVanished) {
  in_namespace([](Env& e, Checks& c) {
    const fs::path a = e.mount_dir("Photos");
    CHECK(c, nst::mount_tmpfs("kz-vol-photos", a.c_str()));
    fs::create_directories(a / "2024/summer");
    auto endpoint = ensure_endpoint_for_path(*e.db, a);
    CHECK(c, endpoint && endpoint->has_value());
    auto folder = e.db->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<FolderResult<int64_t>> {
      auto paths = list_folder_paths(conn);
      if (!paths) return std::unexpected(paths.error());
      auto index = build_folder_path_index(*paths);
      return ensure_folder_for_file(conn, index, a / "2024/summer/x.jpg", std::string("default"));
    });
    CHECK(c, folder && folder->has_value());
    CHECK(c, e.text("SELECT endpoint_id || ':' || rel_path FROM folders") ==
                 std::to_string(**endpoint) + ":2024/summer");

    auto states = e.states();
    states->manage(std::make_shared<ActiveLibrary>("default"));
    const auto missing = [&]() -> std::string {
      commands::Json payload = commands::Json::object();
      commands::Call call(commands::command_table()[*commands::match_command("find_all")], states, payload);
      auto out = find_all_body(call);
      if (!out || out->size() != 1) return "<bad answer>";
      return (*out)[0]["missing"].dump() + " " + (*out)[0]["path"].get<std::string>();
    };
    CHECK(c, missing() == "false " + (a / "2024/summer").string());
    fs::remove_all(a / "2024");
    CHECK(c, missing() == "true " + (a / "2024/summer").string());
    // Unmounted: the empty mount folder stays, the folder is not reported.
    CHECK(c, ::umount2(a.c_str(), 0) == 0);
    CHECK(c, fs::is_directory(a));
    CHECK(c, missing() == "false " + (a / "2024/summer").string());
  });
}

TEST_F(VolumeWatchTest, RescanAnswersAVolumePluggedInAMomentAgo) {
  in_namespace([](Env& e, Checks& c) {
    auto states = e.states();
    const auto call = [&](std::string_view name, commands::Outcome (*body)(commands::Call&)) {
      commands::Json payload = commands::Json::object();
      commands::Call call(commands::command_table()[*commands::match_command(name)], states, payload);
      auto out = body(call);
      return out ? out->dump() : std::string("<error>");
    };
    CHECK(c, call("list_volumes", list_volumes_body) == "[]");
    CHECK(c, call("rescan_volumes", rescan_volumes_body) == "[]");
    const fs::path a = e.mount_dir("Cam");
    CHECK(c, nst::mount_tmpfs("kz-vol-cam", a.c_str()));
    CHECK(c, ensure_endpoint_for_path(*e.db, a).has_value());
    CHECK(c, reset_volume_bindings(*e.db).has_value());
    CHECK(c, call("list_volumes", list_volumes_body).find("\"isOnline\":false") != std::string::npos);
    const std::string rescanned = call("rescan_volumes", rescan_volumes_body);
    CHECK(c, rescanned.find("\"isOnline\":true") != std::string::npos);
    CHECK(c, rescanned.find("\"lastMountPath\":\"" + a.string() + "\"") != std::string::npos);
    ::umount2(a.c_str(), 0);
  });
}

}  // namespace
}  // namespace kz::media_lib
