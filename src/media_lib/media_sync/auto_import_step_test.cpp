// The automatic import against real mounts: a tmpfs under a removable-media root in a private
// mount namespace of a forked child (as root; skipped otherwise), cycles driven back to back.
#include <gtest/gtest.h>

#include "media_lib/content/endpoint_resolver.hpp"

#include <sys/mount.h>

#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/encrypt.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/volume/volume_registry.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
namespace nst = fs_support::testing;

constexpr std::string_view kImportKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

struct Checks {
  bool ok = true;
  bool operator()(bool cond, const char* what, int line) {
    if (!cond) {
      std::fprintf(stderr, "auto_import_step_test.cpp:%d: check failed: %s\n", line, what);
      ok = false;
    }
    return cond;
  }
};
#define CHECK(c, cond) c((cond), #cond, __LINE__)

struct Env {
  fs::path root;
  std::shared_ptr<Database> db;
  app_support::Runtime runtime;
  std::shared_ptr<app_support::TaskManager> tasks = std::make_shared<app_support::TaskManager>(runtime);
  std::shared_ptr<app_support::BusState> bus = app_support::make_bus_state();
  MediaSyncDeps deps;
  MediaSyncState state;
  app_support::CancellationToken token;

  int64_t scalar(const std::string& sql) {
    auto v = db->with_connection([&](sqlite::Connection& c) { return c.query_int(sql); });
    return v && *v ? **v : -1;
  }
  void exec(const std::string& sql) {
    (void)db->with_connection([&](sqlite::Connection& c) { return c.exec(sql); });
  }
  int64_t folder(int64_t endpoint, const std::string& rel) {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', 'f', {}, '{}', '{}', '{}', 1, 1, "
                     "'default')",
                     util::new_uuid(), endpoint, rel, rev.hlc, rev.actor_id));
    const int64_t id = scalar("SELECT max(id) FROM folders");
    // It stands for a folder the person imported on this computer.
    (void)db->with_connection([&](sqlite::Connection& c) { return choose_folder_here(c, path_of(endpoint, rel)); });
    return id;
  }
  // Where the folder `rel` of `endpoint` is now.
  std::string path_of(int64_t endpoint, const std::string& rel) {
    auto mount = db->with_connection([&](sqlite::Connection& c) {
      return c.query_text("SELECT mount_path FROM endpoint_bindings WHERE endpoint_id = " + std::to_string(endpoint));
    });
    const std::string base = endpoint == 1 || !mount || !*mount ? "/" : **mount;
    return (fs::path(base) / rel).string();
  }
  AutoImportOutcome step() {
    CycleContext ctx{deps, state, *db, runtime, token};
    std::optional<AutoImportSkipped> skipped;
    return auto_import_step(ctx, skipped);
  }
  // The presence step of a cycle, whose walk the next step takes.
  bool presence() {
    CycleContext ctx{deps, state, *db, runtime, token};
    return presence_step(ctx).has_value();
  }
  size_t created(const AutoImportOutcome& o) { return o ? o->size() : 999; }
  int64_t items() { return scalar("SELECT COUNT(*) FROM assets"); }
};

int in_namespace(const fs::path& dir, const std::function<void(Env&, Checks&)>& body) {
  return nst::run_in_mount_namespace([&]() -> int {
    Env env;
    env.root = dir;
    fs::create_directories(dir / "media");
    fs::create_directories(dir / "home");
    fs_support::set_volume_roots({{(dir / "media").string()}, (dir / "gvfs").string(), (dir / "home").string()});
    test_hooks::reset_process_identity_and_clock();
    auto db = setup_database({dir / "data.db", dir / "installation.json", true, std::string(kImportKey)});
    if (!db) {
      std::fprintf(stderr, "database: %s\n", db.error().c_str());
      return 3;
    }
    env.db = *db;
    env.deps.database = [db = env.db] { return db; };
    env.deps.runtime = &env.runtime;
    env.deps.bus = env.bus;
    env.deps.tasks = env.tasks;
    env.deps.cleanup = std::make_shared<e2e_core::CleanupStore>();
    Checks checks;
    body(env, checks);
    env.tasks->shutdown();
    return checks.ok ? 0 : 1;
  });
}

class AutoImportStepTest : public ::testing::Test {
 protected:
  void run(const std::function<void(Env&, Checks&)>& body) {
    const int rc = in_namespace(dir_.path(), body);
    if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
    EXPECT_EQ(rc, 0);
  }
  kz::testing::TempDir dir_;
};

TEST_F(AutoImportStepTest, NewFilesOnAPluggedInDiskAreImportedOnTheirSecondSighting) {
  run([](Env& e, Checks& c) {
    const fs::path disk = e.root / "media/DiskA";
    fs::create_directories(disk);
    CHECK(c, nst::mount_tmpfs("kz-auto-a", disk.c_str()));
    auto endpoint = ensure_endpoint_for_path(*e.db, disk);
    CHECK(c, endpoint && endpoint->has_value());
    const int64_t ep = endpoint && *endpoint ? **endpoint : 0;
    const fs::path photos = disk / "photos";
    const int64_t folder = e.folder(ep, "photos");

    write_jpeg(photos / "a.jpg");
    write_jpeg(photos / "growing.jpg");
    write_jpeg(photos / ".hidden.jpg");
    write_jpeg(photos / "sub/deep.jpg");
    write_jpeg(photos / "pending.jpg");
    write_bytes(photos / "archive.zip", std::string("PK\x03\x04", 4) + std::string(64, 'z'));
    write_jpeg(e.root / "plain.jpg");
    const std::vector<uint8_t> key(32, 7);
    e2e_core::EncryptFileRequest req{"s", (e.root / "plain.jpg").string(), (photos / "sealed.kzib").string(), {}, {}};
    CHECK(c, e2e_core::encrypt_file("vault-a", key, req).has_value());
    e.deps.cleanup->update([&](auto& tasks) {
      tasks.push_back(e2e_core::CleanupTask{"t", 1, "v", (photos / "pending.jpg").string(), "", 1, "encrypt"});
    });
    auto receiver = app_support::subscribe(*e.bus);
    const uint64_t generation = folder_generation().load();

    // First sighting: observed only.
    const int64_t before = e.items();
    CHECK(c, e.created(e.step()) == 0);
    CHECK(c, e.state.auto_import.observations.size() == 4);  // a, growing, archive, sealed
    CHECK(c, e.state.auto_import.present_endpoints == std::set<int64_t>{ep});

    // Second sighting: the unchanged JPEG is imported; the grown file is observed again; the
    // archive and the encrypted file are rejected once.
    write_bytes(photos / "growing.jpg", "\xFF\xD8\xFF\xE0 longer now, still copying");
    kz::testing::LogCapture logs;
    MediaSyncDeps deps = e.deps;
    deps.run_cycle = nullptr;
    run_media_sync_cycle(deps, e.state, *e.db, e.token);
    CHECK(c, e.items() == before + 1);
    CHECK(c, logs.contains("[media-sync] auto-imported 1 new file(s) from library folders"));
    CHECK(c, e.scalar(fmt::format("SELECT COUNT(*) FROM locations WHERE folder_id = {} AND file_name = 'a.jpg' AND "
                                  "endpoint_id = {} AND storage_kind = 'reference'",
                                  folder, ep)) == 1);
    CHECK(c, e.state.auto_import.observations.at((photos / "archive.zip").string()).handled);
    CHECK(c, e.state.auto_import.observations.at((photos / "sealed.kzib").string()).handled);
    CHECK(c, !e.state.auto_import.observations.at((photos / "growing.jpg").string()).handled);
    CHECK(c, folder_generation().load() > generation);
    auto event = receiver.try_recv();
    CHECK(c, event.value && std::holds_alternative<app_support::WebviewEvent::AutoImported>(event.value->value) &&
                 std::get<app_support::WebviewEvent::AutoImported>(event.value->value).payload == 1);
    const auto names = e.tasks->names();
    CHECK(c, std::find(names.begin(), names.end(), "import-followup") != names.end());

    // Third: the grown file, now stable, comes in; the rejected ones are not looked at again.
    CHECK(c, e.created(e.step()) == 1);
    CHECK(c, e.items() == before + 2);
    CHECK(c, e.scalar("SELECT COUNT(*) FROM locations WHERE file_name IN ('deep.jpg', '.hidden.jpg', "
                      "'pending.jpg', 'archive.zip', 'sealed.kzib')") == 0);

    // 201 stable new files: 200 in one cycle, the last in the next.
    // A volume that stays plugged in, with nothing pending, is looked at again every sixth cycle.
    for (int i = 0; i < 201; ++i) write_jpeg(photos / fmt::format("batch-{:03}.jpg", i));
    CHECK(c, e.state.auto_import.cycle == 3);
    CHECK(c, e.created(e.step()) == 0 && e.created(e.step()) == 0);
    CHECK(c, e.state.auto_import.observations.size() == 2);  // the two rejected files only
    CHECK(c, e.created(e.step()) == 0);                      // the sixth: scanned, first sighting
    CHECK(c, e.state.auto_import.observations.size() == 203);
    CHECK(c, e.created(e.step()) == 200);
    CHECK(c, e.created(e.step()) == 1);

    // Another volume at the recorded mount point, and this volume at another mount point: no scan.
    CHECK(c, ::umount2(disk.c_str(), 0) == 0);
    CHECK(c, nst::mount_tmpfs("kz-auto-b", disk.c_str()));
    write_jpeg(disk / "photos/stranger.jpg");
    CHECK(c, e.created(e.step()) == 0 && e.created(e.step()) == 0);
    CHECK(c, e.state.auto_import.present_endpoints.empty());
    CHECK(c, ::umount2(disk.c_str(), 0) == 0);
    const fs::path elsewhere = e.root / "media/Elsewhere";
    fs::create_directories(elsewhere);
    CHECK(c, nst::mount_tmpfs("kz-auto-a", elsewhere.c_str()));
    write_jpeg(elsewhere / "photos/moved.jpg");
    CHECK(c, e.created(e.step()) == 0 && e.created(e.step()) == 0);
    CHECK(c, e.state.auto_import.observations.empty() || e.state.auto_import.present_endpoints.empty());
  });
}

// Imported folders on this machine's own disk are looked at in every pass, not only every sixth.
TEST_F(AutoImportStepTest, FoldersOnTheOwnDiskAreLookedAtInEveryPass) {
  run([](Env& e, Checks& c) {
    const fs::path local = e.root / "local";
    const int64_t folder = e.folder(1, local.string().substr(1));
    write_jpeg(local / "own.jpg");
    write_jpeg(local / "sub/deep.jpg");
    const int64_t before = e.items();
    CHECK(c, e.created(e.step()) == 0);  // first sighting
    CHECK(c, e.state.auto_import.observations.size() == 1);
    CHECK(c, e.created(e.step()) == 1);
    CHECK(c, e.scalar(fmt::format("SELECT COUNT(*) FROM locations WHERE folder_id = {} AND file_name = 'own.jpg' AND "
                                  "endpoint_id = 1 AND storage_kind = 'reference'",
                                  folder)) == 1);
    // A file that arrives later is seen in the very next passes, none of them a sixth.
    write_jpeg(local / "later.jpg");
    CHECK(c, e.state.auto_import.cycle == 2);
    CHECK(c, e.created(e.step()) == 0);
    CHECK(c, e.created(e.step()) == 1);
    CHECK(c, e.state.auto_import.cycle == 4);
    CHECK(c, e.items() == before + 2);
    CHECK(c, e.state.auto_import.present_endpoints.empty());  // the own disk is no plugged-in volume
    // A file removed before its second sighting is forgotten.
    write_jpeg(local / "brief.jpg");
    CHECK(c, e.created(e.step()) == 0);
    fs::remove(local / "brief.jpg");
    CHECK(c, e.created(e.step()) == 0);
    CHECK(c, e.state.auto_import.observations.empty());
  });
}

// After the presence step the scan reads that step's listing of the folder and passes over the
// paths it checked without asking the database; a catalogued file that the presence step does not
// check (its item is in the app trash) is still passed over, and a new file is still imported.
TEST_F(AutoImportStepTest, TheScanAfterThePresenceStepStillPassesOverEveryCataloguedFile) {
  run([](Env& e, Checks& c) {
    const fs::path local = e.root / "local";
    (void)e.folder(1, local.string().substr(1));
    for (int i = 0; i < 5; ++i) write_jpeg(local / fmt::format("known-{}.jpg", i));
    CHECK(c, e.created(e.step()) == 0);
    CHECK(c, e.created(e.step()) == 5);
    e.exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = (SELECT min(id) FROM assets)");
    write_jpeg(local / "new.jpg");
    const int64_t before = e.items();
    for (int sighting = 0; sighting < 2; ++sighting) {
      CHECK(c, e.presence());
      CHECK(c, e.state.presence_walk && e.state.presence_walk->listings.contains(local.string()) &&
                   e.state.presence_walk->paths.size() == 4);
      const size_t created = e.created(e.step());
      CHECK(c, !e.state.presence_walk);  // taken by the step, never read by a later cycle
      CHECK(c, created == (sighting == 0 ? 0u : 1u));
      if (sighting == 0) {
        CHECK(c, e.state.auto_import.observations.size() == 1 &&
                     e.state.auto_import.observations.contains((local / "new.jpg").string()));
      }
    }
    CHECK(c, e.items() == before + 1);
    CHECK(c, e.scalar("SELECT COUNT(*) FROM locations WHERE file_name = 'new.jpg'") == 1);
    // Nothing new: a quiet pass observes nothing and creates nothing.
    CHECK(c, e.presence());
    CHECK(c, e.created(e.step()) == 0 && e.state.auto_import.observations.empty());
  });
}

TEST_F(AutoImportStepTest, CancellationWhileAnImportHoldsTheLockEndsTheStepWithNothing) {
  run([](Env& e, Checks& c) {
    const fs::path disk = e.root / "media/DiskC";
    fs::create_directories(disk);
    CHECK(c, nst::mount_tmpfs("kz-auto-c", disk.c_str()));
    auto endpoint = ensure_endpoint_for_path(*e.db, disk);
    const int64_t ep = endpoint && *endpoint ? **endpoint : 0;
    e.folder(ep, "");
    write_jpeg(disk / "a.jpg");
    CHECK(c, e.created(e.step()) == 0);

    auto held = import_lock().acquire(app_support::CancellationToken());
    CHECK(c, held.has_value());
    const int64_t before = e.items();
    auto running = std::async(std::launch::async, [&] { return e.step(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (import_lock().waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    CHECK(c, import_lock().waiting() == 1);
    e.token.cancel();
    CHECK(c, running.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
    auto outcome = running.get();
    CHECK(c, outcome && outcome->empty());
    CHECK(c, e.items() == before);
    held.reset();
  });
}

TEST(AutoImportStepSkip, AMissingCleanupStoreSkipsTheStepWithoutCountingTheCycle) {
  MediaSyncDeps deps;
  MediaSyncState state;
  app_support::Runtime runtime;
  app_support::CancellationToken token;
  kz::testing::TempDir dir;
  test_hooks::reset_process_identity_and_clock();
  auto db = setup_database({dir.path() / "data.db", dir.path() / "installation.json", true, std::string(kImportKey)});
  ASSERT_TRUE(db) << db.error();
  deps.runtime = &runtime;
  CycleContext ctx{deps, state, **db, runtime, token};
  std::optional<AutoImportSkipped> skipped;
  auto outcome = auto_import_step(ctx, skipped);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->reason, "CleanupStore state missing");
  EXPECT_EQ(state.auto_import.cycle, 0u);
  kz::testing::LogCapture logs;
  run_media_sync_cycle(deps, state, **db, token);
  EXPECT_EQ(logs.find(obs::Level::Warn, "[media-sync] auto-import skipped: CleanupStore state missing").size(), 1u);
  db->reset();
  test_hooks::reset_process_identity_and_clock();
}

}  // namespace
}  // namespace kz::media_lib::test
