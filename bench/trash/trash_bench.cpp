// The app trash at scale: trashing 2,000 small items of one folder in one call, then emptying
// the trash into the desktop trash in one call (as the empty-trash command does), side by side with `trash-put` sending 2,000
// equal files to a desktop trash in the same run. Goals on a developer machine: trashing the
// 2,000 items in under 5 s; emptying in at most half the time of `trash-put`.
//
//   build/bench/bin/trash_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "media_lib/database.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/permanent_delete_service.hpp"
#include "media_lib/sync/revision.hpp"
#include "platform/system_trash.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;
using kz::bench::must;

size_t g_items = 2'000;
double g_last_empty_s = 0;  // the emptying of the run, for the ratio printed beside `trash-put`

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct World {
  fs::path dir;
  std::shared_ptr<Database> db;
  std::vector<MediaItem> items;
  ~World() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A library with `n` items of 1 KiB each, their files in one folder.
std::unique_ptr<World> make_world(size_t n) {
  auto w = std::make_unique<World>();
  w->dir = fs::temp_directory_path() / ("kz-trash-bench-" + util::new_uuid_simple());
  const fs::path lib = w->dir / "lib";
  fs::create_directories(lib);
  auto db = setup_database({w->dir / "data.db", w->dir / "installation.json", true,
                            "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
  if (!db) {
    std::cerr << db.error() << "\n";
    std::exit(1);
  }
  w->db = *db;
  const std::string payload(1024, 'k');
  const Revision rev = next_revision();
  std::vector<int64_t> ids;
  must(w->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
    must(c.exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                            "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', 'lib', 1, '{}', '{}', "
                            "'{}', 1, 1, 'default')",
                            util::new_uuid(), lib.string().substr(1), rev.hlc, rev.actor_id)),
         "folder");
    const int64_t folder = c.last_insert_rowid();
    for (size_t i = 0; i < n; ++i) {
      const std::string name = fmt::format("clip {:05}.mov", i);
      std::ofstream(lib / name, std::ios::binary) << payload;
      const int64_t asset = must(insert_asset(c, "default", ScopeTag{}, 2, rev, 1), "asset");
      const int64_t res = must(insert_resource(c, asset, ScopeTag{}, 2, rev, 1), "resource");
      must(set_asset_master_resource(c, asset, res, rev, 1), "master");
      NewLocation l;
      l.resource_id = res;
      l.folder_id = folder;
      l.file_name = name;
      l.byte_size = static_cast<int64_t>(payload.size());
      l.probed_at_ms = 1;
      must(insert_location(c, l, rev, 1), "copy");
      ids.push_back(asset);
    }
    return {};
  }),
       "build");
  w->items = must(get_media_items(*w->db, ids), "items");
  return w;
}

void BM_TrashThenEmpty(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto w = make_world(g_items);
    const fs::path trash_dir = w->dir / "data/.trash";
    platform::FreedesktopTrash desktop(platform::TrashPlaces{w->dir / "home/.local/share/Trash",
                                                             static_cast<uint32_t>(::getuid()),
                                                             [] { return fs_support::read_mount_table(); }});
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    auto trashed = trash_media(trash_dir, *w->db, w->items, 1'718'000'000'000);
    const double trash_s = seconds_since(t0);
    if (!trashed) {
      state.SkipWithError(trashed.error().message.c_str());
      return;
    }
    std::vector<int64_t> ids;
    for (const auto& m : w->items) ids.push_back(m.id);
    auto in_trash = must(get_media_items(*w->db, ids), "trashed items");
    const double cpu1 = kz::bench::process_cpu_ms();
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto& r : permanently_delete_media_batch(trash_dir, *w->db, in_trash, false, desktop)) {
      if (!r || r->kind != PermanentDeleteOutcome::Kind::Deleted) {
        state.SkipWithError("an item was not deleted");
        return;
      }
    }
    const double empty_s = seconds_since(t1);
    // The process's CPU time while emptying: far below the wall time, the rest is waiting (for
    // the flush of the file systems the call touched).
    state.counters["empty_cpu_s"] = (kz::bench::process_cpu_ms() - cpu1) / 1e3;
    double load[1] = {0};
    state.counters["load1"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
    state.SetIterationTime(trash_s + empty_s);
    state.counters["trash_s"] = trash_s;
    state.counters["trash_items_per_s"] = static_cast<double>(g_items) / trash_s;
    state.counters["empty_s"] = empty_s;
    g_last_empty_s = empty_s;
    state.counters["empty_items_per_s"] = static_cast<double>(g_items) / empty_s;
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
  }
}

// The same number of equal files handed to `trash-put` in one invocation.
void BM_TrashPut(benchmark::State& state) {
  if (std::system("command -v trash-put >/dev/null 2>&1") != 0) {
    state.SkipWithError("trash-put is not installed");
    return;
  }
  for (auto _ : state) {
    const fs::path dir = fs::temp_directory_path() / ("kz-trash-put-" + util::new_uuid_simple());
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "home");
    const std::string payload(1024, 'k');
    for (size_t i = 0; i < g_items; ++i) {
      std::ofstream(dir / "lib" / fmt::format("clip{:05}.mov", i), std::ios::binary) << payload;
    }
    // The shell expands the names: one command text with every path would pass the limit of
    // a single argument.
    const std::string cmd = "cd '" + (dir / "lib").string() + "' && env -u XDG_DATA_HOME HOME='" +
                            (dir / "home").string() + "' trash-put -- *.mov";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = seconds_since(t0);
    double load[1] = {0};
    state.counters["load1"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (rc != 0) {
      state.SkipWithError("trash-put failed");
      return;
    }
    state.SetIterationTime(s);
    state.counters["items_per_s"] = static_cast<double>(g_items) / s;
    // The emptying of this run over `trash-put` (goal: at most 0.5).
    if (g_last_empty_s > 0) state.counters["empty_over_trash_put"] = g_last_empty_s / s;
  }
}

BENCHMARK(BM_TrashThenEmpty)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_TrashPut)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = kz::bench::take_items_flag(argc, argv, g_items);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
