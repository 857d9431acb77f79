// Folder moves at scale: moving files of 4 MiB onto another file system with the media move
// (which reads every copy back before the source goes) beside `mv` of equal files between the
// same two file systems followed by `sync` (goal: at least 40% of its MB/s); moving 10,000 small
// items within one volume in one call (goal under 3 s); renaming a folder that holds 2,000
// sub-folders and 50,000 items (goal under 2 s). The small items' move is timed beside `mv` of
// equal files within one volume followed by `sync`.
//
//   build/bench/bin/folder_moves_bench [--items=N] [--target=DIR]
//
// --items sets the number of 4 MiB files of the first pair (default 500); --target is a folder
// on another file system than the temporary folder (default /dev/shm).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "bench_support.hpp"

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
#include "media_lib/folder/folder_actions.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_move_service.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;
using kz::bench::must;

size_t g_big_files = 500;
fs::path g_target = "/dev/shm";
constexpr size_t kBigFile = 4u << 20;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// User + system seconds of this process and of its waited-for children (`mv`, `sync`).
double cpu_seconds() {
  auto of = [](int who) {
    struct rusage ru {};
    ::getrusage(who, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
  };
  return of(RUSAGE_SELF) + of(RUSAGE_CHILDREN);
}

// The CPU time of the measured part and the one-minute load average beside the wall time.
void report_cpu_and_load(benchmark::State& state, double cpu_start) {
  state.counters["cpu_s"] = cpu_seconds() - cpu_start;
  double load[1] = {0};
  state.counters["load1"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct World {
  fs::path dir;
  std::vector<fs::path> extra;  // folders elsewhere to clean up
  std::shared_ptr<Database> db;
  ~World() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    for (const auto& p : extra) fs::remove_all(p, ec);
  }
};

std::unique_ptr<World> make_world() {
  auto w = std::make_unique<World>();
  w->dir = fs::temp_directory_path() / ("kz-moves-bench-" + util::new_uuid_simple());
  fs::create_directories(w->dir);
  // One installation for the whole process: every world's library is opened as the same one.
  // The file goes when the process ends.
  static const struct Installation {
    fs::path path =
        fs::temp_directory_path() / ("kz-moves-bench-installation-" + util::new_uuid_simple() + ".json");
    ~Installation() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } installation;
  auto db = setup_database({w->dir / "data.db", installation.path, true,
                            "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
  if (!db) {
    std::cerr << db.error() << "\n";
    std::exit(1);
  }
  w->db = *db;
  return w;
}

int64_t add_folder(sqlite::Connection& c, const fs::path& path, std::optional<int64_t> parent) {
  const Revision rev = next_revision();
  must(c.exec(fmt::format("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, "
                          "revision_actor_id, created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', {}, '{}', "
                          "1, '{}', '{}', '{}', 1, 1, 'default')",
                          util::new_uuid(), parent ? std::to_string(*parent) : "NULL", path.filename().string(),
                          path.string().substr(1), rev.hlc, rev.actor_id)),
       "folder");
  return c.last_insert_rowid();
}

// `n` items in the folder, each with one file of `bytes` (written when `write`).
std::vector<int64_t> add_items(Database& db, int64_t folder, const fs::path& dir, size_t n, size_t bytes, bool write,
                               std::string_view prefix) {
  std::vector<int64_t> ids;
  const std::string payload(bytes, 'k');
  const Revision rev = next_revision();
  must(db.transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
    for (size_t i = 0; i < n; ++i) {
      const std::string name = fmt::format("{}{:06}.mov", prefix, i);
      if (write) std::ofstream(dir / name, std::ios::binary) << payload;
      const int64_t asset = must(insert_asset(c, "default", ScopeTag{}, 2, rev, 1), "asset");
      const int64_t res = must(insert_resource(c, asset, ScopeTag{}, 2, rev, 1), "resource");
      must(set_asset_master_resource(c, asset, res, rev, 1), "master");
      NewLocation l;
      l.resource_id = res;
      l.folder_id = folder;
      l.file_name = name;
      l.byte_size = static_cast<int64_t>(bytes);
      l.probed_at_ms = 1;
      must(insert_location(c, l, rev, 1), "copy");
      ids.push_back(asset);
    }
    return {};
  }),
       "items");
  return ids;
}

// Our move of the 4 MiB files onto the other file system.
void BM_MoveAcrossVolumes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto w = make_world();
    const fs::path src = w->dir / "lib/src";
    const fs::path dst = g_target / ("kz-moves-bench-" + util::new_uuid_simple());
    w->extra.push_back(dst);
    fs::create_directories(src);
    fs::create_directories(dst);
    int64_t from = 0, to = 0;
    must(w->db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      from = add_folder(c, src, std::nullopt);
      to = add_folder(c, dst, std::nullopt);
      return {};
    }),
         "folders");
    const auto ids = add_items(*w->db, from, src, g_big_files, kBigFile, true, "clip");
    std::system("sync");
    state.ResumeTiming();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto moved = move_media(*w->db, ids, to, {w->dir / "data/.move-records"});
    std::system("sync");
    const double s = seconds_since(t0);
    report_cpu_and_load(state, cpu0);
    if (!moved) {
      state.SkipWithError(moved.error().message.c_str());
      return;
    }
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = static_cast<double>(g_big_files * kBigFile) / 1e6 / s;
  }
}

// `mv` of equal files between the same two file systems, then `sync`.
void BM_MvAcrossVolumes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path src = fs::temp_directory_path() / ("kz-mv-bench-" + util::new_uuid_simple());
    const fs::path dst = g_target / ("kz-mv-bench-" + util::new_uuid_simple());
    fs::create_directories(src);
    fs::create_directories(dst);
    const std::string payload(kBigFile, 'k');
    for (size_t i = 0; i < g_big_files; ++i) std::ofstream(src / fmt::format("clip{:06}.mov", i), std::ios::binary) << payload;
    std::system("sync");
    state.ResumeTiming();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(fmt::format("mv '{}'/*.mov '{}'/ && sync", src.string(), dst.string()).c_str());
    const double s = seconds_since(t0);
    report_cpu_and_load(state, cpu0);
    std::error_code ec;
    fs::remove_all(src, ec);
    fs::remove_all(dst, ec);
    if (rc != 0) {
      state.SkipWithError("mv failed");
      return;
    }
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = static_cast<double>(g_big_files * kBigFile) / 1e6 / s;
  }
}

// 10,000 small items moved within one volume in one call.
void BM_MoveManySmallItems(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto w = make_world();
    const fs::path src = w->dir / "lib/src";
    const fs::path dst = w->dir / "lib/dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    int64_t from = 0, to = 0;
    must(w->db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      from = add_folder(c, src, std::nullopt);
      to = add_folder(c, dst, std::nullopt);
      return {};
    }),
         "folders");
    const auto ids = add_items(*w->db, from, src, 10'000, 256, true, "small");
    state.ResumeTiming();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto moved = move_media(*w->db, ids, to, {w->dir / "data/.move-records"});
    const double s = seconds_since(t0);
    report_cpu_and_load(state, cpu0);
    if (!moved || moved->items.size() != ids.size()) {
      state.SkipWithError(moved ? "not every item moved" : moved.error().message.c_str());
      return;
    }
    state.SetIterationTime(s);
    state.counters["items_per_s"] = 10'000.0 / s;
  }
}

// `mv` of 10,000 equal small files between two folders of the same volume, then `sync`.
void BM_MvManySmallItems(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fs::temp_directory_path() / ("kz-mv-bench-" + util::new_uuid_simple());
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "dst");
    const std::string payload(256, 'k');
    for (size_t i = 0; i < 10'000; ++i) {
      std::ofstream(dir / "src" / fmt::format("small{:06}.mov", i), std::ios::binary) << payload;
    }
    std::system("sync");
    state.ResumeTiming();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc =
        std::system(fmt::format("mv '{}'/*.mov '{}'/ && sync", (dir / "src").string(), (dir / "dst").string()).c_str());
    const double s = seconds_since(t0);
    report_cpu_and_load(state, cpu0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (rc != 0) {
      state.SkipWithError("mv failed");
      return;
    }
    state.SetIterationTime(s);
    state.counters["items_per_s"] = 10'000.0 / s;
  }
}

// A folder with 2,000 sub-folders and 50,000 items renamed.
void BM_RenameLargeFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto w = make_world();
    const fs::path root = w->dir / "lib/Big";
    fs::create_directories(root);
    std::vector<int64_t> subs;
    int64_t big = 0;
    must(w->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      big = add_folder(c, root, std::nullopt);
      for (int i = 0; i < 2000; ++i) subs.push_back(add_folder(c, root / fmt::format("s{:04}", i), big));
      return {};
    }),
         "sub-folders");
    for (int i = 0; i < 2000; ++i) {
      add_items(*w->db, subs[static_cast<size_t>(i)], root, 25, 0, false, fmt::format("s{:04}-", i));
    }
    state.ResumeTiming();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto renamed = rename_folder(*w->db, big, "Bigger", w->dir / "data/.move-records");
    const double s = seconds_since(t0);
    report_cpu_and_load(state, cpu0);
    if (!renamed) {
      state.SkipWithError(renamed.error().message.c_str());
      return;
    }
    state.SetIterationTime(s);
  }
}

BENCHMARK(BM_MoveAcrossVolumes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MvAcrossVolumes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MoveManySmallItems)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MvManySmallItems)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RenameLargeFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (char* a : kz::bench::take_items_flag(argc, argv, g_big_files)) {
    const std::string_view s = a;
    if (s.starts_with("--target=")) {
      g_target = std::string(s.substr(9));
    } else {
      rest.push_back(a);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
