// A folder import at volume: a tree of small JPEGs and PNGs (20-100 KiB) and a few short clips
// in nested folders, scanned and imported as `add_folder_v2` does (follow-up off), beside
// `find ROOT -type f -print0 | xargs -0 sha256sum` over the same tree with a warm cache (goal:
// at least 4,000 files/s and within 1.5x the plain pipeline's wall time); and the peak
// resident memory the import adds above the idle process (goal: under 64 MiB at 10,000 files
// and under 2 KiB per further file).
//
//   build/bench/bench/import/import_bench [--items=N]
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app-support/runtime.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "media_lib/database.hpp"
#include "media_lib/folder/folder_path_index.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/import_service.hpp"
#include "media_lib/sync/revision.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;

size_t g_items = 10'000;
fs::path g_dir;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "fixture command failed: " << command << "\n";
    std::exit(1);
  }
}

// Seed images from ffmpeg, each copy with a unique trailer (own hash, still decodable), in
// folders 3 levels deep; one clip per 2,000 files.
const fs::path& tree() {
  static const fs::path root = [] {
    const fs::path seeds = g_dir / "seeds";
    const fs::path out = g_dir / "tree";
    fs::create_directories(seeds);
    constexpr int kSeeds = 16;
    for (int i = 0; i < kSeeds; ++i) {
      const char* ext = i % 2 ? "png" : "jpg";
      const char* size = i % 2 ? "160x120" : "640x480";
      run(fmt::format("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s={} -vf noise=alls={}:allf=t "
                      "-frames:v 1 '{}'",
                      size, 6 + i % 8, (seeds / fmt::format("s{}.{}", i, ext)).string()));
    }
    run(fmt::format("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt "
                    "yuv420p '{}'",
                    (seeds / "clip.mp4").string()));
    std::vector<std::string> bytes;
    for (int i = 0; i < kSeeds; ++i) {
      std::ifstream in(seeds / fmt::format("s{}.{}", i, i % 2 ? "png" : "jpg"), std::ios::binary);
      bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (size_t n = 0; n < g_items; ++n) {
      const fs::path dir = out / fmt::format("y{:02}", n / 2000) / fmt::format("m{:02}", (n / 200) % 10) /
                           fmt::format("d{:02}", (n / 50) % 4);
      fs::create_directories(dir);
      if (n % 2000 == 1999) {
        fs::copy_file(seeds / "clip.mp4", dir / fmt::format("CLIP_{:05}.mp4", n), fs::copy_options::overwrite_existing);
        continue;
      }
      const int seed = static_cast<int>(n % kSeeds);
      std::ofstream f(dir / fmt::format("IMG_{:05}.{}", n, seed % 2 ? "png" : "jpg"), std::ios::binary);
      f << bytes[seed] << fmt::format("trailer-{:016}", n);
    }
    // Warm the cache.
    run(fmt::format("cat $(find '{}' -type f) > /dev/null 2>&1 || true", out.string()));
    return out;
  }();
  return root;
}

uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::string_view(key).size()));
  }
  return 0;
}


std::shared_ptr<Database> fresh_database(int n) {
  test_hooks::reset_process_identity_and_clock();
  const fs::path dir = g_dir / fmt::format("db{}", n);
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto db = setup_database(DatabaseSetup{dir / "data.db", dir / "installation.json", true,
                                         "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
  if (!db) {
    std::cerr << "database: " << db.error() << "\n";
    std::exit(1);
  }
  return *db;
}

void BM_FolderImport(benchmark::State& state) {
  const fs::path root = tree();
  app_support::Runtime runtime;
  int n = 0;
  const fs::path settings = g_dir / "settings.json";
  std::ofstream(settings) << R"({"app.importThumbnails": false, "app.importPreviewFrames": false})";
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh_database(n++);
    const uint64_t idle_kib = status_kib("VmRSS:");
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = bench::process_cpu_ms() / 1e3;
    auto known = load_known_media_paths(*db, "default");
    auto scan = scan_folder_for_import(root, {}, {}, *known, {1, 2, 4});
    const double scan_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    FolderImportInput in;
    in.task_id = fmt::format("bench-{}", n);
    in.root = root;
    in.plan = std::move(scan.plan);
    in.library_id = "default";
    in.scan_generation = folder_generation().load();
    register_import_task(in.task_id, in.stop, g_items);
    ImportServices sv;
    sv.db = db;
    sv.runtime = &runtime;
    sv.settings_file = settings;
    run_folder_import_worker(sv, std::move(in), app_support::CancellationToken());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = bench::process_cpu_ms() / 1e3 - cpu_started;
    state.PauseTiming();
    const auto status = import_task_status(fmt::format("bench-{}", n));
    if (!status || status->imported_count != g_items) {
      std::cerr << "imported " << (status ? status->imported_count : 0) << " of " << g_items << "\n";
      std::exit(1);
    }
    state.counters["files_per_s"] = static_cast<double>(g_items) / seconds;
    state.counters["peak_rss_above_idle_MiB"] = static_cast<double>(status_kib("VmHWM:") - idle_kib) / 1024.0;
    const auto piped = std::chrono::steady_clock::now();
    run(fmt::format("find '{}' -type f -print0 | xargs -0 sha256sum >/dev/null", root.string()));
    const double pipe_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - piped).count();
    state.counters["sha256sum_pipeline_s"] = pipe_seconds;
    state.counters["import_s"] = seconds;
    state.counters["ratio_to_pipeline"] = seconds / pipe_seconds;
    state.counters["scan_s"] = scan_seconds;
    state.counters["import_cpu_s"] = cpu;  // every thread of the process, user + system
    state.counters["load_average"] = bench::load_average();
    // The log: copied back in the background after the import answered; its file keeps the
    // size it reached (frames are overwritten from the start, the file is not shortened).
    (void)db->wait_log_copied(std::chrono::steady_clock::now() + std::chrono::minutes(5));
    const auto copies = db->log_copy_totals();
    std::error_code ec;
    const auto wal_bytes = fs::file_size(g_dir / fmt::format("db{}", n - 1) / "data.db-wal", ec);
    state.counters["log_file_peak_MiB"] = ec ? 0.0 : static_cast<double>(wal_bytes) / (1024.0 * 1024.0);
    state.counters["log_copies"] = static_cast<double>(copies.copies);
    state.counters["log_frames_per_copy"] =
        copies.copies ? static_cast<double>(copies.frames_copied) / static_cast<double>(copies.copies) : 0.0;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FolderImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto rest = kz::bench::take_items_flag(argc, argv, g_items);
  int rest_argc = static_cast<int>(rest.size());
  e2e_core::testing::install_app_config();
  g_dir = fs::temp_directory_path() / fmt::format("kz-import-bench-{}", ::getpid());
  fs::create_directories(g_dir);
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
