// Folders and volumes on a library of 100,000 items in 5,000 folders on three endpoints (the
// local root and two volumes): the folder listing of `find_all` (query, missing check and the
// answer's records; goal under 100 ms on a loaded machine) beside the first page of the media
// list; building the folder path index plus finding the folder of every file (goal under
// 200 ms); and one steady-state sweep over 40 mounted volumes (goal under 20 ms, no child
// processes). The sweep needs root: the benchmark then mounts 40 tmpfs folders in a private mount
// namespace of its own; otherwise it is skipped.
//
//   build/bench/bin/folders_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"
#include "media_lib/folder/folder_listing.hpp"
#include "media_lib/folder/folder_path_index.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/volume/volume_watch.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;

size_t g_items = 100'000;
constexpr size_t kFolders = 5'000;
constexpr size_t kMounts = 40;
// Set once in main, before the benchmarks start. BM_SteadySweep skips itself while this is false,
// and main unmounts at the end only when it is true.
bool g_mount_namespace = false;
// Must be set before the first call of library(), which puts its database in here.
fs::path g_dir;

using kz::bench::must;

// The state the benchmarks share. file_paths holds the absolute path of each file, in the order of
// insertion; options is kept here so that successive sweeps get the same object.
struct Library {
  std::shared_ptr<Database> db;
  app_support::Runtime runtime;
  std::vector<std::string> file_paths;
  VolumeWatchOptions options;
};

// Builds the library on the first call and hands out the same one afterwards. The benchmark
// library may enter a benchmark function several times while it settles the iteration count, so
// the build has to sit behind a static. Callers fetch it before their timed loop, which keeps the
// build out of the figures.
Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    const DatabaseSetup setup{g_dir / "data.db", g_dir / "installation.json", true,
                              "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"};
    auto db = setup_database(setup);
    if (!db) {
      std::cerr << db.error() << "\n";
      std::exit(1);
    }
    l->db = *db;
    const auto start = std::chrono::steady_clock::now();
    const Revision rev = next_revision();
    const ScopeTag pub{};
    // Three endpoints: the local root and two volumes.
    std::vector<std::pair<int64_t, std::string>> endpoints = {{1, "/home/me/Pictures"}};
    // folders and folder_dirs run in parallel: index f gives the row id and the absolute directory
    // of the same folder.
    std::vector<int64_t> folders;
    std::vector<std::string> folder_dirs;
    // One transaction for the endpoints and all folders, so that the inserts do not each pay for a
    // commit of their own.
    must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      for (const char* name : {"Alpha", "Beta"}) {
        const int64_t id = must(insert_storage_endpoint(c, {"filesystem", std::string("bench-") + name, "removable", name},
                                                        rev, 1),
                                "endpoint");
        // Ties the new endpoint to its mount path. The same path goes into endpoints below, so the
        // paths built from it agree with the binding.
        must(upsert_endpoint_binding(c, id, "/media/me/" + std::string(name), 1), "binding");
        endpoints.emplace_back(id, "/media/me/" + std::string(name));
      }
      // Every folder is top-level (parent_id NULL) and belongs to the library 'default', the one
      // the assets and the listing use too. RETURNING gives the new id without a second query.
      auto stmt = c.prepare("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, "
                            "revision_actor_id, created_at_ms, updated_at_ms, import_library_id) VALUES (?, NULL, ?, ?, "
                            "?, ?, ?, ?, ?, 'default') RETURNING id");
      for (size_t f = 0; f < kFolders; ++f) {
        // Folders go round the endpoints in turn: folder 7 gets 7 % 3 = 1, the volume Alpha. The
        // reference into endpoints stays valid because nothing is added to it in this loop.
        const auto& [endpoint, mount] = endpoints[f % endpoints.size()];
        const std::string name = fmt::format("Album {:04}", f);
        // rel_path is relative to the endpoint. Folders of endpoint 1 count from the filesystem
        // root, so theirs starts with "home/me/Pictures" and has no leading slash; those of a
        // volume count from its mount point.
        const std::string rel = fmt::format("{}/Year {}/{}", endpoint == 1 ? "home/me/Pictures" : "DCIM",
                                            2000 + f % 25, name);
        // The previous step stopped on its RETURNING row, and SQLite refuses new bindings until
        // the statement is reset.
        stmt->reset();
        (void)stmt->bind_all(util::new_uuid(), name, endpoint, rel, rev.hlc, rev.actor_id,
                             static_cast<int64_t>(f), static_cast<int64_t>(f));
        must(stmt->step(), "folder");
        folders.push_back(stmt->column_int(0));
        // The absolute form of the same folder: a slash before rel for endpoint 1, the mount path
        // before it for a volume.
        folder_dirs.push_back(endpoint == 1 ? "/" + rel : mount + "/" + rel);
      }
      return {};
    }),
         "setup");
    // Items are committed 5,000 at a time, which makes 20 transactions for the default 100,000.
    // The std::min below cuts the last batch short when the item count is not a multiple.
    constexpr size_t kBatch = 5000;
    for (size_t at = 0; at < g_items; at += kBatch) {
      must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
        auto link = c.prepare("UPDATE asset_resources SET file_name = ? WHERE id = ?");
        for (size_t i = at; i < std::min(g_items, at + kBatch); ++i) {
          const std::string name = fmt::format("IMG_{:06}.JPG", i);
          // Import times lie one minute apart, so no two items share one: item 100 is at
          // 1,600,006,000,000 ms.
          const int64_t imported = 1'600'000'000'000 + static_cast<int64_t>(i) * 60'000;
          // The order matters: the resource needs the id of its asset, and the master link needs
          // both ids.
          const int64_t asset = must(insert_asset(c, "default", pub, imported, rev, imported), "asset");
          const int64_t res = must(insert_resource(c, asset, pub, 1, rev, imported), "resource");
          must(set_asset_master_resource(c, asset, res, rev, imported), "master");
          (void)link->bind_all(name, res);
          must(link->run(), "link");
          link->reset();
          // Files are dealt out over the folders in turn. File 12,345 goes to folder 2,345, whose
          // endpoint is 2345 % 3 = 2, so its path is /media/me/Beta/DCIM/Year 2020/Album
          // 2345/IMG_012345.JPG.
          const size_t f = i % folders.size();
          NewLocation own;
          own.resource_id = res;
          // Must be the same formula as for the folders above, or a location would name another
          // endpoint than its folder does.
          own.endpoint_id = endpoints[f % endpoints.size()].first;
          own.folder_id = folders[f];
          own.file_name = name;
          own.byte_size = 1000;
          own.last_modified_ms = imported;
          own.probed_at_ms = imported;
          must(insert_location(c, own, rev, imported), "location");
          l->file_paths.push_back(folder_dirs[f] + "/" + name);
        }
        return {};
      }),
           "batch");
    }
    (void)l->db->with_connection([](sqlite::Connection& c) { return c.exec("ANALYZE"); });
    std::cerr << fmt::format("built {} items in {} folders in {:.1f} s\n", g_items, kFolders,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return l;
  }();
  return *lib;
}

// Times the whole answer and not just the query: each iteration also reads the mount table, works
// out the missing folders and builds the JSON.
void BM_FindAll(benchmark::State& state) {
  auto& lib = library();
  size_t rows = 0;
  for (auto _ : state) {
    auto listed = lib.db->with_connection([](sqlite::Connection& c) {
      return list_folders(c, "default", false, false, true, VaultFilter::public_only());
    });
    if (!listed) {
      state.SkipWithError("list_folders failed");
      // SkipWithError does not leave the loop by itself, and listed holds no rows to read below.
      break;
    }
    std::set<std::string> mounts;
    for (const auto& m : fs_support::read_mount_table()) mounts.insert(m.mount_point);
    // missing has one entry per listed folder in the same order; the loop below relies on that
    // when it pairs them by index.
    auto missing = missing_folders(*listed, mounts);
    // The answer's records, as the command writes them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < listed->size(); ++i) list.push_back(folder_record_json((*listed)[i].row, missing[i]));
    rows = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["folders"] = static_cast<double>(rows);
  state.counters["load"] = kz::bench::load_average();
}
BENCHMARK(BM_FindAll)->Unit(benchmark::kMillisecond);

void BM_ListMediasFirstPage(benchmark::State& state) {
  auto& lib = library();
  MediaQueryInputs in;
  in.library_id = "default";
  // No sort is asked for, so parse_sort chooses both field and direction.
  const auto [sort, dir] = parse_sort(std::nullopt, std::nullopt);
  for (auto _ : state) {
    auto page = list_medias(*lib.db, lib.runtime, nullptr, in, sort, dir, 0, 100);
    if (!page) state.SkipWithError("list_medias failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListMediasFirstPage)->Unit(benchmark::kMillisecond);

// Lists the folder paths and builds the index anew in each iteration, so its cost is part of the
// figure along with one lookup per file.
void BM_PathIndexAndEnsureFolders(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto done = lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<size_t> {
      auto paths = list_folder_paths(c);
      if (!paths) return std::unexpected(paths.error());
      auto index = build_folder_path_index(*paths);
      size_t found = 0;
      for (const auto& file : lib.file_paths) {
        if (ensure_folder_for_file(c, index, file, std::nullopt)) ++found;
      }
      return found;
    });
    // Every file was placed in a folder that exists, so a lower count means a failed lookup and
    // the timing would not be comparable.
    if (!done || *done != lib.file_paths.size()) state.SkipWithError("a file found no folder");
  }
  state.counters["files"] = static_cast<double>(lib.file_paths.size());
}
BENCHMARK(BM_PathIndexAndEnsureFolders)->Unit(benchmark::kMillisecond);

void BM_SteadySweep(benchmark::State& state) {
  if (!g_mount_namespace) {
    state.SkipWithError("needs root for a private mount namespace");
    return;
  }
  auto& lib = library();
  // Static, because this function may be entered more than once and a second pass would mount
  // another tmpfs over each folder. A failure is remembered as well.
  static bool mounted = [&] {
    const fs::path media = g_dir / "media";
    // Points the volume roots into the temporary folder before any endpoint is registered; the
    // mounts below go under its media folder.
    fs_support::set_volume_roots({{media.string()}, (g_dir / "gvfs").string(), (g_dir / "home").string()});
    for (size_t i = 0; i < kMounts; ++i) {
      const fs::path dir = media / fmt::format("Disk {:02}", i);
      fs::create_directories(dir);
      const std::string source = fmt::format("kz-bench-{}", i);
      if (::mount(source.c_str(), dir.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
      // Half of them are registered volumes.
      if (i % 2 == 0 && !ensure_endpoint_for_path(*lib.db, dir)) return false;
    }
    return true;
  }();
  if (!mounted) {
    state.SkipWithError("mounting failed");
    return;
  }
  (void)sweep_mounted_volumes(*lib.db, lib.runtime, lib.options);  // warm: bus verdicts known
  for (auto _ : state) {
    auto out = sweep_mounted_volumes(*lib.db, lib.runtime, lib.options);
    // Only the disks with an even number were registered, so 20 of the 40 must be reported online.
    if (!out || out->online_count != kMounts / 2) state.SkipWithError("sweep failed");
    benchmark::DoNotOptimize(out);
  }
}
// Registered last, as benchmarks run in the order of registration: the endpoints it adds to the
// shared database then do not weigh on the ones above.
BENCHMARK(BM_SteadySweep)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = kz::bench::take_items_flag(argc, argv, g_items);
  int n = static_cast<int>(rest.size());
  // Still one thread: a private mount namespace for the sweep's mounts.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    // Reached only if all three steps worked. Making the mount tree private matters as much as the
    // new namespace: with shared propagation the tmpfs mounts would show up in the host's
    // namespace too.
    g_mount_namespace = true;
  }
  g_dir = fs::temp_directory_path() / ("kz-folders-bench-" + util::new_uuid_simple());
  fs::create_directories(g_dir);
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (g_mount_namespace) {
    // The mounts have to go first, since a folder that is a mount point cannot be removed. Results
    // are ignored because the sweep may have been filtered out or have stopped halfway, leaving
    // nothing mounted at some of these paths.
    for (size_t i = 0; i < kMounts; ++i) (void)::umount2((g_dir / fmt::format("media/Disk {:02}", i)).c_str(), MNT_DETACH);
  }
  // The error code overload keeps a leftover file from ending the run with an exception.
  fs::remove_all(g_dir, ec);
  return 0;
}
