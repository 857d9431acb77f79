// The library as the WebDAV server shows it, on a folder of 10,000 files (each tenth with a
// subtitle sidecar) among 200 other folders:
//   ListFolder          the children of the big folder (what PROPFIND Depth 1 asks of the
//                       library; goal with the server's own work under 300 ms warm)
//   ResolveFile         one file of the big folder by name
//   MediaPage           the first page (300) of the browser's media listing, as JSON
//   FirstThumbnail      the first cover request of a real JPEG without one (rendered on demand)
//
//   build/bench/bin/webdav_library_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"
#include "video_frame/thumbnail_queue.hpp"
#include "webdav/library_dav_backend.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;
using kz::bench::must;

// With the default, the big folder gets 10,000 clips, 1,000 sidecars and one photo.
size_t g_items = 10'000;
fs::path g_dir;

// What the backend needs to answer requests, kept together for all the benchmarks. The runtime
// comes first because the task manager is built on it and must be gone before it.
struct Library {
  app_support::Runtime runtime;
  std::shared_ptr<Database> db;
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  std::shared_ptr<app_support::TaskManager> tasks;
  std::shared_ptr<webdav::LibraryDavBackend> backend;
  int64_t photo_id = 0;
  int64_t photo_resource = 0;
  fs::path thumbs;
};

// RETURNING makes the insert yield the new id as a row, so one step both inserts and answers it.
// It runs on the caller's connection and so inside the caller's transaction.
int64_t insert_folder(sqlite::Connection& c, const Revision& rev, const std::string& name, const std::string& rel) {
  auto stmt = must(c.prepare("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                             "created_at_ms, updated_at_ms, import_library_id) VALUES (?, ?, 1, ?, ?, ?, 1, 1, "
                             "'default') RETURNING id"),
                   "folder");
  must(stmt.bind_all(util::new_uuid(), name, rel, rev.hlc, rev.actor_id), "folder");
  must(stmt.step(), "folder");
  return stmt.column_int(0);
}

// Without `asset` it makes a new asset with this file as its master resource; with it, the file
// becomes a further resource of that asset, marked as a sidecar by role 3. It answers the asset's
// id in both cases, never the resource's.
int64_t insert_file(sqlite::Connection& c, const Revision& rev, int64_t folder, const std::string& name,
                    int64_t file_type, std::optional<int64_t> asset = std::nullopt) {
  const ScopeTag pub{};
  const bool sidecar = asset.has_value();
  const int64_t item = sidecar ? *asset : must(insert_asset(c, "default", pub, 1, rev, 1), "asset");
  const int64_t resource = must(insert_resource(c, item, pub, file_type, rev, 1), "resource");
  if (sidecar) {
    must(c.exec("UPDATE asset_resources SET role = 3 WHERE id = " + std::to_string(resource)), "role");
  } else {
    must(set_asset_master_resource(c, item, resource, rev, 1), "master");
  }
  // The name is stored twice, on the resource here and on the location below, and both must agree.
  must(rename_resource_file_name(c, resource, name, rev, 1), "name");
  NewLocation loc;
  loc.resource_id = resource;
  loc.folder_id = folder;
  loc.file_name = name;
  // Size and time are made-up constants: the clips and sidecars exist as rows only, with no file
  // on disk.
  loc.byte_size = 1000;
  loc.last_modified_ms = 1'700'000'000'000;
  must(insert_location(c, loc, rev, 1), "location");
  return item;
}

// Built on the first call and shared by every benchmark, so g_dir and g_items must be final by
// then. Each benchmark calls it before its loop, which keeps the building out of the timings.
Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    auto db = setup_database(DatabaseSetup{g_dir / "data.db", g_dir / "installation.json", true,
                                           "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
    if (!db) {
      std::cerr << db.error() << "\n";
      std::exit(1);
    }
    l->db = *db;
    // Folder rows hold paths without the leading slash, so /tmp/x/lib is stored as tmp/x/lib;
    // g_dir must be absolute for this.
    const std::string root = (g_dir / "lib").string().substr(1);
    fs::create_directories(g_dir / "lib/Big");
    const Revision rev = next_revision();
    // All rows go in as one transaction, which spares a commit for each of the many inserts.
    must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      // These folders differ in name only; they share one path, which is not created on disk.
      for (int i = 0; i < 200; ++i) insert_folder(c, rev, fmt::format("Folder {:03}", i), root + "/other");
      const int64_t big = insert_folder(c, rev, "Big", root + "/Big");
      for (size_t i = 0; i < g_items; ++i) {
        const std::string stem = fmt::format("clip-{:05}", i);
        const int64_t item = insert_file(c, rev, big, stem + ".mp4", 2);
        // Indexes 0, 10, 20 and so on get a subtitle, tied to the clip's asset through `item`.
        if (i % 10 == 0) insert_file(c, rev, big, stem + ".en.srt", 3, item);
      }
      l->photo_id = insert_file(c, rev, big, "aaa-photo.jpg", 1);
      return {};
    }),
         "library");
    // insert_file answers the asset, while the cover reset needs the resource, so it is looked up
    // here.
    l->photo_resource = must(l->db->with_connection([&](sqlite::Connection& c) {
      return c.query_int("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(l->photo_id));
    }),
                             "photo").value_or(0);
    // The one file of the library that really exists, since FirstThumbnail has to decode it. Its
    // path must match the folder and name given to the rows above.
    const std::string photo = (g_dir / "lib/Big/aaa-photo.jpg").string();
    if (std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=3000x2000 -frames:v 1 '" + photo +
                     "'").c_str()) != 0) {
      std::cerr << "ffmpeg could not make the photo\n";
      std::exit(1);
    }
    const auto paths = app::AppPaths::build(g_dir / "data", g_dir / "cache");
    l->thumbs = paths.thumbnails_dir;
    fs::create_directories(paths.thumbnails_dir);
    l->tasks = std::make_shared<app_support::TaskManager>(l->runtime);
    // The registry is filled before the backend is made from it.
    l->states->manage(paths);
    l->states->manage(l->db);
    l->states->manage(std::make_shared<ActiveLibrary>("default"));
    l->states->manage(std::make_shared<video_frame::ThumbnailQueue>());
    l->states->manage(l->tasks);
    l->states->manage(std::make_shared<app_support::WorldGate>());
    l->states->manage(app_support::make_bus_state());
    l->backend = webdav::make_library_dav_backend(l->states);
    return l;
  }();
  return *lib;
}

void ListFolder(benchmark::State& state) {
  auto& lib = library();
  size_t entries = 0;
  for (auto _ : state) {
    auto listed = lib.backend->list_collection({"Big"});
    // Both layers of the answer are checked, so an error and an empty answer each count as a
    // failure.
    if (!listed || !*listed) state.SkipWithError("listing failed");
    entries = listed && *listed ? (*listed)->size() : 0;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(ListFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void ResolveFile(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    // The clip's name is fixed, so the library must hold at least 5,001 items for it to exist.
    auto entry = lib.backend->resolve_path({"Big", "clip-05000.mp4"});
    if (!entry || !*entry) state.SkipWithError("resolve failed");
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(ResolveFile)->Unit(benchmark::kMicrosecond);

void MediaPage(benchmark::State& state) {
  auto& lib = library();
  size_t bytes = 0;
  for (auto _ : state) {
    auto page = lib.backend->app_route({"_kelmo", "library", "default", "media"}, std::nullopt);
    if (!page || !*page) state.SkipWithError("media page failed");
    bytes = page && *page ? (*page)->body.size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(MediaPage)->Unit(benchmark::kMillisecond);

void FirstThumbnail(benchmark::State& state) {
  auto& lib = library();
  // Clears the reference to the cover in two places, the photo's resource and the content it
  // points to, so that neither still names a cover from the round before.
  const std::string reset = "UPDATE asset_resources SET thumb_rel = NULL WHERE id = " + std::to_string(lib.photo_resource) +
                            "; UPDATE contents SET thumb_rel = NULL WHERE id = (SELECT content_id FROM asset_resources "
                            "WHERE id = " + std::to_string(lib.photo_resource) + ")";
  for (auto _ : state) {
    // The reset and the emptying of the folder are kept out of the time, leaving only the request
    // itself.
    state.PauseTiming();
    must(lib.db->with_connection([&](sqlite::Connection& c) { return c.exec(reset); }), "reset");
    std::error_code ec;
    fs::remove_all(lib.thumbs, ec);
    // The folder is made again because the fixture created it only once and the line above removed
    // it.
    fs::create_directories(lib.thumbs);
    state.ResumeTiming();
    auto ref = lib.backend->open_thumbnail({"Big", "aaa-photo.jpg"});
    if (!ref || !*ref) state.SkipWithError("no cover rendered");
    benchmark::DoNotOptimize(ref);
  }
}
// A fixed count, as each round renders a cover anew and has an untimed reset besides.
BENCHMARK(FirstThumbnail)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // Must run before library() is first called, which reads g_items while building the rows.
  auto rest = kz::bench::take_items_flag(argc, argv, g_items);
  int rest_argc = static_cast<int>(rest.size());
  // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to a
  // literal.
  char templ[] = "/tmp/kz-webdav-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  g_dir = templ;
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The workers are shut down before their folder is removed, so that no task still writes covers
  // into it.
  if (auto& lib = library(); lib.tasks) lib.tasks->shutdown(std::chrono::seconds(60));
  std::error_code ec;
  // A failed removal is ignored and leaves the exit code at 0.
  fs::remove_all(g_dir, ec);
  return 0;
}
